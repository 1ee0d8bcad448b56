// COM automation on the real runtime: apartment, Running Object Table,
// GetActiveObject and late-bound IDispatch calls. Kept thin: every failure
// becomes an AutomationError with the HRESULT, the system's message and, for
// an exception inside the server, its description and code.
//
// Every outgoing call is bounded (platform/call_watch.h). A call still
// waiting for its server when the time-out has passed is cancelled in two
// ways by a watchdog thread in the multithreaded apartment: CoCancelCall for
// the calling thread (which entered its apartment with call cancellation
// enabled), and a message posted to that thread, on which the apartment's
// message filter answers PENDINGMSG_CANCELCALL. The call then returns
// RPC_S_CALL_CANCELED (0x8007071A) when CoCancelCall cut it short and
// RPC_E_CALL_CANCELED (0x80010002) when the message filter did: both mean
// cancelled (is_call_cancelled). (Wine lacks CoCancelCall, and its apartment,
// told by the message filter to cancel, still waits for the answer before it
// returns the cancellation: a hung call is not cut short there.)
//
// The last Release of a reference into another process is itself a call into
// it: every reference to a server's object, the IUnknown a lookup gives and an
// object left in a call's result included, is released under the same bound,
// a short one once its server has let a call run out.

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/utf.h"
#include "platform/automation.h"
#include "platform/call_watch.h"

