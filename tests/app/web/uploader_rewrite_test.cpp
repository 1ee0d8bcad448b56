// The audit uploader when the trail is written anew behind its back (users
// and their tools delete, restore or rewrite the file): the next pass sends
// every record of the new trail, even when the new trail looks like the old
// one where the uploader stood (same size there, same last bytes, the same
// inode for a new file).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/admin/support/admin_fixture.h"
#include "app/admin/support/fake_admin_server.h"
#include "app/records/audit.h"
#include "app/records/paths.h"
#include "app/web/uploader.h"
#include "base/files.h"
#include "base/json.h"
#include "support/inode_reuse.h"

namespace qv::app {
namespace {

using qv::testing::AdminServerTest;
using qv::testing::Endpoint;
using qv::testing::FakeAnswer;
using qv::testing::inode_of;
using qv::testing::remove_for_inode_reuse;
using Ids = std::vector<std::string>;

class UploaderRewriteTest : public AdminServerTest {
protected:
    void SetUp() override {
        AdminServerTest::SetUp();
        env_.set("QUORVALE_ADMIN_URL", server_->base_url());
        server_->set_answer(Endpoint::Ingest, FakeAnswer{200, R"({"accepted": 1, "duplicates": 0})"});
    }

    UploaderOptions options() {
        UploaderOptions o;
        o.clock = &clock_;
        o.env = &env_;
        return o;
    }

    // n records as the program writes them, all of one length; their ids.
    Ids append(int n, const std::filesystem::path& path, const char* action) {
        Ids ids;
        for (int i = 0; i < n; ++i) {
            AuditAppend a;
            a.event_detail = std::string("(09:00:00) ") + action;
            a.detail = Json{{"state", "SENT"}, {"total_ms", 1234.5}};
            a.fields = Json{{"device_id", device_.device_id}, {"engine_version", "0.7.0"}};
            a.clock = &clock_;
            a.path = path;
            ids.push_back(append_audit("STATUS", a));
        }
        return ids;
    }

    // The event ids of the rows of every ingest request from the n-th on.
    Ids sent_from(std::size_t n) const {
        Ids out;
        const auto requests = server_->requests(Endpoint::Ingest);
        for (std::size_t i = n; i < requests.size(); ++i) {
            const Json body = parse_json(requests[i].body);
            for (const Json& row : body["events"]) out.push_back(row.value("event_id", ""));
        }
        return out;
    }

};

TEST_F(UploaderRewriteTest, EveryRecordOfATrailWrittenAnewIsUploaded) {
    const std::filesystem::path trail = audit_path();
    AuditUploader up(options());
    const Ids first = append(4, trail, "a");
    ASSERT_EQ(up.pass(), UploadOutcome::Confirmed);
    ASSERT_EQ(sent_from(0), first);
    ASSERT_EQ(up.pass(), UploadOutcome::NothingNew);

    // Rewritten in place to the same size.
    const std::filesystem::path other = data_dir() / "other.jsonl";
    const Ids rewritten = append(4, other, "b");
    const std::string bytes = read_file(other);
    ASSERT_EQ(bytes.size(), std::filesystem::file_size(trail));
    const auto before = inode_of(trail);
    std::ofstream(trail, std::ios::binary | std::ios::trunc) << bytes;
    ASSERT_EQ(inode_of(trail), before);
    std::size_t requests = server_->requests(Endpoint::Ingest).size();
    EXPECT_EQ(up.pass(), UploadOutcome::Confirmed);
    EXPECT_EQ(sent_from(requests), rewritten);
    EXPECT_EQ(up.cursor(), rewritten.back());
    EXPECT_EQ(read_file(audit_cursor_path()), rewritten.back());
    EXPECT_EQ(up.pass(), UploadOutcome::NothingNew);

    // Deleted and written again with more records of the same length.
    remove_for_inode_reuse(trail);
    const Ids again = append(7, trail, "c");
    if (inode_of(trail) != before) GTEST_SKIP() << "the file system gave the new trail another inode";
    requests = server_->requests(Endpoint::Ingest).size();
    EXPECT_EQ(up.pass(), UploadOutcome::Confirmed);
    EXPECT_EQ(sent_from(requests), again);
    EXPECT_EQ(up.cursor(), again.back());
    EXPECT_EQ(read_file(audit_cursor_path()), again.back());
    EXPECT_EQ(up.pass(), UploadOutcome::NothingNew);
    EXPECT_EQ(read_audit_upload_status()["pending"], 0);
}

}  // namespace
}  // namespace qv::app
