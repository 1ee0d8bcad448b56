#include <gtest/gtest.h>

#include "app/records/paths.h"
#include "app/records/profile_store.h"
#include "app/records/fixture.h"
#include "base/files.h"
#include "base/json.h"

namespace qv::app {
namespace {

using testing::RecordsTest;

TraderProfile valid_profile() {
    return TraderProfile::from_dict(parse_json(R"({"profile_name": "desk", "mode": 2, "level_range": false,
        "level_lo": "5", "level_op": ">=", "dezav_chat_title": "room"})"));
}

class ProfileStoreTest : public RecordsTest {};

TEST_F(ProfileStoreTest, LoadFailures) {
    struct Case {
        const char* bytes;
        const char* message;  // empty: a JSON error, not a profile error
    };
    const Case cases[] = {
        {"[1, 2]", "Profile must be a JSON object"},
        {"\xEF\xBB\xBF{}", ""},
        {"{\"profile_name\": ", ""},
        {R"({"mode": 9})", "Mode must be 1, 2, or 3"},
    };
    for (const Case& c : cases) {
        spit(data() / "profile.json", c.bytes);
        try {
            load_profile();
            ADD_FAILURE() << c.bytes;
        } catch (const ProfileError& e) {
            EXPECT_EQ(e.what(), std::string(c.message)) << c.bytes;
        } catch (const JsonError&) {
            EXPECT_EQ(std::string(c.message), "") << c.bytes;
        }
    }
    std::filesystem::remove(data() / "profile.json");
    try {
        load_profile();
        ADD_FAILURE();
    } catch (const ProfileError& e) {
        EXPECT_EQ(e.what(), "Profile not found: " + path_text(data() / "profile.json"));
    }
    // A folder is not a profile file.
    std::filesystem::create_directories(data() / "dir.json");
    EXPECT_THROW(load_profile(data() / "dir.json"), ProfileError);
}

TEST_F(ProfileStoreTest, LoadChecksOnlyThePolicyPart) {
    spit(data() / "profile.json", R"({"profile_name": "x", "instrument": "abc", "extra": 1, "sent_after": "EXIT"})");
    TraderProfile p = load_profile();
    EXPECT_EQ(p.instrument, "abc");
    EXPECT_EQ(p.sent_after, "one-shot");
    EXPECT_THROW(p.validate(), ProfileError);
}

TEST_F(ProfileStoreTest, SaveRaisesTheVersionOfACopyAndStampsTheSchema) {
    TraderProfile p = valid_profile();
    p.profile_version = 4;
    p.profile_schema_version = 2;
    TraderProfile saved = save_profile(p);
    EXPECT_EQ(saved.profile_version, 5);
    EXPECT_EQ(p.profile_version, 4);
    EXPECT_EQ(p.profile_schema_version, 3);
    EXPECT_EQ(load_profile().profile_version, 5);
    EXPECT_EQ(save_profile(saved).profile_version, 6);
    EXPECT_EQ(load_profile().profile_version, 6);
    EXPECT_FALSE(std::filesystem::exists(data() / "profile.json.tmp"));

    std::string bytes = slurp(data() / "profile.json");
    EXPECT_EQ(bytes, text_file(dump_state(load_profile().to_dict())));
    EXPECT_NE(bytes.find("\"profile_schema_version\": 3,"), std::string::npos);
    EXPECT_NE(bytes.find("\"dezav_chat_title\": \"room\""), std::string::npos);

    TraderProfile text_version = valid_profile();
    text_version.profile_version = "7";
    EXPECT_EQ(save_profile(text_version).profile_version, 8);
    EXPECT_EQ(parse_json(slurp(data() / "profile.json"))["profile_version"], 8);
}

TEST_F(ProfileStoreTest, FailedChecksWriteNothing) {
    TraderProfile bad = valid_profile();
    bad.instrument = "x";
    EXPECT_THROW(save_profile(bad), ProfileError);
    TraderProfile bad_version = valid_profile();
    bad_version.profile_version = "seven";
    EXPECT_THROW(save_profile(bad_version), ValueError);
    // The largest version cannot be raised: refused, never written negative.
    for (const Json& top : {Json(9223372036854775807LL), Json("9223372036854775807")}) {
        TraderProfile last = valid_profile();
        last.profile_version = top;
        try {
            save_profile(last);
            ADD_FAILURE() << top;
        } catch (const ProfileError& e) {
            EXPECT_EQ(std::string(e.what()), "profile_version 9223372036854775807 cannot be increased");
        }
    }
    TraderProfile beyond = valid_profile();
    beyond.profile_version = parse_json("18446744073709551615");
    EXPECT_THROW(save_profile(beyond), ValueError);
    TraderProfile bad_policy = valid_profile();
    bad_policy.mode = 7;
    EXPECT_THROW(save_profile_raw(bad_policy), ProfileError);
    EXPECT_FALSE(std::filesystem::exists(data() / "profile.json"));
    EXPECT_FALSE(std::filesystem::exists(data() / "profile.json.tmp"));
}

TEST_F(ProfileStoreTest, RawSaveKeepsTheVersionAndSkipsTheRuntimePart) {
    TraderProfile p = valid_profile();
    p.profile_version = 9;
    p.instrument = "not checked";
    std::filesystem::path elsewhere = root_ / "x" / "p.json";
    save_profile_raw(p, elsewhere);
    Json d = parse_json(slurp(elsewhere));
    EXPECT_EQ(d["profile_version"], 9);
    EXPECT_EQ(d["instrument"], "not checked");
}

TEST_F(ProfileStoreTest, RuntimeSectionMerge) {
    TraderProfile existing = valid_profile();
    try {
        apply_runtime_section(existing, Json::object(), "policy");
        ADD_FAILURE();
    } catch (const ProfileError& e) {
        EXPECT_STREQ(e.what(), "Unknown runtime section: policy");
    }

    TraderProfile read = apply_runtime_section(
        existing, parse_json(R"({"instrument": "1-2", "mode": 1, "decision": "excel", "threshold": 9.5,
                                 "level_lo": " 7 ", "required_qty": null, "trader_id": "t"})"),
        "read");
    EXPECT_EQ(read.instrument, "1-2");
    EXPECT_EQ(read.level_lo, "7");
    EXPECT_EQ(read.mode, 2);
    EXPECT_EQ(read.decision, "level");
    EXPECT_EQ(read.threshold, 0.0);
    EXPECT_EQ(read.trader_id, "");
    EXPECT_EQ(read.send_chat_title, "메모장");  // not mode 1
    EXPECT_EQ(existing.instrument, "26-5");

