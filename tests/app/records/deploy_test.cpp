#include <gtest/gtest.h>

#include "app/records/defaults.h"
#include "app/records/deploy.h"
#include "app/records/paths.h"
#include "app/records/fixture.h"
#include "base/errors.h"

namespace qv::app {
namespace {

using testing::RecordsTest;

struct ModeCase {
    std::optional<std::string> build;
    bool frozen;
    std::optional<std::string> variable;
    const char* expected;
};

TEST(DeployMode, BuildConstantThenPackagingThenVariable) {
    const ModeCase cases[] = {
        {"pilot", false, "dev", "pilot"},
        {"  PiLoT \t", false, std::nullopt, "pilot"},
        {std::nullopt, false, std::nullopt, "dev"},
        {"", false, "", "dev"},
        {"dev", false, std::nullopt, "dev"},
        {std::nullopt, false, "  PILOT ", "pilot"},
        {"dev", false, "pilot", "pilot"},  // a "dev" constant forces nothing
        {std::nullopt, false, "production", "dev"},
        {std::nullopt, false, "1", "dev"},
        {std::nullopt, true, "dev", "pilot"},
        {"dev", true, std::nullopt, "pilot"},
    };
    for (const ModeCase& c : cases) {
        MapEnv env;
        if (c.variable) env.set("QUORVALE_DEPLOY_MODE", *c.variable);
        EXPECT_EQ(deploy_mode_from(c.build, c.frozen, env), c.expected)
            << c.build.value_or("<none>") << " / " << c.frozen << " / " << c.variable.value_or("<unset>");
    }
}

TEST(DeployMode, PackagedExecutableTest) {
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {R"(C:\Program Files\Quorvale\quorvale.exe)", true},
        {R"(C:\Program Files\Quorvale\QUORVALE.EXE)", true},
        {R"(C:\Python311\python.exe)", false},
        {R"(C:\tools\Python\pythonw.exe)", false},
        {R"(C:\python\venv\quorvale.exe)", true},  // only the file name is searched
        {"/usr/bin/quorvale", false},
        {"", false},
        {std::nullopt, false},
    };
    for (const auto& [exe, expected] : cases) {
        EXPECT_EQ(frozen_from(false, exe), expected) << exe.value_or("<none>");
    }
    EXPECT_TRUE(frozen_from(true, std::nullopt));
}

TEST_F(RecordsTest, DeliveredBuildIsPilotWhateverTheEnvironmentSays) {
    env_.set("QUORVALE_DEPLOY_MODE", "dev");
    EXPECT_EQ(deploy_mode_build(), std::optional<std::string>("pilot"));
    EXPECT_EQ(get_deploy_mode(), "pilot");
    EXPECT_TRUE(is_pilot());
    EXPECT_FALSE(is_dev());
}

TEST_F(RecordsTest, DataFolderFollowsLocalAppDataAndIsCreated) {
    EXPECT_FALSE(std::filesystem::exists(data()));
    EXPECT_EQ(data_dir(), data());
    EXPECT_TRUE(std::filesystem::is_directory(data()));
    EXPECT_EQ(data_dir(), data());  // the second call finds it present

    const std::pair<std::filesystem::path (*)(), const char*> files[] = {
        {profile_path, "profile.json"},
        {machine_path, "machine.json"},
        {runtime_status_path, "runtime_status.json"},
        {audit_path, "audit.jsonl"},
        {device_path, "device.json"},
        {local_token_path, "web_token.txt"},
        {audit_cursor_path, "audit_cursor.txt"},
        {audit_upload_status_path, "audit_upload_status.json"},
        {stop_flag_path, "watcher.stop"},
        {log_path, "log.logs"},
    };
    for (const auto& [fn, name] : files) {
        EXPECT_EQ(fn(), data() / name);
        EXPECT_FALSE(std::filesystem::exists(data() / name)) << name;
    }
}

TEST_F(RecordsTest, DataFolderIsReadAfreshOnEveryCall) {
    std::filesystem::path first = data_dir();
    env_.set("LOCALAPPDATA", (root_ / "other").string());
    EXPECT_EQ(data_dir(), root_ / "other" / "Quorvale");
    std::filesystem::remove_all(first);
    env_.set("LOCALAPPDATA", root_.string());
    EXPECT_EQ(data_dir(), first);
    EXPECT_TRUE(std::filesystem::is_directory(first));  // made again
}

TEST_F(RecordsTest, EmptyLocalAppDataFallsBackToHome) {
    env_.set("LOCALAPPDATA", "");
    EXPECT_EQ(data_dir(), root_ / "home" / "AppData" / "Local" / "Quorvale");
}

TEST_F(RecordsTest, FolderThatCannotBeMadeReachesTheCaller) {
    spit(root_ / "Quorvale", "a file in the way");
    EXPECT_THROW(data_dir(), OSError);
    EXPECT_THROW(profile_path(), OSError);
}

TEST_F(RecordsTest, DefaultsAndTheirDataFolderProperties) {
    DeveloperDefaults made;
    EXPECT_EQ(made, DEFAULTS);
    EXPECT_EQ(DEFAULTS.poll_interval_ms, 100);
    EXPECT_EQ(DEFAULTS.sanity_abs_floor, 100000000.0);
    EXPECT_EQ(DEFAULTS.stop_soft_wait_seconds, 8.0);
    EXPECT_EQ(DEFAULTS.sent_after_default, "one-shot");
    EXPECT_FALSE(std::filesystem::exists(data()));
    EXPECT_EQ(DEFAULTS.stop_flag(), data() / "watcher.stop");
    EXPECT_EQ(DEFAULTS.log_path(), data() / "log.logs");
    EXPECT_EQ(DEFAULTS.log_path(), DEFAULTS.log_path());
    EXPECT_TRUE(std::filesystem::is_directory(data()));
    EXPECT_FALSE(std::filesystem::exists(data() / "watcher.stop"));
    EXPECT_FALSE(std::filesystem::exists(data() / "log.logs"));
}

}  // namespace
}  // namespace qv::app
