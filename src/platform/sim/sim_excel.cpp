#include "platform/sim/sim_excel.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace qv::platform::sim {

const char* const EXCEL_APPLICATION_MONIKER = "!{00024500-0000-0000-C000-000000000046}";

namespace excel_errors {
AutomationError call_rejected() { return AutomationError(-2147418111, "Call was rejected by callee."); }
AutomationError retry_later() {
    return AutomationError(-2147417846, "The message filter indicated that the application is busy.");
}
AutomationError server_unavailable() { return AutomationError(-2147023174, "The RPC server is unavailable."); }
AutomationError object_disconnected() {
    return AutomationError(-2147417848, "The object invoked has disconnected from its clients.");
}
AutomationError unknown_interface_ko() {
    return AutomationError(-2147023179, "\xEC\x95\x8C \xEC\x88\x98 \xEC\x97\x86\xEB\x8A\x94 "
                                 "\xEC\x9D\xB8\xED\x84\xB0\xED\x8E\x98\xEC\x9D\xB4\xEC\x8A\xA4\xEC\x9E\x85"
                                 "\xEB\x8B\x88\xEB\x8B\xA4.");  // "알 수 없는 인터페이스입니다."
}
AutomationError operation_unavailable() { return AutomationError(-2147221021, "Operation unavailable"); }
AutomationError call_canceled() {
    return AutomationError(RPC_E_CALL_CANCELED_CODE, "Call was canceled by the message filter.");
}
AutomationError invalid_index() { return AutomationError(-2147352565, "Invalid index."); }
AutomationError excel_exception(const std::string& description, long long scode) {
    return AutomationError(-2147352567, "Exception occurred.", description, scode, "Microsoft Excel");
}
AutomationError type_mismatch() { return AutomationError(-2147352571, "Type mismatch."); }
}  // namespace excel_errors

namespace {

using Args = std::vector<Variant>;

std::string arg_text(const Variant& v) {
    switch (v.kind()) {
        case Variant::Kind::Int: return std::to_string(v.as_int());
        case Variant::Kind::Text: return v.as_text();
        case Variant::Kind::Double: {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.17g", v.as_double());
            return buf;
        }
        case Variant::Kind::Bool: return v.as_bool() ? "True" : "False";
        default: return "?";
    }
}

std::string entry_of(const std::string& label, Dispatch::Invoke how, const std::string& member, const Args& args) {
    std::string e = label;
    if (!member.empty()) e += "." + member;
    if (how == Dispatch::Invoke::PropertyPut) return e + "=";
    if (!args.empty()) {
        e += "(";
        for (std::size_t i = 0; i < args.size(); ++i) e += (i ? "," : "") + arg_text(args[i]);
        e += ")";
    }
    return e;
}

std::string without_parens(const std::string& s) {
    std::string out;
    int depth = 0;
    for (char c : s) {
        if (c == '(') ++depth;
        else if (c == ')') depth = depth > 0 ? depth - 1 : 0;
        else if (depth == 0) out += c;
    }
    return out;
}

AutomationError member_not_found() { return AutomationError(-2147352570, "Unknown name."); }

bool valid_address(const std::string& a) {
    std::size_t i = 0;
    while (i < a.size() && a[i] >= 'A' && a[i] <= 'Z') ++i;
    if (i == 0 || i > 3 || i == a.size()) return false;
    if (a[i] == '0') return false;
    for (std::size_t j = i; j < a.size(); ++j)
        if (a[j] < '0' || a[j] > '9') return false;
    return true;
}

std::string upper_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

std::optional<long long> index_arg(const Args& args) {
    if (args.size() != 1) return std::nullopt;
    if (args[0].kind() == Variant::Kind::Int) return args[0].as_int();
    if (args[0].kind() == Variant::Kind::Double) return static_cast<long long>(args[0].as_double());
    return std::nullopt;
}

// Base of the simulated objects: journal, faults and liveness first.
class SimObject : public Dispatch {
public:
    SimObject(SimExcel* excel, SimApp* app) : excel_(excel), app_(app) {}

