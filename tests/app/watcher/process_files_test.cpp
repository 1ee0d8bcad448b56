// The pid file and the stop flag: who deletes what, and what is logged.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include "app/watcher/process_files.h"
#include "base/errors.h"
#include "base/files.h"
#include "core/logger.h"
#ifdef __linux__
#include "support/undeletable.h"
#endif

namespace qv::app {
namespace {

namespace fs = std::filesystem;

class ProcessFilesTest : public ::testing::Test {
protected:
    ProcessFilesTest() {
        std::random_device rd;
        dir_ = fs::temp_directory_path() / ("qv_procfiles_" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(dir_);
        core::detail::reset_logging();
        core::set_console_stream(&log_);
        core::setup_logger(dir_ / "logs" / "log.logs");
    }
    ~ProcessFilesTest() override {
        core::detail::reset_logging();
        core::set_console_stream(nullptr);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    static void spit(const fs::path& p, const std::string& bytes) {
        fs::create_directories(p.parent_path());
        atomic_write_text(p, bytes);
    }
    std::string own_id() const { return std::to_string(current_process_id()); }

    fs::path dir_;
    std::ostringstream log_;
};

TEST_F(ProcessFilesTest, ThePidFileSitsBesideTheFlag) {
    EXPECT_EQ(pid_file_path(dir_ / "watcher.stop"), dir_ / "watcher.pid");
    EXPECT_EQ(pid_file_path(dir_ / "watcher"), dir_ / "watcher.pid");
    EXPECT_EQ(pid_file_path(dir_ / "a.b.stop"), dir_ / "a.b.pid");
}

TEST_F(ProcessFilesTest, WritingCreatesTheFoldersAndHoldsOnlyTheDigits) {
    const fs::path pid = dir_ / "new" / "deeper" / "watcher.pid";
    spit(pid.parent_path() / "other", "");
    spit(pid, "999999 and more");
    write_pid_file(pid);
    EXPECT_EQ(read_bytes(pid), own_id());
}

TEST_F(ProcessFilesTest, ClearingDeletesOnlyThisProcesssId) {
    struct Case {
        const char* name;
        std::string content;
        bool deleted;
    };
    const Case cases[] = {
        {"exact", own_id(), true},
        {"line break", own_id() + "\r\n", true},
        {"blanks", "  " + own_id() + " ", true},
        {"another id", "1", false},
        {"not ASCII", own_id() + "\xc3\xa9", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path pid = dir_ / "watcher.pid";
        spit(pid, c.content);
        clear_pid_file(pid);
        EXPECT_EQ(!fs::exists(pid), c.deleted);
    }
    fs::remove(dir_ / "watcher.pid");
    clear_pid_file(dir_ / "watcher.pid");  // missing: nothing happens
    fs::create_directories(dir_ / "folder.pid");
    clear_pid_file(dir_ / "folder.pid");  // a folder: left alone
    EXPECT_TRUE(fs::is_directory(dir_ / "folder.pid"));
    EXPECT_EQ(log_.str(), "");
}

TEST_F(ProcessFilesTest, OnlyARegularFileIsAStopRequest) {
    const fs::path flag = dir_ / "watcher.stop";
    EXPECT_FALSE(stop_requested(flag));
    fs::create_directories(flag);
    EXPECT_FALSE(stop_requested(flag));
    clear_stop_flag(flag, true);
    EXPECT_TRUE(fs::is_directory(flag));
    fs::remove(flag);
    spit(flag, "stop\r\n");
    EXPECT_TRUE(stop_requested(flag));
    clear_stop_flag(flag);
    EXPECT_FALSE(fs::exists(flag));
    clear_stop_flag(flag, true);  // missing: no error
    EXPECT_EQ(log_.str(), "");
}

TEST_F(ProcessFilesTest, TheConsolesStopRequestIsSixBytesOverWhateverWasThere) {
    const fs::path flag = dir_ / "data" / "deeper" / "watcher.stop";
    write_stop_flag(flag);  // the folders are made
    EXPECT_EQ(read_bytes(flag), "stop\r\n");
    spit(flag, "a much longer earlier content\n");
    write_stop_flag(flag);
    EXPECT_EQ(read_bytes(flag), "stop\r\n");
    EXPECT_TRUE(stop_requested(flag));

    // A folder in the flag's place: the error reaches the caller.
    fs::create_directories(dir_ / "blocked" / "watcher.stop");
    EXPECT_THROW(write_stop_flag(dir_ / "blocked" / "watcher.stop"), OSError);
}

#ifdef __linux__
// A flag that cannot be deleted: logged, or raised when required.
TEST_F(ProcessFilesTest, AStopFlagThatCannotBeDeletedIsLoggedOrRaised) {
    const fs::path folder = dir_ / "locked";
    const fs::path flag = folder / "watcher.stop";
    spit(flag, "stop\r\n");
    testing::Undeletable held(flag);
    if (!held.holds()) GTEST_SKIP() << "this file system cannot keep a file from deletion";

    clear_stop_flag(flag);
    EXPECT_TRUE(fs::exists(flag));
    const std::string errno_text = held.error() == EPERM ? "[Errno 1]" : "[Errno 13]";
    EXPECT_NE(log_.str().find("ERROR Failed to clear stop flag " + path_text(flag) + ": " + errno_text),
              std::string::npos)
        << log_.str();
    EXPECT_THROW(clear_stop_flag(flag, true), PermissionError);
}
#endif

}  // namespace
}  // namespace qv::app
