#include "base/files.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/random.h"
#include "base/repr.h"
#ifndef _WIN32
#include "support/disk_full.h"
#endif

namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("qv-files-" + qv::hex_lower(qv::system_random().bytes(6)));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    static void put(const fs::path& p, const std::string& bytes) {
        std::ofstream(p, std::ios::binary) << bytes;
    }

    fs::path dir_;
};

// Bytes a text-mode write puts on disk for `text`: CR LF line ends on Windows.
std::string on_disk(const std::string& text) {
#ifdef _WIN32
    std::string out;
    for (const char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
#else
    return text;
#endif
}

TEST_F(FilesTest, AtomicWriteCreatesFoldersAndLeavesNoTemporaryFile) {
    const fs::path target = dir_ / "a" / "b" / "state.json";
    qv::atomic_write_text(target, "first\n");
    EXPECT_EQ(qv::read_bytes(target), on_disk("first\n"));

    // A temporary file left over by an earlier failed write is overwritten.
    put(dir_ / "a" / "b" / "state.json.tmp", "stale stale stale stale");
    qv::atomic_write_json(target, qv::Json::object({{"name", "한글"}, {"n", 1}}));
    EXPECT_EQ(qv::read_bytes(target), on_disk("{\n  \"name\": \"한글\",\n  \"n\": 1\n}\n"));
    EXPECT_FALSE(fs::exists(dir_ / "a" / "b" / "state.json.tmp"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "a" / "b"), fs::directory_iterator()), 1);
}

