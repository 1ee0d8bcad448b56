#include "platform/sim/scene.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/file_stamp.h"
#include "base/files.h"
#include "base/json.h"
#include "base/repr.h"
#include "base/text.h"
#include "base/utf.h"
#include "platform/types.h"

namespace qv::platform::sim {

namespace fs = std::filesystem;

namespace {

// Excel's #VALUE! error as a cell value.
constexpr std::int32_t kExcelValueError = -2146826273;
constexpr long long kCalculationAutomatic = -4105;
constexpr long long kCalculationManual = -4135;

// The desktop's journal is dropped after this many chat reads: a running
// program polls the chat for hours and nobody reads its journal.
constexpr unsigned kReadsPerJournal = 256;

// A capture that queries the button this long after the last scripted event
// starts the clicks afresh.
constexpr double kClickReplayGap = 1.0;

// ------------------------------------------------------------------ the shared files

// The chat file's text as UTF-16: a leading byte-order mark dropped, bytes
// that are not UTF-8 read as U+FFFD. A missing file is an empty chat.
std::u16string read_chat_text(const fs::path& path) {
    std::string bytes;
    try {
        bytes = read_bytes(path);
    } catch (const FileNotFoundError&) {
        return {};
    }
    std::string_view view(bytes);
    if (view.substr(0, 3) == "\xEF\xBB\xBF") view.remove_prefix(3);
    if (is_valid_utf8(view)) return utf8_to_utf16(view);
    std::string clean;
    clean.reserve(view.size());
    for (std::size_t pos = 0; pos < view.size();) append_utf8(clean, next_cp(view, pos));
    return utf8_to_utf16(clean);
}

// One reply as a line of the sent file: the text's backslashes and line
// breaks escaped so that every reply stays on one line.
std::string sent_line(double wall, const std::string& text) {
    std::string out = iso_local(wall);
    out += '\t';
    for (char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else out += c;
    }
    return out;
}

// ------------------------------------------------------------------ the scene description

struct ClickEvent {
    double at = 0.0;
    std::optional<Point> where;
    std::optional<bool> down;
};

struct WindowSpec {
    std::string title;
    std::string cls;
    Rect rect;
};

struct ChildSpec {
    std::string cls;
    Rect rect;
};

struct MessengerSpec {
    std::string process;
    bool is_32bit = true;
    WindowSpec window;
    ChildSpec pane;
    ChildSpec input;
};

struct TargetSpec {
    std::string process;
    WindowSpec window;
    ChildSpec edit;
};

struct UiaSpec {
    std::string title;
    std::string cls;
    std::string item_class;
};

struct FormulaSpec {
    std::string of;
    double times = 1.0;
    double plus = 0.0;
};

struct SheetSpec {
    std::string name;
    std::vector<std::pair<std::string, Variant>> cells;
    std::vector<std::pair<std::string, FormulaSpec>> formulas;
};

struct WorkbookSpec {
    std::string name;
    std::string full_name;
    std::vector<SheetSpec> sheets;
};

struct ExcelSpec {
    bool visible = true;
    long long calculation = kCalculationAutomatic;
    double recalc_seconds = 0.0;
    Rect rect;
    std::vector<WorkbookSpec> workbooks;
};

struct SceneSpec {
    std::optional<MessengerSpec> messenger;
    std::optional<TargetSpec> target;
    std::optional<UiaSpec> uia;
    std::optional<ExcelSpec> excel;
    std::vector<ClickEvent> clicks;
};

// Reads the scene file's JSON into a SceneSpec; every fault names the file
// and where in it the fault lies.
class SceneReader {
public:
    explicit SceneReader(fs::path file) : file_(std::move(file)) {}

    [[noreturn]] void fail(const std::string& problem) const {
        throw SceneError(path_text(file_) + ": " + problem);
    }