namespace qv::platform {

namespace {

// An owned COM interface pointer.
template <class T>
class Ref {
public:
    Ref() = default;
    explicit Ref(T* adopted) : p_(adopted) {}
    Ref(const Ref& o) : p_(o.p_) {
        if (p_) p_->AddRef();
    }
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref o) {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Ref() {
        if (p_) p_->Release();
    }
    T* get() const { return p_; }
    // Gives up ownership without releasing.
    T* release() { return std::exchange(p_, nullptr); }
    T* operator->() const { return p_; }
    T** out() { return &p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

std::wstring widen(const std::string& s) {
    std::u16string u = utf8_to_utf16(s);
    return std::wstring(u.begin(), u.end());
}

std::string narrow(const wchar_t* s, std::size_t n) {
    if (!s) return {};
    return utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(s), n));
}

std::string narrow_bstr(BSTR b) { return b ? narrow(b, SysStringLen(b)) : std::string(); }

std::string system_message(HRESULT hr) {
    wchar_t* buffer = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text = n && buffer ? narrow(buffer, n) : std::string();
    if (buffer) LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

[[noreturn]] void raise(HRESULT hr) { throw AutomationError(hr, system_message(hr)); }

[[noreturn]] void raise_exception_info(HRESULT hr, EXCEPINFO& info) {
    if (info.pfnDeferredFillIn) info.pfnDeferredFillIn(&info);
    struct Free {
        EXCEPINFO& i;
        ~Free() {
            SysFreeString(i.bstrDescription);
            SysFreeString(i.bstrSource);
            SysFreeString(i.bstrHelpFile);
        }
    } free_strings{info};
    std::string description = narrow_bstr(info.bstrDescription);
    std::string source = narrow_bstr(info.bstrSource);
    long long scode = info.scode ? static_cast<long long>(info.scode) : static_cast<long long>(info.wCode);
    // A server may leave the description empty and name the failure only by
    // its code (a missing worksheet comes back as DISP_E_BADINDEX alone): the
    // system's text for that code stands in, so the text still says what
    // went wrong ("Invalid index.").
    if (description.empty() && info.scode) description = system_message(info.scode);
    throw AutomationError(hr, system_message(hr), description, scode, source);
}

// The bound's Windows side: the watchdog thread lives in the multithreaded
// apartment, and a call is cancelled with CoCancelCall and, as the second
// way, a message on which the thread's message filter cancels it.
std::shared_ptr<CallWatch> make_call_watch() {
    // CoCancelCall is a stub that raises an exception under Wine.
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    const bool can_cancel_call = !(ntdll && GetProcAddress(ntdll, "wine_get_version"));
    auto entered = std::make_shared<HRESULT>(E_FAIL);
    CallWatch::Hooks hooks;
    hooks.current_thread = [] { return static_cast<CallWatch::ThreadId>(GetCurrentThreadId()); };
    hooks.enter = [entered] { *entered = CoInitializeEx(nullptr, COINIT_MULTITHREADED); };
    hooks.leave = [entered] {
        if (SUCCEEDED(*entered)) CoUninitialize();
    };
    hooks.cancel = [can_cancel_call](CallWatch::ThreadId thread) {
        std::string how;
        if (can_cancel_call) {
            const HRESULT hr = CoCancelCall(static_cast<DWORD>(thread), 0);
            how = "CoCancelCall=0x" + hresult_hex(hr);
            const std::string text = system_message(hr);
            if (!text.empty()) how += " (" + text + ")";
        } else {
            how = "CoCancelCall=unavailable";
        }
        // Wakes the thread's wait for the answer: its message filter then
        // cancels the call.
        const bool posted = PostThreadMessageW(static_cast<DWORD>(thread), WM_NULL, 0, 0) != 0;
        return how + " message_filter=" + (posted ? "asked" : "unreachable");
    };
    return std::make_shared<CallWatch>(CALL_TIMEOUT_SECONDS, std::move(hooks));
}

using ServerPtr = std::shared_ptr<CallServer>;

// Releases a reference into a server under the bound for its releases (short
// once the server has let a call run out).
void release_bounded(IUnknown* p, CallWatch& watch, const CallServer& server) noexcept {
    if (!p) return;
    try {
        CallWatch::Scope bounded(watch, server.release_bound());
        std::exchange(p, nullptr)->Release();
    } catch (...) {
        // the bound could not be set up
    }
    if (p) p->Release();
}

// Clears a VARIANT that may hold references into a server under the same bound.
void clear_bounded(VARIANT& v, CallWatch& watch, const CallServer& server) noexcept {
    const VARTYPE type = V_VT(&v);
    const VARTYPE base = type & VT_TYPEMASK;
    const bool holds_objects =
        !(type & VT_BYREF) && ((type & VT_ARRAY) || base == VT_UNKNOWN || base == VT_DISPATCH);
    if (holds_objects) {
        try {
            CallWatch::Scope bounded(watch, server.release_bound());
            VariantClear(&v);
            return;
        } catch (...) {
            // the bound could not be set up
        }
    }
    VariantClear(&v);
}

// An owned reference into a server, released under the bound for its releases.
template <class T>
class ServerRef {
public:
    ServerRef(std::shared_ptr<CallWatch> watch, ServerPtr server)
        : watch_(std::move(watch)), server_(std::move(server)) {}
    ~ServerRef() { release_bounded(std::exchange(p_, nullptr), *watch_, *server_); }
    ServerRef(const ServerRef&) = delete;
    ServerRef& operator=(const ServerRef&) = delete;
    T* get() const { return p_; }
    T** out() { return &p_; }

private:
    T* p_ = nullptr;
    std::shared_ptr<CallWatch> watch_;
    ServerPtr server_;
};

// The message filter of an apartment this runtime entered: cancels the
// thread's waiting call once the watchdog has given up on it, and otherwise
// behaves as the apartment does without a filter. (COM interfaces have no
// virtual destructor by design; Release deletes through the class itself.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class CancellingFilter : public IMessageFilter {
public:
    explicit CancellingFilter(std::shared_ptr<CallWatch> watch) : watch_(std::move(watch)) {}
    virtual ~CancellingFilter() = default;

    STDMETHODIMP QueryInterface(REFIID riid, void** out) override {
        if (riid == IID_IUnknown || riid == IID_IMessageFilter) {
            *out = static_cast<IMessageFilter*>(this);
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
    STDMETHODIMP_(DWORD) HandleInComingCall(DWORD, HTASK, DWORD, LPINTERFACEINFO) override {
        return SERVERCALL_ISHANDLED;
    }
    // A refused call fails at once with the refusal; the bridge decides
    // about retrying.
    STDMETHODIMP_(DWORD) RetryRejectedCall(HTASK, DWORD, DWORD) override { return static_cast<DWORD>(-1); }
    STDMETHODIMP_(DWORD) MessagePending(HTASK, DWORD, DWORD) override {
        return watch_->cancelled_here() ? PENDINGMSG_CANCELCALL : PENDINGMSG_WAITDEFPROCESS;
    }

private:
    std::shared_ptr<CallWatch> watch_;
    LONG refs_ = 1;
};
#pragma GCC diagnostic pop

class Win32Dispatch;

Variant from_variant(const VARIANT& v, const std::shared_ptr<CallWatch>& watch, const ServerPtr& server);
void to_variant(const Variant& in, VARIANT* out);

class Win32Dispatch : public Dispatch {
public:
    Win32Dispatch(Ref<IDispatch> p, std::shared_ptr<CallWatch> watch, ServerPtr server)
        : p_(std::move(p)), watch_(std::move(watch)), server_(std::move(server)) {}
    ~Win32Dispatch() override { release_bounded(p_.release(), *watch_, *server_); }
    Win32Dispatch(const Win32Dispatch&) = delete;
    Win32Dispatch& operator=(const Win32Dispatch&) = delete;
    IDispatch* raw() const { return p_.get(); }

    Variant invoke(Invoke how, const std::string& member, const std::vector<Variant>& args) override {
        DISPID id = DISPID_VALUE;
        if (!member.empty()) {
            std::wstring name = widen(member);
            LPOLESTR names[1] = {name.data()};
            HRESULT hr;
            {
                CallWatch::Scope bounded(*watch_);
                hr = p_->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
            }
            server_->answered(is_call_cancelled(hr));
            if (FAILED(hr)) raise(hr);
        }
        // Arguments go right to left.
        std::vector<VARIANTARG> vargs(args.size());
        for (auto& a : vargs) VariantInit(&a);
        struct Clear {
            std::vector<VARIANTARG>& v;
            ~Clear() {
                for (auto& a : v) VariantClear(&a);
            }
        } clear{vargs};
        for (std::size_t i = 0; i < args.size(); ++i) to_variant(args[args.size() - 1 - i], &vargs[i]);

        DISPID put_id = DISPID_PROPERTYPUT;
        DISPPARAMS params{vargs.empty() ? nullptr : vargs.data(), nullptr, static_cast<UINT>(vargs.size()), 0};
        WORD flags = DISPATCH_METHOD | DISPATCH_PROPERTYGET;
        if (how == Invoke::PropertyPut) {
            flags = DISPATCH_PROPERTYPUT;
            params.rgdispidNamedArgs = &put_id;
            params.cNamedArgs = 1;
        }
        VARIANT result;
        VariantInit(&result);
        struct ClearResult {
            VARIANT& v;
            CallWatch& watch;
            const CallServer& server;
            ~ClearResult() { clear_bounded(v, watch, server); }
        } clear_result{result, *watch_, *server_};  // also when the result cannot be converted
        EXCEPINFO info{};
        UINT arg_err = 0;
        HRESULT hr;
        {
            CallWatch::Scope bounded(*watch_);
            hr = p_->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params,
                            how == Invoke::PropertyPut ? nullptr : &result, &info, &arg_err);
        }
        server_->answered(is_call_cancelled(hr));
        if (hr == DISP_E_EXCEPTION) raise_exception_info(hr, info);
        if (FAILED(hr)) raise(hr);
        return from_variant(result, watch_, server_);
    }

private:
    Ref<IDispatch> p_;
    std::shared_ptr<CallWatch> watch_;
    ServerPtr server_;
};

DispatchPtr dispatch_of(IUnknown* unk, const std::shared_ptr<CallWatch>& watch, const ServerPtr& server) {
    if (!unk) return nullptr;
    Ref<IDispatch> d;
    HRESULT hr;
    {
        CallWatch::Scope bounded(*watch);
        hr = unk->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(d.out()));
    }
    server->answered(is_call_cancelled(hr));
    if (FAILED(hr)) raise(hr);
    return std::make_shared<Win32Dispatch>(std::move(d), watch, server);
}

Variant from_variant(const VARIANT& in, const std::shared_ptr<CallWatch>& watch, const ServerPtr& server) {
    VARIANT v;
    VariantInit(&v);
    const VARIANT* src = &in;
    if (V_VT(&in) & VT_BYREF) {
        HRESULT hr = VariantCopyInd(&v, const_cast<VARIANT*>(&in));
        if (FAILED(hr)) raise(hr);
        src = &v;
    }
    struct Clear {
        VARIANT& v;
        CallWatch& watch;
        const CallServer& server;
        ~Clear() { clear_bounded(v, watch, server); }
    } clear{v, *watch, *server};
    switch (V_VT(src)) {
        case VT_EMPTY:
        case VT_NULL: return {};
        case VT_BOOL: return V_BOOL(src) != VARIANT_FALSE;
        case VT_I1: return static_cast<long long>(V_I1(src));
        case VT_I2: return static_cast<long long>(V_I2(src));
        case VT_I4: return static_cast<long long>(V_I4(src));
        case VT_I8: return static_cast<long long>(V_I8(src));
        case VT_INT: return static_cast<long long>(V_INT(src));
        case VT_UI1: return static_cast<long long>(V_UI1(src));
        case VT_UI2: return static_cast<long long>(V_UI2(src));
        case VT_UI4: return static_cast<long long>(V_UI4(src));
        case VT_UI8: return static_cast<long long>(V_UI8(src));
        case VT_UINT: return static_cast<long long>(V_UINT(src));
        case VT_R4: return static_cast<double>(V_R4(src));
        case VT_R8: return V_R8(src);
        case VT_BSTR: return narrow_bstr(V_BSTR(src));
        case VT_ERROR: return ErrorCode{static_cast<std::int32_t>(V_ERROR(src))};
        case VT_DATE: return DateValue{V_DATE(src)};
        case VT_CY: return CurrencyValue{V_CY(src).int64};
        case VT_DISPATCH: {
            IDispatch* d = V_DISPATCH(src);
            if (!d) return {};
            d->AddRef();
            return DispatchPtr(std::make_shared<Win32Dispatch>(Ref<IDispatch>(d), watch, server));
        }
        case VT_UNKNOWN: return dispatch_of(V_UNKNOWN(src), watch, server);
        case VT_DECIMAL: {
            VARIANT r;
            VariantInit(&r);
            HRESULT hr = VariantChangeType(&r, const_cast<VARIANT*>(src), 0, VT_R8);
            if (FAILED(hr)) raise(hr);
            return V_R8(&r);
        }
        default: raise(DISP_E_BADVARTYPE);
    }
}

void to_variant(const Variant& in, VARIANT* out) {
    switch (in.kind()) {
        case Variant::Kind::Empty: V_VT(out) = VT_EMPTY; return;
        case Variant::Kind::Bool:
            V_VT(out) = VT_BOOL;
            V_BOOL(out) = in.as_bool() ? VARIANT_TRUE : VARIANT_FALSE;
            return;
        case Variant::Kind::Int: {
            long long i = in.as_int();
            if (i >= INT32_MIN && i <= INT32_MAX) {
                V_VT(out) = VT_I4;
                V_I4(out) = static_cast<LONG>(i);
            } else {
                V_VT(out) = VT_I8;
                V_I8(out) = i;
            }
            return;
        }
        case Variant::Kind::Double:
            V_VT(out) = VT_R8;
            V_R8(out) = in.as_double();
            return;
        case Variant::Kind::Text: {
            std::wstring w = widen(in.as_text());
            V_VT(out) = VT_BSTR;
            V_BSTR(out) = SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
            if (!V_BSTR(out)) raise(E_OUTOFMEMORY);
            return;
        }
        case Variant::Kind::Error:
            V_VT(out) = VT_ERROR;
            V_ERROR(out) = in.as_error().code;
            return;
        case Variant::Kind::Date:
            V_VT(out) = VT_DATE;
            V_DATE(out) = in.as_date().serial;
            return;
        case Variant::Kind::Currency:
            V_VT(out) = VT_CY;
            V_CY(out).int64 = in.as_currency().scaled;
            return;
        case Variant::Kind::Dispatch: {
            auto* w = dynamic_cast<Win32Dispatch*>(in.as_dispatch().get());
            if (!w) raise(DISP_E_TYPEMISMATCH);
            w->raw()->AddRef();
            V_VT(out) = VT_DISPATCH;
            V_DISPATCH(out) = w->raw();
            return;
        }
    }
}

class Win32RunningObject : public RunningObject {
public:
    Win32RunningObject(Ref<IRunningObjectTable> table, Ref<IMoniker> moniker, Ref<IBindCtx> ctx,
                       std::shared_ptr<CallWatch> watch)
        : table_(std::move(table)), moniker_(std::move(moniker)), ctx_(std::move(ctx)), watch_(std::move(watch)) {}

