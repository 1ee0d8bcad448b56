#include "app/records/kpi.h"

#include <algorithm>

#include "app/records/audit.h"
#include "base/json.h"
#include "base/number.h"
#include "base/text.h"
#include "base/utf.h"
#include "core/quote_parser.h"

namespace qv::app {

namespace {

using detail::text_or_empty;

const Json& get(const Json& data, const char* key) {
    static const Json null_value = nullptr;
    if (!data.is_object()) return null_value;
    auto it = data.find(key);
    return it == data.end() ? null_value : *it;
}

// The first non-empty "as text" of two members.
std::string text_or(const Json& data, const char* key, const char* fallback) {
    std::string text = text_or_empty(get(data, key));
    return text.empty() ? text_or_empty(get(data, fallback)) : text;
}

// A member "as stored" when not null, else another member as stored.
Json stored_or(const Json& data, const char* key, const char* fallback) {
    const Json& value = get(data, key);
    return value.is_null() ? get(data, fallback) : value;
}

// An integer form when there is one, else the value unchanged.
Json mode_value(const Json& mode) {
    try {
        return to_int(mode);
    } catch (const ValueError&) {
        return mode;
    }
}

bool empty_mode(const Json& mode) {
    return mode.is_null() || (mode.is_string() && mode.get<std::string>().empty());
}

std::optional<double> number_value(const Json& value) {
    try {
        return to_float(value);
    } catch (const ValueError&) {
        return std::nullopt;
    }
}

Json machine_coord(const Json& machine, const char* key, const Json& override_value) {
    if (!override_value.is_null()) return override_value;
    return get(machine, key);
}

// The text after the first word of a quote (leading white space ignored),
// when the trimmed quote holds a blank.
std::string quote_token(const std::string& quote) {
    if (strip(quote).find(' ') == std::string::npos) return std::string();
    std::u32string cps = utf8_to_u32(quote);
    std::size_t i = 0;
    while (i < cps.size() && is_space(cps[i])) ++i;
    while (i < cps.size() && !is_space(cps[i])) ++i;
    while (i < cps.size() && is_space(cps[i])) ++i;
    return u32_to_utf8(cps.substr(i));
}

}  // namespace

namespace detail {

std::string position_check_line(const Json& p) {
    std::string cell = strip(text_or(p, "pnl_cell", "output_cell"));
    if (cell.empty()) cell = "…";
    std::string op = text_or_empty(get(p, "threshold_op"));
    if (op.empty()) op = ">=";
    std::string instrument = strip(text_or(p, "instrument", "target"));
    if (instrument.empty()) instrument = "…";
    Json qty = stored_or(p, "required_qty", "quantity");
    std::string quantity = qty.is_null() ? std::string("…") : to_text(qty);
    std::string side = upper(text_or_empty(get(p, "looking_for"))) == "OFFER" ? "매수" : "매도";
    return "만약 " + cell + "이/가 " + to_text(get(p, "threshold")) + " " + (op == ">=" ? "이상" : "이하") +
           "이면, " + instrument + " " + quantity + "억 " + side;
}

std::optional<double> kpi_ms(const Json& value) {
    if (value.is_null() || (value.is_string() && value.get<std::string>().empty())) return std::nullopt;
    std::optional<double> number = number_value(value);
    if (!number) return std::nullopt;
    return round_half_even(*number, 1);
}

std::pair<std::string, std::string> history_timestamp(const Json& value) {
    std::u32string text = utf8_to_u32(strip(text_or_empty(value)));
    std::string day;
    if (text.size() >= 10 && text[4] == U'-') day = u32_to_utf8(text.substr(0, 10));
    std::string display;
    if (text.size() >= 19 && text[4] == U'-' && (text[10] == U' ' || text[10] == U'T')) {
        display = u32_to_utf8(text.substr(0, 10)) + " " + u32_to_utf8(text.substr(11, 8));
    } else {
        display = u32_to_utf8(text);
    }
    return {display, day};
}

}  // namespace detail

Json server_detail(const std::string& host, const Json& port) {
    Json out = Json::object();
    out["host"] = host;
    out["port"] = port;
    out["engine_version"] = ENGINE_VERSION;
    return out;
}

Json profile_detail(const Json& p) {
    Json out = Json::object();
    out["profile_name"] = text_or_empty(get(p, "profile_name"));
    const Json& mode = get(p, "mode");
    out["mode"] = truthy(mode) ? to_int(mode) : 0;
    out["sent_after"] = text_or(p, "sent_after", "loop");
    return out;
}

Json profile_detail(const TraderProfile& profile) { return profile_detail(profile.to_dict()); }

Json settings_detail(const Json& p, const Json& machine, const Json& send_input_x, const Json& send_input_y,
                     const Json& result) {
    Json read = Json::object();
    read["dezav_chat_title"] = text_or_empty(get(p, "dezav_chat_title"));
    read["target"] = text_or(p, "target", "instrument");
    read["looking_for"] = text_or_empty(get(p, "looking_for"));
    read["quantity"] = stored_or(p, "quantity", "required_qty");
    Json calc = Json::object();
    calc["excel_workbook"] = text_or_empty(get(p, "excel_workbook"));
    calc["excel_sheet"] = text_or_empty(get(p, "excel_sheet"));
    calc["yield_input_cell"] = text_or_empty(get(p, "yield_input_cell"));
    calc["output_cell"] = text_or(p, "output_cell", "pnl_cell");
    calc["yield_prefix"] = get(p, "yield_prefix");
    calc["threshold_op"] = text_or_empty(get(p, "threshold_op"));
    calc["threshold"] = get(p, "threshold");
    Json send = Json::object();
    send["send_chat_title"] = text_or_empty(get(p, "send_chat_title"));
    send["position_check"] = detail::position_check_line(p);
    send["send_input_x"] = machine_coord(machine, "send_input_x", send_input_x);
    send["send_input_y"] = machine_coord(machine, "send_input_y", send_input_y);
    Json out = Json::object();
    out["1"] = read;
    out["2"] = calc;
    out["3"] = send;
    if (result.is_object() && !result.empty()) out["result"] = result;
    return out;
}

Json settings_detail(const TraderProfile& profile, const std::optional<MachineCalibration>& machine,
                     const Json& send_input_x, const Json& send_input_y, const Json& result) {
    return settings_detail(profile.to_dict(), machine ? machine->to_dict() : Json(nullptr), send_input_x,
                           send_input_y, result);
}

namespace {

Json status_detail_of(const Json& snap, const StatusDetailArgs& args) {
    Json out = Json::object();
    out["state"] = text_or_empty(get(snap, "state"));
    out["target"] = text_or(snap, "target", "instrument");
    out["quantity"] = stored_or(snap, "quantity", "required_qty");
    out["looking_for"] = text_or_empty(get(snap, "looking_for"));
    out["threshold"] = get(snap, "threshold");
    out["last_quote"] = text_or_empty(get(snap, "last_quote"));
    out["last_output"] = stored_or(snap, "last_output", "last_pnl");
    out["last_action"] = text_or_empty(get(snap, "last_action"));
    auto pick = [&](const Json& given, const char* key) -> Json { return given.is_null() ? get(snap, key) : given; };
    const std::pair<const char*, const Json*> times[] = {
        {"total_ms", &args.total_ms}, {"excel_ms", &args.excel_ms}, {"send_ms", &args.send_ms}};
    for (const auto& [key, given] : times) {
        if (std::optional<double> ms = detail::kpi_ms(pick(*given, key))) out[key] = *ms;
    }
    Json mode = pick(args.mode, "mode");
    if (!empty_mode(mode)) out["mode"] = mode_value(mode);
    std::string raw_line = text_or_empty(pick(args.raw_line, "raw_line"));
    if (!raw_line.empty()) out["raw_line"] = raw_line;
    std::string sent_message = text_or_empty(pick(args.sent_message, "sent_message"));
    if (!sent_message.empty()) out["sent_message"] = sent_message;
    return out;
}

}  // namespace

// The record's own names (instrument, required_qty, last_pnl) are the
// fallbacks status_detail_of reads for target, quantity and last_output.
Json status_detail(const RuntimeStatus& status, const StatusDetailArgs& args) {
    return status_detail(status.to_dict(), args);
}

Json status_detail(const Json& status, const StatusDetailArgs& args) {
    if (!args.snapshot.is_null()) return status_detail_of(args.snapshot, args);
    return status_detail_of(status.is_object() ? status : Json::object(), args);
}

namespace {

// The KPI row of one record, or nothing when the record makes none.
std::optional<Json> kpi_row(const Json& record) {
    if (normalize_audit_event(get(record, "event")) != "STATUS") return std::nullopt;
    const Json& detail_value = get(record, "detail");
    static const Json no_detail = Json::object();
    const Json& d = detail_value.is_object() ? detail_value : no_detail;
    const Json& total = get(d, "total_ms");
    if (total.is_null()) return std::nullopt;
    std::optional<double> total_ms = number_value(total);
    if (!total_ms) return std::nullopt;
    double total_s = round_half_even(*total_ms / 1000.0, 2);
    auto [display, day] = detail::history_timestamp(get(record, "timestamp"));
    const Json& mode = get(d, "mode");
    std::string quote = text_or_empty(get(d, "last_quote"));
    std::string token = quote_token(quote);
    std::string looking = text_or_empty(get(d, "looking_for"));
    if (looking.empty()) looking = "BID";
    Json row = Json::object();
    row["timestamp"] = display;
    row["day"] = day;
    row["mode"] = empty_mode(mode) ? Json(nullptr) : mode_value(mode);
    std::string action = text_or_empty(get(record, "event_detail"));
    row["action"] = action.empty() ? text_or_empty(get(d, "last_action")) : action;
    row["quote"] = quote;
    row["output"] = get(d, "last_output");
    row["threshold"] = get(d, "threshold");
    row["decision"] = text_or_empty(get(d, "decision"));
    row["level_lo"] = text_or_empty(get(d, "level_lo"));
    row["level_hi"] = text_or_empty(get(d, "level_hi"));
    auto level_range = d.find("level_range");
    row["level_range"] = level_range != d.end() ? *level_range : Json(nullptr);
    row["level_op"] = text_or_empty(get(d, "level_op"));
    row["quote_level"] = token.empty() ? std::string() : source::level_digits(token, looking);
    row["total_s"] = total_s;
    return row;
}

}  // namespace

Json list_kpi_history(const std::optional<std::filesystem::path>& path) {
    Json rows = Json::array();
    iter_audit(
        [&](const Json& record) {
            if (std::optional<Json> row = kpi_row(record)) rows.push_back(std::move(*row));
            return true;
        },
        std::nullopt, path);
    std::reverse(rows.begin(), rows.end());
    return rows;
}

KpiHistory::KpiHistory(std::optional<std::filesystem::path> path, std::function<void()> on_read, Random& random)
    : path_(std::move(path)), on_read_(std::move(on_read)), tag_(hex_lower(random.bytes(8))) {}

KpiHistory::~KpiHistory() = default;

std::string KpiRows::text() const {
    std::string out;
    out.reserve(bytes);
    out += '[';
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) out += ',';
        out += *pieces[i];
    }
    out += ']';
    return out;
}