    SceneSpec read() {
        std::string bytes;
        try {
            bytes = read_bytes(file_);
        } catch (const std::exception& e) {
            fail(std::string("cannot be read: ") + e.what());
        }
        std::string_view view(bytes);
        if (view.substr(0, 3) == "\xEF\xBB\xBF") view.remove_prefix(3);
        Json root;
        try {
            root = parse_json(view);
        } catch (const std::exception& e) {
            fail(std::string("not valid JSON: ") + e.what());
        }
        if (!root.is_object()) fail("the scene must be a JSON object");
        only_keys(root, "the scene", {"messenger", "target", "uia", "excel", "clicks"});

        SceneSpec spec;
        if (has(root, "messenger")) spec.messenger = messenger(object(root["messenger"], "messenger"));
        if (has(root, "target")) spec.target = target(object(root["target"], "target"));
        if (has(root, "uia")) spec.uia = uia(object(root["uia"], "uia"));
        if (has(root, "excel")) spec.excel = excel(object(root["excel"], "excel"));
        if (has(root, "clicks")) spec.clicks = clicks(root["clicks"]);
        return spec;
    }

private:
    static bool has(const Json& obj, const char* key) { return obj.contains(key) && !obj[key].is_null(); }

    const Json& object(const Json& value, const std::string& where) const {
        if (!value.is_object()) fail(where + " must be an object");
        return value;
    }

    void only_keys(const Json& obj, const std::string& where, std::initializer_list<const char*> keys) const {
        for (auto it = obj.begin(); it != obj.end(); ++it) {
            const bool known =
                std::any_of(keys.begin(), keys.end(), [&](const char* k) { return it.key() == k; });
            if (!known) fail("unknown key " + qv::quoted(it.key()) + " in " + where);
        }
    }

    std::string text(const Json& obj, const char* key, const std::string& where, std::optional<std::string> fallback,
                     bool allow_empty = true) const {
        if (!has(obj, key)) {
            if (!fallback) fail(where + "." + key + " is required");
            return *fallback;
        }
        if (!obj[key].is_string()) fail(where + "." + key + " must be a text");
        std::string value = obj[key].get<std::string>();
        if (!allow_empty && strip(value).empty()) fail(where + "." + key + " must not be empty");
        return value;
    }

    double number(const Json& obj, const char* key, const std::string& where, double fallback) const {
        if (!has(obj, key)) return fallback;
        const Json& v = obj[key];
        if (!v.is_number() || !std::isfinite(v.get<double>())) fail(where + "." + key + " must be a number");
        return v.get<double>();
    }

    bool flag(const Json& obj, const char* key, const std::string& where, bool fallback) const {
        if (!has(obj, key)) return fallback;
        if (!obj[key].is_boolean()) fail(where + "." + key + " must be true or false");
        return obj[key].get<bool>();
    }

    long whole(const Json& v, const std::string& where) const {
        if (!v.is_number_integer() || v.get<long long>() < -1000000 || v.get<long long>() > 1000000)
            fail(where + " must be a whole number");
        return static_cast<long>(v.get<long long>());
    }

    Rect rect(const Json& obj, const std::string& where, Rect fallback) const {
        if (!has(obj, "rect")) return fallback;
        const Json& v = obj["rect"];
        const std::string name = where + ".rect";
        if (!v.is_array() || v.size() != 4) fail(name + " must be [left, top, right, bottom]");
        Rect r{whole(v[0], name), whole(v[1], name), whole(v[2], name), whole(v[3], name)};
        if (r.right < r.left || r.bottom < r.top) fail(name + " must not have right < left or bottom < top");
        return r;
    }

    ChildSpec child(const Json& parent, const char* key, const std::string& where, const std::string& cls,
                    Rect fallback) const {
        ChildSpec c{cls, fallback};
        if (!has(parent, key)) return c;
        const std::string name = where + "." + key;
        const Json& obj = object(parent[key], name);
        only_keys(obj, name, {"class", "rect"});
        c.cls = text(obj, "class", name, cls, false);
        c.rect = rect(obj, name, fallback);
        return c;
    }

    WindowSpec window(const Json& obj, const std::string& where, const std::string& title, const std::string& cls,
                      Rect fallback) const {
        return WindowSpec{text(obj, "title", where, title, false), text(obj, "class", where, cls, false),
                          rect(obj, where, fallback)};
    }

