#pragma once
// The texts of the setup tests' result lines: cell values, the threshold
// label and its verdict, and the send window's name.

#include <optional>
#include <string>

#include "base/value.h"

namespace qv::web {

// "K-Bond" for mode 1, else "메모장" (Notepad).
std::string write_window_label(const Json& mode);
// A cell value for a result line: whole numbers with thousands separators,
// other numbers with two decimals, texts that are no numbers as they are.
std::string fmt_test_cell(const Json& raw);
// A cell value as a number (thousands separators allowed), or nullopt.
std::optional<double> parse_test_cell_number(const Json& raw);
// The threshold for the verdict label; a value that is no number throws.
std::string fmt_threshold_num(const Json& threshold);
// The quoted label ("≤2,000,000") followed by " 충족" or " 미충족".
std::string threshold_clause(const Json& pnl_raw, const Json& threshold, const Json& threshold_op);

}  // namespace qv::web
