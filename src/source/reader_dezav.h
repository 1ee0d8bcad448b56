#pragma once
// The chat source of modes 1 and 2: the messenger's chat pane, read through
// a cache keyed by the pane's text length.

#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/window.h"
#include "source/common.h"
#include "source/richedit.h"

namespace qv::source {

class DezavSourceReader : public BaseSourceReader {
public:
    DezavSourceReader(std::string source_window_title, const std::string& source_process_name,
                      platform::WindowApi& window_api, platform::ProcessApi& process_api);

    // Runs discovery again; the result's hwnd is the chat room's root window.
    SourceWindow find_source_window() override;
    std::vector<SourceLine> get_visible_message_lines() override;

    const std::string& source_window_title() const { return source_window_title_; }
    const std::string& source_process_name() const { return source_process_name_; }
    std::optional<platform::Handle> hwnd() const { return hwnd_; }
    std::optional<platform::Handle> edit_hwnd() const { return edit_hwnd_; }
    std::optional<long long> cache_len() const { return cache_len_; }

protected:
    // The cached lines themselves while the pane's length is unchanged.
    SharedLines visible_lines() override;

private:
    void invalidate_richedit_cache();
    bool chat_valid();
    void ensure_chat();
    SharedLines read_richedit_lines();

    std::string source_window_title_;
    std::string source_process_name_;
    std::optional<platform::Handle> hwnd_;
    std::optional<platform::Handle> edit_hwnd_;
    std::optional<long long> cache_len_;
    SharedLines cached_lines_;  // the lines of the last full read, built once per read
    platform::WindowApi& win_;
    platform::ProcessApi& proc_;
    PendingRemoteBlocks pending_blocks_{win_, proc_};  // tail reads that timed out
};

}  // namespace qv::source