    Variant invoke(Invoke how, const std::string& member, const Args& args) override {
        excel_->enter(entry_of(label(), how, member, args), app_);
        check_alive();
        return run(how, member, args);
    }

protected:
    virtual std::string label() const = 0;
    virtual void check_alive() const = 0;
    virtual Variant run(Invoke how, const std::string& member, const Args& args) = 0;

    void check_app() const {
        app_->settle();
        if (app_->disconnected()) throw *gone_error();
    }
    const std::optional<AutomationError>& gone_error() const;

    SimExcel* excel_;
    SimApp* app_;
};

}  // namespace

// Access to SimApp internals for the objects below.
struct SimAccess {
    static const std::optional<AutomationError>& gone(const SimApp& a) { return a.gone_; }
    static std::vector<SimWorkbook*>& open(SimApp& a) { return a.open_; }
    static bool recalculating(const SimApp& a) { return a.recalc_due_.has_value(); }
    static std::deque<SimSheet>& sheets(SimWorkbook& b) { return b.sheets_; }
    static SimSheet* active(SimWorkbook& b) {
        if (!b.active_) return nullptr;
        for (auto& s : b.sheets_)
            if (!s.deleted() && s.name() == *b.active_) return &s;
        return nullptr;
    }
    static std::map<std::string, Variant>& cells(SimSheet& s) { return s.cells_; }
    static Variant filtered(SimSheet& s, const std::string& addr, Variant v) {
        auto it = s.write_filters_.find(addr);
        return it == s.write_filters_.end() ? v : it->second(v);
    }
};