    MessengerSpec messenger(const Json& obj) const {
        only_keys(obj, "messenger", {"title", "process", "is_32bit", "class", "rect", "chat_pane", "input"});
        MessengerSpec m;
        m.process = text(obj, "process", "messenger", "DEzavMessenger.exe", false);
        m.is_32bit = flag(obj, "is_32bit", "messenger", true);
        m.window = window(obj, "messenger", "[채권] Harnvik", "TChatRoomForm", {100, 80, 900, 780});
        const Rect& w = m.window.rect;
        m.pane = child(obj, "chat_pane", "messenger", "TJvRichEdit", {w.left + 10, w.top + 40, w.right - 10, w.bottom - 160});
        m.input = child(obj, "input", "messenger", "TRichEdit", {w.left + 10, w.bottom - 150, w.right - 10, w.bottom - 10});
        return m;
    }

    TargetSpec target(const Json& obj) const {
        only_keys(obj, "target", {"title", "process", "class", "rect", "edit"});
        TargetSpec t;
        t.process = text(obj, "process", "target", "notepad.exe", false);
        t.window = window(obj, "target", "제목 없음 - 메모장", "Notepad", {950, 80, 1550, 680});
        const Rect& w = t.window.rect;
        t.edit = child(obj, "edit", "target", "Edit", {w.left + 8, w.top + 50, w.right - 8, w.bottom - 8});
        return t;
    }

    UiaSpec uia(const Json& obj) const {
        only_keys(obj, "uia", {"title", "class", "item_class"});
        return UiaSpec{text(obj, "title", "uia", "VELDRAMOSS", false), text(obj, "class", "uia", ""),
                       text(obj, "item_class", "uia", "")};
    }

    std::string cell_address(const std::string& addr, const std::string& where) const {
        std::size_t i = 0;
        while (i < addr.size() && std::isalpha(static_cast<unsigned char>(addr[i]))) ++i;
        const std::size_t letters = i;
        while (i < addr.size() && std::isdigit(static_cast<unsigned char>(addr[i]))) ++i;
        if (letters == 0 || letters > 3 || i == letters || i != addr.size() || addr[letters] == '0')
            fail(where + ": " + qv::quoted(addr) + " is not a cell address");
        std::string up = addr;
        for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return up;
    }

    Variant cell_value(const Json& v, const std::string& where) const {
        if (v.is_null()) return Variant();
        if (v.is_boolean()) return Variant(v.get<bool>());
        if (v.is_number()) {
            const double d = v.get<double>();
            if (!std::isfinite(d)) fail(where + " must be a finite number");
            return Variant(d);
        }
        if (v.is_string()) return Variant(v.get<std::string>());
        fail(where + " must be a number, a text, true, false or null");
    }

    SheetSpec sheet(const Json& obj, const std::string& where) const {
        only_keys(obj, where, {"name", "cells", "formulas"});
        SheetSpec s;
        s.name = text(obj, "name", where, std::nullopt, false);
        if (has(obj, "cells")) {
            const Json& cells = object(obj["cells"], where + ".cells");
            for (auto it = cells.begin(); it != cells.end(); ++it) {
                const std::string name = where + ".cells." + it.key();
                s.cells.emplace_back(cell_address(it.key(), where + ".cells"), cell_value(it.value(), name));
            }
        }
        if (has(obj, "formulas")) {
            const Json& formulas = object(obj["formulas"], where + ".formulas");
            for (auto it = formulas.begin(); it != formulas.end(); ++it) {
                const std::string name = where + ".formulas." + it.key();
                const Json& f = object(it.value(), name);
                only_keys(f, name, {"of", "times", "plus"});
                FormulaSpec spec;
                spec.of = cell_address(text(f, "of", name, std::nullopt), name + ".of");
                spec.times = number(f, "times", name, 1.0);
                spec.plus = number(f, "plus", name, 0.0);
                s.formulas.emplace_back(cell_address(it.key(), where + ".formulas"), spec);
            }
        }
        return s;
    }

