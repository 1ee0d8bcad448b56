#include "base/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/errors.h"

namespace {

using qv::Json;

const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

std::string error_of(void (*fn)(const Json&), const Json& v) {
    try {
        fn(v);
    } catch (const qv::ValueError& e) {
        return e.what();
    }
    return "<no error>";
}

TEST(Truthy, EmptyAndZeroValuesAreFalse) {
    for (const Json& v : {Json(nullptr), Json(false), Json(0), Json(0u), Json(0.0), Json(-0.0), Json(""),
                          Json::array(), Json::object()}) {
        EXPECT_FALSE(qv::truthy(v)) << v.dump();
    }
    for (const Json& v : {Json(true), Json(-1), Json(0.001), Json(kNan), Json(" "), Json("0"), Json("False"),
                          Json::array({nullptr}), Json::object({{"a", nullptr}})}) {
        EXPECT_TRUE(qv::truthy(v)) << v.dump();
    }
}

TEST(ToInt, IntegerFormOfAValue) {
    EXPECT_EQ(qv::to_int(Json(42)), 42);
    EXPECT_EQ(qv::to_int(Json(true)), 1);
    EXPECT_EQ(qv::to_int(Json(false)), 0);
    EXPECT_EQ(qv::to_int(Json(-3.9)), -3);
    EXPECT_EQ(qv::to_int(Json(3.9)), 3);
    EXPECT_EQ(qv::to_int(Json(" 12 ")), 12);
    EXPECT_EQ(qv::to_int(Json("-1_0")), -10);

    auto to_int = [](const Json& v) { qv::to_int(v); };
    EXPECT_EQ(error_of(to_int, Json("abc")), "invalid literal for int() with base 10: 'abc'");
    EXPECT_EQ(error_of(to_int, Json("1.5")), "invalid literal for int() with base 10: '1.5'");
    EXPECT_EQ(error_of(to_int, Json(nullptr)),
              "int() argument must be a string, a bytes-like object or a real number, not 'NoneType'");
    EXPECT_EQ(error_of(to_int, Json::array()),
              "int() argument must be a string, a bytes-like object or a real number, not 'list'");
    EXPECT_EQ(error_of(to_int, Json(kNan)), "cannot convert float NaN to integer");
    EXPECT_EQ(error_of(to_int, Json(-kInf)), "cannot convert float infinity to integer");
    EXPECT_NE(error_of(to_int, Json(1e19)), "<no error>");
    EXPECT_NE(error_of(to_int, Json(18446744073709551615ULL)), "<no error>");
}

TEST(ToFloat, FloatFormOfAValue) {
    EXPECT_EQ(qv::to_float(Json(7)), 7.0);
    EXPECT_EQ(qv::to_float(Json(true)), 1.0);
    EXPECT_EQ(qv::to_float(Json(" 1_0.5 ")), 10.5);
    EXPECT_EQ(qv::to_float(Json("-inf")), -kInf);
    EXPECT_TRUE(std::isnan(qv::to_float(Json("nan"))));

    auto to_float = [](const Json& v) { qv::to_float(v); };
    EXPECT_EQ(error_of(to_float, Json("abc")), "could not convert string to float: 'abc'");
    EXPECT_EQ(error_of(to_float, Json("0x1p3")), "could not convert string to float: '0x1p3'");
    EXPECT_EQ(error_of(to_float, Json(nullptr)), "float() argument must be a string or a real number, not 'NoneType'");
    EXPECT_EQ(error_of(to_float, Json::object()), "float() argument must be a string or a real number, not 'dict'");
}

TEST(ToText, TextFormOfValues) {
    EXPECT_EQ(qv::to_text(Json(nullptr)), "None");
    EXPECT_EQ(qv::to_text(Json(true)), "True");
    EXPECT_EQ(qv::to_text(Json(false)), "False");
    EXPECT_EQ(qv::to_text(Json(-5)), "-5");
    EXPECT_EQ(qv::to_text(Json(9223372036854775808ULL)), "9223372036854775808");
    EXPECT_EQ(qv::to_text(Json(1.0)), "1.0");
    EXPECT_EQ(qv::to_text(Json(1e16)), "1e+16");
    EXPECT_EQ(qv::to_text(Json("it's 한\n")), "it's 한\n");

    const Json list = Json::parse(R"([1, "a", null, true, 1.5, [], {}, "it's", "한\n"])");
    EXPECT_EQ(qv::to_text(list), R"([1, 'a', None, True, 1.5, [], {}, "it's", '한\n'])");
    Json obj = Json::object();
    obj["k"] = "v";
    obj["n"] = nullptr;
    obj["f"] = -0.0;
    obj["d"] = Json::object({{"x", Json::array({1e16})}});
    EXPECT_EQ(qv::to_text(obj), "{'k': 'v', 'n': None, 'f': -0.0, 'd': {'x': [1e+16]}}");
}

TEST(ReprValue, QuotesTextsAtEveryLevel) {
    EXPECT_EQ(qv::repr_value(Json("a")), "'a'");
    EXPECT_EQ(qv::repr_value(Json("it's")), "\"it's\"");
    EXPECT_EQ(qv::repr_value(Json("tab\there")), "'tab\\there'");
    EXPECT_EQ(qv::repr_value(Json(nullptr)), "None");
    EXPECT_EQ(qv::repr_value(Json(2.5)), "2.5");
    EXPECT_EQ(qv::repr_value(Json::array({"x", 1})), "['x', 1]");
}

}  // namespace
