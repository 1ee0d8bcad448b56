// The watcher's logger: handlers, levels, line format, rotation and its
// failure, the fallback of get_logger, and concurrent writers.

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/text.h"
#include "core/logger.h"

using namespace qv::core;
namespace fs = std::filesystem;

namespace {

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        detail::reset_logging();
        dir_ = fs::temp_directory_path() /
               ("qv_logger_" + std::to_string(std::random_device{}()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        set_log_clock(&clock_);
        set_console_stream(&console_);
    }
    void TearDown() override {
        detail::reset_logging();
        set_log_clock(nullptr);
        set_console_stream(nullptr);
        fs::remove_all(dir_);
    }
    std::string stamp() { return qv::format_local_time(clock_.wall(), "%Y-%m-%d %H:%M:%S"); }
    // The file's text with the platform's line breaks read as "\n".
    static std::string file_text(const fs::path& p) {
        const std::string raw = qv::read_bytes(p);
        std::string text;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
            text += raw[i];
        }
        return text;
    }
    static std::vector<std::string> lines_of(const std::string& text) { return qv::splitlines(text); }

    fs::path dir_;
    qv::VirtualClock clock_{1700000000.75};
    std::ostringstream console_;
};

TEST_F(LoggerTest, SetupWritesEachRecordToFileAndConsoleInTheLineFormat) {
    const fs::path log = dir_ / "a" / "b" / "log.logs";  // missing parents are created
    Logger& logger = setup_logger(log, "debug");
    EXPECT_EQ(&logger, &get_logger());
    EXPECT_EQ(logger.name(), "dezav_watcher");
    logger.debug("EXCEL_WRITE | %s=%s", "cell", "A1");
    logger.info("RATE | value=%.2f qty=%d", {qv::Json(2.125), qv::Json(5)});
    logger.warning("100% sure");  // without arguments the text is taken as it is
    const std::string expected = stamp() + " DEBUG EXCEL_WRITE | cell=A1\n" + stamp() +
                                 " INFO RATE | value=2.12 qty=5\n" + stamp() + " WARNING 100% sure\n";
    EXPECT_EQ(file_text(log), expected);
    EXPECT_EQ(console_.str(), expected);
#ifdef _WIN32
    EXPECT_NE(qv::read_bytes(log).find("\r\n"), std::string::npos);
#endif
    EXPECT_EQ(stamp().size(), 19u);
}

TEST_F(LoggerTest, SecondSetupReplacesTheHandlers) {
    const fs::path first = dir_ / "first.logs";
    const fs::path second = dir_ / "second.logs";
    setup_logger(first);
    Logger& logger = setup_logger(second);
    EXPECT_EQ(logger.handlers().size(), 2u);
    logger.info("once");
    EXPECT_EQ(file_text(first), "");
    EXPECT_EQ(lines_of(file_text(second)).size(), 1u);
    EXPECT_EQ(lines_of(console_.str()).size(), 1u);
    EXPECT_TRUE(root_logger().handlers().empty());
}

TEST_F(LoggerTest, LevelNames) {
    struct Case {
        const char* name;
        int level;
    };
    const Case cases[] = {{"debug", LEVEL_DEBUG},     {"Warn", LEVEL_WARNING}, {"warning", LEVEL_WARNING},
                          {"FATAL", LEVEL_CRITICAL},  {"error", LEVEL_ERROR},  {"verbose", LEVEL_INFO},
                          {"", LEVEL_INFO},           {"notset", LEVEL_NOTSET}};
    for (const auto& c : cases) EXPECT_EQ(level_from_name(c.name), c.level) << c.name;
    EXPECT_EQ(level_name(LEVEL_WARNING), "WARNING");
    EXPECT_EQ(level_name(LEVEL_CRITICAL), "CRITICAL");

    Logger& logger = setup_logger(dir_ / "log.logs", "Warn");
    logger.info("hidden");
    logger.error("shown %d", 1);
    logger.critical("fatal");
    EXPECT_EQ(console_.str(), stamp() + " ERROR shown 1\n" + stamp() + " CRITICAL fatal\n");
}

