#pragma once
// The trader profile: a policy part that the administrator signs, a runtime
// part that the trader edits section by section, and two carried fields.
//
// The record keeps each value in the form it was given (a mode given as the
// text "2" stays a text); the checks convert what they test.

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/records/deploy.h"
#include "base/errors.h"
#include "base/value.h"

namespace qv::app {

// Every profile check, coercion and load failure.
class ProfileError : public ValueError {
public:
    using ValueError::ValueError;
};

inline constexpr const char* DEFAULT_DEZAV_CHAT_TITLE = "[채권] Harnvik";
inline constexpr const char* VELDRAMOSS_CHAT_TITLE = "VELDRAMOSS";
inline constexpr const char* NOTEPAD_CHAT_TITLE = "메모장";

inline constexpr std::array<const char*, 2> THRESHOLD_OPS = {"<=", ">="};

inline constexpr std::array<const char*, 7> POLICY_KEYS = {
    "profile_version", "profile_schema_version", "profile_name", "mode",
    "sent_after",      "decision",               "message_template"};

inline constexpr std::array<const char*, 16> RUNTIME_KEYS = {
    "dezav_chat_title", "send_chat_title", "excel_workbook", "excel_sheet",
    "instrument",       "looking_for",     "required_qty",   "level_lo",
    "level_hi",         "level_range",     "level_op",       "threshold",
    "threshold_op",     "yield_prefix",    "yield_input_cell", "pnl_cell"};

// Section name -> its keys, in order: "read", "calc", "write".
const std::vector<std::pair<std::string, std::vector<std::string>>>& runtime_section_keys();
// The keys of one section, or nullptr when the name is not a section.
const std::vector<std::string>* runtime_section(const std::string& section);

// The accepted profile_schema_version values.
bool supported_schema(long long version);

struct TraderProfile {
    Json profile_name = "guest";
    Json profile_version = 1;
    Json profile_schema_version = PROFILE_SCHEMA_VERSION;
    Json trader_id = "";
    Json instrument = "26-5";
    Json looking_for = "BID";
    Json required_qty = nullptr;
    Json level_lo = "00";
    Json level_hi = "00";
    Json level_range = false;
    Json level_op = "";
    Json threshold = 0.0;
    Json threshold_op = ">=";
    Json excel_workbook = "";
    Json excel_sheet = "";
    Json yield_input_cell = "A1";
    Json pnl_cell = "B1";
    Json yield_prefix = 3.0;
    Json yield_prefix_cell = "";
    Json mode = 2;
    Json decision = "level";
    Json dezav_chat_title = DEFAULT_DEZAV_CHAT_TITLE;
    Json send_chat_title = DEFAULT_DEZAV_CHAT_TITLE;
    Json sent_after = "one-shot";
    Json message_template = "{instrument} {confirm_token} ㅎㅈ";

    // The 25 fields in record order with their values as they are.
    Json to_dict() const;
    // A new record from a mapping: unknown keys dropped, legacy values
    // normalised (sent_after "exit", required_qty, decision, a missing
    // level_range, the mode-1 send title). Throws ProfileError.
    static TraderProfile from_dict(const Json& data);

    // The checks (they write back the normalised fields they own).
    void validate_policy();
    void validate_runtime_section(const std::string& section);
    void validate_runtime();
    void validate();
    void require_cell_addrs();

    // The field of that name, or nullptr.
    Json* field(const std::string& name);
    const Json* field(const std::string& name) const;

    bool operator==(const TraderProfile&) const = default;
};

// The field names in record order.
const std::array<const char*, 25>& profile_field_names();

// "level" or "excel"; empty/none give "level". Throws ProfileError.
std::string coerce_decision(const Json& value);
// None for null or ""; otherwise a whole number above 0. Throws ProfileError.
std::optional<long long> coerce_required_qty(const Json& value);
// coerce_required_qty as a JSON value (null or the integer).
Json coerce_required_qty_json(const Json& value);

// Helpers shared by the records modules.
namespace detail {
// "as text": empty text for an empty value (null, false, 0, ""), else str().
std::string text_or_empty(const Json& value);
// Whether text, stripped, matches the pattern ^[A-Za-z]{1,3}\d{1,7}$.
bool is_cell_address(const std::string& text);
// Whether text matches ^[0-9]+(-[0-9]+)*$.
bool is_instrument_code(const std::string& text);
// normalize_looking_for of a stored value: a text as it is, null as absent;
// any other value (never "BID" or "OFFER") fails with the side message that
// names the value in its own quoted form (5, False). Throws qv::ValueError.
std::string looking_for_side(const Json& value);
}  // namespace detail

}  // namespace qv::app