namespace {

const std::optional<AutomationError>& SimObject::gone_error() const { return SimAccess::gone(*app_); }

class RangeObject : public SimObject {
public:
    RangeObject(SimExcel* x, SimApp* a, SimWorkbook* b, SimSheet* s, std::string addr)
        : SimObject(x, a), book_(b), sheet_(s), addr_(std::move(addr)) {}

protected:
    std::string label() const override { return "Range(" + addr_ + ")"; }
    void check_alive() const override {
        check_app();
        if (book_->closed()) throw excel_errors::object_disconnected();
        if (sheet_->deleted()) throw excel_errors::excel_exception("Object required", 0x800A01A8);
    }
    Variant run(Invoke how, const std::string& member, const Args& args) override {
        if (member != "Value") throw member_not_found();
        if (how == Invoke::PropertyPut) {
            Variant v = args.empty() ? Variant() : args.back();
            if (v.kind() == Variant::Kind::Int) v = Variant(static_cast<double>(v.as_int()));
            if (v.kind() == Variant::Kind::Dispatch) throw excel_errors::type_mismatch();
            v = SimAccess::filtered(*sheet_, addr_, v);
            if (v.is_empty()) SimAccess::cells(*sheet_).erase(addr_);
            else SimAccess::cells(*sheet_)[addr_] = v;
            if (app_->calculation == -4105) app_->start_recalc();
            return {};
        }
        return sheet_->value(addr_);
    }

private:
    SimWorkbook* book_;
    SimSheet* sheet_;
    std::string addr_;
};

class SheetObject : public SimObject {
public:
    SheetObject(SimExcel* x, SimApp* a, SimWorkbook* b, SimSheet* s) : SimObject(x, a), book_(b), sheet_(s) {}

protected:
    std::string label() const override { return "Worksheet"; }
    void check_alive() const override {
        check_app();
        if (book_->closed()) throw excel_errors::object_disconnected();
        if (sheet_->deleted()) throw excel_errors::excel_exception("Object required", 0x800A01A8);
    }
    Variant run(Invoke how, const std::string& member, const Args& args) override {
        if (how == Invoke::PropertyPut) throw member_not_found();
        if (member == "Name") return sheet_->name();
        if (member == "Range") {
            if (args.size() != 1 || args[0].kind() != Variant::Kind::Text) throw excel_errors::type_mismatch();
            std::string addr = upper_ascii(args[0].as_text());
            if (!valid_address(addr))
                throw excel_errors::excel_exception("Unable to get the Range property of the Worksheet class");
            return DispatchPtr(std::make_shared<RangeObject>(excel_, app_, book_, sheet_, addr));
        }
        throw member_not_found();
    }

private:
    SimWorkbook* book_;
    SimSheet* sheet_;
};

class SheetsObject : public SimObject {
public:
    SheetsObject(SimExcel* x, SimApp* a, SimWorkbook* b) : SimObject(x, a), book_(b) {}

protected:
    std::string label() const override { return "Worksheets"; }
    void check_alive() const override {
        check_app();
        if (book_->closed()) throw excel_errors::object_disconnected();
    }
    Variant run(Invoke how, const std::string& member, const Args& args) override {
        std::vector<SimSheet*> live;
        for (auto& s : SimAccess::sheets(*book_))
            if (!s.deleted()) live.push_back(&s);
        if (how != Invoke::PropertyPut && member == "Count") return static_cast<long long>(live.size());
        if (how != Invoke::PropertyPut && (member.empty() || member == "Item")) {
            if (args.size() == 1 && args[0].kind() == Variant::Kind::Text) {
                for (auto* s : live)
                    if (upper_ascii(s->name()) == upper_ascii(args[0].as_text()))
                        return DispatchPtr(std::make_shared<SheetObject>(excel_, app_, book_, s));
                throw excel_errors::invalid_index();
            }
            auto i = index_arg(args);
            if (!i) throw excel_errors::type_mismatch();
            if (*i < 1 || *i > static_cast<long long>(live.size())) throw excel_errors::invalid_index();
            return DispatchPtr(
                std::make_shared<SheetObject>(excel_, app_, book_, live[static_cast<std::size_t>(*i - 1)]));
        }
        throw member_not_found();
    }

private:
    SimWorkbook* book_;
};

DispatchPtr app_object(SimExcel* x, SimApp* a);

class BookObject : public SimObject {
public:
    BookObject(SimExcel* x, SimApp* a, SimWorkbook* b) : SimObject(x, a), book_(b) {}

protected:
    std::string label() const override { return "Workbook"; }
    void check_alive() const override {
        check_app();
        if (book_->closed()) throw excel_errors::object_disconnected();
    }
    Variant run(Invoke how, const std::string& member, const Args&) override {
        if (how == Invoke::PropertyPut) throw member_not_found();
        if (member == "Name") return book_->name();
        if (member == "FullName") return book_->full_name();
        if (member == "Application") return app_object(excel_, app_);
        if (member == "Worksheets") return DispatchPtr(std::make_shared<SheetsObject>(excel_, app_, book_));
        if (member == "ActiveSheet") {
            SimSheet* s = SimAccess::active(*book_);
            if (!s) return {};
            return DispatchPtr(std::make_shared<SheetObject>(excel_, app_, book_, s));
        }
        throw member_not_found();
    }

private:
    SimWorkbook* book_;
};

class BooksObject : public SimObject {
public:
    BooksObject(SimExcel* x, SimApp* a) : SimObject(x, a) {}

protected:
    std::string label() const override { return "Workbooks"; }
    void check_alive() const override { check_app(); }
    Variant run(Invoke how, const std::string& member, const Args& args) override {
        auto& open = SimAccess::open(*app_);
        if (how != Invoke::PropertyPut && member == "Count") return static_cast<long long>(open.size());
        if (how != Invoke::PropertyPut && (member.empty() || member == "Item")) {
            auto i = index_arg(args);
            if (!i) throw excel_errors::type_mismatch();
            if (*i < 1 || *i > static_cast<long long>(open.size())) throw excel_errors::invalid_index();
            return DispatchPtr(std::make_shared<BookObject>(excel_, app_, open[static_cast<std::size_t>(*i - 1)]));
        }
        throw member_not_found();
    }
};

class AppObject : public SimObject {
public:
    AppObject(SimExcel* x, SimApp* a) : SimObject(x, a) {}

protected:
    std::string label() const override { return "Application"; }
    void check_alive() const override { check_app(); }
    Variant run(Invoke how, const std::string& member, const Args& args) override {
        if (how == Invoke::PropertyPut) {
            const Variant& v = args.back();
            if (member == "Visible" && v.kind() == Variant::Kind::Bool) {
                app_->visible = v.as_bool();
                return {};
            }
            if (member == "Calculation" && v.kind() == Variant::Kind::Int) {
                app_->calculation = v.as_int();
                return {};
            }
            throw member_not_found();
        }
        if (member == "Hwnd") return app_->hwnd();
        if (member == "Visible") return app_->visible;
        if (member == "Workbooks") return DispatchPtr(std::make_shared<BooksObject>(excel_, app_));
        if (member == "Calculation") return app_->calculation;
        if (member == "CalculationState") return SimAccess::recalculating(*app_) ? 1LL : 0LL;
        throw member_not_found();
    }
};

DispatchPtr app_object(SimExcel* x, SimApp* a) { return std::make_shared<AppObject>(x, a); }

}  // namespace