TEST_F(LoggerTest, GetLoggerWithoutSetupPrintsInfoThroughTheRoot) {
    Logger& logger = get_logger();
    EXPECT_TRUE(logger.handlers().empty());
    EXPECT_EQ(root_logger().handlers().size(), 1u);
    EXPECT_EQ(root_logger().level(), LEVEL_INFO);
    logger.debug("not shown");
    logger.info("STATUS | state=%s", "WATCHING");
    EXPECT_EQ(console_.str(), stamp() + " INFO STATUS | state=WATCHING\n");
    get_logger();
    EXPECT_EQ(root_logger().handlers().size(), 1u);
}

TEST_F(LoggerTest, GetLoggerAfterSetupLeavesTheRootAlone) {
    setup_logger(dir_ / "log.logs");
    get_logger().info("x");
    EXPECT_TRUE(root_logger().handlers().empty());
    EXPECT_EQ(root_logger().level(), LEVEL_WARNING);
    EXPECT_EQ(lines_of(console_.str()).size(), 1u);  // not printed a second time
}

TEST_F(LoggerTest, ExceptionTextFollowsTheLine) {
    Logger& logger = setup_logger(dir_ / "log.logs");
    try {
        throw qv::ValueError("bad level");
    } catch (...) {
        logger.exception("LEVEL_FAIL | token=%r", "05");
    }
    const auto lines = lines_of(console_.str());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], stamp() + " ERROR LEVEL_FAIL | token='05'");
    EXPECT_EQ(lines[1], "qv::ValueError: bad level");
}

TEST_F(LoggerTest, BadFormatArgumentsNeverThrow) {
    Logger& logger = setup_logger(dir_ / "log.logs");
    EXPECT_NO_THROW(logger.info("%d %d", 1));
    EXPECT_NE(console_.str().find("Logging error"), std::string::npos);
    EXPECT_EQ(file_text(dir_ / "log.logs"), "");
}

TEST_F(LoggerTest, RotatesIntoFiveBackupsDroppingTheOldest) {
    const fs::path log = dir_ / "log.logs";
    Logger& logger = setup_logger(log, "INFO", 200, 5);
    // Each line: 19 (time) + 1 + 4 ("INFO") + 1 + 45 (message) = 70 characters, 71 with the break.
    for (int i = 0; i < 14; ++i) logger.info("record %02d %s", i, std::string(35, 'x'));
    // Two records per file: 71 + 71 = 142, a third would reach 213 >= 200.
    EXPECT_TRUE(fs::exists(log));
    for (int n = 1; n <= 5; ++n) EXPECT_TRUE(fs::exists(dir_ / ("log.logs." + std::to_string(n)))) << n;
    EXPECT_FALSE(fs::exists(dir_ / "log.logs.6"));
    auto has = [](const std::string& text, int i) {
        char tag[16];
        std::snprintf(tag, sizeof tag, "record %02d", i);
        return text.find(tag) != std::string::npos;
    };
    EXPECT_TRUE(has(file_text(log), 12));
    EXPECT_TRUE(has(file_text(log), 13));
    EXPECT_TRUE(has(file_text(dir_ / "log.logs.1"), 10));
    EXPECT_TRUE(has(file_text(dir_ / "log.logs.5"), 2));
    EXPECT_TRUE(has(file_text(dir_ / "log.logs.5"), 3));
    for (const auto& entry : fs::directory_iterator(dir_)) {
        EXPECT_FALSE(has(file_text(entry.path()), 0)) << entry.path();  // the oldest records are gone
    }
}

