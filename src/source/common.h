#pragma once
// Chat lines, their fingerprints and the watermark that turns the lines a
// source shows into the lines not seen before.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/errors.h"
#include "platform/types.h"
#include "platform/uia.h"

namespace qv::source {

// The failure of a chat source reader and of the reader factory.
class SourceReaderError : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

// One chat line: the text as the source shows it (after the reader's own
// trimming) and the text that identifies it for the watermark.
struct SourceLine {
    std::string text;
    std::string watermark_key;
    bool operator==(const SourceLine&) const = default;
};

struct SourceLineHash {
    std::size_t operator()(const SourceLine& line) const noexcept;
};

// The number of trailing lines each watermark operation examines, and the
// most distinct fingerprints a reader remembers.
constexpr long long WATERMARK_WINDOW = 1000;

// A line whose key is the given key, or the text when no key is given (an
// empty key stays empty).
SourceLine source_line(std::string text, std::optional<std::string> watermark_key = std::nullopt);
std::vector<SourceLine> as_source_lines(const std::vector<std::string>& lines);

// SHA-1 of the UTF-8 bytes of the text, 40 lower-case hex characters.
std::string message_fingerprint(std::string_view text);

// The trailing `window` elements of lines (all of them when window <= 0 or
// when there are not more); lines itself is left alone.
template <typename T>
std::vector<T> watermark_window(const std::vector<T>& lines, std::optional<long long> window = std::nullopt) {
    long long w = window.value_or(WATERMARK_WINDOW);
    if (w <= 0 || static_cast<long long>(lines.size()) <= w) return lines;
    return std::vector<T>(lines.end() - w, lines.end());
}

// The index of the first of the trailing `window` elements of a sequence of
// `size` elements (0 when window <= 0 or when there are not more).
inline std::size_t watermark_window_start(std::size_t size, std::optional<long long> window = std::nullopt) {
    const long long w = window.value_or(WATERMARK_WINDOW);
    if (w <= 0 || static_cast<long long>(size) <= w) return 0;
    return size - static_cast<std::size_t>(w);
}

// The lines of one read, shared (never changed once built) so that a reader
// can hand out its cached lines on every poll without copying them.
using SharedLines = std::shared_ptr<const std::vector<SourceLine>>;

// What find_source_window located: a window handle (the messenger's chat
// room window) and, for a UI Automation source, the window's element.
struct SourceWindow {
    platform::Handle hwnd = 0;
    platform::UiaElementPtr element;
};

// The base of every chat source reader: the concrete reader finds its window
// and reads the visible lines; the watermark operations live here.
class BaseSourceReader {
public:
    BaseSourceReader() = default;
    virtual ~BaseSourceReader() = default;
    BaseSourceReader(const BaseSourceReader&) = delete;
    BaseSourceReader& operator=(const BaseSourceReader&) = delete;

    // Locates the source window and holds on to it; SourceReaderError when
    // it cannot be found.
    virtual SourceWindow find_source_window() = 0;
    // The lines the source shows now, newest last; SourceReaderError when
    // the source cannot be read.
    virtual std::vector<SourceLine> get_visible_message_lines() = 0;

    // Starts the watermark afresh from lines, or from a fresh read.
    void initialize_watermark(bool process_existing_on_start,
                              const std::optional<std::vector<SourceLine>>& lines = std::nullopt);
    // Adds the visible lines to the watermark, forgetting nothing first.
    void reseed_watermark_from_visible();
    // The visible lines not seen before, in display order.
    std::vector<SourceLine> get_new_message_lines(bool process_existing_on_start = false);

    bool initialized() const { return initialized_; }
    std::size_t watermark_size() const { return watermark_order_.size(); }
    bool remembers(const std::string& fingerprint) const { return watermark_.count(fingerprint) != 0; }
    const std::deque<std::string>& watermark_order() const { return watermark_order_; }

protected:
    // Adds one fingerprint, forgetting the oldest beyond the bound (absent:
    // WATERMARK_WINDOW; zero or less: no bound).
    void remember(const std::string& fp, std::optional<long long> window = std::nullopt);

    // The visible lines as the watermark operations read them: by default
    // a fresh get_visible_message_lines(); a reader that keeps its lines
    // between reads returns its cache here without copying it.
    virtual SharedLines visible_lines();

private:
    void initialize_from(const std::vector<SourceLine>& current, bool process_existing_on_start);

    std::unordered_set<std::string> watermark_;
    std::deque<std::string> watermark_order_;
    bool initialized_ = false;
    // Bumped by every change of the watermark.
    std::uint64_t watermark_version_ = 0;
    // The lines of the last poll that found every window line remembered,
    // and the watermark's version after it: the same lines against the same
    // watermark find nothing new again, so that poll is answered at once.
    SharedLines quiet_lines_;
    std::uint64_t quiet_version_ = 0;
};

}  // namespace qv::source