    std::string display_name() override {
        LPOLESTR name = nullptr;
        HRESULT hr;
        {
            CallWatch::Scope bounded(*watch_);
            hr = moniker_->GetDisplayName(ctx_.get(), nullptr, &name);
        }
        if (FAILED(hr)) raise(hr);
        std::string text = name ? narrow(name, wcslen(name)) : std::string();
        CoTaskMemFree(name);
        return text;
    }

    DispatchPtr object() override {
        auto server = std::make_shared<CallServer>();
        ServerRef<IUnknown> unk(watch_, server);
        HRESULT hr;
        {
            CallWatch::Scope bounded(*watch_);
            hr = table_->GetObject(moniker_.get(), unk.out());
        }
        if (FAILED(hr)) raise(hr);
        return dispatch_of(unk.get(), watch_, server);
    }

private:
    Ref<IRunningObjectTable> table_;
    Ref<IMoniker> moniker_;
    Ref<IBindCtx> ctx_;
    std::shared_ptr<CallWatch> watch_;
};

class Win32Walk : public RunningObjectWalk {
public:
    Win32Walk(Ref<IRunningObjectTable> table, Ref<IEnumMoniker> monikers, Ref<IBindCtx> ctx,
              std::shared_ptr<CallWatch> watch)
        : table_(std::move(table)), monikers_(std::move(monikers)), ctx_(std::move(ctx)), watch_(std::move(watch)) {}

