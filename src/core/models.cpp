#include "core/models.h"

#include <array>
#include <cstdio>
#include <functional>

#include "base/number.h"
#include "base/repr.h"

namespace qv::core {

namespace {

#pragma push_macro("ERROR")
#undef ERROR
constexpr std::array<std::pair<AppStatus, std::string_view>, 13> kStatusNames{{
    {AppStatus::IDLE, "IDLE"},
    {AppStatus::STARTING, "STARTING"},
    {AppStatus::WATCHING, "WATCHING"},
    {AppStatus::QUOTE_FOUND, "QUOTE_FOUND"},
    {AppStatus::CALCULATING, "CALCULATING"},
    {AppStatus::NO_TRIGGER, "NO_TRIGGER"},
    {AppStatus::TRIGGERED, "TRIGGERED"},
    {AppStatus::SENDING, "SENDING"},
    {AppStatus::SENT, "SENT"},
    {AppStatus::DONE, "DONE"},
    {AppStatus::STOPPED, "STOPPED"},
    {AppStatus::EXCEL_WAIT, "EXCEL_WAIT"},
    {AppStatus::ERROR, "ERROR"},
}};
#pragma pop_macro("ERROR")

void mix(std::size_t& seed, std::size_t h) noexcept { seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }

template <class T>
void mix_value(std::size_t& seed, const T& value) noexcept {
    mix(seed, std::hash<T>{}(value));
}

template <class T>
void mix_optional(std::size_t& seed, const std::optional<T>& value) noexcept {
    if (value) {
        mix(seed, 1);
        mix_value(seed, *value);
    } else {
        mix(seed, 0);
    }
}

const char* bool_text(bool b) { return b ? "True" : "False"; }

}  // namespace

std::string_view app_status_text(AppStatus status) noexcept {
    for (const auto& [member, name] : kStatusNames) {
        if (member == status) return name;
    }
    return {};
}

std::optional<AppStatus> app_status_from_text(std::string_view text) noexcept {
    for (const auto& [member, name] : kStatusNames) {
        if (name == text) return member;
    }
    return std::nullopt;
}

std::ostream& operator<<(std::ostream& out, AppStatus status) { return out << app_status_text(status); }

std::string DateTime::text() const {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day, hour, minute, second);
    return buf;
}

std::string DateTime::isoformat() const {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", year, month, day, hour, minute, second);
    return buf;
}

std::string repr(const DateTime& v) {
    char buf[96];
    if (v.second != 0) {
        std::snprintf(buf, sizeof buf, "datetime.datetime(%d, %d, %d, %d, %d, %d)", v.year, v.month, v.day, v.hour,
                      v.minute, v.second);
    } else {
        std::snprintf(buf, sizeof buf, "datetime.datetime(%d, %d, %d, %d, %d)", v.year, v.month, v.day, v.hour,
                      v.minute);
    }
    return buf;
}

std::string repr(const Quote& q) {
    std::string out = "Quote(instrument=" + quoted(q.instrument);
    out += ", raw_line=" + quoted(q.raw_line);
    out += ", raw_token=" + quoted(q.raw_token);
    out += ", yield_value=" + float_text(q.yield_value);
    out += ", side=" + quoted(q.side);
    out += ", timestamp=" + (q.timestamp ? repr(*q.timestamp) : std::string("None"));
    out += ", sender=" + quoted_or_none(q.sender);
    out += ", quantity=" + int_text(q.quantity);
    out += ", qty_token=" + quoted(q.qty_token);
    out += std::string(", bare_confirm=") + bool_text(q.bare_confirm);
    out += ", frac=" + float_text(q.frac) + ")";
    return out;
}

std::string repr(const TriggerResult& r) {
    std::string out = std::string("TriggerResult(triggered=") + bool_text(r.triggered);
    out += ", reason=" + quoted(r.reason);
    out += ", pnl=" + float_text(r.pnl);
    out += ", quote=" + (r.quote ? repr(*r.quote) : std::string("None")) + ")";
    return out;
}

std::ostream& operator<<(std::ostream& out, const DateTime& value) { return out << repr(value); }
std::ostream& operator<<(std::ostream& out, const Quote& quote) { return out << repr(quote); }
std::ostream& operator<<(std::ostream& out, const TriggerResult& result) { return out << repr(result); }

std::size_t hash_value(const DateTime& v) noexcept {
    std::size_t seed = 0;
    for (int part : {v.year, v.month, v.day, v.hour, v.minute, v.second}) mix_value(seed, part);
    return seed;
}

std::size_t hash_value(const Quote& q) noexcept {
    std::size_t seed = 0;
    mix_value(seed, q.instrument);
    mix_value(seed, q.raw_line);
    mix_value(seed, q.raw_token);
    mix_value(seed, q.yield_value);
    mix_value(seed, q.side);
    mix_optional(seed, q.timestamp);
    mix_optional(seed, q.sender);
    mix_value(seed, q.quantity);
    mix_value(seed, q.qty_token);
    mix_value(seed, q.bare_confirm);
    mix_value(seed, q.frac);
    return seed;
}

std::size_t hash_value(const TriggerResult& r) noexcept {
    std::size_t seed = 0;
    mix_value(seed, r.triggered);
    mix_value(seed, r.reason);
    mix_value(seed, r.pnl);
    mix_optional(seed, r.quote);
    return seed;
}

}  // namespace qv::core
