// UI Automation on the Windows COM interfaces. The Windows headers of the
// cross toolchain do not declare the client interfaces, so the few used here
// are declared below with their full vtable layout up to the last method
// called (unused slots are placeholders).

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/win32_desktop.h"

namespace qv::platform::win32 {

namespace uia {

// COM interfaces are released through IUnknown, never deleted: a virtual
// destructor would add a vtable slot.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

// Placeholder slot: never called.
#define QV_UIA_SLOT(n) virtual HRESULT STDMETHODCALLTYPE slot_##n() = 0

struct IUIAutomationCondition : IUnknown {};
struct IUIAutomationElement;

struct IUIAutomationElementArray : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE get_Length(int* length) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetElement(int index, IUIAutomationElement** element) = 0;
};

struct IUIAutomationTextRange : IUnknown {
    QV_UIA_SLOT(clone);
    QV_UIA_SLOT(compare);
    QV_UIA_SLOT(compare_endpoints);
    QV_UIA_SLOT(expand);
    QV_UIA_SLOT(find_attribute);
    QV_UIA_SLOT(find_text);
    QV_UIA_SLOT(get_attribute_value);
    QV_UIA_SLOT(get_bounding_rectangles);
    QV_UIA_SLOT(get_enclosing_element);
    virtual HRESULT STDMETHODCALLTYPE GetText(int max_length, BSTR* text) = 0;
};

struct IUIAutomationTextPattern : IUnknown {
    QV_UIA_SLOT(range_from_point);
    QV_UIA_SLOT(range_from_child);
    QV_UIA_SLOT(get_selection);
    QV_UIA_SLOT(get_visible_ranges);
    virtual HRESULT STDMETHODCALLTYPE get_DocumentRange(IUIAutomationTextRange** range) = 0;
};

struct IUIAutomationElement : IUnknown {
    QV_UIA_SLOT(set_focus);
    QV_UIA_SLOT(get_runtime_id);
    QV_UIA_SLOT(find_first);
    virtual HRESULT STDMETHODCALLTYPE FindAll(int scope, IUIAutomationCondition* condition,
                                              IUIAutomationElementArray** found) = 0;
    QV_UIA_SLOT(find_first_build_cache);
    QV_UIA_SLOT(find_all_build_cache);
    QV_UIA_SLOT(build_updated_cache);
    QV_UIA_SLOT(get_current_property_value);
    QV_UIA_SLOT(get_current_property_value_ex);
    QV_UIA_SLOT(get_cached_property_value);
    QV_UIA_SLOT(get_cached_property_value_ex);
    virtual HRESULT STDMETHODCALLTYPE GetCurrentPatternAs(int pattern_id, REFIID riid, void** pattern) = 0;
    QV_UIA_SLOT(get_cached_pattern_as);
    QV_UIA_SLOT(get_current_pattern);
    QV_UIA_SLOT(get_cached_pattern);
    QV_UIA_SLOT(get_cached_parent);
    QV_UIA_SLOT(get_cached_children);
    QV_UIA_SLOT(current_process_id);
    QV_UIA_SLOT(current_control_type);
    QV_UIA_SLOT(current_localized_control_type);
    virtual HRESULT STDMETHODCALLTYPE get_CurrentName(BSTR* name) = 0;
    QV_UIA_SLOT(current_accelerator_key);
    QV_UIA_SLOT(current_access_key);
    QV_UIA_SLOT(current_has_keyboard_focus);
    QV_UIA_SLOT(current_is_keyboard_focusable);
    QV_UIA_SLOT(current_is_enabled);
    QV_UIA_SLOT(current_automation_id);
    virtual HRESULT STDMETHODCALLTYPE get_CurrentClassName(BSTR* name) = 0;
    QV_UIA_SLOT(current_help_text);
    QV_UIA_SLOT(current_culture);
    QV_UIA_SLOT(current_is_control_element);
    QV_UIA_SLOT(current_is_content_element);
    QV_UIA_SLOT(current_is_password);
    virtual HRESULT STDMETHODCALLTYPE get_CurrentNativeWindowHandle(void** hwnd) = 0;
};

struct IUIAutomation : IUnknown {
    QV_UIA_SLOT(compare_elements);
    QV_UIA_SLOT(compare_runtime_ids);
    virtual HRESULT STDMETHODCALLTYPE GetRootElement(IUIAutomationElement** root) = 0;
    QV_UIA_SLOT(element_from_handle);
    QV_UIA_SLOT(element_from_point);
    QV_UIA_SLOT(get_focused_element);
    QV_UIA_SLOT(get_root_element_build_cache);
    QV_UIA_SLOT(element_from_handle_build_cache);
    QV_UIA_SLOT(element_from_point_build_cache);
    QV_UIA_SLOT(get_focused_element_build_cache);
    QV_UIA_SLOT(create_tree_walker);
    QV_UIA_SLOT(control_view_walker);
    QV_UIA_SLOT(content_view_walker);
    QV_UIA_SLOT(raw_view_walker);
    QV_UIA_SLOT(raw_view_condition);
    QV_UIA_SLOT(control_view_condition);
    QV_UIA_SLOT(content_view_condition);
    QV_UIA_SLOT(create_cache_request);
    virtual HRESULT STDMETHODCALLTYPE CreateTrueCondition(IUIAutomationCondition** condition) = 0;
    QV_UIA_SLOT(create_false_condition);
    virtual HRESULT STDMETHODCALLTYPE CreatePropertyCondition(int property_id, VARIANT value,
                                                              IUIAutomationCondition** condition) = 0;
    QV_UIA_SLOT(create_property_condition_ex);
    QV_UIA_SLOT(create_and_condition);
    QV_UIA_SLOT(create_and_condition_from_array);
    QV_UIA_SLOT(create_and_condition_from_native_array);
    QV_UIA_SLOT(create_or_condition);
    QV_UIA_SLOT(create_or_condition_from_array);
    QV_UIA_SLOT(create_or_condition_from_native_array);
    QV_UIA_SLOT(create_not_condition);
    QV_UIA_SLOT(add_automation_event_handler);
    QV_UIA_SLOT(remove_automation_event_handler);
    QV_UIA_SLOT(add_property_changed_event_handler_native_array);
    QV_UIA_SLOT(add_property_changed_event_handler);
    QV_UIA_SLOT(remove_property_changed_event_handler);
    QV_UIA_SLOT(add_structure_changed_event_handler);
    QV_UIA_SLOT(remove_structure_changed_event_handler);
    QV_UIA_SLOT(add_focus_changed_event_handler);
    QV_UIA_SLOT(remove_focus_changed_event_handler);
    QV_UIA_SLOT(remove_all_event_handlers);
    QV_UIA_SLOT(int_native_array_to_safe_array);
    QV_UIA_SLOT(int_safe_array_to_native_array);
    QV_UIA_SLOT(rect_to_variant);
    QV_UIA_SLOT(variant_to_rect);
    QV_UIA_SLOT(safe_array_to_rect_native_array);
    QV_UIA_SLOT(create_proxy_factory_entry);
    QV_UIA_SLOT(proxy_factory_mapping);
    QV_UIA_SLOT(get_property_programmatic_name);
    QV_UIA_SLOT(get_pattern_programmatic_name);
    QV_UIA_SLOT(poll_for_potential_supported_patterns);
    QV_UIA_SLOT(poll_for_potential_supported_properties);
    QV_UIA_SLOT(check_not_supported);
    QV_UIA_SLOT(reserved_not_supported_value);
    QV_UIA_SLOT(reserved_mixed_attribute_value);
    QV_UIA_SLOT(element_from_iaccessible);
    QV_UIA_SLOT(element_from_iaccessible_build_cache);
};

// Windows 8 and later: the client's time-outs for calls into other programs.
struct IUIAutomation2 : IUIAutomation {
    QV_UIA_SLOT(get_auto_set_focus);
    QV_UIA_SLOT(put_auto_set_focus);
    QV_UIA_SLOT(get_connection_timeout);
    virtual HRESULT STDMETHODCALLTYPE put_ConnectionTimeout(DWORD milliseconds) = 0;
    QV_UIA_SLOT(get_transaction_timeout);
    virtual HRESULT STDMETHODCALLTYPE put_TransactionTimeout(DWORD milliseconds) = 0;
};

#undef QV_UIA_SLOT
#pragma GCC diagnostic pop

const CLSID CLSID_CUIAutomation = {0xff48dba4, 0x60ef, 0x4201, {0xaa, 0x87, 0x54, 0x10, 0x3e, 0xef, 0x59, 0x4e}};
const CLSID CLSID_CUIAutomation8 = {0xe22ad333, 0xb25f, 0x460c, {0x83, 0xd0, 0x05, 0x81, 0x10, 0x73, 0x95, 0xc9}};
const IID IID_IUIAutomation = {0x30cbe57d, 0xd9d0, 0x452a, {0xab, 0x13, 0x7a, 0xc5, 0xac, 0x48, 0x25, 0xee}};
const IID IID_IUIAutomation2 = {0x34723aff, 0x0c9d, 0x49d0, {0x98, 0x96, 0x7a, 0xb5, 0x2d, 0xf8, 0xcd, 0x8a}};
const IID IID_IUIAutomationTextPattern = {0x32eba289, 0x3583, 0x42c9, {0x9c, 0x59, 0x3b, 0x6d, 0x9a, 0x1e, 0x9b, 0x6a}};

constexpr int TreeScope_Children = 0x2;
constexpr int TreeScope_Descendants = 0x4;
constexpr int UIA_ControlTypePropertyId = 30003;
constexpr int UIA_ListItemControlTypeId = 50007;
constexpr int UIA_TextPatternId = 10014;
constexpr HRESULT UIA_E_ELEMENTNOTAVAILABLE = static_cast<HRESULT>(kUIA_E_ELEMENTNOTAVAILABLE);

}  // namespace uia

