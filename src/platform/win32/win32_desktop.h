#pragma once
// The real Windows backend of the window, process, COM and UI Automation
// services. Thin: each call is the Windows call of the same name. This
// header does not include <windows.h>.

#include <memory>
#include <mutex>

#include "platform/com.h"
#include "platform/process.h"
#include "platform/uia.h"
#include "platform/window.h"

namespace qv::platform::win32 {

// How long send_message waits for another program's window to answer.
constexpr unsigned kSendMessageTimeoutMs = 3000;
// The UI Automation client's connection and transaction time-outs.
constexpr unsigned kUiaTimeoutMs = 2000;

class Win32Desktop : public WindowApi, public ProcessApi, public ComApi, public UiaApi {
public:
    // send_timeout_ms: how long send_message waits for a window to answer.
    explicit Win32Desktop(unsigned send_timeout_ms = kSendMessageTimeoutMs);
    ~Win32Desktop() override;
    Win32Desktop(const Win32Desktop&) = delete;
    Win32Desktop& operator=(const Win32Desktop&) = delete;

    // WindowApi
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
    bool set_window_pos(Handle hwnd, Handle insert_after, int x, int y, int cx, int cy, unsigned flags) override;
    std::uint32_t get_current_thread_id() override;
    bool attach_thread_input(std::uint32_t from_thread, std::uint32_t to_thread, bool attach) override;
    // SendMessageTimeoutW, SMTO_ABORTIFHUNG, the send time-out: a window that
    // does not answer in time throws MessageTimeoutError (a failed read).
    std::intptr_t send_message(Handle hwnd, unsigned msg, std::uintptr_t wparam, std::intptr_t lparam) override;
    bool window_responds(Handle hwnd, unsigned timeout_ms) override;

    // ProcessApi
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
    // OpenProcessToken + GetTokenInformation(TokenIntegrityLevel).
    std::optional<std::uint32_t> integrity_level(std::uint32_t pid) override;

    // ComApi
    HResult co_initialize_ex(std::uint32_t flags) override;
    void co_uninitialize() override;
    std::string hresult_message(HResult hr) override;

    // UiaApi
    std::vector<UiaElementPtr> root_children() override;
    std::vector<UiaElementPtr> find_list_items(UiaElement& window) override;
    void reset_client() override;

private:
    struct UiaClient;
    // The shared UI Automation client, created on first use on a thread of
    // its own that also releases it; safe across threads (see reset_client).
    std::shared_ptr<UiaClient> client();
    unsigned send_timeout_ms_;
    std::mutex client_mutex_;
    std::shared_ptr<UiaClient> client_;
};

}  // namespace qv::platform::win32
