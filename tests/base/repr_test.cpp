#include "base/repr.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

TEST(Quoted, MatchesTheReferenceQuotedForm) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"", "''"},
        {"abc", "'abc'"},
        // Quote choice: double quotes only for a single quote without a double one.
        {"it's", "\"it's\""},
        {"say \"hi\"", "'say \"hi\"'"},
        {"it's \"x\"", "'it\\'s \"x\"'"},
        {"a\\'b", "\"a\\\\'b\""},
        {"C:\\Users\\a", "'C:\\\\Users\\\\a'"},
        {"\t\n\r", "'\\t\\n\\r'"},
        {std::string("\x00\x1f\x7f\x0b\x0c", 5), "'\\x00\\x1f\\x7f\\x0b\\x0c'"},
        {"\x1b[0m", "'\\x1b[0m'"},
        {" ", "' '"},
        // Non-printable non-ASCII: \x below U+0100, \u below U+10000, \U above.
        {"\xc2\x85", "'\\x85'"},
        {"\xc2\xa0", "'\\xa0'"},
        {"\xc2\xad", "'\\xad'"},
        {"\xe3\x80\x80", "'\\u3000'"},
        {"\xe2\x80\x8b", "'\\u200b'"},
        {"\xe2\x80\xa8", "'\\u2028'"},
        {"\xef\xbb\xbf", "'\\ufeff'"},
        {"\xee\x80\x80", "'\\ue000'"},
        {"\xcd\xb8", "'\\u0378'"},
        {"\xf3\xa0\x80\x81", "'\\U000e0001'"},
        {"\xf4\x8f\xbf\xbf", "'\\U0010ffff'"},
        {"\xf0\x9d\x85\xb3", "'\\U0001d173'"},
        // Printable non-ASCII stays as it is.
        {"메모장 26-5 억", "'메모장 26-5 억'"},
        {"é ñ", "'é ñ'"},
        {"😀", "'😀'"},
        {"e\xcc\x81", "'e\xcc\x81'"},  // combining mark
        // A byte that is not UTF-8 shows as its escaped surrogate.
        {"a\xff" "b", "'a\\udcffb'"},
        {"\xe2\x82", "'\\udce2\\udc82'"},
    };
    for (const auto& c : cases) EXPECT_EQ(quoted(c.in), c.out) << c.in;
}

TEST(Quoted, ListsAndAbsentValues) {
    EXPECT_EQ(quoted_list({}), "[]");
    EXPECT_EQ(quoted_list({"a"}), "['a']");
    EXPECT_EQ(quoted_list({"a", "it's", "메모장", ""}), "['a', \"it's\", '메모장', '']");
    EXPECT_EQ(quoted_or_none(std::nullopt), "None");
    EXPECT_EQ(quoted_or_none(std::string("None")), "'None'");
    EXPECT_EQ(quoted_or_none(std::string("")), "''");
}

}  // namespace
}  // namespace qv