TEST_F(FilesTest, FailedReplaceKeepsTheOldFileAndReportsTheError) {
    const fs::path target = dir_ / "status.json";
    fs::create_directories(target / "occupied");  // a non-empty folder cannot be replaced by a file
    try {
        qv::atomic_write_text(target, "new");
        ADD_FAILURE() << "replace over a folder succeeded";
    } catch (const qv::OSError& e) {
        EXPECT_NE(std::string(e.what()).find("status.json."), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(".tmp' -> '"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(fs::is_directory(target));
    // A failed write cleans up after itself.
    for (const auto& entry : fs::directory_iterator(dir_)) EXPECT_EQ(entry.path(), target);
}

TEST_F(FilesTest, OnlyTemporaryFilesLongLeftBehindAreSwept) {
    const fs::path target = dir_ / "machine.json";
    const fs::path old_temp = dir_ / "machine.json.0123456789ab.tmp";   // a killed writer's, an hour ago
    const fs::path live_temp = dir_ / "machine.json.abcdef012345.tmp";  // a writer at work right now
    const fs::path other = dir_ / "machine.json.backup.tmp";            // not a name the writer makes
    for (const fs::path& p : {old_temp, live_temp, other}) put(p, "partial");
    fs::last_write_time(old_temp, fs::file_time_type::clock::now() - std::chrono::hours(1));
    fs::last_write_time(other, fs::file_time_type::clock::now() - std::chrono::hours(1));
    qv::atomic_write_text(target, "{}\n");
    EXPECT_FALSE(fs::exists(old_temp));
    EXPECT_TRUE(fs::exists(live_temp));
    EXPECT_TRUE(fs::exists(other));
}

TEST_F(FilesTest, ReplaceIsRetriedOnlyWhileAccessIsDenied) {
    const fs::path target = dir_ / "runtime_status.json";
    qv::VirtualClock clock;
    int refusals_left = 3;
    int calls = 0;
    qv::AtomicWriteOptions options;
    options.attempts = 20;
    options.pause_seconds = 0.05;
    options.clock = &clock;
    options.replace = [&](const fs::path& from, const fs::path& to) {
        ++calls;
        if (refusals_left-- > 0) throw qv::PermissionError("[Errno 13] Permission denied", 13);
        qv::replace_file(from, to);
    };
    qv::atomic_write_text(target, "ok", options);
    EXPECT_EQ(qv::read_bytes(target), "ok");
    EXPECT_EQ(calls, 4);
    EXPECT_EQ(clock.sleeps(), 3);
    EXPECT_DOUBLE_EQ(clock.slept(), 0.15);

    // Always refused: 20 tries, a pause after each, then the last error.
    calls = 0;
    refusals_left = 1000;
    qv::VirtualClock clock2;
    options.clock = &clock2;
    EXPECT_THROW(qv::atomic_write_text(target, "never", options), qv::PermissionError);
    EXPECT_EQ(calls, 20);
    EXPECT_EQ(clock2.sleeps(), 20);
    EXPECT_EQ(qv::read_bytes(target), "ok");

    // Other errors are not retried.
    calls = 0;
    options.replace = [&](const fs::path&, const fs::path&) {
        ++calls;
        throw qv::FileNotFoundError("[Errno 2] No such file or directory", 2);
    };
    EXPECT_THROW(qv::atomic_write_text(target, "x", options), qv::FileNotFoundError);
    EXPECT_EQ(calls, 1);

    // Without options there is one try and no pause.
    int plain_calls = 0;
    qv::AtomicWriteOptions once;
    once.clock = &clock;
    once.replace = [&](const fs::path&, const fs::path&) {
        ++plain_calls;
        throw qv::PermissionError("denied", 13);
    };
    EXPECT_THROW(qv::atomic_write_text(target, "x", once), qv::PermissionError);
    EXPECT_EQ(plain_calls, 1);
}

#ifndef _WIN32
TEST_F(FilesTest, AppendsFromSeveralProcessesNeverInterleave) {
    const fs::path log = dir_ / "audit.jsonl";
    const int kProcesses = 6;
    const int kLines = 300;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Long lines make a torn write likely if appends were not atomic.
            for (int i = 0; i < kLines; ++i) {
                qv::append_line(log, std::to_string(p) + ":" + std::to_string(i) + ":" +
                                         std::string(3000, static_cast<char>('a' + p)));
            }
            _exit(0);
        }
    }
    for (int p = 0; p < kProcesses; ++p) {
        int status = 0;
        wait(&status);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::istringstream in(qv::read_bytes(log));
    std::map<int, int> next;  // per process, lines arrive in order
    std::string line;
    int total = 0;
    while (std::getline(in, line)) {
        ++total;
        const auto c1 = line.find(':');
        const auto c2 = line.find(':', c1 + 1);
        ASSERT_NE(c2, std::string::npos) << line.substr(0, 40);
        const int p = std::stoi(line.substr(0, c1));
        const int i = std::stoi(line.substr(c1 + 1, c2 - c1 - 1));
        ASSERT_EQ(line.substr(c2 + 1), std::string(3000, static_cast<char>('a' + p)));
        EXPECT_EQ(i, next[p]++);
    }
    EXPECT_EQ(total, kProcesses * kLines);
}
#endif

#ifndef _WIN32
// Two processes replace one file at the same time, with texts of different
// lengths: every write succeeds, a reader only ever finds one writer's whole
// text, and no temporary file stays behind.
TEST_F(FilesTest, TwoProcessesWritingOneFileNeverFailOrMixTheirTexts) {
    const fs::path target = dir_ / "profile.json";
    const int kWrites = 200;
    // Writer 0 writes long texts, writer 1 short ones, each length changing
    // from write to write, so a shorter text over a longer one shows a tail.
    auto text_of = [](int writer, int i) {
        const std::size_t length = writer == 0 ? 6000 + static_cast<std::size_t>(i * 7) % 900
                                               : 10 + static_cast<std::size_t>(i * 13) % 300;
        return qv::dump_state(qv::Json::object(
            {{"writer", writer}, {"i", i}, {"fill", std::string(length, static_cast<char>('a' + writer))}}));
    };
    qv::atomic_write_text(target, text_of(1, 0));
    std::vector<pid_t> children;
    for (int w = 0; w < 2; ++w) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int code = 0;
            for (int i = 0; i < kWrites; ++i) {
                try {
                    qv::atomic_write_text(target, text_of(w, i));
                } catch (...) {
                    code = 1;
                }
            }
            _exit(code);
        }
        children.push_back(pid);
    }
    int bad_reads = 0;
    int reads = 0;
    std::string first_bad;
    std::size_t finished = 0;
    std::vector<int> codes;
    while (finished < children.size()) {
        for (pid_t& pid : children) {
            int status = 0;
            if (pid > 0 && waitpid(pid, &status, WNOHANG) == pid) {
                codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
                pid = -1;
                ++finished;
            }
        }
        const std::string text = qv::read_text(target);
        ++reads;
        bool whole = false;
        try {
            const qv::Json doc = qv::parse_json(text);
            whole = text == text_of(doc.at("writer").get<int>(), doc.at("i").get<int>());
        } catch (const std::exception&) {
        }
        if (!whole && bad_reads++ == 0) first_bad = text.substr(0, 80);
    }
    EXPECT_EQ(codes, (std::vector<int>{0, 0})) << "a write failed";
    EXPECT_EQ(bad_reads, 0) << "of " << reads << " reads; first: " << first_bad;
    for (const auto& entry : fs::directory_iterator(dir_)) EXPECT_EQ(entry.path(), target);
}
#endif

