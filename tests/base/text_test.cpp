#include "base/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/unicode_data.h"
#include "base/utf.h"

namespace qv {
namespace {

TEST(IsSpace, ExactlyTheWhiteSpaceSet) {
    struct Case {
        char32_t cp;
        bool space;
    };
    const Case cases[] = {
        {U'\t', true},   {U'\n', true},   {0x0B, true},    {0x0C, true},    {U'\r', true},   {0x1C, true},
        {0x1F, true},    {U' ', true},    {0x85, true},    {0xA0, true},    {0x1680, true},  {0x2000, true},
        {0x200A, true},  {0x2028, true},  {0x2029, true},  {0x202F, true},  {0x205F, true},  {0x3000, true},
        {0x08, false},   {0x0E, false},   {0x1B, false},   {0x21, false},   {U'a', false},   {0x84, false},
        {0x86, false},   {0x180E, false}, {0x200B, false}, {0x200C, false}, {0x2060, false}, {0xFEFF, false},
        {0x3001, false}, {0x10FFFF, false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_space(c.cp), c.space) << std::hex << uint32_t(c.cp);
}

TEST(Strip, RemovesOnlyWhiteSpaceFromTheEnds) {
    struct Case {
        std::string in, both, left, right;
    };
    const Case cases[] = {
        {"  abc  ", "abc", "abc  ", "  abc"},
        {"\t\xe3\x80\x80" "abc\xc2\xa0\n", "abc", "abc\xc2\xa0\n", "\t\xe3\x80\x80" "abc"},
        // U+200B and U+FEFF are not white space.
        {"\xe2\x80\x8b" "abc\xe2\x80\x8b", "\xe2\x80\x8b" "abc\xe2\x80\x8b", "\xe2\x80\x8b" "abc\xe2\x80\x8b",
         "\xe2\x80\x8b" "abc\xe2\x80\x8b"},
        {"\xef\xbb\xbf" "abc", "\xef\xbb\xbf" "abc", "\xef\xbb\xbf" "abc", "\xef\xbb\xbf" "abc"},
        {"\x1f" "a\x1f", "a", "a\x1f", "\x1f" "a"},
        {"\x1c\x1d\x1e a", "a", "a", "\x1c\x1d\x1e a"},
        {"\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\x9f\xe1\x9a\x80 x \xe2\x80\x80\xe2\x80\x8a\xc2\x85", "x",
         "x \xe2\x80\x80\xe2\x80\x8a\xc2\x85", "\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\x9f\xe1\x9a\x80 x"},
        {"   ", "", "", ""},
        {"", "", "", ""},
        {"a b", "a b", "a b", "a b"},
        {" 메모장 ", "메모장", "메모장 ", " 메모장"},
        // Bytes that are not UTF-8 are kept, and stop the trimming.
        {" \xff \x80", "\xff \x80", "\xff \x80", " \xff \x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(strip(c.in), c.both) << c.in;
        EXPECT_EQ(strip_view(c.in), c.both) << c.in;
        EXPECT_EQ(lstrip(c.in), c.left) << c.in;
        EXPECT_EQ(rstrip(c.in), c.right) << c.in;
    }
}

TEST(CaseMapping, FullMappingsAndFinalSigma) {
    struct Case {
        std::string in, lower, upper;
    };
    const Case cases[] = {
        {"ABC xyz 26-5", "abc xyz 26-5", "ABC XYZ 26-5"},
        {"straße", "straße", "STRASSE"},
        {"ﬁ", "ﬁ", "FI"},
        {"ſell", "ſell", "SELL"},
        {"İstanbul", "i\xcc\x87stanbul", "İSTANBUL"},
        {"ΐ", "ΐ", "Ι\xcc\x88\xcc\x81"},
        {"ŉ", "ŉ", "ʼN"},
        {"Ǆ ǅ", "ǆ ǆ", "Ǆ Ǆ"},
        {"ĀāĂăĸ", "āāăăĸ", "ĀĀĂĂĸ"},  // alternating case pairs
        {"Ω K Å ÿ", "ω k å ÿ", "Ω K Å Ÿ"},
        {"메모장 ＡＢ", "메모장 ａｂ", "메모장 ＡＢ"},
        // Capital sigma: final form only after a cased letter and not before one,
        // case-ignorable characters (the apostrophe) skipped on both sides.
        {"ΟΔΟΣ", "οδος", "ΟΔΟΣ"},
        {"ΟΔΟΣ ΟΔΟΣ.", "οδος οδος.", "ΟΔΟΣ ΟΔΟΣ."},
        {"Σ", "σ", "Σ"},
        {"ΣΑ", "σα", "ΣΑ"},
        {"ΑΣΑ", "ασα", "ΑΣΑ"},
        {"ΑΣ'", "ας'", "ΑΣ'"},
        {"ΑΣ'Α", "ασ'α", "ΑΣ'Α"},
        {"Α'Σ", "α'ς", "Α'Σ"},
        {"1Σ", "1σ", "1Σ"},
        // Bytes that are not UTF-8 pass through unchanged.
        {"A\xff" "b\xe2\x82", "a\xff" "b\xe2\x82", "A\xff" "B\xe2\x82"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lower(c.in), c.lower) << c.in;
        EXPECT_EQ(upper(c.in), c.upper) << c.in;
    }
}

TEST(SplitLines, BreaksAtExactlyTheLineBreakSet) {
    struct Case {
        std::string in;
        std::vector<std::string> lines, with_ends;
    };
    const Case cases[] = {
        {"", {}, {}},
        {"a", {"a"}, {"a"}},
        {"a\n", {"a"}, {"a\n"}},
        {"a\r", {"a"}, {"a\r"}},
        {"a\nb", {"a", "b"}, {"a\n", "b"}},
        {"a\r\nb", {"a", "b"}, {"a\r\n", "b"}},
        {"a\r\rb", {"a", "", "b"}, {"a\r", "\r", "b"}},
        {"a\n\r\nb\n", {"a", "", "b"}, {"a\n", "\r\n", "b\n"}},
        {"a\n\n", {"a", ""}, {"a\n", "\n"}},
        {"\n", {""}, {"\n"}},
        {"\r\n", {""}, {"\r\n"}},
        {"a\x0b" "b\x0c" "c\x1c" "d\x1d" "e\x1e" "f", {"a", "b", "c", "d", "e", "f"},
         {"a\x0b", "b\x0c", "c\x1c", "d\x1d", "e\x1e", "f"}},
        {"a\xc2\x85" "b\xe2\x80\xa8" "c\xe2\x80\xa9" "d", {"a", "b", "c", "d"},
         {"a\xc2\x85", "b\xe2\x80\xa8", "c\xe2\x80\xa9", "d"}},
        // U+001F is white space but not a line break; U+2027 and U+00A0 neither.
        {"a\x1f" "b\xe2\x80\xa7" "c\xc2\xa0" "d", {"a\x1f" "b\xe2\x80\xa7" "c\xc2\xa0" "d"},
         {"a\x1f" "b\xe2\x80\xa7" "c\xc2\xa0" "d"}},
        {"가\n나", {"가", "나"}, {"가\n", "나"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(splitlines(c.in), c.lines) << c.in;
        EXPECT_EQ(splitlines(c.in, true), c.with_ends) << c.in;
        const auto views = splitlines_views(c.in);
        EXPECT_EQ(std::vector<std::string>(views.begin(), views.end()), c.lines) << c.in;
    }
}

TEST(SplitLines, FindsEveryBreakWhereverItFallsInALongLine) {
    // Long lines are scanned eight bytes at a time: a break must be found at
    // every offset, after ASCII and after multi-byte text, and near-misses
    // (U+00A0, U+2027, U+001F) must never split.
    const std::string breaks[] = {"\n", "\r", "\r\n", "\x0b", "\x0c", "\x1c", "\x1d", "\x1e",
                                  "\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9"};
    const std::string fillers[] = {"x", "가", "\xc2\xa0", "\xe2\x80\xa7", "\x1f"};
    for (const auto& fill : fillers) {
        for (std::size_t before = 0; before < 20; ++before) {
            std::string head;
            for (std::size_t i = 0; i < before; ++i) head += fill;
            const std::string tail = head + fill + fill;
            EXPECT_EQ(splitlines(head + tail), std::vector<std::string>{head + tail});
            for (const auto& brk : breaks) {
                const std::string text = head + brk + tail;
                const std::vector<std::string> expected{head, tail};
                EXPECT_EQ(splitlines(text), expected) << before << " x " << fill;
                const auto views = splitlines_views(text);
                EXPECT_EQ(std::vector<std::string>(views.begin(), views.end()), expected) << before << " x " << fill;
            }
        }
    }
}

TEST(Digits, AnyDecimalDigitCountsByItsValue) {
    struct Case {
        char32_t cp;
        int value;
    };
    const Case cases[] = {
        {U'0', 0},      {U'9', 9},      {0x0663, 3},  // Arabic-Indic three
        {0x06F5, 5},                                  // extended Arabic-Indic five
        {0xFF13, 3},                                  // full-width three
        {0x07C0, 0},    {0x0F20, 0},    {0x11066, 0}, {0x1D7D7, 9}, {0x1FBF9, 9},
        {U'/', -1},     {U':', -1},     {U'a', -1},
        {0x00B2, -1},  // superscript two (No)
        {0x2460, -1},  // circled one (No)
        {0x2163, -1},  // Roman numeral four (Nl)
        {0x4E94, -1},  // CJK five (Lo)
        {0x065F, -1},   {0x066A, -1},   {0xFF10 + 10, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(digit_value(c.cp), c.value) << std::hex << uint32_t(c.cp);
        EXPECT_EQ(is_decimal(c.cp), c.value >= 0) << std::hex << uint32_t(c.cp);
    }
}

TEST(Digits, EveryCodePointAgreesWithTheDigitTable) {
    // digit_value skips whole blocks without digits: it must skip none that has one.
    namespace ud = unicode_data;
    const char32_t* zeros = ud::kDigitZeros;
    std::size_t next = 0;
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        while (next < ud::kDigitZerosCount && zeros[next] <= cp) ++next;
        const int expected = (next > 0 && cp - zeros[next - 1] < 10) ? static_cast<int>(cp - zeros[next - 1]) : -1;
        if (digit_value(cp) != expected) {
            ADD_FAILURE() << std::hex << uint32_t(cp) << " gives " << std::dec << digit_value(cp);
            break;
        }
    }
}

TEST(Printable, OtherAndSeparatorCategoriesAreNotPrintable) {
    struct Case {
        char32_t cp;
        bool printable;
    };
    const Case cases[] = {
        {U' ', true},     {U'~', true},     {U'a', true},     {0xE9, true},      {0xAC00, true},
        {0x1F600, true},  {0x0301, true},   {0x00, false},    {0x1F, false},     {0x7F, false},
        {0x85, false},    {0xA0, false},    {0xAD, false},    {0x0378, false},   {0x200B, false},
        {0x2028, false},  {0x3000, false},  {0xD800, false},  {0xE000, false},   {0xFEFF, false},
        {0xE0001, false}, {0x10FFFF, false}, {0x110000, false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_printable(c.cp), c.printable) << std::hex << uint32_t(c.cp);
}

// FNV-1a over a byte string: a fingerprint of one property across all code
// points, compared with the value the reference string methods give.
struct Fingerprint {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    void add(std::string_view bytes) {
        for (unsigned char b : bytes) {
            h ^= b;
            h *= 0x100000001b3ULL;
        }
    }
    void add_byte(unsigned v) { add(std::string(1, static_cast<char>(v))); }
};

TEST(UnicodeTables, AgreeWithTheReferenceForEveryCodePoint) {
    Fingerprint lo, up, printable, digit, space, sigma;
    for (char32_t cp = 0; cp < 0x110000; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        std::string one;
        append_utf8(one, cp);
        lo.add(lower(one) + "\n");
        up.add(upper(one) + "\n");
        printable.add_byte(is_printable(cp) ? 1 : 0);
        digit.add_byte(static_cast<unsigned>(digit_value(cp) + 1));
        space.add_byte(is_space(cp) ? 1 : 0);
        const bool after = lower(one + "Σ").ends_with("ς");
        const bool between = lower("a" + one + "Σ").ends_with("ς");
        sigma.add_byte((after ? 2 : 0) + (between ? 1 : 0));
    }
    EXPECT_EQ(lo.h, 0x45c0f3d4d1933888ULL);
    EXPECT_EQ(up.h, 0xbb77fda97fc93dc4ULL);
    EXPECT_EQ(printable.h, 0x0149ea8f30823f59ULL);
    EXPECT_EQ(digit.h, 0x5ce08288e454f3e9ULL);
    EXPECT_EQ(space.h, 0x7bb07f364b66b908ULL);
    EXPECT_EQ(sigma.h, 0x2b9204cb2de230a8ULL);
}

}  // namespace
}  // namespace qv
