#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using qv::Json;

const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// A record exercising every kind of value and the escapes.
Json sample_record() {
    Json obj = Json::object();
    obj["name"] = "한글 \"q\" \\ /";
    obj["n"] = 3;
    obj["f"] = 3.0;
    obj["big"] = 1e16;
    obj["small"] = 1e-05;
    obj["neg"] = -0.0;
    obj["nan"] = kNan;
    obj["inf"] = kInf;
    obj["ninf"] = -kInf;
    obj["list"] = Json::array({1, Json::array(), Json::object(), nullptr, true, false, Json::array({2})});
    obj["obj"] = Json::object({{"k", "v"}});
    obj["ctl"] = "\x01\x7f\t\b\f\n\r\u2028";
    obj["emoji"] = "😀";
    obj["u"] = 18446744073709551615ULL;
    obj["i"] = std::numeric_limits<long long>::min();
    return obj;
}

TEST(JsonWriters, StateFormIsIndentedKeepsNonAsciiAndEndsWithNewline) {
    EXPECT_EQ(qv::dump_state(sample_record()),
              "{\n  \"name\": \"한글 \\\"q\\\" \\\\ /\",\n  \"n\": 3,\n  \"f\": 3.0,\n  \"big\": 1e+16,\n"
              "  \"small\": 1e-05,\n  \"neg\": -0.0,\n  \"nan\": null,\n  \"inf\": null,\n"
              "  \"ninf\": null,\n  \"list\": [\n    1,\n    [],\n    {},\n    null,\n    true,\n"
              "    false,\n    [\n      2\n    ]\n  ],\n  \"obj\": {\n    \"k\": \"v\"\n  },\n"
              "  \"ctl\": \"\\u0001\x7f\\t\\b\\f\\n\\r\u2028\",\n  \"emoji\": \"😀\",\n"
              "  \"u\": 18446744073709551615,\n  \"i\": -9223372036854775808\n}\n");
    EXPECT_EQ(qv::dump_state(Json::array()), "[]\n");
    EXPECT_EQ(qv::dump_state(Json::object()), "{}\n");
}

TEST(JsonWriters, LineAndWireForms) {
    const std::string tail =
        "\"n\": 3, \"f\": 3.0, \"big\": 1e+16, \"small\": 1e-05, \"neg\": -0.0, \"nan\": null, \"inf\": null, "
        "\"ninf\": null, \"list\": [1, [], {}, null, true, false, [2]], \"obj\": {\"k\": \"v\"}, ";
    EXPECT_EQ(qv::dump_line(sample_record()),
              "{\"name\": \"한글 \\\"q\\\" \\\\ /\", " + tail +
                  "\"ctl\": \"\\u0001\x7f\\t\\b\\f\\n\\r\u2028\", \"emoji\": \"😀\", "
                  "\"u\": 18446744073709551615, \"i\": -9223372036854775808}");
    EXPECT_EQ(qv::dump_wire(sample_record()),
              "{\"name\": \"\\ud55c\\uae00 \\\"q\\\" \\\\ /\", " + tail +
                  "\"ctl\": \"\\u0001\\u007f\\t\\b\\f\\n\\r\\u2028\", \"emoji\": \"\\ud83d\\ude00\", "
                  "\"u\": 18446744073709551615, \"i\": -9223372036854775808}");
}

// JSON holds no NaN or infinity: every writer puts null there, so that a
// strict reader (the page, the administration server) never refuses a body.
TEST(JsonWriters, NonFiniteNumbersAreWrittenAsNull) {
    const Json value = Json::object({{"t", kNan}, {"list", Json::array({kInf, -kInf, 1.5})}});
    EXPECT_EQ(qv::dump_line(value), "{\"t\": null, \"list\": [null, null, 1.5]}");
    EXPECT_EQ(qv::dump_wire(value), "{\"t\": null, \"list\": [null, null, 1.5]}");
    EXPECT_EQ(qv::dump_canonical(value), "{\"list\":[null,null,1.5],\"t\":null}");
    EXPECT_EQ(qv::dump_state(value), "{\n  \"t\": null,\n  \"list\": [\n    null,\n    null,\n    1.5\n  ]\n}\n");
}

TEST(JsonWriters, CanonicalFormSortsKeysByCodePointAtEveryLevel) {
    EXPECT_EQ(qv::dump_canonical(Json::parse(R"({"mode":2,"decision":"level"})")), R"({"decision":"level","mode":2})");
    EXPECT_EQ(qv::dump_canonical(Json::parse(R"({"decision":"level","mode":2})")).size(), 29u);

    // U+FF61 sorts before U+1F600 by code point (UTF-16 order would swap them).
    Json keys = Json::object();
    keys["b"] = 1;
    keys["a"] = Json::object({{"z", 1}, {"y", Json::array({Json::object({{"d", 1}, {"c", 2}})})}});
    keys["é"] = 2;
    keys["Z"] = 3;
    keys["가"] = 4;
    keys["😀"] = 5;
    keys["\uff61"] = 6;
    keys[""] = 7;
    EXPECT_EQ(qv::dump_canonical(keys), "{\"\":7,\"Z\":3,\"a\":{\"y\":[{\"c\":2,\"d\":1}],\"z\":1},\"b\":1,"
                                        "\"é\":2,\"가\":4,\"｡\":6,\"😀\":5}");
}

TEST(JsonWriters, InvalidUtf8InsideATextBecomesReplacementCharacter) {
    EXPECT_EQ(qv::dump_line(Json("a\xff" "b")), "\"a\uFFFDb\"");
    EXPECT_EQ(qv::dump_wire(Json("a\xff" "b")), "\"a\\ufffdb\"");
}

