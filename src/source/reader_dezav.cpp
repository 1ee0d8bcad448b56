#include "source/reader_dezav.h"

#include <exception>
#include <memory>

#include "base/text.h"
#include "source/richedit.h"

namespace qv::source {

namespace {

const SharedLines& no_lines() {
    static const SharedLines empty = std::make_shared<const std::vector<SourceLine>>();
    return empty;
}

}  // namespace

DezavSourceReader::DezavSourceReader(std::string source_window_title, const std::string& source_process_name,
                                     platform::WindowApi& window_api, platform::ProcessApi& process_api)
    : source_window_title_(std::move(source_window_title)),
      source_process_name_(strip(source_process_name)),
      win_(window_api),
      proc_(process_api) {
    if (source_process_name_.empty()) throw SourceReaderError("Source_process_name is required");
    if (strip(source_window_title_).empty()) throw SourceReaderError("Source_window_title is required");
    invalidate_richedit_cache();
}

SourceWindow DezavSourceReader::find_source_window() {
    std::pair<platform::Handle, platform::Handle> found;
    try {
        found = find_chat_richedit(win_, proc_, source_process_name_, source_window_title_);
    } catch (const RichEditReaderError& e) {
        throw SourceReaderError(e.what(), std::current_exception());
    }
    if (!edit_hwnd_ || *edit_hwnd_ != found.second) invalidate_richedit_cache();
    hwnd_ = found.first;
    edit_hwnd_ = found.second;
    return SourceWindow{found.first, nullptr};
}

void DezavSourceReader::invalidate_richedit_cache() {
    cache_len_.reset();
    cached_lines_ = no_lines();
}

bool DezavSourceReader::chat_valid() {
    return edit_hwnd_ && *edit_hwnd_ != 0 && win_.is_window(*edit_hwnd_) && hwnd_ && *hwnd_ != 0 &&
           win_.is_window(*hwnd_);
}

void DezavSourceReader::ensure_chat() {
    if (!chat_valid()) find_source_window();
}

SharedLines DezavSourceReader::read_richedit_lines() {
    if (!edit_hwnd_) throw SourceReaderError("TJvRichEdit hwnd not resolved");
    const long long char_len = read_richedit_length(win_, *edit_hwnd_);
    if (resolve_gettext_read(char_len, cache_len_) == "use_cache") return cached_lines_;
    RichEditSnapshot snap;
    try {
        snap = read_richedit_snapshot(win_, proc_, *edit_hwnd_, MAX_TEXT_CHARS, &pending_blocks_);
    } catch (const RichEditReaderError& e) {
        throw SourceReaderError(e.what(), std::current_exception());
    }
    auto lines = std::make_shared<std::vector<SourceLine>>();
    lines->reserve(snap.lines.size());
    for (auto& text : snap.lines) {
        std::string key = text;
        lines->push_back(SourceLine{std::move(text), std::move(key)});
    }
    cache_len_ = snap.char_len;
    cached_lines_ = std::move(lines);
    return cached_lines_;
}

SharedLines DezavSourceReader::visible_lines() {
    ensure_chat();
    return read_richedit_lines();
}

std::vector<SourceLine> DezavSourceReader::get_visible_message_lines() { return *visible_lines(); }

}  // namespace qv::source