    WorkbookSpec workbook(const Json& obj, const std::string& where) const {
        only_keys(obj, where, {"name", "full_name", "sheets"});
        WorkbookSpec wb;
        wb.full_name = text(obj, "full_name", where, std::nullopt, false);
        const std::size_t cut = wb.full_name.find_last_of("\\/");
        wb.name = text(obj, "name", where, cut == std::string::npos ? wb.full_name : wb.full_name.substr(cut + 1), false);
        if (!has(obj, "sheets")) fail(where + ".sheets is required");
        const Json& sheets = obj["sheets"];
        if (!sheets.is_array() || sheets.empty()) fail(where + ".sheets must be a non-empty list");
        std::set<std::string> names;
        for (std::size_t i = 0; i < sheets.size(); ++i) {
            const std::string name = where + ".sheets[" + std::to_string(i) + "]";
            wb.sheets.push_back(sheet(object(sheets[i], name), name));
            if (!names.insert(lower(wb.sheets.back().name)).second)
                fail(name + ": sheet " + qv::quoted(wb.sheets.back().name) + " appears twice");
        }
        return wb;
    }

    ExcelSpec excel(const Json& obj) const {
        only_keys(obj, "excel", {"visible", "calculation", "recalc_seconds", "rect", "workbooks"});
        ExcelSpec e;
        e.visible = flag(obj, "visible", "excel", true);
        if (has(obj, "calculation")) {
            const Json& c = obj["calculation"];
            if (c.is_string() && lower(c.get<std::string>()) == "automatic") e.calculation = kCalculationAutomatic;
            else if (c.is_string() && lower(c.get<std::string>()) == "manual") e.calculation = kCalculationManual;
            else if (c.is_number_integer()) e.calculation = c.get<long long>();
            else fail("excel.calculation must be \"automatic\", \"manual\" or a whole number");
        }
        e.recalc_seconds = number(obj, "recalc_seconds", "excel", 0.0);
        if (e.recalc_seconds < 0 || e.recalc_seconds > 60) fail("excel.recalc_seconds must be from 0 to 60");
        e.rect = rect(obj, "excel", {200, 150, 1400, 900});
        if (has(obj, "workbooks")) {
            const Json& books = obj["workbooks"];
            if (!books.is_array()) fail("excel.workbooks must be a list");
            for (std::size_t i = 0; i < books.size(); ++i) {
                const std::string name = "excel.workbooks[" + std::to_string(i) + "]";
                e.workbooks.push_back(workbook(object(books[i], name), name));
            }
        }
        return e;
    }

    std::vector<ClickEvent> clicks(const Json& list) const {
        if (!list.is_array()) fail("clicks must be a list");
        std::vector<ClickEvent> out;
        for (std::size_t i = 0; i < list.size(); ++i) {
            const std::string where = "clicks[" + std::to_string(i) + "]";
            const Json& obj = object(list[i], where);
            only_keys(obj, where, {"at", "x", "y", "button"});
            ClickEvent ev;
            if (!has(obj, "at")) fail(where + ".at is required");
            ev.at = number(obj, "at", where, 0.0);
            if (ev.at < 0) fail(where + ".at must not be negative");
            if (has(obj, "x") != has(obj, "y")) fail(where + " needs both x and y, or neither");
            if (has(obj, "x")) ev.where = Point{whole(obj["x"], where + ".x"), whole(obj["y"], where + ".y")};
            if (has(obj, "button")) {
                const std::string b = text(obj, "button", where, std::nullopt);
                if (b == "down") ev.down = true;
                else if (b == "up") ev.down = false;
                else fail(where + ".button must be \"down\" or \"up\"");
            }
            if (!ev.where && !ev.down) fail(where + " needs a position (x, y) or a button");
            out.push_back(ev);
        }
        return out;
    }

    fs::path file_;
};

}  // namespace

// ------------------------------------------------------------------ the desktop parts

namespace {

// The windows of the scene: the messenger's chat pane and the UI Automation
// window show the chat file as it is at each read.
class SceneWindows : public SimDesktop {
public:
    explicit SceneWindows(fs::path chat_file) : chat_file_(std::move(chat_file)) {}

    Handle pane = 0;
    std::shared_ptr<SimUiaElement> uia_window;
    std::string uia_item_class;

    // A read of the pane starts with its length: the pane takes the chat
    // file's text then, so that the text read next matches the measured length.
    std::intptr_t send_message(Handle hwnd, unsigned msg, std::uintptr_t wparam, std::intptr_t lparam) override {
        if (hwnd != 0 && hwnd == pane && msg == kWmGetTextLength) {
            count_read();
            refresh_pane();
        }
        return SimDesktop::send_message(hwnd, msg, wparam, lparam);
    }

