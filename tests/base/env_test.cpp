#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "base/env.h"

namespace {

struct HomeCase {
    std::map<std::string, std::string> vars;
    std::optional<std::string> expected;
};

TEST(HomeDir, FollowsThePlatformsVariables) {
#ifdef _WIN32
    const HomeCase cases[] = {
        {{{"USERPROFILE", "C:\\Users\\kim"}, {"HOMEDRIVE", "D:"}, {"HOMEPATH", "\\h"}}, "C:\\Users\\kim"},
        {{{"USERPROFILE", ""}, {"HOMEDRIVE", "D:"}, {"HOMEPATH", "\\h"}}, "D:\\h"},
        {{{"HOMEPATH", "\\h"}}, "\\h"},
        {{{"HOMEDRIVE", "D:"}}, std::nullopt},
        {{{"HOME", "/home/kim"}}, std::nullopt},
    };
#else
    const HomeCase cases[] = {
        {{{"HOME", "/home/kim"}, {"USERPROFILE", "C:\\Users\\kim"}}, "/home/kim"},
        {{{"HOME", ""}}, std::nullopt},
        {{{"USERPROFILE", "C:\\Users\\kim"}}, std::nullopt},
    };
#endif
    for (const auto& c : cases) EXPECT_EQ(qv::home_dir(qv::MapEnv(c.vars)), c.expected);
}

}  // namespace