    std::unique_ptr<RunningObject> next() override {
        Ref<IMoniker> moniker;
        ULONG fetched = 0;
        HRESULT hr;
        {
            CallWatch::Scope bounded(*watch_);
            hr = monikers_->Next(1, moniker.out(), &fetched);
        }
        if (FAILED(hr)) raise(hr);
        if (hr != S_OK || fetched == 0 || !moniker) return nullptr;
        return std::make_unique<Win32RunningObject>(table_, std::move(moniker), ctx_, watch_);
    }

private:
    Ref<IRunningObjectTable> table_;
    Ref<IEnumMoniker> monikers_;
    Ref<IBindCtx> ctx_;
    std::shared_ptr<CallWatch> watch_;
};

class Win32Automation : public Automation {
public:
    void initialize_apartment() override {
        HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        if (hr != S_OK && hr != S_FALSE) raise(hr);  // S_FALSE: this thread is already in an apartment of this kind
        // Outgoing calls of this thread may be cancelled (a stub under Wine:
        // its result is not needed there).
        CoEnableCallCancellation(nullptr);
        std::lock_guard<std::mutex> lock(mutex_);
        Filter& filter = filters_[GetCurrentThreadId()];
        if (filter.depth++ == 0) {
            auto* mine = new CancellingFilter(watch_);
            if (FAILED(CoRegisterMessageFilter(mine, &filter.previous))) filter.previous = nullptr;
            mine->Release();  // the apartment holds it while registered
        }
    }