namespace {

// Holds one COM reference.
template <typename T>
struct Ref {
    T* p = nullptr;
    Ref() = default;
    explicit Ref(T* raw) : p(raw) {}
    ~Ref() {
        if (p) p->Release();
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    T** out() { return &p; }
    T* operator->() const { return p; }
};

struct Bstr {
    BSTR s = nullptr;
    ~Bstr() {
        if (s) SysFreeString(s);
    }
    std::u16string text() const {
        return s ? std::u16string(reinterpret_cast<const char16_t*>(s), SysStringLen(s)) : std::u16string();
    }
};

void check(HRESULT hr, const char* call) {
    if (SUCCEEDED(hr)) return;
    // A vanished element is a failed read like any other COM failure, so a
    // reader treats its name as unreadable instead of failing the whole poll.
    if (hr == uia::UIA_E_ELEMENTNOTAVAILABLE)
        throw ComError(std::string(call) + " failed: element not available", static_cast<HResult>(hr));
    char code[16];
    std::snprintf(code, sizeof code, "0x%08x", static_cast<unsigned>(hr));
    throw ComError(std::string(call) + " failed: HRESULT " + code, static_cast<HResult>(hr));
}

class Element : public UiaElement {
public:
    explicit Element(uia::IUIAutomationElement* e) : e_(e) {}
    ~Element() override {
        if (e_) e_->Release();
    }
    Element(const Element&) = delete;
    Element& operator=(const Element&) = delete;

