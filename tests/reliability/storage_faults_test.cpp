// Every writer of the data folder under storage faults: a folder that cannot
// be used and a disk that fills up in the middle of a write. Each writer
// fails with an error that names the file and leaves the earlier file whole.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#ifndef _WIN32
#include "support/disk_full.h"
#endif

#include "app/admin/profile_signature.h"
#include "app/records/audit.h"
#include "app/records/fixture.h"
#include "app/records/machine.h"
#include "app/records/paths.h"
#include "app/records/profile_store.h"
#include "app/records/runtime_status.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/json.h"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
using testing::RecordsTest;

TraderProfile valid_profile() {
    return TraderProfile::from_dict(parse_json(R"({"profile_name": "desk", "mode": 2, "level_range": false,
        "level_lo": "5", "level_op": ">=", "dezav_chat_title": "room"})"));
}

struct Writer {
    const char* file;
    std::function<void(int round)> write;  // round 0: the first content, later rounds a bigger one
};

// The writers of the data folder; each round writes a different, growing content.
std::vector<Writer> writers() {
    return {
        {"runtime_status.json",
         [](int round) {
             RuntimeStatus s;
             s.state = "WATCHING";
             s.last_action = std::string(round * 400, 'a');
             write_runtime_status(s);
         }},
        {"audit.jsonl",
         [](int round) {
             append_audit("STATUS", {.event_detail = std::string(round * 400 + 1, 'e')});
         }},
        {"profile.json",
         [](int round) {
             TraderProfile p = valid_profile();
             p.profile_name = "desk" + std::string(round * 400, 'p');
             save_profile(p);
         }},
        {"machine.json",
         [](int round) {
             MachineCalibration m;
             m.machine_id = "m-" + std::string(round * 400 + 1, 'm');
             save_machine(m);
         }},
        {"audit_upload_status.json",
         [](int round) {
             write_audit_upload_status(Json{{"ok", true}, {"error", std::string(round * 400, 'u')}});
         }},
        {"profile.json.sig",
         [](int round) { save_profile_signature("sig" + std::string(round * 400, 's')); }},
    };
}

class StorageFaultsTest : public RecordsTest {};

// The data folder's place is taken by a regular file (as root ignores
// permissions, this stands in for a read-only folder too).
TEST_F(StorageFaultsTest, UnusableDataFolderFailsEveryWriterClearly) {
    spit(data(), "not a folder");
    for (const Writer& w : writers()) {
        try {
            w.write(0);
            ADD_FAILURE() << w.file << " was written";
        } catch (const OSError& e) {
            EXPECT_NE(std::string(e.what()).find("Quorvale"), std::string::npos) << w.file << ": " << e.what();
        }
    }
    EXPECT_EQ(slurp(data()), "not a folder");
}

#ifndef _WIN32
TEST_F(StorageFaultsTest, DiskFullLeavesEveryFileWhole) {
    for (const Writer& w : writers()) w.write(0);
    for (const Writer& w : writers()) w.write(1);  // the trail holds two records
    std::vector<std::string> before;
    for (const Writer& w : writers()) before.push_back(slurp(data() / w.file));
    {
        qv::testing::DiskFullAfter full(static_cast<rlim_t>(slurp(data() / "audit.jsonl").size() + 100));
        for (const Writer& w : writers()) {
            EXPECT_THROW(w.write(20), OSError) << w.file;
        }
    }
    const auto all = writers();
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(slurp(data() / all[i].file), before[i]) << all[i].file;
        fs::path tmp = data() / all[i].file;
        tmp += ".tmp";
        EXPECT_FALSE(fs::exists(tmp)) << tmp;
    }
    // Space again: every writer works and the trail reads on.
    for (const Writer& w : writers()) w.write(2);
    EXPECT_EQ(read_audit().records.size(), 3u);
    EXPECT_EQ(load_profile().profile_name, "desk" + std::string(800, 'p'));
    EXPECT_EQ(read_runtime_status().last_action, std::string(800, 'a'));
}
#endif

}  // namespace
}  // namespace qv::app
