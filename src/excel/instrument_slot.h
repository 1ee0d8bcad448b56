#pragma once
// The one instrument a watcher run watches and the workbook cells that belong
// to it. Built once per run from the trader profile; never changed afterwards.

#include <optional>
#include <string>
#include <utility>

namespace qv::excel {

struct InstrumentSlot {
    // All nine fields are required; there are no defaults.
    InstrumentSlot(std::string instrument_, long long row_, std::string looking_for_,
                   std::string required_side_, std::optional<long long> qty_abs_, double yield_prefix_,
                   std::string input_cell_, std::string qty_cell_, std::string pnl_cell_)
        : instrument(std::move(instrument_)),
          row(row_),
          looking_for(std::move(looking_for_)),
          required_side(std::move(required_side_)),
          qty_abs(qty_abs_),
          yield_prefix(yield_prefix_),
          input_cell(std::move(input_cell_)),
          qty_cell(std::move(qty_cell_)),
          pnl_cell(std::move(pnl_cell_)) {}

    std::string instrument;            // instrument code, such as "26-5" (trimmed)
    long long row;                     // always 0; kept for the record's shape
    std::string looking_for;           // "BID" or "OFFER"
    std::string required_side;         // "BUY" for "BID", "SELL" for "OFFER"
    std::optional<long long> qty_abs;  // required quantity in units of 100 million won
    double yield_prefix;               // a level of n thousandths means yield_prefix + n / 1000
    std::string input_cell;            // upper-case address receiving the quoted yield ("A1")
    std::string qty_cell;              // always empty; kept for the record's shape
    std::string pnl_cell;              // upper-case address read back as the P&L ("B1")

    friend bool operator==(const InstrumentSlot&, const InstrumentSlot&) = default;
};

}  // namespace qv::excel
