// Inputs that the fuzz targets once found to crash or misbehave, kept as
// ordinary regression cases.

#include <gtest/gtest.h>

#include <limits>

#include "excel/bridge_common.h"

namespace qv {
namespace {

using platform::DateValue;
using platform::Variant;

// A date cell far outside the calendar once overflowed the day arithmetic.
TEST(FuzzFindings, DateCellsOutsideTheCalendarShowTheirSerial) {
    const std::pair<double, const char*> cases[] = {
        {1e300, "1e+300"},
        {-1e18, "-1e+18"},
        {2958466.5, "2958466.5"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {45000.75, "2023-03-15 18:00:00"},
        {2958465.0, "9999-12-31 00:00:00"},
        {-657434.0, "0100-01-01 00:00:00"},
    };
    for (const auto& [serial, text] : cases) {
        EXPECT_EQ(excel::value_text(Variant(DateValue{serial})), text) << serial;
        EXPECT_FALSE(excel::excel_cv_error_name(Variant(DateValue{serial})).has_value());
    }
}

}  // namespace
}  // namespace qv
