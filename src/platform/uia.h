#pragma once
// Windows UI Automation through one client object (IUIAutomation) per
// process, created on first use: the desktop root's direct children, a
// window's ListItem descendants, and of an element its name, class name,
// native window handle and the document text of its Text pattern.
//
// Errors:
// - FindAllError: the FindAll call itself returned a failed HRESULT;
// - TypeLibMismatchError: the client layer's interface definitions do not
//   match the UI Automation library registered on the machine (the client
//   object cannot be obtained through them);
// - ComError with kUIA_E_ELEMENTNOTAVAILABLE: the element has gone (its
//   window closed or the list item scrolled away) since it was found; an
//   unreadable name then reads like any other failed property read;
// - any other ComError / PlatformError: every other failed call.
//
// The client layer keeps two process-wide settings of the interface-wrapper
// cache (output folder and search path). The compiled client uses its own
// interface definitions and never loads code from those folders; they are
// kept so that the per-user cache folder is set up and emptied by one rule.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/com.h"
#include "platform/types.h"

namespace qv::platform {

// UIA_E_ELEMENTNOTAVAILABLE.
constexpr HResult kUIA_E_ELEMENTNOTAVAILABLE = static_cast<HResult>(0x80040201u);

class FindAllError : public ComError {
public:
    using ComError::ComError;
};

class TypeLibMismatchError : public ComError {
public:
    using ComError::ComError;
};

class UiaElement {
public:
    virtual ~UiaElement() = default;
    virtual std::u16string current_name() = 0;
    virtual std::u16string current_class_name() = 0;
    // CurrentNativeWindowHandle: 0 for an element that is no window of its own.
    virtual Handle current_native_window_handle() = 0;
    // The whole text of the Text pattern's document range (GetText(-1));
    // absent when the element does not offer the Text pattern.
    virtual std::optional<std::u16string> text_pattern_text() = 0;
};

using UiaElementPtr = std::shared_ptr<UiaElement>;

struct UiaWrapperSettings {
    std::string output_dir;                // empty: unset
    std::vector<std::string> search_path;  // ordered folders
    bool reader_prepared = false;          // the mode-3 reader's one-time preparation ran
};

class UiaApi {
public:
    virtual ~UiaApi() = default;

    // GetRootElement, then FindAll(TreeScope_Children, true condition), in
    // the order returned. Creates the client object when there is none.
    virtual std::vector<UiaElementPtr> root_children() = 0;
    // FindAll(TreeScope_Descendants, ControlType == ListItem) on the window.
    virtual std::vector<UiaElementPtr> find_list_items(UiaElement& window) = 0;
    // Drops the shared client object; the next call creates a new one. Safe
    // from any thread: a call still running keeps the object it started with.
    virtual void reset_client() = 0;

    UiaWrapperSettings& wrapper_settings() { return wrapper_settings_; }

private:
    UiaWrapperSettings wrapper_settings_;
};

}  // namespace qv::platform