    // The items are rebuilt from the chat file and listed under one lock, so
    // that a listing on another thread never sees them half rebuilt.
    std::vector<UiaElementPtr> find_list_items(UiaElement& window) override {
        if (!uia_window || &window != uia_window.get()) return SimDesktop::find_list_items(window);
        count_read();
        std::lock_guard<std::mutex> lock(refresh_mutex_);
        refresh_items();
        return SimDesktop::find_list_items(window);
    }

    void refresh_pane() {
        std::lock_guard<std::mutex> lock(refresh_mutex_);
        const FileStamp now = stamp_of(chat_file_);
        if (pane_stamp_ && *pane_stamp_ == now) return;
        set_text(pane, read_chat_text(chat_file_));
        pane_stamp_ = now;
    }

    // Called with refresh_mutex_ held.
    void refresh_items() {
        const FileStamp now = stamp_of(chat_file_);
        if (items_stamp_ && *items_stamp_ == now) return;
        const std::string text = utf16_to_utf8(read_chat_text(chat_file_));
        uia_window->children.clear();
        for (const std::string& line : splitlines(text))
            if (!strip(line).empty()) add_uia_child(uia_window, line, true, uia_item_class);
        items_stamp_ = now;
    }

private:
    void count_read() {
        if (++reads_ % kReadsPerJournal == 0) clear_journal();
    }

    fs::path chat_file_;
    std::atomic<unsigned> reads_{0};
    std::mutex refresh_mutex_;
    std::optional<FileStamp> pane_stamp_;
    std::optional<FileStamp> items_stamp_;
};

// Keyboard, mouse and clipboard: a reply sent with Enter is added to the sent
// file; the scene's clicks play when a capture starts asking for the button.
class SceneInput : public SimInput {
public:
    SceneInput(SimDesktop& desk, Clock& clock, fs::path sent_file, std::vector<ClickEvent> clicks)
        : SimInput(desk, clock), clock_(clock), sent_file_(std::move(sent_file)), clicks_(std::move(clicks)) {}

    void press_enter() override {
        const std::size_t before = sent().size();
        SimInput::press_enter();
        for (std::size_t i = before; i < sent().size(); ++i) {
            const std::string& text = sent()[i].second;
            if (text.empty()) continue;  // Enter in an empty input sends nothing
            try {
                append_line(sent_file_, sent_line(clock_.wall(), text));
            } catch (const std::exception& e) {
                throw PlatformError("SendInput.Enter failed: the reply could not be recorded in " +
                                    qv::quoted(path_text(sent_file_)) + ": " + e.what());
            }
        }
    }

    std::uint16_t get_async_key_state(int vk) override {
        if (vk == kVkLButton && !clicks_.empty()) {
            const double now = clock_.monotonic();
            if (!replay_end_ || now > *replay_end_ + kClickReplayGap) schedule(now);
        }
        return SimInput::get_async_key_state(vk);
    }

private:
    void schedule(double start) {
        double last = 0.0;
        for (const ClickEvent& ev : clicks_) {
            const double at = start + ev.at;
            if (ev.down && *ev.down) press_at(at, ev.where);
            else if (ev.down) release_at(at, ev.where);
            else move_at(at, *ev.where);
            last = std::max(last, ev.at);
        }
        replay_end_ = start + last;
    }

    Clock& clock_;
    fs::path sent_file_;
    std::vector<ClickEvent> clicks_;
    std::optional<double> replay_end_;
};

Variant linear_value(const SimSheet& sheet, const FormulaSpec& f) {
    const Variant v = sheet.value(f.of);
    if (v.kind() == Variant::Kind::Text) return Variant(ErrorCode{kExcelValueError});
    if (v.kind() == Variant::Kind::Error) return v;
    return Variant(sheet.number(f.of) * f.times + f.plus);
}

}  // namespace

struct SceneDesktop::Impl {
    Impl(fs::path folder_, Clock& clock, const Env& env, std::vector<ClickEvent> clicks)
        : folder(std::move(folder_)),
          windows(folder / CHAT_FILE),
          input(windows, clock, folder / SENT_FILE, std::move(clicks)),
          excel(clock, &windows.apartments()),
          desktop{Platform{windows, windows, windows, windows, clock, env}, input, &excel} {}