// ---- model ----

void SimSheet::set(const std::string& addr, Variant value) {
    if (value.kind() == Variant::Kind::Int) value = Variant(static_cast<double>(value.as_int()));
    cells_[upper_ascii(addr)] = std::move(value);
}

void SimSheet::set_formula(const std::string& addr, Formula formula) {
    const std::string a = upper_ascii(addr);
    formulas_[a] = std::move(formula);
    cells_[a] = formulas_[a](*this);
}

void SimSheet::on_write(const std::string& addr, std::function<Variant(const Variant&)> filter) {
    write_filters_[upper_ascii(addr)] = std::move(filter);
}

Variant SimSheet::value(const std::string& addr) const {
    auto it = cells_.find(upper_ascii(addr));
    return it == cells_.end() ? Variant() : it->second;
}

double SimSheet::number(const std::string& addr) const {
    Variant v = value(addr);
    switch (v.kind()) {
        case Variant::Kind::Double: return v.as_double();
        case Variant::Kind::Int: return static_cast<double>(v.as_int());
        case Variant::Kind::Bool: return v.as_bool() ? 1.0 : 0.0;
        default: return 0.0;
    }
}

void SimSheet::recalc() {
    for (auto& [addr, f] : formulas_) cells_[addr] = f(*this);
}

SimSheet& SimWorkbook::add_sheet(const std::string& name) {
    sheets_.emplace_back(name);
    if (!active_set_ && !active_) active_ = name;
    return sheets_.back();
}

SimSheet& SimWorkbook::sheet(const std::string& name) {
    for (auto& s : sheets_)
        if (!s.deleted() && s.name() == name) return s;
    throw std::out_of_range("no sheet " + name);
}

void SimWorkbook::delete_sheet(const std::string& name) {
    sheet(name).deleted_ = true;
    if (active_ && *active_ == name) active_.reset();
}

void SimWorkbook::set_active_sheet(const std::string& name) {
    active_ = name;
    active_set_ = true;
}

void SimWorkbook::clear_active_sheet() {
    active_.reset();
    active_set_ = true;
}

void SimWorkbook::close() {
    closed_ = true;
    auto& open = app_->open_;
    open.erase(std::remove(open.begin(), open.end(), this), open.end());
}

SimWorkbook& SimApp::add_workbook(const std::string& name, const std::string& full_name) {
    books_.emplace_back(this, name, full_name);
    open_.push_back(&books_.back());
    return books_.back();
}

void SimApp::disconnect(const AutomationError& error) {
    gone_ = error;
    if (excel_->active_ == this) excel_->active_ = nullptr;
}

void SimApp::start_recalc() {
    recalc_due_ = excel_->clock().monotonic() + recalc_seconds;
    settle();
}

void SimApp::settle() {
    if (!recalc_due_ || excel_->clock().monotonic() < *recalc_due_) return;
    recalc_due_.reset();
    for (auto* b : open_)
        for (auto& s : b->sheets_)
            if (!s.deleted()) s.recalc();
}

// ---- automation service ----

SimExcel::SimExcel(Clock& clock, SimApartments* apartments) : clock_(clock), apartments_(apartments) {}
SimExcel::~SimExcel() = default;

