#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "app/records/fixture.h"
#include "app/records/runtime_status.h"
#include "base/clock.h"
#include "base/errors.h"
#include "base/json.h"

namespace qv::app {
namespace {

using testing::RecordsTest;

class RuntimeStatusTest : public RecordsTest {
protected:
    std::filesystem::path file() const { return data() / "runtime_status.json"; }
};

TEST_F(RuntimeStatusTest, ReadFallbacks) {
    RuntimeStatus missing = read_runtime_status();
    EXPECT_EQ(missing, RuntimeStatus{});
    EXPECT_EQ(missing.state, "STOPPED");
    EXPECT_TRUE(missing.last_error.is_null());
    EXPECT_EQ(missing.instrument, "");
    EXPECT_EQ(missing.engine_version, "");

    struct Case {
        const char* bytes;
        bool corrupt;
    };
    const Case cases[] = {
        {"", true},
        {"{\"state\": \"WATCH", true},
        {"\xEF\xBB\xBF{\"state\": \"WATCHING\"}", true},
        {"{\"state\": \"WATCH\xC3\"}", true},  // a byte that is not UTF-8
        {"[1, 2]", false},
        {"null", false},
        {"\"WATCHING\"", false},
    };
    for (const Case& c : cases) {
        spit(file(), c.bytes);
        RuntimeStatus s = read_runtime_status();
        EXPECT_EQ(s.state, "STOPPED") << c.bytes;
        EXPECT_EQ(s.last_error, c.corrupt ? Json("corrupt runtime_status.json") : Json(nullptr)) << c.bytes;
        RuntimeStatus expected;
        expected.last_error = s.last_error;
        EXPECT_EQ(s, expected) << c.bytes;
    }

    spit(file(), "{\r\n\"state\": \"WATCHING\", \"other\": 1}\r\n");
    RuntimeStatus partial = read_runtime_status();
    RuntimeStatus expected;
    expected.state = "WATCHING";
    EXPECT_EQ(partial, expected);

    spit(file(), R"({"state": 7, "required_qty": "3"})");
    RuntimeStatus odd = read_runtime_status();
    EXPECT_EQ(odd.state, 7);
    EXPECT_EQ(odd.required_qty, "3");

    // Bytes that are not UTF-8 make the record unreadable, not the reader fail.
    spit(file(), "{\"state\": \"\xFF\"}");
    EXPECT_EQ(read_runtime_status().last_error, "corrupt runtime_status.json");
}

TEST_F(RuntimeStatusTest, WriteStampsAndRoundTrips) {
    VirtualClock clock(1767571387.0);
    RuntimeStatus s;
    s.state = "WATCHING";
    s.watcher_pid = 4242;
    s.instrument = "26-5";
    s.looking_for = "BID";
    s.required_qty = 5;
    s.last_quote = "26-5 12+ 5억";
    s.last_pnl = 7.0;
    s.threshold = 0.0;
    s.last_action = "(09:03:07) 감시 중";
    s.profile_version = 3;
    s.engine_version = ENGINE_VERSION;
    write_runtime_status(s, std::nullopt, clock);
    EXPECT_EQ(s.heartbeat_at, iso_local(1767571387.0));
    EXPECT_EQ(read_runtime_status(), s);
    EXPECT_FALSE(std::filesystem::exists(data() / "runtime_status.json.tmp"));

    std::string heartbeat = s.heartbeat_at.get<std::string>();
    EXPECT_EQ(slurp(file()),
              text_file("{\n"
              "  \"state\": \"WATCHING\",\n"
              "  \"watcher_pid\": 4242,\n"
              "  \"heartbeat_at\": \"" + heartbeat + "\",\n"
              "  \"instrument\": \"26-5\",\n"
              "  \"looking_for\": \"BID\",\n"
              "  \"required_qty\": 5,\n"
              "  \"last_quote\": \"26-5 12+ 5억\",\n"
              "  \"last_pnl\": 7.0,\n"
              "  \"threshold\": 0.0,\n"
              "  \"last_action\": \"(09:03:07) 감시 중\",\n"
              "  \"last_error\": null,\n"
              "  \"profile_version\": 3,\n"
              "  \"engine_version\": \"0.7.0\"\n"
              "}\n"));
}

// The heartbeat writes only what changed: a record byte for byte what the
// keeper last read from the file is not written again (the file keeps its
// old modification time); a new second, another field, a number written
// differently (1 for 1.0, -0.0 for 0.0) or other bytes in the file (the same
// record with a blank line after it) are written.
TEST_F(RuntimeStatusTest, UnchangedRecordLeavesTheFileAlone) {
    struct Case {
        const char* what;
        double advance;  // seconds on the clock between the two writes
        Json state;      // the second record's state
        Json threshold;  // and threshold (the first has 1.0)
        bool extra_line; // the file holds the record and one more line end
        bool written;
    };
    const Case cases[] = {
        {"same second, same record", 0.5, "WATCHING", 1.0, false, false},
        {"next second", 1.0, "WATCHING", 1.0, false, true},
        {"same second, another state", 0.5, "STOPPED", 1.0, false, true},
        {"same second, 1 for 1.0", 0.5, "WATCHING", 1, false, true},
        {"same content, other bytes", 0.5, "WATCHING", 1.0, true, true},
    };
    // Whole seconds: a file system keeps its own precision (100 ns on Windows).
    const std::filesystem::file_time_type long_ago = std::chrono::floor<std::chrono::seconds>(
        std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 365));
    for (const Case& c : cases) {
        VirtualClock clock(1767571387.2);
        RuntimeStatus first;
        first.state = "WATCHING";
        first.threshold = 1.0;
        first.watcher_pid = 4242;  // read back as an unsigned number
        first.last_action = "(09:03:07) Start Successful";
        write_runtime_status(first, std::nullopt, clock);
        if (c.extra_line) spit(file(), slurp(file()) + text_file("\n"));
        std::filesystem::last_write_time(file(), long_ago);
        RuntimeStatusKeeper keeper;
        const RuntimeStatusFile& held = keeper.read();
        ASSERT_TRUE(held.bytes) << c.what;
        EXPECT_EQ(*held.bytes, slurp(file())) << c.what;
        EXPECT_EQ(held.status, first) << c.what;

        clock.advance(c.advance);
        RuntimeStatus next = first;
        next.state = c.state;
        next.threshold = c.threshold;
        EXPECT_EQ(keeper.write_if_changed(next, clock), c.written) << c.what;
        EXPECT_EQ(next.heartbeat_at, iso_local(clock.wall())) << c.what;
        EXPECT_EQ(slurp(file()), text_file(dump_state(next.to_dict()))) << c.what;
        EXPECT_EQ(std::filesystem::last_write_time(file()) == long_ago, !c.written) << c.what;
    }