    fs::path folder;
    bool loaded = false;
    SceneWindows windows;
    SceneInput input;
    SimExcel excel;
    Desktop desktop;
    Handle messenger = 0;
    Handle messenger_input = 0;
    Handle target = 0;
    Handle target_edit = 0;

    void build(const SceneSpec& spec) {
        if (spec.messenger) {
            const MessengerSpec& m = *spec.messenger;
            const auto pid = windows.add_process(m.process, m.is_32bit);
            messenger = windows.add_window(pid, m.window.cls, m.window.title, m.window.rect);
            windows.pane = windows.add_child(messenger, m.pane.cls, "", m.pane.rect);
            messenger_input = windows.add_child(messenger, m.input.cls, "", m.input.rect);
            windows.refresh_pane();
        }
        if (spec.uia) {
            windows.uia_window = windows.add_uia_window(spec.uia->title, spec.uia->cls);
            windows.uia_item_class = spec.uia->item_class;
        }
        if (spec.excel) build_excel(*spec.excel);
        // The reply target comes last: it is the window in front.
        if (spec.target) {
            const TargetSpec& t = *spec.target;
            const auto pid = windows.add_process(t.process, false);
            target = windows.add_window(pid, t.window.cls, t.window.title, t.window.rect);
            target_edit = windows.add_child(target, t.edit.cls, "", t.edit.rect);
            windows.set_foreground(target);
            input.set_focus(target_edit);
        }
    }

    void build_excel(const ExcelSpec& e) {
        const auto pid = windows.add_process("EXCEL.EXE", false);
        const std::string title = e.workbooks.empty() ? "Excel" : e.workbooks.front().name + " - Excel";
        const Handle main = windows.add_window(pid, "XLMAIN", title, e.rect, e.visible);
        SimApp& app = excel.add_app(static_cast<long long>(main), e.visible);
        app.calculation = e.calculation;
        app.recalc_seconds = e.recalc_seconds;
        for (const WorkbookSpec& wb : e.workbooks) {
            SimWorkbook& book = app.add_workbook(wb.name, wb.full_name);
            for (const SheetSpec& s : wb.sheets) {
                SimSheet& sheet = book.add_sheet(s.name);
                for (const auto& [addr, value] : s.cells) sheet.set(addr, value);
                for (const auto& [addr, f] : s.formulas)
                    sheet.set_formula(addr, [f = f](const SimSheet& sh) { return linear_value(sh, f); });
            }
        }
    }
};

SceneDesktop::SceneDesktop(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SceneDesktop::~SceneDesktop() = default;

std::unique_ptr<SceneDesktop> SceneDesktop::open(const fs::path& folder, Clock& clock, const Env& env) {
    const fs::path file = folder / SCENE_FILE;
    std::error_code ec;
    const bool present = !folder.empty() && fs::exists(file, ec);
    std::optional<SceneSpec> spec;
    if (present) spec = SceneReader(file).read();
    auto impl = std::make_unique<Impl>(folder, clock, env, spec ? spec->clicks : std::vector<ClickEvent>{});
    if (spec) {
        impl->build(*spec);
        impl->loaded = true;
    }
    return std::unique_ptr<SceneDesktop>(new SceneDesktop(std::move(impl)));
}

Desktop& SceneDesktop::desktop() { return impl_->desktop; }
const fs::path& SceneDesktop::folder() const { return impl_->folder; }
bool SceneDesktop::loaded() const { return impl_->loaded; }
SimDesktop& SceneDesktop::windows() { return impl_->windows; }
SimInput& SceneDesktop::input() { return impl_->input; }
SimExcel& SceneDesktop::excel() { return impl_->excel; }
Handle SceneDesktop::messenger_window() const { return impl_->messenger; }
Handle SceneDesktop::chat_pane() const { return impl_->windows.pane; }
Handle SceneDesktop::messenger_input() const { return impl_->messenger_input; }
Handle SceneDesktop::target_window() const { return impl_->target; }
Handle SceneDesktop::target_edit() const { return impl_->target_edit; }

}  // namespace qv::platform::sim
