#include "base/utf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/errors.h"

namespace qv {
namespace {

// "a", "é" (2 bytes), "한" (3 bytes), "😀" (4 bytes).
const std::string kMixed = "a\xc3\xa9\xed\x95\x9c\xf0\x9f\x98\x80";

TEST(Utf, ConvertsBetweenTheThreeForms) {
    const std::u32string cps = {U'a', 0xE9, 0xD55C, 0x1F600};
    const std::u16string units = {u'a', 0xE9, 0xD55C, 0xD83D, 0xDE00};
    EXPECT_EQ(utf8_to_u32(kMixed), cps);
    EXPECT_EQ(u32_to_utf8(cps), kMixed);
    EXPECT_EQ(utf8_to_utf16(kMixed), units);
    EXPECT_EQ(utf16_to_utf8(units), kMixed);
    EXPECT_EQ(utf16_to_utf8(units, false), kMixed);
    EXPECT_EQ(cp_length(kMixed), 4u);
    EXPECT_EQ(utf8_to_utf16(kMixed).size(), 5u);  // UTF-16 length counts the surrogate pair twice
    EXPECT_EQ(cp_length(""), 0u);
    EXPECT_TRUE(utf8_to_u32("").empty());
}

TEST(Utf, EncodesAtEveryLengthBoundary) {
    struct Case {
        char32_t cp;
        std::string bytes;
    };
    const Case cases[] = {
        {0x00, std::string(1, '\0')},   {0x7F, "\x7f"},
        {0x80, "\xc2\x80"},             {0x7FF, "\xdf\xbf"},
        {0x800, "\xe0\xa0\x80"},        {0xFFFF, "\xef\xbf\xbf"},
        {0x10000, "\xf0\x90\x80\x80"},  {0x10FFFF, "\xf4\x8f\xbf\xbf"},
        {0xD800, "\xef\xbf\xbd"},       {0x110000, "\xef\xbf\xbd"},  // not encodable: U+FFFD
    };
    for (const auto& c : cases) {
        std::string out = "x";
        append_utf8(out, c.cp);
        EXPECT_EQ(out, "x" + c.bytes) << std::hex << uint32_t(c.cp);
        const bool encodable = c.cp <= 0x10FFFF && (c.cp < 0xD800 || c.cp > 0xDFFF);
        if (encodable) {
            EXPECT_EQ(utf8_to_u32(c.bytes), std::u32string(1, c.cp));
        }
    }
}

TEST(Utf, RejectsMalformedUtf8) {
    const std::string bad[] = {
        "\xff",              // never a UTF-8 byte
        "\x80",              // continuation without a lead
        "\xc0\xaf",          // overlong "/"
        "\xe0\x80\xaf",      // overlong, three bytes
        "\xf0\x80\x80\xaf",  // overlong, four bytes
        "\xed\xa0\x80",      // surrogate U+D800
        "\xf4\x90\x80\x80",  // above U+10FFFF
        "\xe2\x82",          // truncated at the end
        "\xe2\x28\xa1",      // bad continuation
        "ok\xc3",            // truncated after valid text
    };
    for (const auto& s : bad) {
        EXPECT_FALSE(is_valid_utf8(s)) << s;
        EXPECT_THROW(utf8_to_u32(s), ValueError) << s;
        EXPECT_THROW(utf8_to_utf16(s), ValueError) << s;
    }
    EXPECT_TRUE(is_valid_utf8(kMixed));
    EXPECT_TRUE(is_valid_utf8("\xef\xbf\xbd"));  // U+FFFD itself is fine

    try {
        utf8_to_u32("ab\xff");
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "'utf-8' codec can't decode byte 0xff in position 2: invalid start byte");
    }
    try {
        utf8_to_u32("a\xe2\x82");
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "'utf-8' codec can't decode bytes in position 1-2: unexpected end of data");
    }
}

TEST(Utf, LoneSurrogatesAreDroppedOrRejected) {
    const std::u16string lone_high = {u'a', 0xD83D, u'b'};
    const std::u16string lone_low = {u'a', 0xDE00};
    const std::u16string reversed = {0xDE00, 0xD83D};
    EXPECT_EQ(utf16_to_utf8(lone_high), "ab");
    EXPECT_EQ(utf16_to_utf8(lone_low), "a");
    EXPECT_EQ(utf16_to_utf8(reversed), "");
    EXPECT_THROW(utf16_to_utf8(lone_high, false), ValueError);
    EXPECT_THROW(utf16_to_utf8(lone_low, false), ValueError);
    EXPECT_THROW(utf16_to_utf8(reversed, false), ValueError);
}

TEST(Utf, NextCpWalksCodePointsAndSurvivesBadBytes) {
    struct Step {
        char32_t cp;
        std::size_t pos_after;
    };
    auto walk = [](std::string_view s) {
        std::vector<Step> steps;
        std::size_t pos = 0;
        while (pos < s.size()) {
            const char32_t cp = next_cp(s, pos);
            steps.push_back({cp, pos});
        }
        return steps;
    };
    const auto good = walk(kMixed);
    ASSERT_EQ(good.size(), 4u);
    EXPECT_EQ(good[1].cp, 0xE9u);
    EXPECT_EQ(good[2].cp, 0xD55Cu);
    EXPECT_EQ(good[3].cp, 0x1F600u);
    EXPECT_EQ(good[3].pos_after, kMixed.size());

    // Each bad byte yields U+FFFD and moves one byte on; a truncated sequence
    // at the very end never reads past it.
    const auto bad = walk("\xff" "a\xe2\x82");
    ASSERT_EQ(bad.size(), 4u);
    EXPECT_EQ(bad[0].cp, 0xFFFDu);
    EXPECT_EQ(bad[1].cp, U'a');
    EXPECT_EQ(bad[2].cp, 0xFFFDu);
    EXPECT_EQ(bad[3].cp, 0xFFFDu);
    EXPECT_EQ(bad[3].pos_after, 4u);
    EXPECT_EQ(cp_length("\xff" "a\xe2\x82"), 4u);
}

}  // namespace
}  // namespace qv
