// The console under the dev deployment rules: a profile is applied by
// local signing when no administration server is configured.
#include "app/web/console_fixture.h"

#include "app/records/deploy.h"
#include "app/records/paths.h"

namespace qv::testing {
namespace {

class DevConsoleTest : public ConsoleTest {};

TEST_F(DevConsoleTest, SubmitSignsAndAppliesLocally) {
    ASSERT_TRUE(app::is_dev());
    start_console();
    Json body = {{"profile_name", "desk-a"}, {"mode", 2}, {"instrument", "30-1"}, {"send_input_x", 0.2}};
    auto res = post_json("/api/profile/submit", body);
    ASSERT_EQ(res->status, 200) << res->body;
    Json a = body_of(res);
    EXPECT_EQ(a["mode"], "dev_local_apply");
    EXPECT_EQ(a["profile"]["profile_version"], 1);  // none stored: 0, saved one higher
    EXPECT_EQ(a["profile"]["instrument"], "30-1");
    EXPECT_EQ(a["profile"]["send_chat_title"], "메모장");
    EXPECT_TRUE(app::load_profile_signature().has_value());
    EXPECT_EQ(app::load_or_create_machine().send_input_x, 0.2);

    Json status = body_of(get("/api/status"));
    EXPECT_EQ(status["deploy_mode"], "dev");
    EXPECT_EQ(status["authorized"], true);
    auto records = audits("PROFILE");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["event_detail"], "Applied");
    EXPECT_EQ(records[0]["engine_version"], "0.7.0");

    // A second submit raises the stored version again.
    EXPECT_EQ(body_of(post_json("/api/profile/submit", {{"profile_name", "desk-a"}}))["profile"]["profile_version"], 2);
}

TEST_F(DevConsoleTest, SubmitNeedsAFullyValidProfile) {
    start_console();
    auto res = post_json("/api/profile/submit", {{"profile_name", "desk-a"}, {"decision", "excel"}});
    EXPECT_EQ(res->status, 400);
    EXPECT_FALSE(std::filesystem::exists(app::profile_path()));
    EXPECT_TRUE(audits("PROFILE").empty());
}

TEST_F(DevConsoleTest, AnUnsignedProfileCountsAsAppliedButCannotBeEdited) {
    app::TraderProfile p;
    p.profile_name = "desk-a";
    app::save_profile_raw(p);
    start_console();
    EXPECT_EQ(body_of(get("/api/profile/active"))["authorized"], true);
    EXPECT_EQ(body_of(post_json("/api/profile", {{"runtime_only", true}})), (Json{{"detail", "Profile not applied"}}));
}

}  // namespace
}  // namespace qv::testing
