#include <gtest/gtest.h>

#include <fstream>
#include <set>

#ifdef _WIN32
#include <windows.h>
#endif
#ifdef __linux__
#include "support/undeletable.h"
#endif

#include "fixtures.h"
#include "source/uia_wrapper_cache.h"

namespace qv::source {
namespace {

namespace fs = std::filesystem;
using testing::SimWorld;

void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
}

// A symbolic link to a folder; false when this system refuses to make one
// (on Windows creating links may need a privilege).
bool dir_link(const fs::path& target, const fs::path& link) {
#ifdef _WIN32
    // The standard library of this toolchain cannot make links on Windows;
    // some systems answer success without making one.
    return CreateSymbolicLinkW(link.c_str(), target.c_str(),
                               SYMBOLIC_LINK_FLAG_DIRECTORY | 0x2 /* allow unprivileged create */) != 0 &&
           GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES;
#else
    std::error_code ec;
    fs::create_directory_symlink(target, link, ec);
    return !ec;
#endif
}

class WrapperCacheTest : public ::testing::Test {
protected:
    void SetUp() override { dir = testing::fresh_dir("uia_cache"); }
    void TearDown() override {
        fs::current_path(start);
        fs::remove_all(dir);
    }
    std::string canon(const fs::path& p) { return fs::canonical(p).string(); }

    SimWorld w;
    fs::path dir;
    fs::path start = fs::current_path();
};

TEST_F(WrapperCacheTest, DefaultFolderFollowsLocalAppData) {
    MapEnv env({{"LOCALAPPDATA", "/data/local"}, {"USERPROFILE", "/home/trader"}, {"HOME", "/home/trader"}});
    EXPECT_EQ(default_uia_wrapper_dir(env), fs::path("/data/local/Quorvale/uia_wrappers"));
    env.set("LOCALAPPDATA", "");
    EXPECT_EQ(default_uia_wrapper_dir(env), fs::path("/home/trader/AppData/Local/Quorvale/uia_wrappers"));
}

TEST_F(WrapperCacheTest, EnsureSetsOutputFolderFirstOnTheSearchPathOnce) {
    fs::path other = dir / "elsewhere";
    fs::create_directories(other);
    fs::path mine = dir / "Quorvale" / "uia_wrappers";
    auto& settings = w.desk.wrapper_settings();
    settings.search_path = {other.string(), mine.string()};
    fs::create_directories(mine);

    EXPECT_EQ(ensure_uia_wrapper_cache(w.desk, w.env, mine), mine);
    EXPECT_EQ(ensure_uia_wrapper_cache(w.desk, w.env, mine), mine);
    EXPECT_EQ(settings.output_dir, canon(mine));
    EXPECT_EQ(settings.search_path, (std::vector<std::string>{canon(mine), canon(other)}));

    fs::current_path(dir);
    EXPECT_EQ(ensure_uia_wrapper_cache(w.desk, w.env, fs::path("rel") / "uia_wrappers"),
              fs::path("rel") / "uia_wrappers");
    EXPECT_EQ(settings.output_dir, canon(dir / "rel" / "uia_wrappers"));
    EXPECT_EQ(settings.search_path.front(), settings.output_dir);
}

TEST_F(WrapperCacheTest, ClearEmptiesOnlyTheProgramsOwnFolderWithoutFollowingLinks) {
    fs::path mine = dir / "Quorvale" / "uia_wrappers";
    fs::path foreign = dir / "foreign";
    fs::path target = dir / "target";
    touch(mine / "gen1.bin");
    touch(mine / "sub" / "gen2.bin");
    touch(mine / UIA_WRAPPER_MARKER);
    touch(target / "keep.txt");
    touch(foreign / "keep.txt");
    const bool links = dir_link(target, mine / "link") && dir_link(target, mine / "sub" / "inner_link");

    w.desk.wrapper_settings().search_path = {foreign.string()};
    ensure_uia_wrapper_cache(w.desk, w.env, mine);
    clear_uia_wrapper_cache(w.desk, w.env);

    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(mine)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, (std::vector<std::string>{UIA_WRAPPER_MARKER}));
    EXPECT_TRUE(fs::exists(target / "keep.txt")) << (links ? "link target touched" : "");
    EXPECT_TRUE(fs::exists(foreign / "keep.txt"));  // another folder on the search path
    EXPECT_EQ(w.desk.calls("UIA.ResetClient"), 1);
    EXPECT_EQ(w.desk.wrapper_settings().search_path.front(), canon(mine));
}

#ifdef __linux__
TEST_F(WrapperCacheTest, UndeletableFilesInSubFoldersStopNothingElse) {
    // Three sub-folders, each with one undeletable file among ten others:
    // whatever order the listing takes, a removal that gives up at its first
    // error leaves deletable files behind.
    fs::path mine = dir / "Quorvale" / "uia_wrappers";
    std::vector<fs::path> locked;
    for (int s = 0; s < 3; ++s) {
        fs::path sub = mine / ("sub" + std::to_string(s));
        locked.push_back(sub / "locked.bin");
        touch(locked.back());
        for (int k = 0; k < 10; ++k) {
            touch(sub / ("gen" + std::to_string(k) + ".bin"));
            touch(sub / ("dir" + std::to_string(k)) / "x.bin");
        }
    }
    std::vector<std::unique_ptr<testing::Undeletable>> pins;
    for (const auto& f : locked) {
        pins.push_back(std::make_unique<testing::Undeletable>(f));
        if (!pins.back()->holds()) GTEST_SKIP() << "cannot make a file undeletable here";
    }
    ensure_uia_wrapper_cache(w.desk, w.env, mine);
    EXPECT_NO_THROW(clear_uia_wrapper_cache(w.desk, w.env));
    std::set<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(mine))
        if (!fs::is_directory(e.symlink_status())) left.insert(fs::relative(e.path(), mine).generic_string());
    pins.clear();
    EXPECT_EQ(left, (std::set<std::string>{"sub0/locked.bin", "sub1/locked.bin", "sub2/locked.bin"}));
}
#endif

TEST_F(WrapperCacheTest, ClearLeavesForeignOutputFoldersAlone) {
    fs::path foreign = dir / "some_folder";
    touch(foreign / "data.txt");
    ensure_uia_wrapper_cache(w.desk, w.env, foreign);
    clear_uia_wrapper_cache(w.desk, w.env);
    EXPECT_TRUE(fs::exists(foreign / "data.txt"));

    SimWorld unset;
    fs::path mine = dir / "x" / "uia_wrappers";
    touch(mine / "gen.bin");
    unset.desk.wrapper_settings().search_path = {mine.string()};
    clear_uia_wrapper_cache(unset.desk, unset.env);
    EXPECT_TRUE(fs::exists(mine / "gen.bin"));
    EXPECT_TRUE(unset.desk.wrapper_settings().output_dir.empty());
    EXPECT_EQ(unset.desk.calls("UIA.ResetClient"), 1);
}

}  // namespace
}  // namespace qv::source