    // No file yet: always written.
    std::filesystem::remove(file());
    RuntimeStatusKeeper keeper;
    EXPECT_FALSE(keeper.read().bytes);
    RuntimeStatus s;
    EXPECT_TRUE(keeper.write_if_changed(s));
    EXPECT_EQ(read_runtime_status(), s);
}

// The keeper reads the file again once it looks changed from outside: a
// record another writer put there (the console's STOPPING), even of the
// same length within the same second, and a file that went away.
TEST_F(RuntimeStatusTest, KeeperSeesEveryOtherWriter) {
    VirtualClock clock(1767571387.2);
    RuntimeStatus mine;
    mine.state = "WATCHING";
    write_runtime_status(mine, std::nullopt, clock);
    const auto long_ago = std::chrono::floor<std::chrono::seconds>(
        std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    std::filesystem::last_write_time(file(), long_ago);
    RuntimeStatusKeeper keeper;
    EXPECT_EQ(keeper.read().status, mine);
    EXPECT_EQ(keeper.read().status, mine);  // kept

    RuntimeStatus theirs = mine;
    theirs.state = "STOPPED*";  // same length as WATCHING
    write_runtime_status(theirs, std::nullopt, clock);
    EXPECT_EQ(keeper.read().status, theirs);
    EXPECT_FALSE(keeper.write_if_changed(theirs, clock));  // the file holds it already

    // Another writer right after the keeper's own write, in the same
    // second and with as many bytes: the keeper still sees it, and writes
    // its own record again.
    EXPECT_TRUE(keeper.write_if_changed(mine, clock));
    EXPECT_EQ(keeper.read().status, mine);
    write_runtime_status(theirs, std::nullopt, clock);
    EXPECT_EQ(keeper.read().status, theirs);
    EXPECT_TRUE(keeper.write_if_changed(mine, clock));
    EXPECT_EQ(read_runtime_status(), mine);
    EXPECT_FALSE(keeper.write_if_changed(mine, clock));

    std::filesystem::remove(file());
    EXPECT_EQ(keeper.read().status, RuntimeStatus{});
    EXPECT_FALSE(keeper.read().bytes);
}

TEST_F(RuntimeStatusTest, StampStaysWhenTheWriteFails) {
    VirtualClock clock;
    spit(root_ / "blocked", "a file where the folder should be");
    RuntimeStatus s;
    EXPECT_THROW(write_runtime_status(s, root_ / "blocked" / "runtime_status.json", clock), OSError);
    EXPECT_EQ(s.heartbeat_at, iso_local(clock.wall()));
}

TEST_F(RuntimeStatusTest, RefusedReplaceIsRetriedTwentyTimes) {
    struct Case {
        int refusals;         // replaces refused with access denied before one succeeds
        bool other_failure;   // the replace fails in another way instead
        int sleeps;
        bool raises;
    };
    const Case cases[] = {
        {0, false, 0, false},
        {19, false, 19, false},
        {1000, false, 20, true},
        {0, true, 0, true},
    };
    for (const Case& c : cases) {
        VirtualClock clock;
        int calls = 0;
        auto replace = [&](const std::filesystem::path& from, const std::filesystem::path& to) {
            ++calls;
            if (c.other_failure) throw OSError("[Errno 2] No such file or directory", 2);
            if (calls <= c.refusals) throw PermissionError("[Errno 13] Permission denied", 13);
            std::filesystem::rename(from, to);
        };
        RuntimeStatus s;
        s.state = "WATCHING";
        bool raised = false;
        try {
            detail::write_runtime_status_with(s, file(), clock, replace);
        } catch (const OSError&) {
            raised = true;
        }
        EXPECT_EQ(raised, c.raises) << c.refusals;
        EXPECT_EQ(clock.sleeps(), c.sleeps) << c.refusals;
        EXPECT_NEAR(clock.slept(), 0.05 * c.sleeps, 1e-9);
        EXPECT_FALSE(std::filesystem::exists(data() / "runtime_status.json.tmp")) << c.refusals;
        if (!c.raises) {
            EXPECT_EQ(read_runtime_status().state, "WATCHING");
        }
    }
}

TEST_F(RuntimeStatusTest, TimeTextsAndSnapshot) {
    VirtualClock clock(1767571387.0);
    EXPECT_EQ(now_iso(clock), iso_local(1767571387.0));
    std::string time_of_day = format_local_time(1767571387.0, "%H:%M:%S");
    EXPECT_EQ(format_last_action("Stopped", clock), "(" + time_of_day + ") Stopped");
    EXPECT_EQ(format_last_action("", clock), "(" + time_of_day + ") ");
    EXPECT_EQ(time_of_day.size(), 8u);

    RuntimeStatus s;
    s.threshold = 1.5;
    s.last_quote = "q";
    Json snap = status_snapshot(s);
    const char* keys[] = {"state",    "instrument", "looking_for", "required_qty",    "threshold",
                          "last_quote", "last_pnl", "last_action", "profile_version", "engine_version"};
    ASSERT_EQ(snap.size(), 10u);
    std::size_t i = 0;
    for (auto it = snap.begin(); it != snap.end(); ++it, ++i) EXPECT_EQ(it.key(), keys[i]);
    EXPECT_EQ(snap["threshold"], 1.5);
}

#ifndef _WIN32  // the writer processes are forked
// Two processes write the record at the same time through the same ".tmp"
// sibling; a reader must never find anything but a whole record.
TEST_F(RuntimeStatusTest, ConcurrentWritersNeverPublishAHalfWrittenFile) {
    constexpr int kWriters = 3;
    constexpr int kWrites = 150;
    std::filesystem::path target = file();
    std::filesystem::create_directories(target.parent_path());
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int code = 0;
            try {
                for (int i = 0; i < kWrites; ++i) {
                    RuntimeStatus s;
                    s.state = "WATCHING";
                    s.watcher_pid = w;
                    // A long field makes the temporary write take several steps.
                    s.last_action = std::string(20000 + 997 * w, static_cast<char>('a' + w));
                    write_runtime_status(s, target);
                }
            } catch (...) {
                code = 1;
            }
            _exit(code);
        }
        children.push_back(pid);
    }
    int torn = 0;
    int reads = 0;
    int failed_writers = 0;
    std::vector<bool> done(children.size(), false);
    bool running = true;
    while (running) {
        running = false;
        for (std::size_t c = 0; c < children.size(); ++c) {
            if (done[c]) continue;
            int status = 0;
            if (waitpid(children[c], &status, WNOHANG) == 0) {
                running = true;
            } else {
                done[c] = true;
                if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed_writers;
            }
        }
        RuntimeStatus s = read_runtime_status(target);
        ++reads;
        if (!s.last_error.is_null()) ++torn;
        if (s.last_action.is_string()) {
            const std::string& text = s.last_action.get_ref<const std::string&>();
            long long w = s.watcher_pid.get<long long>();
            if (text.size() != static_cast<std::size_t>(20000 + 997 * w) ||
                text.find_first_not_of(static_cast<char>('a' + w)) != std::string::npos) {
                ++torn;
            }
        }
    }
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
    EXPECT_EQ(failed_writers, 0);
    RuntimeStatus last = read_runtime_status(target);
    EXPECT_EQ(last.state, "WATCHING");
    EXPECT_TRUE(last.last_error.is_null());
}
#endif

}  // namespace
}  // namespace qv::app