    // calc is checked with both cells even for the level decision
    Json calc = parse_json(R"({"excel_workbook": "C:\\b.xlsx", "excel_sheet": "S", "threshold": 1,
                               "threshold_op": "<=", "yield_input_cell": "A1", "pnl_cell": ""})");
    try {
        apply_runtime_section(existing, calc, "calc");
        ADD_FAILURE();
    } catch (const ProfileError& e) {
        EXPECT_STREQ(e.what(), "pnl_cell must be a cell like D19, got ''");
    }
    calc["pnl_cell"] = "b2";
    EXPECT_EQ(apply_runtime_section(existing, calc, "calc").pnl_cell, "b2");
    // a yield prefix that is no number is refused when saved, not at the next start
    calc["yield_prefix"] = "abc";
    try {
        apply_runtime_section(existing, calc, "calc");
        ADD_FAILURE();
    } catch (const ProfileError& e) {
        EXPECT_STREQ(e.what(), "Yield_prefix must be numeric");
    }

    TraderProfile written = apply_runtime_section(existing, parse_json(R"({"send_chat_title": "mine"})"), "write");
    EXPECT_EQ(written.send_chat_title, "메모장");

    TraderProfile mode3 = valid_profile();
    mode3.mode = 3;
    TraderProfile r3 = apply_runtime_section(mode3, parse_json(R"({"dezav_chat_title": "mine"})"), "read");
    EXPECT_EQ(r3.dezav_chat_title, "VELDRAMOSS");

    TraderProfile mode1 = valid_profile();
    mode1.mode = 1;
    mode1.send_chat_title = "room";
    TraderProfile w1 = apply_runtime_section(mode1, parse_json(R"({"send_chat_title": "other room"})"), "write");
    EXPECT_EQ(w1.send_chat_title, "other room");
    EXPECT_FALSE(std::filesystem::exists(data() / "profile.json"));
}

struct FakeSignature {
    bool accept = true;
    std::vector<std::string> calls;
    std::optional<Json> verified_schema;

    ProfileSignatureOps ops() {
        ProfileSignatureOps o;
        o.verify = [this](const TraderProfile& p, const std::optional<std::string>& sig) {
            calls.push_back("verify " + sig.value_or("<none>"));
            verified_schema = p.profile_schema_version;
            EXPECT_EQ(p.decision, "excel");  // checked after the policy part was normalised
            if (!accept) throw RuntimeError("Profile signature invalid");
        };
        o.save = [this](const std::string& sig) {
            calls.push_back("save " + sig);
            EXPECT_TRUE(std::filesystem::exists(profile_path()));  // the profile is written first
        };
        return o;
    }
};

TEST_F(ProfileStoreTest, ApplySignedProfile) {
    TraderProfile p = valid_profile();
    p.decision = " EXCEL ";
    p.profile_version = 12;
    p.profile_schema_version = 2;
    FakeSignature refuse;
    refuse.accept = false;
    EXPECT_THROW(apply_signed_profile(p, "sig", refuse.ops()), RuntimeError);
    EXPECT_FALSE(std::filesystem::exists(data() / "profile.json"));
    EXPECT_EQ(refuse.calls, std::vector<std::string>{"verify sig"});

    FakeSignature accept;
    p.profile_schema_version = 2;
    apply_signed_profile(p, "sig", accept.ops());
    EXPECT_EQ(accept.calls, (std::vector<std::string>{"verify sig", "save sig"}));
    // Verified as it is stored: with the current schema version.
    EXPECT_EQ(accept.verified_schema, Json(3));
    TraderProfile stored = load_profile();
    EXPECT_EQ(stored.profile_version, 12);
    EXPECT_EQ(stored.profile_schema_version, 3);

    TraderProfile bad_policy = valid_profile();
    bad_policy.profile_name = "";
    FakeSignature unused;
    EXPECT_THROW(apply_signed_profile(bad_policy, "sig", unused.ops()), ProfileError);
    EXPECT_TRUE(unused.calls.empty());
}

TEST_F(ProfileStoreTest, ApplySignedProfileRefusesWithoutASignatureCheck) {
    TraderProfile p = valid_profile();
    EXPECT_THROW(apply_signed_profile(p, "sig", ProfileSignatureOps{}), RuntimeError);
    EXPECT_FALSE(std::filesystem::exists(data() / "profile.json"));
}

}  // namespace
}  // namespace qv::app
