// Crash safety of the data folder's writers: processes that write the
// runtime status, the audit trail, the profile, the machine record, the
// upload status and the upload cursor, as the watcher and the console do,
// are killed with SIGKILL at random moments, a few hundred times. Each
// round's kill moment is drawn after the round's first acknowledged record,
// so that every round kills writers at work, however slow the machine. After each
// kill every file parses or is absent, the audit trail has no torn record
// (except possibly its last line), no record reported written is lost, and
// the next writers start and work.

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "app/records/audit.h"
#include "app/records/fixture.h"
#include "app/records/machine.h"
#include "app/records/paths.h"
#include "app/records/profile_store.h"
#include "app/records/runtime_status.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "support/crash_seed.h"

namespace qv::app {
namespace {

#ifndef _WIN32

namespace fs = std::filesystem;
using testing::RecordsTest;

TraderProfile valid_profile() {
    return TraderProfile::from_dict(parse_json(R"({"profile_name": "desk", "mode": 2, "level_range": false,
        "level_lo": "5", "level_op": ">=", "dezav_chat_title": "room"})"));
}

// One writer process: writes in a loop until killed and reports the sequence
// number of every audit record once append_audit has returned.
[[noreturn]] void writer_loop(int writer, int ack_fd, int first_seq) {
    try {
        for (int seq = first_seq;; ++seq) {
            RuntimeStatus status;
            status.state = writer == 0 ? "WATCHING" : "STOPPING";
            status.last_action = "seq " + std::to_string(seq);
            write_runtime_status(status);
            append_audit("STATUS", {.event_detail = "w" + std::to_string(writer),
                                    .detail = Json{{"writer", writer}, {"seq", seq}},
                                    .fields = Json{{"name", "desk"}, {"device_id", "d-1"}}});
            const std::string ack = std::to_string(writer) + ":" + std::to_string(seq) + "\n";
            if (::write(ack_fd, ack.data(), ack.size()) != static_cast<ssize_t>(ack.size())) _exit(3);
            if (writer == 1) {  // the console's files
                TraderProfile p = valid_profile();
                p.profile_name = "desk " + std::to_string(seq);
                p.profile_version = seq;
                if (seq % 2) {
                    save_profile(p);
                } else {
                    save_profile_raw(p);
                }
                MachineCalibration m;
                m.machine_id = "machine-" + std::to_string(seq);
                save_machine(m);
                write_audit_upload_status(Json{{"ok", true}, {"pending", seq}, {"stale", false}});
                atomic_write_text(audit_cursor_path(), "cursor-" + std::to_string(seq));
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "writer %d failed: %s\n", writer, e.what());
        _exit(2);
    }
}

class StorageCrashTest : public RecordsTest {
protected:
    // Every JSON state file parses or is absent.
    void expect_state_files_whole() {
        for (const char* name : {"runtime_status.json", "profile.json", "machine.json", "audit_upload_status.json"}) {
            const fs::path p = data() / name;
            if (!fs::exists(p)) continue;
            try {
                const Json value = parse_json(read_text(p));
                EXPECT_TRUE(value.is_object()) << name;
            } catch (const std::exception& e) {
                ADD_FAILURE() << name << " does not parse after a kill: " << e.what() << "\n" << slurp(p);
            }
        }
        if (fs::exists(data() / "profile.json")) {
            EXPECT_NO_THROW(load_profile());
        }
        if (fs::exists(data() / "machine.json")) {
            EXPECT_NO_THROW(load_or_create_machine());
        }
        if (fs::exists(audit_cursor_path())) {
            const std::string cursor = read_text(audit_cursor_path());
            EXPECT_EQ(cursor.rfind("cursor-", 0), 0u) << cursor;
        }
    }
    // Every acknowledged record is there, each on a line of its own. A writer
    // killed inside its write may leave the start of its line anywhere (the
    // kernel ends a write early when a kill arrives between two pages); the
    // next writer ends that line first, so a torn line stands alone and never
    // swallows the record after it.
    void expect_trail_whole(const std::set<std::pair<int, int>>& acknowledged) {
        const std::vector<std::string> lines = splitlines(read_text(data() / "audit.jsonl"));
        std::set<std::pair<int, int>> present;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            try {
                const Json r = parse_json(lines[i]);
                present.insert({r["detail"]["writer"].get<int>(), r["detail"]["seq"].get<int>()});
            } catch (const std::exception&) {
                EXPECT_EQ(lines[i].find("{\"event_id\"", 1), std::string::npos)
                    << "records run together at line " << i + 1 << ": " << lines[i];
            }
        }
        for (const auto& ack : acknowledged) {
            EXPECT_TRUE(present.count(ack)) << "record " << ack.first << ":" << ack.second << " was reported written";
        }
    }
};

// Reads from fd until text holds a whole line, both writers have closed the
// pipe, or the wait ends (the suite's usual bound). True when a line came.
bool read_first_line(int fd, std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char buf[4096];
    while (text.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

TEST_F(StorageCrashTest, KilledWritersLeaveEveryFileWhole) {
    const std::uint32_t seed = qv::testing::crash_seed();
    SCOPED_TRACE("random seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::set<std::pair<int, int>> acknowledged;
    int next_seq = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int rounds = 0;
    for (; rounds < 300 && std::chrono::steady_clock::now() < deadline; ++rounds) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid_t pids[2];
        const int first = next_seq;
        for (int w = 0; w < 2; ++w) {
            pids[w] = ::fork();
            ASSERT_GE(pids[w], 0);
            if (pids[w] == 0) {
                ::close(fds[0]);
                writer_loop(w, fds[1], first);
            }
        }
        ::close(fds[1]);
        // The kill moment counts from the round's first acknowledged record.
        std::string acks;
        const bool acknowledged_one = read_first_line(fds[0], acks);
        if (acknowledged_one) {
            std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(rng)));
        }
        ::kill(pids[0], SIGKILL);
        if (rng() % 4 != 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
        }
        ::kill(pids[1], SIGKILL);
        for (const pid_t pid : pids) {
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFSIGNALED(status)) << "a writer stopped on its own with " << WEXITSTATUS(status);
        }
        ASSERT_TRUE(acknowledged_one) << "round " << rounds << ": no writer acknowledged a record";
        char buf[4096];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) acks.append(buf, static_cast<std::size_t>(n));
        ::close(fds[0]);
        for (const std::string& line : splitlines(acks)) {
            const auto colon = line.find(':');
            const int seq = std::stoi(line.substr(colon + 1));
            acknowledged.insert({std::stoi(line.substr(0, colon)), seq});
            next_seq = std::max(next_seq, seq + 1);
        }
        ++next_seq;
        expect_state_files_whole();
        if (!fs::exists(data() / "audit.jsonl")) continue;
        expect_trail_whole(acknowledged);
        if (::testing::Test::HasFailure()) break;
    }
    EXPECT_GT(acknowledged.size(), 0u);
    std::printf("%d kill rounds, %zu audit records acknowledged\n", rounds, acknowledged.size());

    // The next start works: the writers write and the trail reads to its end.
    RuntimeStatus status;
    status.state = "STARTING";
    write_runtime_status(status);
    EXPECT_EQ(read_runtime_status().state, "STARTING");
    const std::string id = append_audit("SERVER", {.event_detail = "Started"});
    const AuditRead all = read_audit();
    ASSERT_FALSE(all.records.empty());
    EXPECT_EQ(all.records.back()["event_id"], id);
    TraderProfile p = valid_profile();
    save_profile(p);
    EXPECT_EQ(load_profile().profile_name, "desk");
}

#endif

}  // namespace
}  // namespace qv::app
