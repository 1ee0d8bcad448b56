#pragma once
// A simulated Windows desktop for tests and the Linux demo: processes with
// image names and pointer widths, top-level windows in z-order with child
// windows, window texts held as UTF-16 (NUL and lone surrogates allowed),
// per-process memory blocks that EM_GETTEXTRANGE really reads its range
// header from, a UI Automation tree, per-call counters, a call journal and
// fault injection.
//
// Every platform call enters through enter(name): it is counted, journalled,
// runs the hooks registered for it and may be made to fail. Call names are
// the Windows function names ("OpenProcess", "GetWindowRect", ...); a sent
// message is also entered under its message name ("WM_GETTEXT",
// "WM_GETTEXTLENGTH", "EM_GETTEXTRANGE", other numbers as "WM_<n>"). UI
// Automation calls are named "UIA.CreateClient", "UIA.RootChildren",
// "UIA.FindAll(ListItem)", "UIA.CurrentName", "UIA.CurrentClassName",
// "UIA.CurrentNativeWindowHandle", "UIA.TextPattern".
//
// A failing call behaves as Windows does: calls that return a handle, BOOL or
// count return 0 / false, CoInitializeEx returns E_FAIL; calls that throw in the interface throw
// PlatformError "<name> failed" (UI Automation calls: ComError, the FindAll
// calls FindAllError). throw_on() replaces that with any exception.
//
// A hung thread (set_hung) answers no message: send_message to its windows
// throws MessageTimeoutError and window_responds says no. A timed-out
// EM_GETTEXTRANGE is still pending in that thread, as on Windows, and runs
// when the thread resumes: it then writes into the block its header names,
// and a write into a block freed meanwhile is counted (stray_writes).
//
// Every method takes one recursive lock, so threads may share a desktop and
// hooks may call back into it. The references that window(), process() and
// the table accessors return are for the test's own thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "platform/com.h"
#include "platform/process.h"
#include "platform/sim/sim_com.h"
#include "platform/uia.h"
#include "platform/window.h"

namespace qv::platform::sim {

struct SimWindow {
    Handle hwnd = 0;
    Handle parent = 0;  // 0 for a top-level window
    std::uint32_t pid = 0;
    std::uint32_t tid = 0;
    std::u16string class_name;
    std::u16string text;  // a top-level window's title, a control's content
    Rect rect;
    bool visible = true;  // the window's own visible style
    bool minimized = false;
    bool maximized = false;
    bool topmost = false;
    std::vector<Handle> children;  // enumeration order, top child first
};

struct MemoryBlock {
    std::vector<std::uint8_t> bytes;
};

struct SimProcess {
    std::uint32_t pid = 0;
    std::optional<std::string> image_name;
    bool is_32bit = false;
    bool deny_open = false;   // OpenProcess answers access denied
    bool deny_query = false;  // IsWow64Process fails
    // The token's integrity level; absent: the token cannot be read (as for
    // a program run as administrator, seen from a normal one).
    std::optional<std::uint32_t> integrity = kIntegrityMedium;
    std::map<Address, MemoryBlock> blocks;
    Address next_alloc = 0;
};

struct MemoryWrite {
    std::uint32_t pid = 0;
    Address address = 0;
    std::vector<std::uint8_t> data;
};

struct SentMessage {
    Handle hwnd = 0;
    unsigned msg = 0;
    std::uintptr_t wparam = 0;
    std::intptr_t lparam = 0;
};

class SimDesktop;

// One element of the simulated UI Automation tree.
class SimUiaElement : public UiaElement {
public:
    std::u16string name;
    std::u16string class_name;
    Handle native_handle = 0;
    std::optional<std::u16string> text_pattern;  // offered Text pattern's document text
    bool list_item = false;
    std::vector<std::shared_ptr<SimUiaElement>> children;
    // Per-element failures (ComError "<call> failed").
    bool name_fails = false;
    bool class_name_fails = false;
    bool handle_fails = false;
    bool text_fails = false;
    // The element is no longer available: every call throws ComError
    // kUIA_E_ELEMENTNOTAVAILABLE.
    bool gone = false;

    std::u16string current_name() override;
    std::u16string current_class_name() override;
    Handle current_native_window_handle() override;
    std::optional<std::u16string> text_pattern_text() override;

private:
    friend class SimDesktop;
    SimDesktop* desk_ = nullptr;
};

class SimDesktop : public WindowApi, public ProcessApi, public ComApi, public UiaApi {
public:
    SimDesktop();

    // ---- building the desktop -------------------------------------------------
    std::uint32_t add_process(const std::string& image_name, bool is_32bit = false);
    SimProcess& process(std::uint32_t pid);
    const std::map<std::uint32_t, SimProcess>& processes() const { return processes_; }
    // Ends a process: its windows go, its handles stop working.
    void end_process(std::uint32_t pid);

