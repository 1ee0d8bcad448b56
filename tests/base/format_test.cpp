#include "base/format.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "base/errors.h"

namespace {

using qv::Json;

const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Renders one value through "{v:<spec>}".
std::string render(const Json& value, const std::string& spec) {
    return qv::format_template("{v:" + spec + "}", Json::object({{"v", value}}));
}

TEST(FormatTemplate, SpecMiniLanguageMatchesTheDynamicLanguage) {
    const struct {
        Json value;
        std::string spec;
        bool ok;
        std::string expected;  // the text, or the error message
    } cases[] = {
        {Json(1234LL), "08,", true, "0,001,234"},
        {Json(1234LL), "09,", true, "0,001,234"},
        {Json(1234LL), "010,", true, "00,001,234"},
        {Json(1234.5), "012,.2f", true, "0,001,234.50"},
        {Json(-1234LL), "08,", true, "-001,234"},
        {Json(255LL), "#010_x", true, "0x000_00ff"},
        {Json(255LL), "010_x", true, "0_0000_00ff"},
        {Json(255LL), "#012_b", true, "0b0_1111_1111"},
        {Json(255LL), "#x", true, "0xff"},
        {Json(255LL), "#o", true, "0o377"},
        {Json(5LL), "#b", true, "0b101"},
        {Json(255LL), "X", true, "FF"},
        {Json(255LL), "#X", true, "0XFF"},
        {Json(-5LL), "x", true, "-5"},
        {Json(123456LL), "_b", true, "1_1110_0010_0100_0000"},
        {Json(12345LL), "_", true, "12_345"},
        {Json(1234567LL), "n", true, "1234567"},
        {Json("hi"), "05", true, "hi000"},
        {Json("hi"), "<05", true, "hi000"},
        {Json("hi"), "x^5", true, "xhixx"},
        {Json("한국"), "*^6", true, "**한국**"},
        {Json("한국어"), ".2", true, "한국"},
        {Json("ab"), ">4.1", true, "   a"},
        {Json("hi"), "", true, "hi"},
        {Json("hi"), "s", true, "hi"},
        {Json(42LL), "05", true, "00042"},
        {Json(-42LL), "05", true, "-0042"},
        {Json(-42LL), "=+8", true, "-     42"},
        {Json(12LL), " 05", true, " 0012"},
        {Json(12LL), "+,", true, "+12"},
        {Json(5LL), "x=+5", true, "+xxx5"},
        {Json(3LL), " d", true, " 3"},
        {Json(10LL), "c", true, "\n"},
        {Json(54620LL), "c", true, "한"},
        {Json(true), "", true, "True"},
        {Json(true), "5", true, "    1"},
        {Json(true), "x", true, "1"},
        {Json(false), ".2f", true, "0.00"},
        {Json(nullptr), "", true, "None"},
        {Json(std::numeric_limits<long long>::min()), "d", true, "-9223372036854775808"},
        {Json(3.0), "05", true, "003.0"},
        {Json(kNan), "05", true, "00nan"},
        {Json(kInf), "+08.2f", true, "+0000inf"},
        {Json(-kInf), "010", true, "-000000inf"},
        {Json(-0.0), "", true, "-0.0"},
        {Json(-0.0), "z.1f", true, "0.0"},
        {Json(-0.001), "z.1f", true, "0.0"},
        {Json(-0.0001), "z.2e", true, "-1.00e-04"},
        {Json(1.0), ".3", true, "1.0"},
        {Json(100.0), ".3", true, "1e+02"},
        {Json(9.9999), ".3", true, "10.0"},
        {Json(1234.5), ".2", true, "1.2e+03"},
        {Json(1e-07), ".3", true, "1e-07"},
        {Json(0.0001), ".3", true, "0.0001"},
        {Json(1.0), "#.3", true, "1.00"},
        {Json(1e+16), "", true, "1e+16"},
        {Json(1e+16), ">8", true, "   1e+16"},
        {Json(1e+16), "#", true, "1.e+16"},
        {Json(0.5), "%", true, "50.000000%"},
        {Json(0.5), ".1%", true, "50.0%"},
        {Json(3LL), ".0%", true, "300%"},
        {Json(1234.5678), "g", true, "1234.57"},
        {Json(1234567.0), "g", true, "1.23457e+06"},
        {Json(1e-05), "g", true, "1e-05"},
        {Json(1.0), "#g", true, "1.00000"},
        {Json(1.0), "#.0f", true, "1."},
        {Json(1234.5), "#.0e", true, "1.e+03"},
        {Json(12345678.9), ",g", true, "1.23457e+07"},
        {Json(123456789.0), ",", true, "123,456,789.0"},
        {Json(1e+22), ",", true, "1e+22"},
        {Json(1.5), "e", true, "1.500000e+00"},
        {Json(1.5), "E", true, "1.500000E+00"},
        {Json(kInf), "E", true, "INF"},
        {Json(kInf), "%", true, "inf%"},
        {Json(-kNan), "07.1%", true, "000nan%"},
        {Json(999.5), "#.3G", true, "1.00E+03"},
        {Json(kNan), "F", true, "NAN"},
        {Json(kNan), "+", true, "+nan"},
        {Json(0.1), ".30f", true, "0.100000000000000005551115123126"},
        {Json(2.675), ".2f", true, "2.67"},
        {Json(0.125), ".2f", true, "0.12"},
        {Json(0.125), ".2", true, "0.12"},
        {Json(3.05), ".3f", true, "3.050"},
        {Json(-1234.5), "^+12,.1f", true, "  -1,234.5  "},
        {Json(-5.5), "=+010.2f", true, "-000005.50"},
        {Json(1.5), "n", true, "1.5"},
        {Json(12345.678), ".3n", true, "1.23e+04"},
        {Json(3.5), " ", true, " 3.5"},
        {Json(1.0), "=10", true, "       1.0"},
        {Json(42LL), ".2f", true, "42.00"},
        {Json(-7LL), "e", true, "-7.000000e+00"},
        {Json("hi"), " ", false, "Space not allowed in string format specifier"},
        {Json("hi"), "+", false, "Sign not allowed in string format specifier"},
        {Json("hi"), "z", false, "Negative zero coercion (z) not allowed in string format specifier"},
        {Json("hi"), "#", false, "Alternate form (#) not allowed in string format specifier"},
        {Json("a"), "=10", false, "'=' alignment not allowed in string format specifier"},
        {Json("hi"), ",", false, "Cannot specify ',' with 's'."},
        {Json("hi"), "d", false, "Unknown format code 'd' for object of type 'str'"},
        {Json("hi"), "\x01""", false, "Unknown format code '\\x1' for object of type 'str'"},
        {Json(5LL), "z", false, "Negative zero coercion (z) not allowed in integer format specifier"},
        {Json(5LL), ".2", false, "Precision not allowed in integer format specifier"},
        {Json(5LL), "+c", false, "Sign not allowed with integer format specifier 'c'"},
        {Json(5LL), "#c", false, "Alternate form (#) not allowed with integer format specifier 'c'"},
        {Json(-1LL), "c", false, "%c arg not in range(0x110000)"},
        {Json(42LL), "s", false, "Unknown format code 's' for object of type 'int'"},
        {Json(42LL), "xyz", false, "Invalid format specifier 'xyz' for object of type 'int'"},
        {Json(1.5), "d", false, "Unknown format code 'd' for object of type 'float'"},
        {Json(1.5), "c", false, "Unknown format code 'c' for object of type 'float'"},
        {Json(1LL), ",_", false, "Cannot specify both ',' and '_'."},
        {Json(1LL), "_,", false, "Cannot specify both ',' and '_'."},
        {Json(1LL), ",,", false, "Cannot specify ',' with ','."},
        {Json(1LL), ",x", false, "Cannot specify ',' with 'x'."},
        {Json(1LL), ",n", false, "Cannot specify ',' with 'n'."},
        {Json(1LL), ".", false, "Format specifier missing precision"},
        {Json(nullptr), ">5", false, "unsupported format string passed to NoneType.__format__"},
        {Json(nullptr), "s", false, "unsupported format string passed to NoneType.__format__"},
        {Json(1LL), "1001", false, "Too many decimal digits in format string"},
        {Json(1.0), ".1001f", false, "Too many decimal digits in format string"},
    };
    for (const auto& c : cases) {
        if (c.ok) {
            EXPECT_EQ(render(c.value, c.spec), c.expected) << c.value.dump() << " spec " << c.spec;
            continue;
        }
        try {
            const std::string got = render(c.value, c.spec);
            ADD_FAILURE() << c.value.dump() << " spec " << c.spec << " gave " << got;
        } catch (const qv::ValueError& e) {
            EXPECT_EQ(std::string(e.what()), c.expected) << c.value.dump() << " spec " << c.spec;
        }
    }
}

TEST(FormatTemplate, FillsNamedFieldsAndBraces) {
    Json fields = Json::object();
    fields["instrument"] = "26-5";
    fields["confirm_token"] = "05- 50억";
    fields["yield_value"] = 3.05;
    fields["pnl"] = 0.0;
    fields["quantity"] = 100;
    fields["raw_line"] = nullptr;
    EXPECT_EQ(qv::format_template("{instrument} {confirm_token} ㅎㅈ", fields), "26-5 05- 50억 ㅎㅈ");
    EXPECT_EQ(qv::format_template("{yield_value:.3f}|{pnl}|{quantity}|{raw_line}", fields), "3.050|0.0|100|None");
    EXPECT_EQ(qv::format_template("{{{instrument}}} {{}} {instrument}{instrument}", fields), "{26-5} {} 26-526-5");
    EXPECT_EQ(qv::format_template("", fields), "");
    EXPECT_EQ(qv::format_template("no fields at all", Json::object()), "no fields at all");
}

TEST(FormatTemplate, MissingFieldIsAKeyErrorNamingIt) {
    const Json fields = Json::object({{"a", 1}});
    const struct {
        const char* tmpl;
        const char* message;
    } cases[] = {
        {"x {price} y", "'price'"},
        {"{ a }", "' a '"},
        {"{b.c}", "'b'"},
        {"{it's}", "\"it's\""},
    };
    for (const auto& c : cases) {
        try {
            qv::format_template(c.tmpl, fields);
            ADD_FAILURE() << c.tmpl;
        } catch (const qv::KeyError& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.tmpl;
        }
    }
}

TEST(FormatTemplate, MalformedTemplatesFailWithoutPartialText) {
    const Json fields = Json::object({{"a", "hi"}, {"b", 1}});
    const struct {
        const char* tmpl;
        const char* message;
    } cases[] = {
        {"x {} y", "Replacement index 0 out of range for positional args tuple"},
        {"{0}", "Replacement index 0 out of range for positional args tuple"},
        {"{:x}", "Replacement index 0 out of range for positional args tuple"},
        {"{12}", "Replacement index 12 out of range for positional args tuple"},
        {"{a", "expected '}' before end of string"},
        {"a}", "Single '}' encountered in format string"},
        {"{a} }", "Single '}' encountered in format string"},
        {"tail {", "Single '{' encountered in format string"},
        {"{a{b}}", "unexpected '{' in field name"},
        {"{a.upper}", "attribute and index access are not supported in templates: 'a.upper'"},
        {"{a[0]}", "attribute and index access are not supported in templates: 'a[0]'"},
        {"{a!r}", "conversions are not supported in templates: 'a!r'"},
        {"{a!}", "end of string while looking for conversion specifier"},
        {"{a!rx}", "expected ':' after conversion specifier"},
        {"{a:{b}}", "nested replacement fields are not supported in templates: '{b}'"},
        {"{b:d}{a:d}", "Unknown format code 'd' for object of type 'str'"},
    };
    for (const auto& c : cases) {
        try {
            const std::string got = qv::format_template(c.tmpl, fields);
            ADD_FAILURE() << c.tmpl << " gave " << got;
        } catch (const qv::ValueError& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.tmpl;
        }
    }
}

TEST(PercentFormat, MatchesTheDynamicLanguagesPercentOperator) {
    const struct {
        std::string fmt;
        std::vector<Json> args;
        bool ok;
        std::string expected;  // the text, or the error message
    } cases[] = {
        {"%05f", {Json(kInf)}, true, "00inf"},
        {"%5s|%-5s|", {Json("a"), Json("b")}, true, "    a|b    |"},
        {"%.2s", {Json("hello")}, true, "he"},
        {"%05s", {Json("a")}, true, "    a"},
        {"%.3d", {Json(5LL)}, true, "005"},
        {"%+d", {Json(5LL)}, true, "+5"},
        {"% d", {Json(5LL)}, true, " 5"},
        {"%05d", {Json(-5LL)}, true, "-0005"},
        {"%-5d|", {Json(5LL)}, true, "5    |"},
        {"%x", {Json(255LL)}, true, "ff"},
        {"%#x", {Json(255LL)}, true, "0xff"},
        {"%#X", {Json(255LL)}, true, "0XFF"},
        {"%#o", {Json(8LL)}, true, "0o10"},
        {"%d", {Json(3.9)}, true, "3"},
        {"%d", {Json(-3.9)}, true, "-3"},
        {"%d", {Json(true)}, true, "1"},
        {"%s", {Json(true)}, true, "True"},
        {"%s", {Json(nullptr)}, true, "None"},
        {"%r", {Json("a")}, true, "'a'"},
        {"%r", {Json(1.0)}, true, "1.0"},
        {"%f", {Json(1LL)}, true, "1.000000"},
        {"%.1f", {Json(0.25)}, true, "0.2"},
        {"%g", {Json(1e-05)}, true, "1e-05"},
        {"%g", {Json(100000.0)}, true, "100000"},
        {"%g", {Json(1000000.0)}, true, "1e+06"},
        {"%e", {Json(0.0)}, true, "0.000000e+00"},
        {"%s %s", {Json(1LL)}, false, "not enough arguments for format string"},
        {"%s", {Json(1LL), Json(2LL)}, false, "not all arguments converted during string formatting"},
        {"abc%", {}, false, "incomplete format"},
        {"%y", {Json(1LL)}, false, "unsupported format character 'y' (0x79) at index 1"},
        {"%d", {Json("5")}, false, "%d format: a real number is required, not str"},
        {"%x", {Json(1.5)}, false, "%x format: an integer is required, not float"},
        {"%f", {Json("a")}, false, "must be real number, not str"},
        {"%d", {Json(kNan)}, false, "cannot convert float NaN to integer"},
        {"%d", {Json(kInf)}, false, "cannot convert float infinity to integer"},
        {"%f", {Json(kNan)}, true, "nan"},
        {"%s", {Json(kNan)}, true, "nan"},
        {"%*d", {Json(5LL), Json(3LL)}, true, "    3"},
        {"%.*f", {Json(2LL), Json(3.14159)}, true, "3.14"},
        {"%i", {Json(7LL)}, true, "7"},
        {"%u", {Json(7LL)}, true, "7"},
        {"%ld", {Json(5LL)}, true, "5"},
        {"%F", {Json(kInf)}, true, "INF"},
        {"%.0f", {Json(0.5)}, true, "0"},
        {"%.0f", {Json(1.5)}, true, "2"},
        {"%10.3e|", {Json(12345.678)}, true, " 1.235e+04|"},
        {"%-+8.2f|", {Json(3.14159)}, true, "+3.14   |"},
        {"%08.2f", {Json(-3.14159)}, true, "-0003.14"},
        {"%#.0f", {Json(3.0)}, true, "3."},
        {"%G", {Json(1e-10)}, true, "1E-10"},
        {"%#.3g", {Json(999.5)}, true, "1.00e+03"},
        {"%s=%s | %s", {Json("k"), Json("한"), Json(1e+16)}, true, "k=한 | 1e+16"},
        {"100%%", {}, true, "100%"},
        {"%s", {Json(-0.0)}, true, "-0.0"},
        {"%d", {Json(-0.0)}, true, "0"},
        {"EXCEL_WRITE | %s=%s", {Json("yield"), Json(3.05)}, true, "EXCEL_WRITE | yield=3.05"},
        {"%.3s|%5.1s|", {Json("한국어"), Json("ab")}, true, "한국어|    a|"},
        {"%(a)s", {Json(1LL)}, false, "format requires a mapping"},
        {"é%q", {Json(1LL)}, false, "unsupported format character 'q' (0x71) at index 2"},
    };
    for (const auto& c : cases) {
        if (c.ok) {
            EXPECT_EQ(qv::percent_format(c.fmt, c.args), c.expected) << c.fmt;
            continue;
        }
        try {
            const std::string got = qv::percent_format(c.fmt, c.args);
            ADD_FAILURE() << c.fmt << " gave " << got;
        } catch (const qv::ValueError& e) {
            EXPECT_EQ(std::string(e.what()), c.expected) << c.fmt;
        }
    }
}

TEST(PercentFormat, HostileWidthsFailInsteadOfAllocating) {
    EXPECT_THROW(qv::percent_format("%999999999d", {Json(1)}), qv::ValueError);
    EXPECT_THROW(qv::percent_format("%.999999999f", {Json(1.0)}), qv::ValueError);
    EXPECT_THROW(qv::percent_format("%*d", {Json(99999999), Json(1)}), qv::ValueError);
}

}  // namespace
