// Built only in a test build configured with QV_DEPLOY_DEV=ON, against the
// dev deployment rules (the records' rules compiled without the "pilot"
// build constant).

#include <gtest/gtest.h>

#include "app/records/deploy.h"
#include "app/records/paths.h"
#include "app/records/fixture.h"

namespace qv::app {
namespace {

using testing::RecordsTest;

TEST_F(RecordsTest, WithoutTheBuildConstantTheEnvironmentDecides) {
    EXPECT_EQ(deploy_mode_build(), std::nullopt);
    EXPECT_FALSE(is_frozen_binary());  // a test executable, not a packaged one
    EXPECT_EQ(get_deploy_mode(), "dev");
    EXPECT_TRUE(is_dev());
    EXPECT_FALSE(is_pilot());
    EXPECT_EQ(data_dir(), root_ / "Quorvale-dev");
    EXPECT_EQ(profile_path(), root_ / "Quorvale-dev" / "profile.json");

    env_.set("QUORVALE_DEPLOY_MODE", " Pilot ");
    EXPECT_EQ(get_deploy_mode(), "pilot");
    EXPECT_EQ(audit_path(), root_ / "Quorvale" / "audit.jsonl");

    env_.set("QUORVALE_DEPLOY_MODE", "production");
    EXPECT_TRUE(is_dev());
    EXPECT_EQ(stop_flag_path(), root_ / "Quorvale-dev" / "watcher.stop");
}

}  // namespace
}  // namespace qv::app