// The limit is a size in bytes: Korean text (three bytes a character)
// counts by its bytes, line break included, so no file ends over the limit.
TEST_F(LoggerTest, RotationCountsBytesOfMultiByteText) {
#ifdef _WIN32
    const long long brk = 2;
#else
    const long long brk = 1;
#endif
    std::string korean;
    for (int i = 0; i < 30; ++i) korean += "가";
    // 45 bytes and a break, then 25 + 90 bytes and a break (55 characters).
    struct Case {
        long long max_bytes;
        bool rotated;
    };
    for (const Case c : {Case{160 + 2 * brk, true}, Case{161 + 2 * brk, false}}) {
        const fs::path log = dir_ / std::to_string(c.max_bytes) / "log.logs";
        Logger& logger = setup_logger(log, "INFO", c.max_bytes, 2);
        logger.info("%s", std::string(20, 'a'));
        logger.info("%s", korean);
        EXPECT_EQ(fs::exists(log.parent_path() / "log.logs.1"), c.rotated) << c.max_bytes;
    }

    const fs::path log = dir_ / "mixed" / "log.logs";
    Logger& logger = setup_logger(log, "INFO", 1000, 3);
    std::string text;
    for (int i = 0; i < 80; ++i) {
        text += i % 3 ? "가" : "a";
        logger.info("%s %s", i, text);
    }
    for (const char* name : {"log.logs", "log.logs.1", "log.logs.2", "log.logs.3"}) {
        ASSERT_TRUE(fs::exists(log.parent_path() / name)) << name;
        EXPECT_LT(fs::file_size(log.parent_path() / name), 1000u) << name;
    }
    EXPECT_GT(fs::file_size(log.parent_path() / "log.logs.1"), 800u);  // filled up to the limit
}

TEST_F(LoggerTest, OversizedRecordStaysWholeInAFreshFile) {
    const fs::path log = dir_ / "log.logs";
    Logger& logger = setup_logger(log, "INFO", 50, 5);
    const std::string big(300, 'z');
    logger.info("%s", big);
    EXPECT_FALSE(fs::exists(dir_ / "log.logs.1"));  // an empty file is never rotated
    EXPECT_NE(file_text(log).find(big), std::string::npos);
    logger.info("next");
    EXPECT_NE(file_text(dir_ / "log.logs.1").find(big), std::string::npos);
    EXPECT_NE(file_text(log).find("next"), std::string::npos);
}

TEST_F(LoggerTest, ZeroMaxBytesNeverRotates) {
    const fs::path log = dir_ / "log.logs";
    Logger& logger = setup_logger(log, "INFO", 0, 5);
    for (int i = 0; i < 50; ++i) logger.info("%s", std::string(100, 'q'));
    EXPECT_FALSE(fs::exists(dir_ / "log.logs.1"));
    EXPECT_EQ(lines_of(file_text(log)).size(), 50u);
}

TEST_F(LoggerTest, FailedRotationKeepsRecordsAndRetries) {
    const fs::path log = dir_ / "log.logs";
    Logger& logger = setup_logger(log, "INFO", 100, 2);
    // A backup that cannot be replaced: a folder with content where backup 2 must go.
    fs::create_directories(dir_ / "log.logs.2" / "held");
    std::ofstream(dir_ / "log.logs.1") << "old backup\n";
    logger.info("%s", std::string(60, 'a'));
    logger.info("%s", std::string(60, 'b'));  // rotation fails: still written
    logger.info("%s", std::string(60, 'c'));  // fails again: still written, one diagnostic only
    const std::string text = file_text(log);
    EXPECT_NE(text.find(std::string(60, 'b')), std::string::npos);
    EXPECT_NE(text.find(std::string(60, 'c')), std::string::npos);
    const std::string console = console_.str();
    const auto first = console.find("Cannot rotate the log file");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(console.find("Cannot rotate the log file", first + 1), std::string::npos);

    fs::remove_all(dir_ / "log.logs.2");  // the file is released
    logger.info("%s", std::string(60, 'd'));
    EXPECT_EQ(file_text(dir_ / "log.logs.2"), "old backup\n");
    const std::string backup = file_text(dir_ / "log.logs.1");
    EXPECT_NE(backup.find(std::string(60, 'a')), std::string::npos);
    EXPECT_NE(backup.find(std::string(60, 'c')), std::string::npos);
    EXPECT_EQ(lines_of(file_text(log)).size(), 1u);
}

