// The texts of the setup tests' result lines.
#include <gtest/gtest.h>

#include "app/web/setup_text.h"
#include "base/errors.h"

namespace qv::web {
namespace {

TEST(SetupText, CellValues) {
    const std::vector<std::pair<Json, std::string>> cases = {
        {nullptr, ""},        {"", ""},
        {"1234567", "1,234,567"}, {"1234567.891", "1,234,567.89"},
        {-1234.5, "-1,234.50"}, {"-0.004", "-0.00"},
        {"1e3", "1,000"},     {"2.9999999999", "3.00"},
        {"3.0000000001", "3"}, {"1,234", "1,234"},
        {"#DIV/0!", "#DIV/0!"}, {" 12 ", "12"},
        {3.8, "3.80"},        {"inf", "inf"},
    };
    for (const auto& [raw, want] : cases) EXPECT_EQ(fmt_test_cell(raw), want) << raw.dump();
}

TEST(SetupText, CellNumbers) {
    EXPECT_EQ(parse_test_cell_number("1,234.5"), 1234.5);
    EXPECT_EQ(parse_test_cell_number(7), 7.0);
    EXPECT_EQ(parse_test_cell_number("abc"), std::nullopt);
    EXPECT_EQ(parse_test_cell_number(""), std::nullopt);
    EXPECT_EQ(parse_test_cell_number("   "), std::nullopt);
    EXPECT_EQ(parse_test_cell_number(nullptr), std::nullopt);
}

TEST(SetupText, ThresholdLabelAndVerdict) {
    EXPECT_EQ(fmt_threshold_num(0.0), "0");
    EXPECT_EQ(fmt_threshold_num(2000000), "2,000,000");
    EXPECT_EQ(fmt_threshold_num(0.5), "0.5");
    EXPECT_EQ(fmt_threshold_num(1234567.5), "1.23457e+06");
    EXPECT_THROW(fmt_threshold_num("x"), ValueError);

    EXPECT_EQ(threshold_clause("1234", 0, ">="), "\"\u22650\" 충족");
    EXPECT_EQ(threshold_clause("-5", 0, ">="), "\"\u22650\" 미충족");
    EXPECT_EQ(threshold_clause("2,000,001", 2000000, "<="), "\"\u22642,000,000\" 미충족");
    EXPECT_EQ(threshold_clause("", 0, "<="), "\"\u22640\" 미충족");
    EXPECT_EQ(threshold_clause("n/a", 0, "<="), "\"\u22640\" 미충족");
    EXPECT_EQ(threshold_clause("1", 5, "=="), "\"==5\" 미충족");
    EXPECT_EQ(threshold_clause("1", 5, ""), "\"\u22645\" 충족");
    EXPECT_EQ(threshold_clause("1", 5, nullptr), "\"\u22645\" 충족");
}

TEST(SetupText, WindowLabel) {
    EXPECT_EQ(write_window_label(1), "K-Bond");
    EXPECT_EQ(write_window_label("1"), "K-Bond");
    EXPECT_EQ(write_window_label(2), "메모장");
    EXPECT_EQ(write_window_label(3), "메모장");
}

}  // namespace
}  // namespace qv::web
