// The command line: which role runs, the help, the usage errors; and the
// wrapper folder prepared before it.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "app/watcher/entry.h"
#include "base/env.h"
#include "base/files.h"
#include "platform/sim/sim_desktop.h"

namespace qv::app {
namespace {

namespace fs = std::filesystem;

const char* const HELP =
    "usage: quorvale [-h] [--run-profile] [--serve]\n"
    "\n"
    "options:\n"
    "  -h, --help     show this help message and exit\n"
    "  --run-profile\n"
    "  --serve\n";

struct CliCase {
    const char* name;
    std::vector<std::string> args;
    int rc;
    const char* out;  // exact standard output
    const char* err;  // exact standard error
};

class CommandLine : public ::testing::TestWithParam<CliCase> {};

TEST_P(CommandLine, ChoosesTheRoleOrExplains) {
    const CliCase& c = GetParam();
    std::ostringstream out, err;
    EntryRoles roles{[] { return 10; }, [] { return 11; }};
    EXPECT_EQ(main_entry(c.args, "quorvale", roles, out, err), c.rc);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
}

const std::string USAGE_ERR = "usage: quorvale [-h] [--run-profile] [--serve]\nquorvale: error: ";

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLine,
    ::testing::Values(
        CliCase{"NoFlag", {}, 2, HELP, ""},
        CliCase{"Help", {"--help"}, 0, HELP, ""},
        CliCase{"ShortHelp", {"-h"}, 0, HELP, ""},
        CliCase{"HelpWinsOverTheRoles", {"--serve", "-h"}, 0, HELP, ""},
        CliCase{"Serve", {"--serve"}, 10, "", ""},
        CliCase{"RunProfile", {"--run-profile"}, 11, "", ""},
        CliCase{"ServeWins", {"--run-profile", "--serve"}, 10, "", ""},
        CliCase{"Prefix", {"--run"}, 11, "", ""},
        CliCase{"Unknown", {"--bogus"}, 2, "", "usage: quorvale [-h] [--run-profile] [--serve]\n"
                                                "quorvale: error: unrecognized arguments: --bogus\n"},
        CliCase{"UnknownBesideARole", {"--serve", "x", "-v"}, 2, "",
                "usage: quorvale [-h] [--run-profile] [--serve]\n"
                "quorvale: error: unrecognized arguments: x -v\n"},
        CliCase{"FlagWithAValue", {"--serve=1"}, 2, "",
                "usage: quorvale [-h] [--run-profile] [--serve]\n"
                "quorvale: error: argument --serve: ignored explicit argument '1'\n"}),
    [](const ::testing::TestParamInfo<CliCase>& param) { return std::string(param.param.name); });

TEST(ProgramName, IsTheLastPartOfTheInvocation) {
    EXPECT_EQ(program_name("/opt/q/quorvale"), "quorvale");
    EXPECT_EQ(program_name("C:\\Program Files\\Quorvale\\quorvale.exe"), "quorvale.exe");
    EXPECT_EQ(program_name("quorvale"), "quorvale");
}

class WrapperFolder : public ::testing::Test {
protected:
    WrapperFolder() {
        std::random_device rd;
        root_ = fs::temp_directory_path() / ("qv_entry_" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(root_);
    }
    ~WrapperFolder() override {
        std::error_code ec;
        fs::permissions(root_, fs::perms::owner_all, ec);
        fs::remove_all(root_, ec);
    }
    fs::path root_;
    platform::sim::SimDesktop desk_;
};

TEST_F(WrapperFolder, IsMadeBelowLocalAppDataOrTheHomeFallback) {
    for (const bool empty_local : {false, true}) {
        MapEnv env;
        env.set("HOME", path_text(root_ / "home"));
        env.set("USERPROFILE", path_text(root_ / "home"));
        env.set("LOCALAPPDATA", empty_local ? "" : path_text(root_ / "local"));
        std::ostringstream err;
        EXPECT_TRUE(prepare_wrapper_folder(desk_, env, err));
        const fs::path expected = empty_local ? root_ / "home" / "AppData" / "Local" / "Quorvale" / "uia_wrappers"
                                              : root_ / "local" / "Quorvale" / "uia_wrappers";
        EXPECT_TRUE(fs::is_directory(expected)) << expected;
        EXPECT_EQ(desk_.wrapper_settings().output_dir, path_text(fs::absolute(expected)));
        EXPECT_EQ(err.str(), "");
    }
}

#ifndef _WIN32
TEST_F(WrapperFolder, AFolderThatCannotBeMadeEndsTheStart) {
    const fs::path blocked = root_ / "blocked";
    atomic_write_text(blocked, "a file where the folder should go");
    MapEnv env;
    env.set("LOCALAPPDATA", path_text(blocked));
    std::ostringstream err;
    EXPECT_FALSE(prepare_wrapper_folder(desk_, env, err));
    EXPECT_NE(err.str(), "");
}
#endif

}  // namespace
}  // namespace qv::app
