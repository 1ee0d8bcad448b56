#include "source/reader_uia.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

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

// The reader's own thread: runs one call at a time for whoever waits on it.
// A call made from the thread itself runs at once.
class UiaThread {
public:
    UiaThread() : thread_([this] { serve(); }) {}

    ~UiaThread() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    UiaThread(const UiaThread&) = delete;
    UiaThread& operator=(const UiaThread&) = delete;

    void run(const std::function<void()>& call) {
        if (std::this_thread::get_id() == thread_.get_id()) {
            call();
            return;
        }
        std::lock_guard<std::mutex> one_at_a_time(callers_);
        std::unique_lock<std::mutex> lock(mutex_);
        call_ = &call;
        done_ = false;
        error_ = nullptr;
        wake_.notify_all();
        finished_.wait(lock, [this] { return done_; });
        call_ = nullptr;
        if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    }

private:
    // Every error of a call is handed to its caller: nothing escapes the thread.
    void serve() noexcept {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stopping_ || (call_ && !done_); });
            if (!call_ || done_) return;  // stopping, nothing waiting
            const std::function<void()>* call = call_;
            lock.unlock();
            std::exception_ptr error;
            try {
                (*call)();
            } catch (...) {
                error = std::current_exception();
            }
            lock.lock();
            error_ = error;
            done_ = true;
            finished_.notify_all();
        }
    }

    std::mutex callers_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable finished_;
    const std::function<void()>* call_ = nullptr;
    bool done_ = false;
    bool stopping_ = false;
    std::exception_ptr error_;
    std::thread thread_;  // last: it starts serving once the members above exist
};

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

UiaSourceReader::~UiaSourceReader() {
    if (!thread_) return;
    try {
        // The thread's last work: let go of the window, then leave the
        // apartment it entered, before it ends.
        thread_->run([this] {
            window_.reset();
            if (apartment_entered_) platform_.com.co_uninitialize();
            apartment_entered_ = false;
        });
    } catch (...) {
    }
}

template <typename Call>
auto UiaSourceReader::on_thread(Call call) {
    if (!thread_) {
        try {
            thread_ = std::make_unique<detail::UiaThread>();
        } catch (const std::system_error& e) {
            throw SourceReaderError(std::string("UI Automation thread could not be started: ") + e.what(),
                                    std::current_exception());
        }
    }
    std::optional<std::invoke_result_t<Call&>> result;
    thread_->run([&] { result.emplace(call()); });
    return std::move(*result);
}

SourceWindow UiaSourceReader::find_source_window() {
    return on_thread([this] { return find_window_here(); });
}

std::vector<SourceLine> UiaSourceReader::get_visible_message_lines() {
    return on_thread([this] { return read_lines_here(nullptr); });
}

std::vector<SourceLine> UiaSourceReader::get_visible_message_lines(const UiaElementPtr& window) {
    return on_thread([this, &window] { return read_lines_here(window); });
}

SourceWindow UiaSourceReader::find_window_here() {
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

// Once per thread: the reader's thread stays in the apartment until the
// reader goes.
void UiaSourceReader::join_apartment() {
    if (apartment_joined_) return;
    const platform::HResult hr = platform_.com.co_initialize_ex(platform::kCoinitMultithreaded);
    if (hr != platform::kS_OK && hr != platform::kS_FALSE && hr != platform::kRPC_E_CHANGED_MODE) {
        const std::string text = platform::com_error_text(platform_.com, hr);
        throw SourceReaderError("COM initialize failed for UIA source: " + text,
                                std::make_exception_ptr(platform::ComError(text, hr)));
    }
    apartment_joined_ = true;
    // Under another kind already there the thread entered nothing to leave.
    apartment_entered_ = hr != platform::kRPC_E_CHANGED_MODE;
}

UiaElementPtr UiaSourceReader::find_source_window_once() {
    join_apartment();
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
    return find_window_here().element;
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

std::vector<SourceLine> UiaSourceReader::read_lines_here(const UiaElementPtr& window) {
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
