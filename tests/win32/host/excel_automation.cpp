#include "win32/host/excel_automation.h"

#include <objbase.h>
#include <oleauto.h>

#include <cstdio>
#include <cwctype>
#include <map>
#include <sstream>
#include <utility>

namespace qv::test {

namespace {

// Excel.Application's class id, as Excel registers it.
const CLSID kExcelClsid = {0x00024500, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr wchar_t kExcelClsidText[] = L"{00024500-0000-0000-C000-000000000046}";
constexpr long kCalculationAutomatic = -4105;
constexpr HRESULT kExcelRangeFailed = static_cast<HRESULT>(0x800A03ECu);

// An owned VARIANT.
class Var {
public:
    Var() { VariantInit(&v_); }
    Var(const Var& o) : Var() { VariantCopy(&v_, const_cast<VARIANT*>(&o.v_)); }
    Var& operator=(const Var& o) {
        if (this != &o) VariantCopy(&v_, const_cast<VARIANT*>(&o.v_));
        return *this;
    }
    ~Var() { VariantClear(&v_); }
    VARIANT* get() { return &v_; }
    const VARIANT& ref() const { return v_; }
    VARIANT release() {
        VARIANT out = v_;
        VariantInit(&v_);
        return out;
    }
    static Var number(double d) {
        Var v;
        v.v_.vt = VT_R8;
        v.v_.dblVal = d;
        return v;
    }
    static Var integer(long i) {
        Var v;
        v.v_.vt = VT_I4;
        v.v_.lVal = i;
        return v;
    }
    static Var boolean(bool b) {
        Var v;
        v.v_.vt = VT_BOOL;
        v.v_.boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
        return v;
    }
    static Var text(const std::wstring& s) {
        Var v;
        v.v_.vt = VT_BSTR;
        v.v_.bstrVal = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
        return v;
    }
    static Var error(SCODE code) {
        Var v;
        v.v_.vt = VT_ERROR;
        v.v_.scode = code;
        return v;
    }
    static Var dispatch(IDispatch* d) {  // takes over the reference
        Var v;
        v.v_.vt = VT_DISPATCH;
        v.v_.pdispVal = d;
        return v;
    }

private:
    VARIANT v_;
};

struct Link {  // out = in * mul + add, whenever in is written
    std::wstring sheet_out, cell_out, sheet_in, cell_in;
    double mul = 1, add = 0;
};

struct Sheet {
    std::wstring name;
    std::map<std::wstring, Var> cells;
};

struct Book {
    std::wstring full_name;
    std::wstring name;
    std::vector<Sheet> sheets;
    std::vector<Link> links;
};

struct State {
    std::vector<Book> books;
    HWND hwnd = nullptr;
    bool visible = true;
    long calc_value = 0;
    long calc_reads = 0;  // reads left showing calc_value; -1: for good
    int busy = 0;         // calls still to turn away
    DWORD hang_ms = 0;    // the next call first sleeps this long, pumping nothing
    bool gone = false;
    DWORD active_cookie = 0;
    std::vector<DWORD> rot_cookies;
    std::vector<IUnknown*> handed_out;  // kept alive so that quit can disconnect them
} g;

std::wstring upper(std::wstring s) {
    for (auto& c : s) c = static_cast<wchar_t>(std::towupper(c));
    return s;
}

bool valid_cell(const std::wstring& addr) {
    std::size_t i = 0;
    while (i < addr.size() && std::iswalpha(addr[i])) ++i;
    const std::size_t letters = i;
    while (i < addr.size() && std::iswdigit(addr[i])) ++i;
    return letters >= 1 && letters <= 3 && i > letters && i == addr.size();
}

Sheet* find_sheet(Book& book, const std::wstring& name) {
    for (auto& s : book.sheets)
        if (upper(s.name) == upper(name)) return &s;
    return nullptr;
}

HRESULT excel_fail(EXCEPINFO* info, HRESULT scode, const wchar_t* description) {
    if (info) {
        *info = EXCEPINFO{};
        info->bstrSource = SysAllocString(L"Microsoft Excel");
        info->bstrDescription = SysAllocString(description);
        info->scode = scode;
    }
    return DISP_E_EXCEPTION;
}

void recalculate(Book& book, const std::wstring& sheet, const std::wstring& cell) {
    for (const auto& link : book.links) {
        if (upper(link.sheet_in) != upper(sheet) || upper(link.cell_in) != upper(cell)) continue;
        Sheet* in = find_sheet(book, link.sheet_in);
        Sheet* out = find_sheet(book, link.sheet_out);
        if (!in || !out) continue;
        Var value;
        if (VariantChangeType(value.get(), in->cells[upper(cell)].get(), 0, VT_R8) == S_OK)
            out->cells[upper(link.cell_out)] = Var::number(value.ref().dblVal * link.mul + link.add);
    }
}

// One automation object: a table of member names and a call handler.
class Object : public IDispatch {
public:
    // One reference for the creator, one kept by the host until it quits.
    Object() { g.handed_out.push_back(this); }
    virtual ~Object() = default;

    STDMETHODIMP QueryInterface(REFIID riid, void** out) override {
        if (riid == IID_IUnknown || riid == IID_IDispatch) {
            *out = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
    STDMETHODIMP_(ULONG) Release() override {
        const LONG r = InterlockedDecrement(&refs_);
        if (r == 0) delete this;
        return static_cast<ULONG>(r);
    }
    STDMETHODIMP GetTypeInfoCount(UINT* count) override {
        *count = 0;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
        for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
        if (count == 0) return S_OK;
        for (const auto& [name, id] : members()) {
            if (upper(name) == upper(names[0])) {
                ids[0] = id;
                return count == 1 ? S_OK : DISP_E_UNKNOWNNAME;
            }
        }
        return DISP_E_UNKNOWNNAME;
    }
    STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                        EXCEPINFO* info, UINT*) override {
        if (g.hang_ms > 0) Sleep(std::exchange(g.hang_ms, 0));  // a hung Excel: no message served meanwhile
        if (g.gone) return RPC_E_DISCONNECTED;
        if (g.busy > 0) {
            --g.busy;
            return RPC_E_CALL_REJECTED;
        }
        std::vector<Var> args;
        for (UINT i = params ? params->cArgs : 0; i-- > 0;) {
            Var a;
            VariantCopyInd(a.get(), &params->rgvarg[i]);
            args.push_back(a);
        }
        Var out;
        const HRESULT hr = call(id, flags, args, out, info);
        if (SUCCEEDED(hr) && result) *result = out.release();
        return hr;
    }

protected:
    virtual std::vector<std::pair<std::wstring, DISPID>> members() const = 0;
    virtual HRESULT call(DISPID id, WORD flags, std::vector<Var>& args, Var& out, EXCEPINFO* info) = 0;

    static bool is_put(WORD flags) { return (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0; }

private:
    LONG refs_ = 2;
};

class RangeObject : public Object {
public:
    RangeObject(std::size_t book, std::size_t sheet, std::wstring cell) : book_(book), sheet_(sheet), cell_(upper(std::move(cell))) {}

protected:
    std::vector<std::pair<std::wstring, DISPID>> members() const override {
        return {{L"Value", DISPID_VALUE}, {L"Value2", DISPID_VALUE}, {L"Address", 1}};
    }
    HRESULT call(DISPID id, WORD flags, std::vector<Var>& args, Var& out, EXCEPINFO*) override {
        Book& book = g.books[book_];
        Sheet& sheet = book.sheets[sheet_];
        if (id == 1) {
            out = Var::text(cell_);
            return S_OK;
        }
        if (id != DISPID_VALUE) return DISP_E_MEMBERNOTFOUND;
        if (is_put(flags)) {
            if (args.empty()) return DISP_E_BADPARAMCOUNT;
            Var value = args.back();
            const VARTYPE vt = value.ref().vt;
            if (vt == VT_I1 || vt == VT_I2 || vt == VT_I4 || vt == VT_I8 || vt == VT_UI1 || vt == VT_UI2 ||
                vt == VT_UI4 || vt == VT_UI8 || vt == VT_INT || vt == VT_UINT || vt == VT_R4) {
                Var d;
                VariantChangeType(d.get(), value.get(), 0, VT_R8);
                value = d;
            }
            sheet.cells[cell_] = value;
            recalculate(book, sheet.name, cell_);
            return S_OK;
        }
        auto it = sheet.cells.find(cell_);
        if (it != sheet.cells.end()) out = it->second;
        return S_OK;
    }

private:
    std::size_t book_, sheet_;
    std::wstring cell_;
};

class SheetObject : public Object {
public:
    SheetObject(std::size_t book, std::size_t sheet) : book_(book), sheet_(sheet) {}

protected:
    std::vector<std::pair<std::wstring, DISPID>> members() const override {
        return {{L"Name", 1}, {L"Range", 2}, {L"Cells", 2}};
    }
    HRESULT call(DISPID id, WORD, std::vector<Var>& args, Var& out, EXCEPINFO* info) override {
        if (id == 1) {
            out = Var::text(g.books[book_].sheets[sheet_].name);
            return S_OK;
        }
        if (id != 2) return DISP_E_MEMBERNOTFOUND;
        if (args.size() != 1) return DISP_E_BADPARAMCOUNT;
        Var addr;
        if (FAILED(VariantChangeType(addr.get(), args[0].get(), 0, VT_BSTR)) || !valid_cell(addr.ref().bstrVal))
            return excel_fail(info, kExcelRangeFailed, L"Method 'Range' of object '_Worksheet' failed");
        out = Var::dispatch(new RangeObject(book_, sheet_, addr.ref().bstrVal));
        return S_OK;
    }

private:
    std::size_t book_, sheet_;
};

// An index into a 1-based collection, by number or by name; -1 when absent.
template <class NameOf>
long pick(Var& arg, std::size_t count, NameOf name_of) {
    if (arg.ref().vt == VT_BSTR) {
        for (std::size_t i = 0; i < count; ++i)
            if (upper(name_of(i)) == upper(arg.ref().bstrVal)) return static_cast<long>(i);
        return -1;
    }
    Var n;
    if (FAILED(VariantChangeType(n.get(), arg.get(), 0, VT_I4))) return -1;
    const long i = n.ref().lVal;
    return i >= 1 && static_cast<std::size_t>(i) <= count ? i - 1 : -1;
}

class SheetsObject : public Object {
public:
    explicit SheetsObject(std::size_t book) : book_(book) {}

protected:
    std::vector<std::pair<std::wstring, DISPID>> members() const override {
        return {{L"Count", 1}, {L"Item", DISPID_VALUE}};
    }
    HRESULT call(DISPID id, WORD, std::vector<Var>& args, Var& out, EXCEPINFO*) override {
        auto& sheets = g.books[book_].sheets;
        if (id == 1) {
            out = Var::integer(static_cast<long>(sheets.size()));
            return S_OK;
        }
        if (id != DISPID_VALUE) return DISP_E_MEMBERNOTFOUND;
        if (args.size() != 1) return DISP_E_BADPARAMCOUNT;
        const long i = pick(args[0], sheets.size(), [&](std::size_t k) { return sheets[k].name; });
        if (i < 0) return DISP_E_BADINDEX;
        out = Var::dispatch(new SheetObject(book_, static_cast<std::size_t>(i)));
        return S_OK;
    }

private:
    std::size_t book_;
};

class ApplicationObject;
ApplicationObject* g_app = nullptr;

class BookObject : public Object {
public:
    explicit BookObject(std::size_t book) : book_(book) {}

protected:
    std::vector<std::pair<std::wstring, DISPID>> members() const override {
        return {{L"Name", 1}, {L"FullName", 2}, {L"Application", 3}, {L"Worksheets", 4}, {L"Sheets", 4},
                {L"ActiveSheet", 5}};
    }
    HRESULT call(DISPID id, WORD flags, std::vector<Var>& args, Var& out, EXCEPINFO* info) override;

private:
    std::size_t book_;
};

class BooksObject : public Object {
protected:
    std::vector<std::pair<std::wstring, DISPID>> members() const override {
        return {{L"Count", 1}, {L"Item", DISPID_VALUE}};
    }
    HRESULT call(DISPID id, WORD, std::vector<Var>& args, Var& out, EXCEPINFO*) override {
        if (id == 1) {
            out = Var::integer(static_cast<long>(g.books.size()));
            return S_OK;
        }
        if (id != DISPID_VALUE) return DISP_E_MEMBERNOTFOUND;
        if (args.size() != 1) return DISP_E_BADPARAMCOUNT;
        const long i = pick(args[0], g.books.size(), [](std::size_t k) { return g.books[k].name; });
        if (i < 0) return DISP_E_BADINDEX;
        out = Var::dispatch(new BookObject(static_cast<std::size_t>(i)));
        return S_OK;
    }
};

class ApplicationObject : public Object {
protected:
    std::vector<std::pair<std::wstring, DISPID>> members() const override {
        return {{L"Hwnd", 1}, {L"Visible", 2}, {L"Workbooks", 3}, {L"Calculation", 4},
                {L"CalculationState", 5}, {L"Name", 6}};
    }
    HRESULT call(DISPID id, WORD flags, std::vector<Var>& args, Var& out, EXCEPINFO*) override {
        switch (id) {
        case 1: out = Var::integer(static_cast<long>(reinterpret_cast<LONG_PTR>(g.hwnd))); return S_OK;
        case 2:
            if (is_put(flags)) {
                Var b;
                if (args.empty() || FAILED(VariantChangeType(b.get(), args.back().get(), 0, VT_BOOL)))
                    return DISP_E_TYPEMISMATCH;
                g.visible = b.ref().boolVal != VARIANT_FALSE;
                return S_OK;
            }
            out = Var::boolean(g.visible);
            return S_OK;
        case 3: {
            auto* books = new BooksObject();
            if (args.empty()) {
                out = Var::dispatch(books);
                return S_OK;
            }
            // Workbooks(i): the collection's default member.
            DISPPARAMS params{args[0].get(), nullptr, 1, 0};
            VARIANT item;
            VariantInit(&item);
            const HRESULT hr = books->Invoke(DISPID_VALUE, IID_NULL, 0, DISPATCH_PROPERTYGET, &params, &item,
                                             nullptr, nullptr);
            books->Release();
            if (SUCCEEDED(hr)) *out.get() = item;
            return hr;
        }
        case 4: out = Var::integer(kCalculationAutomatic); return S_OK;
        case 5:
            if (g.calc_reads == 0) {
                out = Var::integer(0);
                return S_OK;
            }
            if (g.calc_reads > 0) --g.calc_reads;
            out = Var::integer(g.calc_value);
            return S_OK;
        case 6: out = Var::text(L"Microsoft Excel"); return S_OK;
        default: return DISP_E_MEMBERNOTFOUND;
        }
    }
};

HRESULT BookObject::call(DISPID id, WORD, std::vector<Var>& args, Var& out, EXCEPINFO*) {
    Book& book = g.books[book_];
    switch (id) {
    case 1: out = Var::text(book.name); return S_OK;
    case 2: out = Var::text(book.full_name); return S_OK;
    case 3:
        g_app->AddRef();
        out = Var::dispatch(g_app);
        return S_OK;
    case 4: {
        if (args.empty()) {
            out = Var::dispatch(new SheetsObject(book_));
            return S_OK;
        }
        const long i = pick(args[0], book.sheets.size(), [&](std::size_t k) { return book.sheets[k].name; });
        if (i < 0) return DISP_E_BADINDEX;
        out = Var::dispatch(new SheetObject(book_, static_cast<std::size_t>(i)));
        return S_OK;
    }
    case 5:
        if (!book.sheets.empty()) out = Var::dispatch(new SheetObject(book_, 0));
        return S_OK;
    default: return DISP_E_MEMBERNOTFOUND;
    }
}

LRESULT CALLBACK excel_window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    return DefWindowProcW(hwnd, msg, wparam, lparam);
}

// So that CLSIDFromProgID("Excel.Application") finds the class id. Wine's
// class registry reads the machine part; Windows merges in the user part.
bool register_progid() {
    bool ok = false;
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
        HKEY key = nullptr;
        if (RegCreateKeyExW(root, L"Software\\Classes\\Excel.Application\\CLSID", 0, nullptr, 0, KEY_SET_VALUE,
                            nullptr, &key, nullptr) != ERROR_SUCCESS)
            continue;
        const auto bytes = static_cast<DWORD>(sizeof kExcelClsidText);
        ok |= RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(kExcelClsidText), bytes) ==
              ERROR_SUCCESS;
        RegCloseKey(key);
    }
    return ok;
}

bool parse_cell_ref(const std::wstring& ref, std::wstring& sheet, std::wstring& cell) {
    const auto bang = ref.find(L'!');
    if (bang == std::wstring::npos) return false;
    sheet = ref.substr(0, bang);
    cell = upper(ref.substr(bang + 1));
    return valid_cell(cell);
}

}  // namespace

bool start_excel(const ExcelOptions& options) {
    std::vector<std::wstring> sheet_names = options.sheets;
    if (sheet_names.empty()) sheet_names.push_back(L"Sheet1");
    for (const auto& full : options.workbooks) {
        Book book;
        book.full_name = full;
        book.name = full.substr(full.find_last_of(L"\\/") + 1);
        for (const auto& s : sheet_names) book.sheets.push_back(Sheet{s, {}});
        g.books.push_back(std::move(book));
    }

    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = excel_window_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"XLMAIN";
    RegisterClassExW(&wc);
    const std::wstring title = (g.books.empty() ? std::wstring(L"Excel") : g.books[0].name) + L" - Excel";
    g.hwnd = CreateWindowExW(0, L"XLMAIN", title.c_str(), WS_OVERLAPPEDWINDOW | WS_VISIBLE, 40, 540, 400, 200,
                             nullptr, nullptr, wc.hInstance, nullptr);

    if (!register_progid()) {
        std::fprintf(stderr, "win32 host: registering the Excel.Application ProgID failed\n");
        return false;
    }
    g_app = new ApplicationObject();
    HRESULT hr = RegisterActiveObject(g_app, kExcelClsid, ACTIVEOBJECT_STRONG, &g.active_cookie);
    if (FAILED(hr)) {
        std::fprintf(stderr, "win32 host: RegisterActiveObject failed (0x%08lx)\n", static_cast<unsigned long>(hr));
        return false;
    }
    IRunningObjectTable* rot = nullptr;
    if (SUCCEEDED(GetRunningObjectTable(0, &rot))) {
        for (std::size_t i = 0; i < g.books.size(); ++i) {
            if (g.books[i].full_name.find(L'\\') == std::wstring::npos) continue;  // unsaved
            IMoniker* moniker = nullptr;
            if (FAILED(CreateFileMoniker(g.books[i].full_name.c_str(), &moniker))) continue;
            auto* book = new BookObject(i);
            DWORD cookie = 0;
            if (SUCCEEDED(rot->Register(ROTFLAGS_REGISTRATIONKEEPSALIVE, book, moniker, &cookie)))
                g.rot_cookies.push_back(cookie);
            book->Release();
            moniker->Release();
        }
        rot->Release();
    }
    return true;
}

bool excel_command(const std::wstring& command) {
    std::wistringstream in(command);
    std::wstring verb;
    in >> verb;
    if (verb == L"busy") return static_cast<bool>(in >> g.busy);
    if (verb == L"hang") return static_cast<bool>(in >> g.hang_ms);
    if (verb == L"calcstate") return static_cast<bool>(in >> g.calc_value >> g.calc_reads);
    if (verb == L"quit") {
        stop_excel();
        g.gone = true;
        for (IUnknown* obj : g.handed_out) CoDisconnectObject(obj, 0);
        if (g.hwnd) DestroyWindow(g.hwnd);
        g.hwnd = nullptr;
        return true;
    }
    std::size_t book_no = 0;
    std::wstring ref;
    if (!(in >> book_no >> ref) || book_no < 1 || book_no > g.books.size()) return false;
    Book& book = g.books[book_no - 1];
    std::wstring sheet_name, cell;
    if (!parse_cell_ref(ref, sheet_name, cell)) return false;
    Sheet* sheet = find_sheet(book, sheet_name);
    if (!sheet) return false;
    if (verb == L"num") {
        double d = 0;
        if (!(in >> d)) return false;
        sheet->cells[cell] = Var::number(d);
        recalculate(book, sheet->name, cell);
        return true;
    }
    if (verb == L"text") {
        std::wstring rest;
        std::getline(in, rest);
        if (!rest.empty() && rest[0] == L' ') rest.erase(0, 1);
        sheet->cells[cell] = Var::text(rest);
        return true;
    }
    if (verb == L"error") {
        long number = 0;
        if (!(in >> number)) return false;
        sheet->cells[cell] = Var::error(static_cast<SCODE>(0x800A0000u + static_cast<unsigned long>(number)));
        return true;
    }
    if (verb == L"clear") {
        sheet->cells.erase(cell);
        return true;
    }
    if (verb == L"link") {
        Link link;
        std::wstring from;
        link.sheet_out = sheet->name;
        link.cell_out = cell;
        if (!(in >> from >> link.mul >> link.add) || !parse_cell_ref(from, link.sheet_in, link.cell_in)) return false;
        book.links.push_back(link);
        return true;
    }
    return false;
}

void stop_excel() {
    if (g.active_cookie) {
        RevokeActiveObject(g.active_cookie, nullptr);
        g.active_cookie = 0;
    }
    IRunningObjectTable* rot = nullptr;
    if (!g.rot_cookies.empty() && SUCCEEDED(GetRunningObjectTable(0, &rot))) {
        for (DWORD c : g.rot_cookies) rot->Revoke(c);
        rot->Release();
    }
    g.rot_cookies.clear();
}

}  // namespace qv::test
