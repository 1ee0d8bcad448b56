#include "app/records/profile.h"

#include "core/side_map.h"
#include "base/text.h"
#include "base/utf.h"

namespace qv::app {

namespace {

using Member = Json TraderProfile::*;

constexpr std::array<const char*, 25> kFieldNames = {
    "profile_name",     "profile_version",  "profile_schema_version", "trader_id",
    "instrument",       "looking_for",      "required_qty",           "level_lo",
    "level_hi",         "level_range",      "level_op",               "threshold",
    "threshold_op",     "excel_workbook",   "excel_sheet",            "yield_input_cell",
    "pnl_cell",         "yield_prefix",     "yield_prefix_cell",      "mode",
    "decision",         "dezav_chat_title", "send_chat_title",        "sent_after",
    "message_template"};

constexpr std::array<Member, 25> kMembers = {
    &TraderProfile::profile_name,     &TraderProfile::profile_version,
    &TraderProfile::profile_schema_version, &TraderProfile::trader_id,
    &TraderProfile::instrument,       &TraderProfile::looking_for,
    &TraderProfile::required_qty,     &TraderProfile::level_lo,
    &TraderProfile::level_hi,         &TraderProfile::level_range,
    &TraderProfile::level_op,         &TraderProfile::threshold,
    &TraderProfile::threshold_op,     &TraderProfile::excel_workbook,
    &TraderProfile::excel_sheet,      &TraderProfile::yield_input_cell,
    &TraderProfile::pnl_cell,         &TraderProfile::yield_prefix,
    &TraderProfile::yield_prefix_cell, &TraderProfile::mode,
    &TraderProfile::decision,         &TraderProfile::dezav_chat_title,
    &TraderProfile::send_chat_title,  &TraderProfile::sent_after,
    &TraderProfile::message_template};

int field_index(const std::string& name) {
    for (std::size_t i = 0; i < kFieldNames.size(); ++i) {
        if (name == kFieldNames[i]) return static_cast<int>(i);
    }
    return -1;
}

// level_range as given in a mapping.
bool level_range_value(const Json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number_integer() || value.is_number_unsigned()) return value.get<long long>() != 0;
    if (value.is_number_float()) return value.get<double>() != 0.0;
    std::string text = lower(strip(detail::text_or_empty(value)));
    return text == "yes" || text == "true" || text == "1";
}

}  // namespace

namespace detail {

std::string text_or_empty(const Json& value) { return truthy(value) ? to_text(value) : std::string(); }

bool is_cell_address(const std::string& text) {
    std::u32string cps;
    try {
        cps = utf8_to_u32(text);
    } catch (const ValueError&) {
        return false;
    }
    std::size_t i = 0;
    while (i < cps.size() && ((cps[i] >= U'A' && cps[i] <= U'Z') || (cps[i] >= U'a' && cps[i] <= U'z'))) ++i;
    if (i < 1 || i > 3) return false;
    std::size_t digits = cps.size() - i;
    if (digits < 1 || digits > 7) return false;
    for (; i < cps.size(); ++i) {
        if (!is_decimal(cps[i])) return false;
    }
    return true;
}

bool is_instrument_code(const std::string& text) {
    if (text.empty()) return false;
    bool need_digit = true;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            need_digit = false;
        } else if (c == '-' && !need_digit) {
            need_digit = true;
        } else {
            return false;
        }
    }
    return !need_digit;
}

std::string looking_for_side(const Json& value) {
    if (value.is_null()) return normalize_looking_for(std::nullopt);
    if (value.is_string()) return normalize_looking_for(value.get_ref<const std::string&>());
    throw ValueError("Looking_for must be BID or OFFER, got " + repr_value(value));
}

}  // namespace detail

const std::vector<std::pair<std::string, std::vector<std::string>>>& runtime_section_keys() {
    static const std::vector<std::pair<std::string, std::vector<std::string>>> sections = {
        {"read",
         {"dezav_chat_title", "instrument", "looking_for", "required_qty", "level_lo", "level_hi",
          "level_range", "level_op"}},
        {"calc",
         {"excel_workbook", "excel_sheet", "yield_input_cell", "pnl_cell", "yield_prefix", "threshold",
          "threshold_op"}},
        {"write", {"send_chat_title"}},
    };
    return sections;
}

const std::vector<std::string>* runtime_section(const std::string& section) {
    for (const auto& [name, keys] : runtime_section_keys()) {
        if (name == section) return &keys;
    }
    return nullptr;
}

bool supported_schema(long long version) { return version == 2 || version == 3; }

const std::array<const char*, 25>& profile_field_names() { return kFieldNames; }

Json* TraderProfile::field(const std::string& name) {
    int i = field_index(name);
    return i < 0 ? nullptr : &(this->*kMembers[static_cast<std::size_t>(i)]);
}

const Json* TraderProfile::field(const std::string& name) const {
    int i = field_index(name);
    return i < 0 ? nullptr : &(this->*kMembers[static_cast<std::size_t>(i)]);
}

Json TraderProfile::to_dict() const {
    Json out = Json::object();
    for (std::size_t i = 0; i < kFieldNames.size(); ++i) out[kFieldNames[i]] = this->*kMembers[i];
    return out;
}

std::string coerce_decision(const Json& value) {
    std::string text = lower(strip(detail::text_or_empty(value)));
    if (text.empty() || text == "none") return "level";
    if (text == "level" || text == "excel") return text;
    throw ProfileError("Decision must be excel or level");
}

std::optional<long long> coerce_required_qty(const Json& value) {
    if (value.is_null() || (value.is_string() && value.get<std::string>().empty())) return std::nullopt;
    long long qty = 0;
    try {
        qty = to_int(value);
    } catch (const ValueError&) {
        throw ProfileError("Required_qty must be > 0");
    }
    if (qty <= 0) throw ProfileError("Required_qty must be > 0");
    return qty;
}

Json coerce_required_qty_json(const Json& value) {
    std::optional<long long> qty = coerce_required_qty(value);
    return qty ? Json(*qty) : Json(nullptr);
}

TraderProfile TraderProfile::from_dict(const Json& data) {
    Json kept = Json::object();
    if (data.is_object()) {
        for (auto it = data.begin(); it != data.end(); ++it) {
            if (field_index(it.key()) >= 0) kept[it.key()] = it.value();
        }
    }
    if (kept.contains("sent_after") && lower(strip(detail::text_or_empty(kept["sent_after"]))) == "exit") {
        kept["sent_after"] = "one-shot";
    }
    if (kept.contains("required_qty")) kept["required_qty"] = coerce_required_qty_json(kept["required_qty"]);
    if (kept.contains("decision")) kept["decision"] = coerce_decision(kept["decision"]);
    kept["level_range"] = kept.contains("level_range") ? level_range_value(kept["level_range"]) : true;
    if (!kept.contains("send_chat_title")) {
        Json mode = kept.contains("mode") ? kept["mode"] : Json(nullptr);
        long long mode_n = truthy(mode) ? to_int(mode) : 0;
        if (mode_n == 1) {
            std::string title = kept.contains("dezav_chat_title")
                                    ? strip(detail::text_or_empty(kept["dezav_chat_title"]))
                                    : std::string();
            kept["send_chat_title"] = title.empty() ? std::string(DEFAULT_DEZAV_CHAT_TITLE) : title;
        }
    }
    TraderProfile profile;
    for (auto it = kept.begin(); it != kept.end(); ++it) *profile.field(it.key()) = it.value();
    return profile;
}

}  // namespace qv::app
