#include "source/reader_uia.h"

#include <set>

#include "base/repr.h"
#include "base/text.h"
#include "base/utf.h"
#include "source/uia_wrapper_cache.h"

namespace qv::source {

using platform::UiaElementPtr;

namespace detail {

bool is_typelib_mismatch(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const platform::TypeLibMismatchError&) {
        return true;
    } catch (const Error& e) {
        return is_typelib_mismatch(e.cause());
    } catch (...) {
        return false;
    }
}

bool has_message_time(std::string_view line) {
    std::u32string cps;
    try {
        cps = utf8_to_u32(line);
    } catch (const std::exception&) {
        return false;
    }
    auto digits = [&](std::size_t pos, std::size_t n) {
        if (pos + n > cps.size()) return false;
        for (std::size_t i = 0; i < n; ++i)
            if (!is_decimal(cps[pos + i])) return false;
        return true;
    };
    for (std::size_t i = 0; i < cps.size(); ++i) {
        if (cps[i] != U'(') continue;
        std::size_t p = i + 1, lead = 0;
        while (lead < 2 && p < cps.size() && is_decimal(cps[p])) {
            ++lead;
            ++p;
        }
        if (lead == 0 || p >= cps.size() || cps[p] != U':') continue;
        if (!digits(p + 1, 2) || p + 3 >= cps.size() || cps[p + 3] != U':') continue;
        if (!digits(p + 4, 2) || p + 6 >= cps.size() || cps[p + 6] != U')') continue;
        return true;
    }
    return false;
}

std::string element_text(platform::UiaElement& element) {
    std::u16string cls;
    try {
        cls = element.current_class_name();
    } catch (const platform::ComError&) {
        cls.clear();
    }
    if (!cls.empty()) {
        try {
            if (auto text = element.text_pattern_text()) return utf16_to_utf8(*text, true);
        } catch (const platform::ComError&) {
        }
    }
    try {
        return utf16_to_utf8(element.current_name(), true);
    } catch (const platform::ComError&) {
        return "";
    }
}

}  // namespace detail

void prepare_uia_reader(const platform::Platform& platform) {
    auto& settings = platform.uia.wrapper_settings();
    if (settings.reader_prepared) return;
    try {
        ensure_uia_wrapper_cache(platform.uia, platform.env);
    } catch (...) {
    }
    settings.reader_prepared = true;
}

UiaSourceReader::UiaSourceReader(std::string source_window_title, const platform::Platform& platform)
    : source_window_title_(std::move(source_window_title)), platform_(platform) {
    prepare_uia_reader(platform_);
    if (strip(source_window_title_).empty()) throw SourceReaderError("Source_window_title is required");
}

SourceWindow UiaSourceReader::find_source_window() {
    for (int attempt = 0;; ++attempt) {
        try {
            UiaElementPtr found = find_source_window_once();
            return SourceWindow{0, found};
        } catch (const SourceReaderError&) {
            if (attempt == 0 && detail::is_typelib_mismatch(std::current_exception())) {
                clear_uia_wrapper_cache(platform_.uia, platform_.env);
                continue;
            }
            throw;
        } catch (const std::exception& e) {
            if (attempt == 0 && detail::is_typelib_mismatch(std::current_exception())) {
                clear_uia_wrapper_cache(platform_.uia, platform_.env);
                continue;
            }
            throw SourceReaderError(std::string("Source window resolve failed: ") + e.what(),
                                    std::current_exception());
        }
    }
}

UiaElementPtr UiaSourceReader::find_source_window_once() {
    const platform::HResult hr = platform_.com.co_initialize_ex(platform::kCoinitMultithreaded);
    if (hr != platform::kS_OK && hr != platform::kS_FALSE && hr != platform::kRPC_E_CHANGED_MODE) {
        const std::string text = platform::com_error_text(platform_.com, hr);
        throw SourceReaderError("COM initialize failed for UIA source: " + text,
                                std::make_exception_ptr(platform::ComError(text, hr)));
    }
    const std::string needle = lower(source_window_title_);

    std::vector<UiaElementPtr> roots;
    try {
        roots = platform_.uia.root_children();
    } catch (const platform::FindAllError&) {
        roots.clear();
    } catch (const std::exception& e) {
        throw SourceReaderError(std::string("Failed to enumerate UIA desktop windows: ") + e.what(),
                                std::current_exception());
    }

    std::vector<std::pair<UiaElementPtr, std::string>> noted;
    for (const auto& w : roots) {
        try {
            std::string text = detail::element_text(*w);
            if (lower(text).find(needle) != std::string::npos) noted.emplace_back(w, std::move(text));
        } catch (const std::exception&) {
        }
    }
    if (noted.empty())
        throw SourceReaderError("Window containing title '" + source_window_title_ + "' not found");
    if (noted.size() > 1) {
        std::set<std::string> titles;  // UTF-8 byte order is code-point order
        for (const auto& n : noted) titles.insert(n.second);
        throw SourceReaderError("Ambiguous source windows matching " + qv::quoted(source_window_title_) + ": " +
                                qv::quoted_list(std::vector<std::string>(titles.begin(), titles.end())));
    }
    window_ = noted.front().first;
    return window_;
}

bool UiaSourceReader::window_valid() {
    if (!window_) return false;
    platform::Handle h = 0;
    try {
        h = window_->current_native_window_handle();
    } catch (const std::exception&) {
        return false;
    }
    return h != 0 && platform_.window.is_window(h) && platform_.window.is_window_visible(h);
}

UiaElementPtr UiaSourceReader::ensure_window() {
    if (window_valid()) return window_;
    return find_source_window().element;
}

std::vector<UiaElementPtr> UiaSourceReader::collect_list_items(platform::UiaElement& window) {
    for (int attempt = 0;; ++attempt) {
        std::vector<UiaElementPtr> items;
        try {
            items = platform_.uia.find_list_items(window);
        } catch (const platform::FindAllError&) {
            items.clear();
        } catch (const std::exception& e) {
            if (attempt < UIA_TEXT_ENUM_MAX_RETRIES) {
                platform_.clock.sleep(UIA_TEXT_ENUM_RETRY_DELAY_SECONDS);
                continue;
            }
            throw SourceReaderError(std::string("Failed to enumerate ListItem controls: ") + e.what(),
                                    std::current_exception());
        }
        if (items.empty()) throw SourceReaderError("No UIA ListItem controls");
        return items;
    }
}

std::vector<SourceLine> UiaSourceReader::get_visible_message_lines() {
    return get_visible_message_lines(nullptr);
}

std::vector<SourceLine> UiaSourceReader::get_visible_message_lines(const UiaElementPtr& window) {
    UiaElementPtr win = window ? window : ensure_window();
    const auto items = collect_list_items(*win);
    std::vector<SourceLine> result;
    for (const auto& item : items) {
        std::string raw;
        try {
            raw = detail::element_text(*item);
        } catch (const std::exception& e) {
            throw SourceReaderError(std::string("Failed to read UIA ListItem: ") + e.what(),
                                    std::current_exception());
        }
        for (const auto& piece : splitlines(raw)) {
            std::string line = strip(piece);
            if (!line.empty() && detail::has_message_time(line)) result.push_back(source_line(line));
        }
    }
    return result;
}

}  // namespace qv::source