    // A new top-level window goes on top of its band (topmost or not).
    Handle add_window(std::uint32_t pid, const std::string& class_name, const std::string& title,
                      Rect rect = {0, 0, 800, 600}, bool visible = true);
    // A child (or deeper) window; it belongs to the parent's process and thread.
    Handle add_child(Handle parent, const std::string& class_name, const std::string& text = "",
                     Rect rect = {0, 0, 400, 300}, bool visible = true);
    void destroy_window(Handle hwnd);
    SimWindow& window(Handle hwnd);
    bool has_window(Handle hwnd) const { return windows_.count(hwnd) != 0; }
    const std::map<Handle, SimWindow>& windows() const { return windows_; }
    // Top-level windows, top first.
    const std::vector<Handle>& z_order() const { return z_order_; }
    void set_text(Handle hwnd, std::u16string text);
    void set_text_utf8(Handle hwnd, const std::string& text);
    void set_foreground(Handle hwnd) { foreground_ = hwnd; }
    // When set, SetForegroundWindow asks it first and fails when it says no.
    std::function<bool(Handle)> foreground_policy;
    // Whether ShowWindow with an activating command (SW_SHOW, SW_RESTORE,
    // SW_SHOWNORMAL, SW_SHOWMAXIMIZED) also makes the window the foreground
    // window (asking foreground_policy). Off by default: a background
    // program's ShowWindow does not take the foreground on Windows.
    bool show_window_activates = false;
    void set_current_thread_id(std::uint32_t tid) { current_thread_id_ = tid; }
    // The thread of the window stops (true) or resumes (false) serving
    // messages; resuming runs the messages still pending in it.
    void set_hung(Handle hwnd, bool hung);
    // Pending messages that, when they ran, found their memory freed.
    int stray_writes() const { return stray_writes_; }
    // This process's own integrity level.
    std::optional<std::uint32_t> own_integrity = kIntegrityMedium;
    const std::set<std::pair<std::uint32_t, std::uint32_t>>& attached_threads() const { return attached_; }

    // ---- UI Automation tree -----------------------------------------------------
    std::shared_ptr<SimUiaElement> add_uia_window(const std::string& name, const std::string& class_name = "",
                                                  Handle native_handle = 0);
    std::shared_ptr<SimUiaElement> add_uia_child(const std::shared_ptr<SimUiaElement>& parent,
                                                 const std::string& name, bool list_item,
                                                 const std::string& class_name = "");
    std::vector<std::shared_ptr<SimUiaElement>>& uia_roots() { return uia_roots_; }
    int uia_clients_created() const { return clients_created_; }
    bool uia_client_alive() const { return client_alive_; }

    // ---- COM -----------------------------------------------------------------------
    // Results the next CoInitializeEx calls return, in turn, leaving the
    // apartments as they are; when none is queued the call joins the calling
    // thread to an apartment (see SimApartments).
    std::vector<HResult> co_initialize_results;
    // The apartments of this desktop's threads; share them with SimExcel.
    SimApartments& apartments() { return apartments_; }
    // The apartment kind of the calling thread (none: it is in no apartment).
    std::optional<std::uint32_t> apartment() const { return apartments_.kind(); }

    // ---- observation and faults ------------------------------------------------------
    int calls(const std::string& name) const;
    const std::vector<std::string>& journal() const { return journal_; }
    const std::vector<SentMessage>& messages() const { return messages_; }
    const std::vector<MemoryWrite>& memory_writes() const { return memory_writes_; }
    void clear_journal();
    // Memory blocks still allocated in a process, handles still open.
    std::size_t live_blocks(std::uint32_t pid) const;
    std::size_t open_handles() const { return handles_.size(); }

    // The nth call (1-based, counted from construction) of name fails; nth 0: every call.
    void fail_on(const std::string& name, int nth = 0);
    // As fail_on, but the call runs thrower, which throws. Each nth keeps
    // its own thrower.
    void throw_on(const std::string& name, int nth, std::function<void()> thrower);
    void clear_faults();
    // Runs hook(n) before the nth call of name (every call, n passed).
    void before(const std::string& name, std::function<void(int)> hook);
    // Virtual time: action runs at the first call made once clock.monotonic()
    // has reached at_monotonic.
    void set_clock(Clock* clock) { clock_ = clock; }
    void at(double at_monotonic, std::function<void()> action);

    // Counts, journals and runs hooks for one call; true when it must fail.
    bool enter(const std::string& name);

