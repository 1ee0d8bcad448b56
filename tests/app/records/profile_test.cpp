#include <gtest/gtest.h>

#include "app/records/policy.h"
#include "app/records/profile.h"
#include "base/json.h"

namespace qv::app {
namespace {

Json J(const char* text) { return parse_json(text); }

TEST(TraderProfileRecord, DefaultsAndKeyOrder) {
    TraderProfile p;
    Json d = p.to_dict();
    ASSERT_EQ(d.size(), 25u);
    std::size_t i = 0;
    for (auto it = d.begin(); it != d.end(); ++it, ++i) EXPECT_EQ(it.key(), profile_field_names()[i]);
    EXPECT_EQ(dump_state(d),
              "{\n"
              "  \"profile_name\": \"guest\",\n"
              "  \"profile_version\": 1,\n"
              "  \"profile_schema_version\": 3,\n"
              "  \"trader_id\": \"\",\n"
              "  \"instrument\": \"26-5\",\n"
              "  \"looking_for\": \"BID\",\n"
              "  \"required_qty\": null,\n"
              "  \"level_lo\": \"00\",\n"
              "  \"level_hi\": \"00\",\n"
              "  \"level_range\": false,\n"
              "  \"level_op\": \"\",\n"
              "  \"threshold\": 0.0,\n"
              "  \"threshold_op\": \">=\",\n"
              "  \"excel_workbook\": \"\",\n"
              "  \"excel_sheet\": \"\",\n"
              "  \"yield_input_cell\": \"A1\",\n"
              "  \"pnl_cell\": \"B1\",\n"
              "  \"yield_prefix\": 3.0,\n"
              "  \"yield_prefix_cell\": \"\",\n"
              "  \"mode\": 2,\n"
              "  \"decision\": \"level\",\n"
              "  \"dezav_chat_title\": \"[채권] Harnvik\",\n"
              "  \"send_chat_title\": \"[채권] Harnvik\",\n"
              "  \"sent_after\": \"one-shot\",\n"
              "  \"message_template\": \"{instrument} {confirm_token} ㅎㅈ\"\n"
              "}\n");
    std::size_t sections = 0;
    for (const auto& [name, keys] : runtime_section_keys()) sections += keys.size();
    EXPECT_EQ(sections, RUNTIME_KEYS.size());
}

TEST(TraderProfileRecord, FromDictLegacyRules) {
    // An empty mapping: the defaults, except level_range, which is true.
    TraderProfile empty = TraderProfile::from_dict(Json::object());
    TraderProfile expected;
    expected.level_range = true;
    EXPECT_EQ(empty, expected);

    struct Case {
        const char* input;
        const char* field;
        const char* expected;
    };
    const Case cases[] = {
        {R"({"level_range": null})", "level_range", "false"},
        {R"({"level_range": " Yes "})", "level_range", "true"},
        {R"({"level_range": " 1 "})", "level_range", "true"},
        {R"({"level_range": "on"})", "level_range", "false"},
        {R"({"level_range": "2"})", "level_range", "false"},
        {R"({"level_range": 2})", "level_range", "true"},
        {R"({"level_range": 0.5})", "level_range", "true"},
        {R"({"level_range": 0})", "level_range", "false"},
        {R"({"level_range": 0.0})", "level_range", "false"},
        {R"({"sent_after": "  EXIT "})", "sent_after", R"("one-shot")"},
        {R"({"sent_after": "Loop"})", "sent_after", R"("Loop")"},
        {R"({"required_qty": ""})", "required_qty", "null"},
        {R"({"required_qty": " 5 "})", "required_qty", "5"},
        {R"({"required_qty": 2.9})", "required_qty", "2"},
        {R"({"required_qty": true})", "required_qty", "1"},
        {R"({"decision": null})", "decision", R"("level")"},
        {R"({"decision": "None"})", "decision", R"("level")"},
        {R"({"decision": 0})", "decision", R"("level")"},
        {R"({"decision": " Excel "})", "decision", R"("excel")"},
        // mode 1 without a send title takes the stripped read title
        {R"({"mode": 1, "dezav_chat_title": "  room  "})", "send_chat_title", R"("room")"},
        {R"({"mode": 1, "dezav_chat_title": "  room  "})", "dezav_chat_title", R"("  room  ")"},
        {R"({"mode": 1})", "send_chat_title", R"("[채권] Harnvik")"},
        {R"({"mode": "1", "dezav_chat_title": "r"})", "send_chat_title", R"("r")"},
        {R"({"mode": 1, "dezav_chat_title": "r", "send_chat_title": ""})", "send_chat_title", R"("")"},
        {R"({"mode": 2, "dezav_chat_title": "r"})", "send_chat_title", R"("[채권] Harnvik")"},
        // values are kept in the form given
        {R"({"mode": "2"})", "mode", R"("2")"},
        {R"({"level_lo": 5})", "level_lo", "5"},
    };
    for (const Case& c : cases) {
        TraderProfile p = TraderProfile::from_dict(J(c.input));
        EXPECT_EQ(*p.field(c.field), J(c.expected)) << c.input;
    }
}

TEST(TraderProfileRecord, FromDictDropsUnknownKeysAndOrdersFields) {
    TraderProfile p = TraderProfile::from_dict(J(R"({"mode": 3, "old_key": 1, "profile_name": "x"})"));
    Json d = p.to_dict();
    EXPECT_FALSE(d.contains("old_key"));
    EXPECT_EQ(d.begin().key(), "profile_name");
    EXPECT_EQ(d["profile_name"], "x");
    EXPECT_EQ(d["mode"], 3);
}

TEST(TraderProfileRecord, Coercions) {
    const char* bad_qty[] = {"0", "-1", R"("abc")", R"("2.5")", "false", "[]"};
    for (const char* v : bad_qty) {
        try {
            coerce_required_qty(J(v));
            ADD_FAILURE() << v;
        } catch (const ProfileError& e) {
            EXPECT_STREQ(e.what(), "Required_qty must be > 0") << v;
        }
    }
    EXPECT_EQ(coerce_required_qty(J("null")), std::nullopt);
    EXPECT_EQ(coerce_required_qty(J("7")), 7);
    const char* bad_decision[] = {R"("maybe")", "true", R"("LEVELS")"};
    for (const char* v : bad_decision) {
        EXPECT_THROW(coerce_decision(J(v)), ProfileError) << v;
    }
    try {
        TraderProfile::from_dict(J(R"({"decision": "maybe"})"));
        ADD_FAILURE();
    } catch (const ProfileError& e) {
        EXPECT_STREQ(e.what(), "Decision must be excel or level");
    }
    // A ProfileError is a value error.
    EXPECT_THROW(coerce_required_qty(J("0")), ValueError);
}

// A profile that passes every check with the level decision.
Json valid_level() {
    return J(R"({"profile_name": "desk", "mode": 2, "decision": "level", "instrument": "26-5",
                 "looking_for": "BID", "level_range": false, "level_lo": "5", "level_op": ">=",
                 "dezav_chat_title": "room", "message_template": "{instrument} ok"})");
}

Json valid_excel() {
    Json d = valid_level();
    d["decision"] = "excel";
    d["excel_workbook"] = "C:\\books\\pnl.xlsx";
    d["excel_sheet"] = "Sheet1";
    d["threshold"] = 0.0;
    d["threshold_op"] = ">=";
    return d;
}

std::string validate_message(const Json& data) {
    TraderProfile p = TraderProfile::from_dict(data);
    try {
        p.validate();
    } catch (const ProfileError& e) {
        return e.what();
    }
    return "";
}

TEST(ProfileValidation, MessagesInOrder) {
    struct Case {
        const char* patch;  // merged over valid_level()
        const char* message;
    };
    const Case cases[] = {
        {R"({})", ""},
        {R"({"profile_schema_version": 2})", ""},
        {R"({"profile_schema_version": 4})", "Unsupported profile_schema_version 4 (need 3)"},
        {R"({"profile_schema_version": 0})", "Unsupported profile_schema_version 0 (need 3)"},
        {R"({"profile_schema_version": null})", "Unsupported profile_schema_version None (need 3)"},
        {R"({"profile_schema_version": 4, "profile_name": " "})", "Unsupported profile_schema_version 4 (need 3)"},
        {R"({"profile_name": "  "})", "Profile_name is required"},
        {R"({"mode": "2"})", ""},
        {R"({"mode": 0})", "Mode must be 1, 2, or 3"},
        {R"({"mode": 4})", "Mode must be 1, 2, or 3"},
        {R"({"sent_after": "later"})", "Sent_after must be one-shot or loop"},
        {R"({"mode": 1, "sent_after": "loop", "send_chat_title": "r"})", "Sent_after must be one-shot when mode is 1"},
        {R"({"mode": 1, "sent_after": "Exit", "send_chat_title": "r"})", ""},
        {R"({"sent_after": " LOOP "})", ""},
        {R"({"decision": "NONE"})", ""},
        {R"({"message_template": " "})", "Message_template is required"},
        {R"({"instrument": " 26-5 "})", ""},
        {R"({"instrument": "26--5"})", "Instrument must contain only digits and '-'"},
        {R"({"instrument": "-26"})", "Instrument must contain only digits and '-'"},
        {R"({"instrument": "26-"})", "Instrument must contain only digits and '-'"},
        {R"({"instrument": "26 5"})", "Instrument must contain only digits and '-'"},
        {R"({"instrument": "26a"})", "Instrument must contain only digits and '-'"},
        {R"({"looking_for": "bid"})", ""},
        {R"({"looking_for": "BUY"})", "Looking_for must be BID or OFFER, got 'BUY'"},
        // a value that is not text is named in its own quoted form
        {R"({"looking_for": 5})", "Looking_for must be BID or OFFER, got 5"},
        {R"({"looking_for": false})", "Looking_for must be BID or OFFER, got False"},
        {R"({"looking_for": null})", "Looking_for must be BID or OFFER, got None"},
        {R"({"required_qty": 3})", ""},
        {R"({"level_lo": " "})", "Level is required"},
        {R"({"level_lo": " ", "level_range": true})", "Level_lo is required"},
        {R"({"level_lo": "1234"})", "Level must be 1 to 3 digits"},
        {R"({"level_lo": "5a"})", "Level must be 1 to 3 digits"},
        {R"({"level_range": true, "level_lo": "95", "level_hi": "05"})", ""},
        {R"({"level_range": true, "level_lo": "45", "level_hi": "45"})", ""},
        {R"({"level_range": true, "level_lo": "50", "level_hi": "40"})", "Level_lo must be < level_hi"},
        {R"({"level_range": true, "level_lo": "50", "level_hi": ""})", "Level_hi is required"},
        {R"({"level_op": "=<"})", "Level_op must be <= or >="},
        {R"({"dezav_chat_title": " "})", "Dezav_chat_title is required for MODE 1/2"},
        {R"({"mode": 3, "dezav_chat_title": " "})", ""},
        {R"({"mode": 1, "dezav_chat_title": "r", "send_chat_title": " "})", "Send_chat_title is required for MODE 1"},
        {R"({"send_chat_title": " "})", ""},
        // the level decision never looks at the Excel settings
        {R"({"excel_workbook": "Book1.xlsx", "threshold": "x", "pnl_cell": "B1:B2"})", ""},
    };
    for (const Case& c : cases) {
        Json data = valid_level();
        data.update(J(c.patch));
        EXPECT_EQ(validate_message(data), c.message) << c.patch;
    }
}

TEST(ProfileValidation, ExcelDecisionChecksTheCalcSection) {
    struct Case {
        const char* patch;  // merged over valid_excel()
        const char* message;
    };
    const Case cases[] = {
        {R"({})", ""},
        {R"({"excel_workbook": " "})", "Excel_workbook FullName is required"},
        {R"({"excel_workbook": "Book1.xlsx"})", "Excel_workbook must be a FullName path, not a bare Name"},
        {R"({"excel_workbook": "/home/t/Book1.xlsx"})", ""},
        {R"({"excel_sheet": ""})", "Excel_sheet is required"},
        {R"({"threshold": "1e6"})", ""},
        {R"({"threshold": "abc"})", "Threshold must be numeric"},
        {R"({"threshold": null})", "Threshold must be numeric"},
        // a threshold that is no finite number would never trigger
        {R"({"threshold": NaN})", "Threshold must be a finite number"},
        {R"({"threshold": " nan "})", "Threshold must be a finite number"},
        {R"({"threshold": "inf"})", "Threshold must be a finite number"},
        {R"({"threshold": -Infinity})", "Threshold must be a finite number"},
        {R"({"threshold_op": " >= "})", ""},
        {R"({"threshold_op": "=>"})", "Threshold_op must be <= or >="},
        {R"({"yield_input_cell": "d19", "pnl_cell": "ABC1234567"})", ""},
        {R"({"yield_input_cell": "ABCD1"})", "yield_input_cell must be a cell like D19, got 'ABCD1'"},
        {R"({"yield_input_cell": "$D$19"})", "yield_input_cell must be a cell like D19, got '$D$19'"},
        {R"({"pnl_cell": " B1:B2 "})", "pnl_cell must be a cell like D19, got 'B1:B2'"},
        {R"({"pnl_cell": "B"})", "pnl_cell must be a cell like D19, got 'B'"},
        {R"({"pnl_cell": "B12345678"})", "pnl_cell must be a cell like D19, got 'B12345678'"},
        {R"({"pnl_cell": ""})", ""},  // the section lets empty cells pass
        // the watcher's start reads the prefix as a number
        {R"({"yield_prefix": " 2.5 "})", ""},
        {R"({"yield_prefix": 0})", ""},
        {R"({"yield_prefix": "abc"})", "Yield_prefix must be numeric"},
        {R"({"yield_prefix": ""})", "Yield_prefix must be numeric"},
        {R"({"yield_prefix": null})", "Yield_prefix must be numeric"},
        {R"({"yield_prefix": "inf"})", "Yield_prefix must be a finite number"},
        // the Excel decision never looks at the level fields
        {R"({"level_lo": "bad", "level_op": "?"})", ""},
    };
    for (const Case& c : cases) {
        Json data = valid_excel();
        data.update(J(c.patch));
        EXPECT_EQ(validate_message(data), c.message) << c.patch;
    }

    TraderProfile p = TraderProfile::from_dict(valid_excel());
    p.pnl_cell = "";
    p.validate();
    try {
        p.require_cell_addrs();
        ADD_FAILURE();
    } catch (const ProfileError& e) {
        EXPECT_STREQ(e.what(), "pnl_cell must be a cell like D19, got ''");
    }
}

TEST(ProfileValidation, WriteBacksAndWhatStaysAsWritten) {
    Json data = valid_level();
    data.update(J(R"({"sent_after": " LOOP ", "decision": "NONE", "instrument": " 26-5 ", "looking_for": "bid",
                      "level_lo": " 5 ", "level_op": " <= ", "required_qty": "3", "mode": "2"})"));
    TraderProfile p = TraderProfile::from_dict(data);
    p.validate();
    EXPECT_EQ(p.sent_after, " LOOP ");
    EXPECT_EQ(p.decision, "level");
    EXPECT_EQ(p.instrument, " 26-5 ");
    EXPECT_EQ(p.looking_for, "bid");
    EXPECT_EQ(p.level_lo, "5");
    EXPECT_EQ(p.level_op, "<=");
    EXPECT_EQ(p.required_qty, 3);
    EXPECT_EQ(p.mode, "2");

    TraderProfile band = TraderProfile::from_dict(valid_level());
    band.level_range = true;
    band.level_lo = 95;  // a number is checked as its text
    band.level_hi = " 05 ";
    band.validate();
    EXPECT_EQ(band.level_lo, "95");
    EXPECT_EQ(band.level_hi, "05");
}

TEST(ProfileValidation, EarlierWriteBacksSurviveALaterFailure) {
    TraderProfile p = TraderProfile::from_dict(valid_level());
    p.decision = "Excel";
    p.sent_after = "exit";
    p.message_template = "";
    EXPECT_THROW(p.validate_policy(), ProfileError);
    EXPECT_EQ(p.decision, "excel");
    EXPECT_EQ(p.sent_after, "one-shot");

    TraderProfile r = TraderProfile::from_dict(valid_level());
    r.required_qty = "4";
    r.level_lo = " 7 ";
    r.level_op = " >= ";
    r.dezav_chat_title = "";
    try {
        r.validate_runtime_section("read");
        ADD_FAILURE();
    } catch (const ProfileError& e) {
        EXPECT_STREQ(e.what(), "Dezav_chat_title is required for MODE 1/2");
    }
    EXPECT_EQ(r.required_qty, 4);
    EXPECT_EQ(r.level_lo, "7");
    EXPECT_EQ(r.level_op, ">=");
}

TEST(ProfileValidation, SectionNamesAreExact) {
    TraderProfile p;
    try {
        p.validate_runtime_section("Read");
        ADD_FAILURE();
    } catch (const ProfileError& e) {
        EXPECT_STREQ(e.what(), "Unknown runtime section: Read");
    }
    // validate_runtime relies on the policy check's normalised decision.
    TraderProfile q = TraderProfile::from_dict(valid_level());
    q.decision = "Level";
    EXPECT_THROW(q.validate_runtime(), ProfileError);  // the calc section is checked
}

TEST(PolicyPayload, NormalisedValuesAndFallbacks) {
    EXPECT_EQ(dump_canonical(policy_payload(J(R"({"profile_name": "  desk  "})"))),
              R"({"decision":"level","message_template":"","mode":0,"profile_name":"desk","profile_schema_version":3,"profile_version":0,"sent_after":""})");
    Json full = policy_payload(TraderProfile{});
    std::size_t i = 0;
    for (auto it = full.begin(); it != full.end(); ++it, ++i) EXPECT_EQ(it.key(), POLICY_KEYS[i]);
    EXPECT_EQ(full.size(), 7u);

    struct Case {
        const char* input;
        const char* key;
        const char* expected;
    };
    const Case cases[] = {
        {R"({"mode": " 2 "})", "mode", "2"},
        {R"({"mode": 2.7})", "mode", "2"},
        {R"({"mode": true})", "mode", "1"},
        {R"({"profile_version": "7"})", "profile_version", "7"},
        {R"({"profile_schema_version": 0})", "profile_schema_version", "3"},
        {R"({"sent_after": " ExIt "})", "sent_after", R"("one-shot")"},
        {R"({"sent_after": "LOOP"})", "sent_after", R"("loop")"},
        {R"({"decision": "EXCEL "})", "decision", R"("excel")"},
        {R"({"decision": null})", "decision", R"("level")"},
        {R"({"decision": "none"})", "decision", R"("level")"},
        {R"({"decision": "other"})", "decision", R"("level")"},
        {R"({"message_template": "  hi {x} "})", "message_template", R"("hi {x}")"},
        {R"({"profile_name": null})", "profile_name", R"("")"},
        {R"({"profile_name": false})", "profile_name", R"("False")"},
        {R"({"profile_name": 0})", "profile_name", R"("0")"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(policy_payload(J(c.input))[c.key], J(c.expected)) << c.input;
    }
    EXPECT_THROW(policy_payload(J(R"({"profile_version": "seven"})")), ValueError);
    try {
        policy_payload(J(R"({"mode": "x"})"));
    } catch (const ProfileError&) {
        ADD_FAILURE() << "a conversion error is not a profile error";
    } catch (const ValueError&) {
    }
    // The argument is not changed.
    Json input = J(R"({"sent_after": "exit"})");
    policy_payload(input);
    EXPECT_EQ(input["sent_after"], "exit");
}

TEST(PolicyPayload, EqualityIgnoresRuntimeAndNormalisedDifferences) {
    TraderProfile a;
    TraderProfile b = a;
    b.instrument = "1-2";
    b.threshold = 5.0;
    b.trader_id = "t";
    b.yield_prefix_cell = "C3";
    b.profile_name = "  guest ";
    b.sent_after = "ONE-SHOT";
    b.decision = "LEVEL";
    b.mode = "2";
    EXPECT_TRUE(policy_fields_equal(a, b));
    b.profile_version = 2;
    EXPECT_FALSE(policy_fields_equal(a, b));
}

TEST(PolicyPayload, SnapshotKeepsRuntimeValuesAsTheyStand) {
    Json snap = prefs_snapshot(J(R"({"mode": "1", "instrument": " 26-5 "})"));
    EXPECT_EQ(snap.size(), 23u);
    EXPECT_EQ(snap["mode"], 1);
    EXPECT_EQ(snap["instrument"], " 26-5 ");
    EXPECT_TRUE(snap["pnl_cell"].is_null());
    EXPECT_EQ(std::next(snap.begin(), 7).key(), "dezav_chat_title");
}

TEST(WindowTitles, ModeRules) {
    struct Case {
        const char* data;
        const char* prev;
        const char* expected;
    };
    const Case cases[] = {
        {R"({"mode": 2, "dezav_chat_title": "r", "send_chat_title": "s"})", "2",
         R"({"mode": 2, "dezav_chat_title": "r", "send_chat_title": "메모장"})"},
        {R"({"mode": 2, "dezav_chat_title": "r", "send_chat_title": "s"})", "1",
         R"({"mode": 2, "dezav_chat_title": "[채권] Harnvik", "send_chat_title": "메모장"})"},
        {R"({"mode": 2, "dezav_chat_title": "r", "send_chat_title": "s"})", "null",
         R"({"mode": 2, "dezav_chat_title": "[채권] Harnvik", "send_chat_title": "메모장"})"},
        {R"({"mode": 1, "dezav_chat_title": "r", "send_chat_title": "s"})", "1",
         R"({"mode": 1, "dezav_chat_title": "r", "send_chat_title": "s"})"},
        {R"({"mode": "1", "dezav_chat_title": "r", "send_chat_title": "s"})", "3",
         R"({"mode": "1", "dezav_chat_title": "[채권] Harnvik", "send_chat_title": "[채권] Harnvik"})"},
        {R"({"mode": 3, "dezav_chat_title": "r", "send_chat_title": "s"})", "3",
         R"({"mode": 3, "dezav_chat_title": "VELDRAMOSS", "send_chat_title": "메모장"})"},
        {R"({"mode": 3})", "3", R"({"mode": 3, "dezav_chat_title": "VELDRAMOSS", "send_chat_title": "메모장"})"},
        {R"({"dezav_chat_title": "r"})", "null", R"({"dezav_chat_title": "r"})"},
        {R"({"mode": 0, "send_chat_title": "s"})", "2", R"({"mode": 0, "send_chat_title": "s"})"},
    };
    for (const Case& c : cases) {
        Json data = J(c.data);
        Json& out = apply_mode_window_titles(data, J(c.prev));
        EXPECT_EQ(&out, &data);
        EXPECT_EQ(dump_wire(data), dump_wire(J(c.expected))) << c.data << " prev " << c.prev;
    }
    Json bad = J(R"({"mode": 2, "send_chat_title": "s"})");
    EXPECT_THROW(apply_mode_window_titles(bad, J(R"("x")")), ValueError);
    EXPECT_EQ(bad["send_chat_title"], "s");
}

}  // namespace
}  // namespace qv::app