#ifndef _WIN32
using qv::testing::DiskFullAfter;

TEST_F(FilesTest, DiskFullKeepsTheOldContentWhole) {
    const fs::path target = dir_ / "profile.json";
    const fs::path trail = dir_ / "audit.jsonl";
    qv::atomic_write_text(target, "old content\n");
    qv::append_line(trail, "first record", true);
    const std::string trail_before = qv::read_bytes(trail);
    {
        DiskFullAfter full(64);
        for (const bool durable : {true, false}) {
            qv::AtomicWriteOptions options;
            options.durable = durable;
            EXPECT_THROW(qv::atomic_write_text(target, std::string(500, 'n'), options), qv::OSError);
        }
        EXPECT_THROW(qv::append_line(trail, std::string(500, 'r'), true), qv::OSError);
    }
    EXPECT_EQ(qv::read_bytes(target), "old content\n");
    EXPECT_FALSE(fs::exists(dir_ / "profile.json.tmp"));
    EXPECT_EQ(qv::read_bytes(trail), trail_before);  // the partial line is cut off again
    EXPECT_FALSE(qv::ends_mid_line(trail));

    if (fs::exists("/dev/full")) {
        try {
            qv::append_line("/dev/full", "x", true);
            ADD_FAILURE() << "an append to a full device succeeded";
        } catch (const qv::OSError& e) {
            EXPECT_NE(std::string(e.what()).find("No space left on device"), std::string::npos) << e.what();
        }
    }
}
#endif

TEST_F(FilesTest, UnusableFolderFailsWithAClearError) {
    // A regular file where the folder should be: nothing can be created in it.
    put(dir_ / "blocked", "a file");
    for (const bool durable : {true, false}) {
        qv::AtomicWriteOptions options;
        options.durable = durable;
        EXPECT_THROW(qv::atomic_write_text(dir_ / "blocked" / "state.json", "x", options), qv::OSError);
        EXPECT_THROW(qv::atomic_write_text(dir_ / "blocked" / "sub" / "state.json", "x", options), qv::OSError);
    }
    try {
        qv::append_line(dir_ / "blocked" / "audit.jsonl", "x");
        ADD_FAILURE();
    } catch (const qv::OSError& e) {
        EXPECT_NE(std::string(e.what()).find("blocked"), std::string::npos) << e.what();
    }
    EXPECT_EQ(qv::read_bytes(dir_ / "blocked"), "a file");
}

// Whether a child process started now would inherit the stream's file.
bool inherited_by_children(std::FILE* stream) {
#ifdef _WIN32
    DWORD flags = 0;
    EXPECT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))), &flags));
    return (flags & HANDLE_FLAG_INHERIT) != 0;
#else
    const int flags = ::fcntl(::fileno(stream), F_GETFD);
    EXPECT_GE(flags, 0);
    return (flags & FD_CLOEXEC) == 0;
#endif
}