namespace {

// New rows are cut into pieces of about this size, so that no text as
// large as the whole history is ever made in one piece ...
constexpr std::size_t PIECE_BYTES = 1 << 20;
// ... and the newest piece takes in the rows of later calls while it is
// smaller than this, so that a trail that grows by a record at a time
// does not end in a piece per record.
constexpr std::size_t SMALL_PIECE_BYTES = 64 * 1024;

// Rows in file order, as texts back to back ending where `ends` says,
// turned into one piece newest first.
std::string newest_first(const std::string& rows, const std::vector<std::size_t>& ends) {
    std::string out;
    out.reserve(rows.size() + ends.size());
    for (std::size_t i = ends.size(); i > 0; --i) {
        const std::size_t begin = i > 1 ? ends[i - 2] : 0;
        out.append(rows, begin, ends[i - 1] - begin);
        if (i > 1) out += ',';
    }
    return out;
}

}  // namespace

std::shared_ptr<const KpiRows> KpiHistory::rows() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (on_read_) on_read_();
    if (!reader_) reader_.emplace(path_);
    // The rows of the records appended since the last call: pieces in file
    // order (each newest first within itself), and the rows not yet cut.
    std::vector<std::string> pieces;
    std::string fresh;
    std::vector<std::size_t> fresh_ends;
    auto cut = [&] {
        pieces.push_back(newest_first(fresh, fresh_ends));
        fresh.clear();
        fresh_ends.clear();
    };
    try {
        reader_->read([&](const Json& record, const AuditPosition&) {
            if (std::optional<Json> row = kpi_row(record)) {
                fresh += dump_compact(*row);
                fresh_ends.push_back(fresh.size());
                if (fresh.size() >= PIECE_BYTES) cut();
            }
            return true;
        });
    } catch (...) {
        // What was taken before the failure is not kept: the next call
        // reads the trail again from its start.
        reader_->rewind();
        rows_.reset();
        throw;
    }
    if (!fresh_ends.empty()) cut();
    const bool all_new = !rows_ || reader_->restarted();  // the first call, or a replaced or shortened trail
    if (!all_new && pieces.empty()) return rows_;
    auto next = std::make_shared<KpiRows>();
    std::vector<std::shared_ptr<const std::string>> older;
    if (!all_new) older = rows_->pieces;
    // A small newest piece takes in the rows that follow it.
    if (!older.empty() && pieces.size() == 1 && older.front()->size() + pieces.front().size() < SMALL_PIECE_BYTES) {
        pieces.front() += ',';
        pieces.front() += *older.front();
        older.erase(older.begin());
    }
    next->pieces.reserve(pieces.size() + older.size());
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
        next->pieces.push_back(std::make_shared<const std::string>(std::move(*it)));
    }
    next->pieces.insert(next->pieces.end(), older.begin(), older.end());
    next->bytes = 2;
    for (std::size_t i = 0; i < next->pieces.size(); ++i) next->bytes += next->pieces[i]->size() + (i > 0 ? 1 : 0);
    next->version = tag_ + "-" + std::to_string(++made_);
    rows_ = std::move(next);
    return rows_;
}

}  // namespace qv::app