TEST_F(LoggerTest, LogFileHeldOpenElsewhereCostsNoBackup) {
    // Renaming the log file itself is refused, as it is while another
    // program holds it open on Windows; the backups can still be moved.
    const fs::path log = dir_ / "log.logs";
    bool held = true;
    auto rename = [&](const fs::path& from, const fs::path& to) {
        if (held && from == log) throw fs::filesystem_error("held open", from, to, std::make_error_code(std::errc::permission_denied));
        fs::rename(from, to);
    };
    fs::create_directories(dir_);
    for (int n = 1; n <= 3; ++n) std::ofstream(dir_ / ("log.logs." + std::to_string(n))) << "backup " << n << "\n";
    Logger logger("held");
    logger.add_handler(std::make_shared<RotatingFileHandler>(log, 100, 3, rename));
    for (int i = 0; i < 10; ++i) logger.warning("%s", std::string(60, static_cast<char>('a' + i)));
    for (int n = 1; n <= 3; ++n) {
        EXPECT_EQ(file_text(dir_ / ("log.logs." + std::to_string(n))), "backup " + std::to_string(n) + "\n") << n;
    }
    EXPECT_EQ(lines_of(file_text(log)).size(), 10u);  // every record kept in the file
    EXPECT_FALSE(fs::exists(dir_ / "log.logs.rotating"));

    held = false;  // released: the next record rotates once
    logger.warning("after");
    EXPECT_EQ(lines_of(file_text(dir_ / "log.logs.1")).size(), 10u);
    EXPECT_EQ(file_text(dir_ / "log.logs.2"), "backup 1\n");
    EXPECT_EQ(file_text(dir_ / "log.logs.3"), "backup 2\n");
    EXPECT_EQ(lines_of(file_text(log)).size(), 1u);
}

TEST_F(LoggerTest, SetupFailsWhenTheFileCannotBeOpened) {
    fs::create_directories(dir_ / "log.logs");  // a folder in the file's place
    EXPECT_THROW(setup_logger(dir_ / "log.logs"), qv::OSError);
    EXPECT_TRUE(get_logger().handlers().empty());
}

#ifndef _WIN32
// Whether a descriptor of this process that is open on the file would pass to
// a child process; false when none is open on it.
bool open_and_inherited(const fs::path& file) {
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const fs::path target = fs::read_symlink(entry.path(), ec);
        if (ec || target != fs::canonical(file)) continue;
        const int flags = ::fcntl(std::stoi(entry.path().filename().string()), F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0) return true;
    }
    return false;
}
#endif

TEST_F(LoggerTest, TheOpenLogFileStaysOutOfChildProcessesAndOthersWay) {
    const fs::path log = dir_ / "log.logs";
    Logger& logger = setup_logger(log);
    logger.info("first");
#ifndef _WIN32
    EXPECT_FALSE(open_and_inherited(log));
#endif
    // Another program may move the file aside while the watcher holds it
    // open (on Windows only with the delete sharing of the open); the
    // records then go on into the moved file.
    std::error_code ec;
    fs::rename(log, dir_ / "moved.logs", ec);
    ASSERT_FALSE(ec) << ec.message();
    logger.info("second");
    EXPECT_EQ(lines_of(file_text(dir_ / "moved.logs")).size(), 2u);
}

TEST_F(LoggerTest, ConcurrentWritersNeverInterleave) {
    const fs::path log = dir_ / "log.logs";
    Logger& logger = setup_logger(log, "INFO", 4000, 5);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&logger, t] {
            for (int i = 0; i < 200; ++i) logger.info("T%d %s", t, std::string(40, static_cast<char>('a' + t)));
        });
    }
    for (auto& th : threads) th.join();
    int total = 0;
    for (const auto& entry : fs::directory_iterator(dir_)) {
        for (const auto& line : lines_of(file_text(entry.path()))) {
            ++total;
            const auto pos = line.find(" INFO T");
            ASSERT_NE(pos, std::string::npos) << line;
            const char t = line[pos + 7];
            EXPECT_EQ(line.substr(pos + 9), std::string(40, static_cast<char>('a' + (t - '0')))) << line;
        }
    }
    EXPECT_LE(total, 800);  // the oldest backups may have been dropped
    EXPECT_EQ(lines_of(console_.str()).size(), 800u);
}

}  // namespace