TEST_F(FilesTest, AStreamOpenedForWritingStaysOutOfChildrenAndOthersWay) {
    const struct {
        qv::WriteOpen mode;
        const char* expected;
    } cases[] = {{qv::WriteOpen::append, "old\nnew\n"}, {qv::WriteOpen::replace, "new\n"}};
    for (const auto& c : cases) {
        const fs::path file = dir_ / "log.logs";
        put(file, "old\n");
        std::FILE* stream = qv::open_for_writing(file, c.mode);
        ASSERT_NE(stream, nullptr);
        EXPECT_FALSE(inherited_by_children(stream));
        ASSERT_GE(std::fputs("new\n", stream), 0);
        ASSERT_EQ(std::fflush(stream), 0);
        EXPECT_EQ(qv::read_bytes(file), c.expected);
        // Another process may move or delete the file meanwhile (on Windows
        // this needs the delete sharing of the open).
        std::error_code ec;
        fs::rename(file, dir_ / "moved", ec);
        EXPECT_FALSE(ec) << ec.message();
        fs::remove(dir_ / "moved", ec);
        EXPECT_FALSE(ec) << ec.message();
        std::fclose(stream);
    }
    // A missing file is created; a missing folder is an error of its kind.
    std::FILE* fresh = qv::open_for_writing(dir_ / "fresh", qv::WriteOpen::append);
    ASSERT_NE(fresh, nullptr);
    std::fclose(fresh);
    EXPECT_TRUE(fs::is_regular_file(dir_ / "fresh"));
    EXPECT_THROW(qv::open_for_writing(dir_ / "missing" / "x", qv::WriteOpen::replace), qv::FileNotFoundError);
}

TEST_F(FilesTest, EndsMidLine) {
    const std::pair<const char*, bool> cases[] = {
        {"", false}, {"a\n", false}, {"a\r\n", false}, {"a\r", false}, {"a", true}, {"a\nb", true}, {"\xED\x95", true},
    };
    for (const auto& [bytes, torn] : cases) {
        put(dir_ / "t", bytes);
        EXPECT_EQ(qv::ends_mid_line(dir_ / "t"), torn) << bytes;
    }
    EXPECT_FALSE(qv::ends_mid_line(dir_ / "missing"));
}

TEST_F(FilesTest, AppendNeedsAnExistingFolder) {
    qv::append_line(dir_ / "x.jsonl", "one");
    qv::append_line(dir_ / "x.jsonl", "two");
    EXPECT_EQ(qv::read_bytes(dir_ / "x.jsonl"), on_disk("one\ntwo\n"));
    EXPECT_THROW(qv::append_line(dir_ / "missing" / "x.jsonl", "one"), qv::FileNotFoundError);
}

TEST_F(FilesTest, ReadTextDecodesUtf8WithUniversalNewlines) {
    put(dir_ / "t.txt", "a\r\nb\rc\n\r\n한");
    EXPECT_EQ(qv::read_text(dir_ / "t.txt"), "a\nb\nc\n\n한");
    EXPECT_EQ(qv::read_bytes(dir_ / "t.txt"), "a\r\nb\rc\n\r\n한");

    put(dir_ / "bom.json", "\xEF\xBB\xBF{}");
    EXPECT_EQ(qv::read_text(dir_ / "bom.json"), "\xEF\xBB\xBF{}");  // kept, so the JSON reader refuses it

    put(dir_ / "bad.txt", "ok\n\xff");
    try {
        qv::read_text(dir_ / "bad.txt");
        ADD_FAILURE() << "invalid UTF-8 accepted";
    } catch (const qv::ValueError& e) {
        EXPECT_STREQ(e.what(), "'utf-8' codec can't decode byte 0xff in position 3: invalid start byte");
    }

    const fs::path missing = dir_ / "missing.txt";
    try {
        qv::read_text(missing);
        ADD_FAILURE() << "missing file read";
    } catch (const qv::FileNotFoundError& e) {
        // The path in its quoted form: backslashes of a Windows path show doubled.
        EXPECT_EQ(std::string(e.what()), "[Errno 2] No such file or directory: " + qv::quoted(qv::path_text(missing)));
        EXPECT_EQ(e.error_number(), 2);
    }
    EXPECT_THROW(qv::read_bytes(dir_), qv::OSError);
}

TEST_F(FilesTest, Utf8PathsRoundTrip) {
    const fs::path p = dir_ / qv::utf8_path("프로필 ✓.json");
    qv::atomic_write_text(p, "x");
    EXPECT_EQ(qv::read_text(p), "x");
    EXPECT_EQ(qv::path_text(p.filename()), "프로필 ✓.json");
}

}  // namespace