    std::u16string current_name() override {
        Bstr b;
        check(e_->get_CurrentName(&b.s), "CurrentName");
        return b.text();
    }
    std::u16string current_class_name() override {
        Bstr b;
        check(e_->get_CurrentClassName(&b.s), "CurrentClassName");
        return b.text();
    }
    Handle current_native_window_handle() override {
        void* h = nullptr;
        check(e_->get_CurrentNativeWindowHandle(&h), "CurrentNativeWindowHandle");
        return static_cast<Handle>(reinterpret_cast<std::uintptr_t>(h));
    }
    std::optional<std::u16string> text_pattern_text() override {
        Ref<uia::IUIAutomationTextPattern> pattern;
        check(e_->GetCurrentPatternAs(uia::UIA_TextPatternId, uia::IID_IUIAutomationTextPattern,
                                      reinterpret_cast<void**>(pattern.out())),
              "GetCurrentPatternAs");
        if (!pattern.p) return std::nullopt;
        Ref<uia::IUIAutomationTextRange> range;
        check(pattern->get_DocumentRange(range.out()), "DocumentRange");
        Bstr b;
        check(range->GetText(-1, &b.s), "GetText");
        return b.text();
    }
    uia::IUIAutomationElement* raw() const { return e_; }

private:
    uia::IUIAutomationElement* e_;
};

std::vector<UiaElementPtr> find_all(uia::IUIAutomationElement* from, int scope, uia::IUIAutomationCondition* cond) {
    Ref<uia::IUIAutomationElementArray> found;
    HRESULT hr = from->FindAll(scope, cond, found.out());
    if (FAILED(hr)) throw FindAllError("FindAll failed", static_cast<HResult>(hr));
    std::vector<UiaElementPtr> out;
    if (!found.p) return out;
    int n = 0;
    check(found->get_Length(&n), "ElementArray.Length");
    for (int i = 0; i < n; ++i) {
        uia::IUIAutomationElement* e = nullptr;
        check(found->GetElement(i, &e), "ElementArray.GetElement");
        if (e) out.push_back(std::make_shared<Element>(e));
    }
    return out;
}

}  // namespace

namespace {

// Creates the client object (on the calling thread, which is in the
// multithreaded apartment).
uia::IUIAutomation* create_client() {
    uia::IUIAutomation* automation = nullptr;
    // The Windows 8 client first (it carries the time-outs), the original one
    // where that class is not registered.
    HRESULT hr = CoCreateInstance(uia::CLSID_CUIAutomation8, nullptr, CLSCTX_INPROC_SERVER, uia::IID_IUIAutomation,
                                  reinterpret_cast<void**>(&automation));
    if (hr == REGDB_E_CLASSNOTREG)
        hr = CoCreateInstance(uia::CLSID_CUIAutomation, nullptr, CLSCTX_INPROC_SERVER, uia::IID_IUIAutomation,
                              reinterpret_cast<void**>(&automation));
    if (hr == E_NOINTERFACE)
        throw TypeLibMismatchError("The UI Automation interfaces do not match the registered type library",
                                   static_cast<HResult>(hr));
    check(hr, "CoCreateInstance(CUIAutomation)");
    // One hung window must not stall a search for the default minute: calls
    // into another program give up after kUiaTimeoutMs. A client without
    // these settings (before Windows 8) keeps its defaults.
    uia::IUIAutomation2* tuned = nullptr;
    if (SUCCEEDED(automation->QueryInterface(uia::IID_IUIAutomation2, reinterpret_cast<void**>(&tuned))) && tuned) {
        tuned->put_ConnectionTimeout(kUiaTimeoutMs);
        tuned->put_TransactionTimeout(kUiaTimeoutMs);
        tuned->Release();
    }
    return automation;
}

}  // namespace

// The shared client lives on a thread of its own in the multithreaded
// apartment. That thread creates it, keeps the apartment alive for as long
// as the client exists (whichever readers' threads come and go meanwhile),
// and, once the last reference has gone, releases the client there, leaves
// the apartment and ends. Readers' threads, in the same apartment, call the
// client directly.
struct Win32Desktop::UiaClient {
    // Starts the thread and waits until it has made the client; what the
    // making raised is raised here, after the thread has ended.
    UiaClient() {
        home_ = std::thread([this] { serve(); });
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return ready_; });
        if (error_) {
            lock.unlock();
            home_.join();
            std::rethrow_exception(error_);
        }
    }
    ~UiaClient() {
        if (!home_.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        home_.join();
    }
    UiaClient(const UiaClient&) = delete;
    UiaClient& operator=(const UiaClient&) = delete;

    uia::IUIAutomation* automation = nullptr;

private:
    void serve() noexcept {
        const HRESULT joined = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        uia::IUIAutomation* made = nullptr;
        std::exception_ptr error;
        try {
            made = create_client();
        } catch (...) {
            error = std::current_exception();
        }
        {
            std::unique_lock<std::mutex> lock(mutex_);
            automation = made;
            error_ = error;
            ready_ = true;
            changed_.notify_all();
            if (!error) changed_.wait(lock, [this] { return stopping_; });
        }
        if (made) made->Release();
        if (SUCCEEDED(joined)) CoUninitialize();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool ready_ = false;
    bool stopping_ = false;
    std::exception_ptr error_;
    std::thread home_;
};

// The client is shared by every caller of this desktop (the console serves
// requests on several threads). Creation and reset hold the lock; each call
// holds its own reference, so a reset while a call is running only drops the
// desktop's reference and the client goes when the last call is done.
std::shared_ptr<Win32Desktop::UiaClient> Win32Desktop::client() {
    std::lock_guard<std::mutex> lock(client_mutex_);
    if (!client_) client_ = std::make_shared<UiaClient>();
    return client_;
}

std::vector<UiaElementPtr> Win32Desktop::root_children() {
    const std::shared_ptr<UiaClient> c = client();
    uia::IUIAutomationElement* root_raw = nullptr;
    check(c->automation->GetRootElement(&root_raw), "GetRootElement");
    Element root(root_raw);
    Ref<uia::IUIAutomationCondition> cond;
    check(c->automation->CreateTrueCondition(cond.out()), "CreateTrueCondition");
    return find_all(root.raw(), uia::TreeScope_Children, cond.p);
}

std::vector<UiaElementPtr> Win32Desktop::find_list_items(UiaElement& window) {
    const std::shared_ptr<UiaClient> c = client();
    auto* element = dynamic_cast<Element*>(&window);
    if (!element) throw PlatformError("not a UI Automation element of this desktop");
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = uia::UIA_ListItemControlTypeId;
    Ref<uia::IUIAutomationCondition> cond;
    check(c->automation->CreatePropertyCondition(uia::UIA_ControlTypePropertyId, v, cond.out()),
          "CreatePropertyCondition");
    return find_all(element->raw(), uia::TreeScope_Descendants, cond.p);
}

void Win32Desktop::reset_client() {
    std::shared_ptr<UiaClient> dropped;
    {
        std::lock_guard<std::mutex> lock(client_mutex_);
        dropped.swap(client_);
    }
    // Dropped here, outside the lock: when no call holds the client any
    // more, its own thread releases it and ends.
}

}  // namespace qv::platform::win32
