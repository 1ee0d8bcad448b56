// The checks of a trader profile. Each stops at the first failure with a
// ProfileError; the normalised values written back by earlier steps stay in
// the record when a later step fails.

#include "app/records/profile.h"

#include <cmath>

#include "base/text.h"
#include "core/quote_parser.h"

namespace qv::app {

namespace {

using detail::text_or_empty;

bool blank(const Json& value) { return strip(text_or_empty(value)).empty(); }

long long int_form_or_zero(const Json& value) { return truthy(value) ? to_int(value) : 0; }

bool is_threshold_op(const std::string& op) {
    for (const char* known : THRESHOLD_OPS) {
        if (op == known) return true;
    }
    return false;
}

std::string cell_message(const std::string& key, const std::string& cell) {
    return key + " must be a cell like D19, got '" + cell + "'";
}

// Runs a level or side function and reports its value error as a ProfileError.
template <typename F>
auto as_profile_error(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const ProfileError&) {
        throw;
    } catch (const ValueError& e) {
        throw ProfileError(e.what());
    }
}

// A number field of the calculation that the watcher reads as a number:
// "{Name} must be numeric" when it is none, "{Name} must be a finite number"
// for NaN or an infinity (a NaN threshold would never trigger).
void require_finite_number(const Json& value, const char* name) {
    double number = 0.0;
    try {
        number = to_float(value);
    } catch (const ValueError&) {
        throw ProfileError(std::string(name) + " must be numeric");
    }
    if (!std::isfinite(number)) throw ProfileError(std::string(name) + " must be a finite number");
}

}  // namespace

void TraderProfile::validate_policy() {
    long long schema = int_form_or_zero(profile_schema_version);
    if (!supported_schema(schema)) {
        throw ProfileError("Unsupported profile_schema_version " + to_text(profile_schema_version) + " (need " +
                           std::to_string(PROFILE_SCHEMA_VERSION) + ")");
    }
    if (blank(profile_name)) throw ProfileError("Profile_name is required");
    long long mode_n = int_form_or_zero(mode);
    if (mode_n < 1 || mode_n > 3) throw ProfileError("Mode must be 1, 2, or 3");
    std::string after = lower(strip(text_or_empty(sent_after)));
    if (after == "exit") {
        after = "one-shot";
        sent_after = "one-shot";
    }
    if (after != "one-shot" && after != "loop") throw ProfileError("Sent_after must be one-shot or loop");
    if (mode_n == 1 && after != "one-shot") throw ProfileError("Sent_after must be one-shot when mode is 1");
    decision = coerce_decision(decision);
    if (blank(message_template)) throw ProfileError("Message_template is required");
}

void TraderProfile::validate_runtime_section(const std::string& section) {
    if (section == "read") {
        std::string code = strip(text_or_empty(instrument));
        if (!detail::is_instrument_code(code)) throw ProfileError("Instrument must contain only digits and '-'");
        as_profile_error([&] { return detail::looking_for_side(looking_for); });
        required_qty = coerce_required_qty_json(required_qty);
        if (decision.is_string() && decision.get<std::string>() == "level") {
            bool range = truthy(level_range);
            if (blank(level_lo)) throw ProfileError(range ? "Level_lo is required" : "Level is required");
            level_lo = as_profile_error([&] { return source::normalize_level_text(level_lo); });
            if (range) {
                if (blank(level_hi)) throw ProfileError("Level_hi is required");
                level_hi = as_profile_error([&] { return source::normalize_level_text(level_hi); });
                as_profile_error([&] { return source::level_band(level_lo.get<std::string>(), level_hi.get<std::string>()); });
            } else {
                std::string op = strip(text_or_empty(level_op));
                if (!is_threshold_op(op)) throw ProfileError("Level_op must be <= or >=");
                level_op = op;
            }
        }
        long long mode_n = int_form_or_zero(mode);
        if ((mode_n == 1 || mode_n == 2) && blank(dezav_chat_title)) {
            throw ProfileError("Dezav_chat_title is required for MODE 1/2");
        }
        return;
    }
    if (section == "calc") {
        if (blank(excel_workbook)) throw ProfileError("Excel_workbook FullName is required");
        std::string workbook = text_or_empty(excel_workbook);
        if (workbook.find('\\') == std::string::npos && workbook.find('/') == std::string::npos) {
            throw ProfileError("Excel_workbook must be a FullName path, not a bare Name");
        }
        if (blank(excel_sheet)) throw ProfileError("Excel_sheet is required");
        require_finite_number(threshold, "Threshold");
        if (!is_threshold_op(strip(text_or_empty(threshold_op)))) {
            throw ProfileError("Threshold_op must be <= or >=");
        }
        const std::pair<const char*, const Json*> cells[] = {{"yield_input_cell", &yield_input_cell},
                                                             {"pnl_cell", &pnl_cell}};
        for (const auto& [key, value] : cells) {
            std::string cell = strip(text_or_empty(*value));
            if (!cell.empty() && !detail::is_cell_address(cell)) throw ProfileError(cell_message(key, cell));
        }
        // The watcher's start in the Excel decision reads the prefix as a
        // number: refuse now what it would refuse then.
        require_finite_number(yield_prefix, "Yield_prefix");
        return;
    }
    if (section == "write") {
        if (int_form_or_zero(mode) == 1 && blank(send_chat_title)) {
            throw ProfileError("Send_chat_title is required for MODE 1");
        }
        return;
    }
    throw ProfileError("Unknown runtime section: " + section);
}

void TraderProfile::validate_runtime() {
    validate_runtime_section("read");
    if (!(decision.is_string() && decision.get<std::string>() == "level")) validate_runtime_section("calc");
    validate_runtime_section("write");
}

void TraderProfile::validate() {
    validate_policy();
    validate_runtime();
}

void TraderProfile::require_cell_addrs() {
    const std::pair<const char*, const Json*> cells[] = {{"yield_input_cell", &yield_input_cell},
                                                         {"pnl_cell", &pnl_cell}};
    for (const auto& [key, value] : cells) {
        std::string cell = strip(text_or_empty(*value));
        if (!detail::is_cell_address(cell)) throw ProfileError(cell_message(key, cell));
    }
}

}  // namespace qv::app