SimApp& SimExcel::add_app(long long hwnd, bool visible, bool register_in_table) {
    apps_.emplace_back(this, hwnd, visible);
    SimApp& a = apps_.back();
    if (register_in_table) add_table_entry(EXCEL_APPLICATION_MONIKER, &a);
    if (!active_chosen_ && !active_) active_ = &a;
    return a;
}

void SimExcel::add_table_entry(const std::string& display_name, SimApp* app, std::optional<AutomationError> name_error,
                               std::optional<AutomationError> object_error) {
    table_.push_back(TableEntry{display_name, app, std::move(name_error), std::move(object_error)});
}

void SimExcel::set_active(SimApp* app) {
    active_ = app;
    active_chosen_ = true;
}

void SimExcel::fail(const std::string& member, const AutomationError& error, int times, const SimApp* app) {
    faults_.push_back(Fault{member, error, times, app});
}

void SimExcel::clear_faults() { faults_.clear(); }

int SimExcel::count(const std::string& entry) const {
    return static_cast<int>(std::count(journal_.begin(), journal_.end(), entry));
}

void SimExcel::enter(const std::string& entry, const SimApp* app) {
    journal_.push_back(entry);
    const std::string bare = without_parens(entry);
    for (auto& f : faults_) {
        if (f.times == 0) continue;
        if (f.app && f.app != app) continue;
        if (f.member != entry && f.member != bare) continue;
        if (f.times > 0) --f.times;
        throw f.error;
    }
}

void SimExcel::initialize_apartment() {
    ++apartment_inits;
    if (init_error) throw *init_error;
    if (!apartments_) return;
    const HResult hr = apartments_->enter(kCoinitApartmentThreaded);
    if (hr == kRPC_E_CHANGED_MODE) throw AutomationError(hr, "Cannot change thread mode after it is set.");
}

void SimExcel::uninitialize_apartment() {
    ++apartment_uninits;
    if (uninit_error) throw *uninit_error;
    if (apartments_) apartments_->leave();
}

namespace {

class SimRunningObject : public RunningObject {
public:
    SimRunningObject(SimExcel* x, std::string name, SimApp* app, std::optional<AutomationError> name_error,
                     std::optional<AutomationError> object_error)
        : x_(x), name_(std::move(name)), app_(app), name_error_(std::move(name_error)),
          object_error_(std::move(object_error)) {}
    std::string display_name() override {
        if (name_error_) throw *name_error_;
        return name_;
    }
    DispatchPtr object() override {
        if (object_error_) throw *object_error_;
        if (!app_) throw AutomationError(-2147467262, "No such interface supported");
        return app_object(x_, app_);
    }

private:
    SimExcel* x_;
    std::string name_;
    SimApp* app_;
    std::optional<AutomationError> name_error_, object_error_;
};

class SimWalk : public RunningObjectWalk {
public:
    SimWalk(std::vector<std::unique_ptr<RunningObject>> items, std::optional<std::pair<int, AutomationError>> error)
        : items_(std::move(items)), error_(std::move(error)) {}
    std::unique_ptr<RunningObject> next() override {
        if (error_ && pos_ == static_cast<std::size_t>(error_->first)) throw error_->second;
        if (pos_ >= items_.size()) return nullptr;
        return std::move(items_[pos_++]);
    }

private:
    std::vector<std::unique_ptr<RunningObject>> items_;
    std::optional<std::pair<int, AutomationError>> error_;
    std::size_t pos_ = 0;
};

}  // namespace

std::unique_ptr<RunningObjectWalk> SimExcel::running_objects() {
    ++table_walks;
    if (table_error) throw *table_error;
    std::vector<std::unique_ptr<RunningObject>> items;
    for (auto& e : table_) {
        if (e.app && e.app->disconnected()) continue;  // a gone instance is no longer registered
        items.push_back(
            std::make_unique<SimRunningObject>(this, e.display_name, e.app, e.name_error, e.object_error));
    }
    return std::make_unique<SimWalk>(std::move(items), walk_error);
}

DispatchPtr SimExcel::active_object(const std::string& progid) {
    if (progid != "Excel.Application" || !active_ || active_->disconnected())
        throw excel_errors::operation_unavailable();
    return app_object(this, active_);
}

}  // namespace qv::platform::sim