TEST(ParseJson, ReadsValuesLikeTheStateFilesHoldThem) {
    const Json doc = qv::parse_json(qv::dump_state(sample_record()));
    EXPECT_EQ(qv::dump_state(doc), qv::dump_state(sample_record()));
    EXPECT_TRUE(doc["nan"].is_null());  // written as null; NaN literals are still read (below)
    EXPECT_TRUE(doc["n"].is_number_integer());
    EXPECT_TRUE(doc["f"].is_number_float());

    const Json dup = qv::parse_json(R"({"a":1,"b":2,"a":3})");
    EXPECT_EQ(qv::dump_line(dup), R"({"a": 3, "b": 2})");

    EXPECT_EQ(qv::parse_json(R"("\ud83d\ude00\u00e9\/")").get<std::string>(), "😀é/");
    EXPECT_EQ(qv::parse_json(R"("\ud800x")").get<std::string>(), "\uFFFDx");
    EXPECT_EQ(qv::parse_json(" -Infinity ").get<double>(), -kInf);
    EXPECT_EQ(qv::parse_json("1e400").get<double>(), kInf);
    EXPECT_TRUE(qv::parse_json("-0").is_number_integer());
    EXPECT_EQ(qv::parse_json("1E2"), Json(100.0));
    EXPECT_TRUE(qv::parse_json("18446744073709551616").is_number_float());
    EXPECT_TRUE(qv::parse_json("-9223372036854775809").is_number_float());
    EXPECT_EQ(qv::parse_json(" \t\r\n1 \t\r\n"), Json(1));
}

TEST(ParseJson, RejectsBadTextWithThePositionOfTheFault) {
    const struct {
        std::string text;
        const char* message;
    } cases[] = {
        {"", "Expecting value: line 1 column 1 (char 0)"},
        {"[1,]", "Expecting value: line 1 column 4 (char 3)"},
        {R"({"a":1,})", "Expecting property name enclosed in double quotes: line 1 column 8 (char 7)"},
        {R"({"a" 1})", "Expecting ':' delimiter: line 1 column 6 (char 5)"},
        {"[1 2]", "Expecting ',' delimiter: line 1 column 4 (char 3)"},
        {"[1", "Expecting ',' delimiter: line 1 column 3 (char 2)"},
        {R"({"a":1} x)", "Extra data: line 1 column 9 (char 8)"},
        {"true false", "Extra data: line 1 column 6 (char 5)"},
        {"\"abc", "Unterminated string starting at: line 1 column 1 (char 0)"},
        {"\"a\x01\"", "Invalid control character at: line 1 column 3 (char 2)"},
        {R"("\x")", "Invalid \\escape: line 1 column 2 (char 1)"},
        {R"("\u12")", "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
        {R"("\ud83d)", "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
        {"01", "Extra data: line 1 column 2 (char 1)"},
        {"1.", "Extra data: line 1 column 2 (char 1)"},
        {".5", "Expecting value: line 1 column 1 (char 0)"},
        {"\n\n  [x", "Expecting value: line 3 column 4 (char 5)"},
        {"\"한\" x", "Extra data: line 1 column 5 (char 4)"},
        {"nul", "Expecting value: line 1 column 1 (char 0)"},
        {"-", "Expecting value: line 1 column 1 (char 0)"},
        {"NaN1", "Extra data: line 1 column 4 (char 3)"},
        {"{1:2}", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
        {"\xEF\xBB\xBF{}", "Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)"},
        {"{\"a\": \"\xff\"}", "'utf-8' codec can't decode byte 0xff in position 7: invalid start byte"},
    };
    for (const auto& c : cases) {
        try {
            qv::parse_json(c.text);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const qv::JsonError& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.text;
        }
    }
}

TEST(ParseJson, DeepNestingFailsCleanly) {
    EXPECT_THROW(qv::parse_json(std::string(100000, '[')), qv::JsonError);
    EXPECT_NO_THROW(qv::parse_json(std::string(500, '[') + std::string(500, ']')));
}

TEST(Utf8DecodeError, NamesTheBadBytes) {
    const struct {
        std::string bytes;
        const char* message;
    } cases[] = {
        {"\xe4\xb8", "'utf-8' codec can't decode bytes in position 0-1: unexpected end of data"},
        {"a\xe4\x41", "'utf-8' codec can't decode byte 0xe4 in position 1: invalid continuation byte"},
        {"ab\xe4\xb8\x41", "'utf-8' codec can't decode bytes in position 2-3: invalid continuation byte"},
        {"\xed\xa0\x80", "'utf-8' codec can't decode byte 0xed in position 0: invalid continuation byte"},
        {"\xe0\x80\x80", "'utf-8' codec can't decode byte 0xe0 in position 0: invalid continuation byte"},
        {"\xc0\x80", "'utf-8' codec can't decode byte 0xc0 in position 0: invalid start byte"},
        {"\xf4\x90\x80\x80", "'utf-8' codec can't decode byte 0xf4 in position 0: invalid continuation byte"},
        {"\x80", "'utf-8' codec can't decode byte 0x80 in position 0: invalid start byte"},
    };
    for (const auto& c : cases) EXPECT_EQ(qv::utf8_decode_error(c.bytes).value_or("<valid>"), c.message);
    EXPECT_EQ(qv::utf8_decode_error("plain 한글 😀"), std::nullopt);
}

}  // namespace