    void uninitialize_apartment() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = filters_.find(GetCurrentThreadId());
            if (it != filters_.end() && --it->second.depth <= 0) {
                IMessageFilter* mine = nullptr;
                if (SUCCEEDED(CoRegisterMessageFilter(it->second.previous, &mine)) && mine) mine->Release();
                if (it->second.previous) it->second.previous->Release();
                filters_.erase(it);
            }
        }
        CoDisableCallCancellation(nullptr);
        CoUninitialize();
    }

    std::unique_ptr<RunningObjectWalk> running_objects() override {
        Ref<IRunningObjectTable> table;
        HRESULT hr = GetRunningObjectTable(0, table.out());
        if (FAILED(hr)) raise(hr);
        Ref<IEnumMoniker> monikers;
        {
            CallWatch::Scope bounded(*watch_);
            hr = table->EnumRunning(monikers.out());
        }
        if (FAILED(hr)) raise(hr);
        Ref<IBindCtx> ctx;
        hr = CreateBindCtx(0, ctx.out());
        if (FAILED(hr)) raise(hr);
        return std::make_unique<Win32Walk>(std::move(table), std::move(monikers), std::move(ctx), watch_);
    }

    DispatchPtr active_object(const std::string& progid) override {
        std::wstring w = widen(progid);
        CLSID clsid;
        HRESULT hr = CLSIDFromProgID(w.c_str(), &clsid);
        if (FAILED(hr)) raise(hr);
        auto server = std::make_shared<CallServer>();
        ServerRef<IUnknown> unk(watch_, server);
        {
            CallWatch::Scope bounded(*watch_);
            hr = GetActiveObject(clsid, nullptr, unk.out());
        }
        if (FAILED(hr)) raise(hr);
        return dispatch_of(unk.get(), watch_, server);
    }

    void set_call_timeout(double seconds) override { watch_->set_timeout(seconds); }
    void set_cancel_report(CancelReport report) override { watch_->set_report(std::move(report)); }

private:
    struct Filter {
        int depth = 0;
        IMessageFilter* previous = nullptr;
    };

    std::shared_ptr<CallWatch> watch_ = make_call_watch();
    std::mutex mutex_;
    std::map<DWORD, Filter> filters_;
};

}  // namespace

std::unique_ptr<Automation> make_win32_automation() { return std::make_unique<Win32Automation>(); }

}  // namespace qv::platform