    // ---- WindowApi -------------------------------------------------------------------
    std::vector<Handle> enum_windows() override;
    std::vector<Handle> enum_child_windows(Handle parent) override;
    bool is_window(Handle hwnd) override;
    bool is_window_visible(Handle hwnd) override;
    bool is_iconic(Handle hwnd) override;
    std::u16string get_window_text(Handle hwnd) override;
    std::u16string get_class_name(Handle hwnd) override;
    Rect get_window_rect(Handle hwnd) override;
    ThreadProcessId get_window_thread_process_id(Handle hwnd) override;
    Handle get_ancestor(Handle hwnd, unsigned flags) override;
    Handle get_parent(Handle hwnd) override;
    WindowPlacement get_window_placement(Handle hwnd) override;
    Handle window_from_point(Point pt) override;
    Handle get_foreground_window() override;
    bool set_foreground_window(Handle hwnd) override;
    bool bring_window_to_top(Handle hwnd) override;
    bool show_window(Handle hwnd, int cmd) override;
    bool set_window_pos(Handle hwnd, Handle insert_after, int x, int y, int cx, int cy,
                        unsigned flags) override;
    std::uint32_t get_current_thread_id() override;
    bool attach_thread_input(std::uint32_t from_thread, std::uint32_t to_thread, bool attach) override;
    std::intptr_t send_message(Handle hwnd, unsigned msg, std::uintptr_t wparam, std::intptr_t lparam) override;
    bool window_responds(Handle hwnd, unsigned timeout_ms) override;

    // ---- ProcessApi ------------------------------------------------------------------
    std::vector<ProcessEntry> enumerate_processes() override;
    std::optional<std::string> process_image_name(std::uint32_t pid) override;
    Handle open_process(std::uint32_t access, bool inherit, std::uint32_t pid) override;
    bool close_handle(Handle handle) override;
    bool is_wow64_process(Handle process, bool* wow64) override;
    Address virtual_alloc_ex(Handle process, Address address, std::size_t size, std::uint32_t allocation_type,
                             std::uint32_t protect) override;
    bool virtual_free_ex(Handle process, Address address, std::size_t size, std::uint32_t free_type) override;
    bool write_process_memory(Handle process, Address address, const void* data, std::size_t size,
                              std::size_t* written) override;
    bool read_process_memory(Handle process, Address address, void* buffer, std::size_t size,
                             std::size_t* read) override;
    std::optional<std::uint32_t> integrity_level(std::uint32_t pid) override;

    // ---- ComApi ----------------------------------------------------------------------
    HResult co_initialize_ex(std::uint32_t flags) override;
    void co_uninitialize() override;
    std::string hresult_message(HResult hr) override;

    // ---- UiaApi ----------------------------------------------------------------------
    std::vector<UiaElementPtr> root_children() override;
    std::vector<UiaElementPtr> find_list_items(UiaElement& window) override;
    void reset_client() override;

private:
    // The calls of one name that fail, each with its own thrower (empty: the
    // plain failure of the call).
    struct Fault {
        std::map<int, std::function<void()>> nth;
        bool always = false;
        std::function<void()> always_thrower;
    };
    struct OpenHandle {
        std::uint32_t pid = 0;
        std::uint32_t access = 0;
    };

    SimWindow* find(Handle hwnd);
    SimWindow& must(Handle hwnd, const char* call);
    void fail_throw(const std::string& name);
    Handle root_of(Handle hwnd);
    void raise_in_band(Handle top);
    void lower_to_bottom(Handle top);
    void drop_foreground_if(Handle top);
    Handle deepest_child_at(Handle parent, Point pt);
    void collect_children(Handle parent, std::vector<Handle>& out);
    OpenHandle* handle_entry(Handle h);
    MemoryBlock* block_at(SimProcess& p, Address address, std::size_t size, std::size_t* offset);
    void ensure_client();
    std::intptr_t run_message(SimWindow& w, unsigned msg, std::uintptr_t wparam, std::intptr_t lparam,
                              bool* missed_memory);

    mutable std::recursive_mutex mutex_;
    std::map<std::uint32_t, SimProcess> processes_;
    std::map<Handle, SimWindow> windows_;
    std::vector<Handle> z_order_;
    std::map<Handle, OpenHandle> handles_;
    Handle foreground_ = 0;
    std::uint32_t current_thread_id_ = 1;
    std::set<std::pair<std::uint32_t, std::uint32_t>> attached_;
    std::uint32_t next_pid_ = 1000;
    Handle next_hwnd_ = 0x10010;
    Handle next_handle_ = 0x200;
    SimApartments apartments_;
    std::set<std::uint32_t> hung_threads_;
    std::vector<SentMessage> pending_;
    int stray_writes_ = 0;

    std::vector<std::shared_ptr<SimUiaElement>> uia_roots_;
    bool client_alive_ = false;
    int clients_created_ = 0;

    std::map<std::string, int> counts_;
    std::vector<std::string> journal_;
    std::vector<SentMessage> messages_;
    std::vector<MemoryWrite> memory_writes_;
    std::map<std::string, Fault> faults_;
    std::map<std::string, std::vector<std::function<void(int)>>> hooks_;
    Clock* clock_ = nullptr;
    std::vector<std::pair<double, std::function<void()>>> timed_;
};

}  // namespace qv::platform::sim
