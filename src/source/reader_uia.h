#pragma once
// The chat source of mode 3: a window found through UI Automation by a part
// of its title, read from its time-stamped ListItem elements.
//
// Threads and apartments: UI Automation wants a thread in the multithreaded
// COM apartment (in a single-threaded one that pumps no messages its calls
// stall), while the Excel bridge keeps its caller's thread in the
// single-threaded one, and both run on one thread in the watcher and in the
// console's setup tests. So the reader never touches its caller's apartment:
// every UI Automation call runs on a thread of the reader's own, started at
// the first search or read and joined when the reader goes, which joins the
// multithreaded apartment before its first search and leaves it again, after
// releasing the window it holds, when the reader goes. The public calls wait for
// that thread and raise what it raised. The elements the reader hands out
// (find_source_window, window()) serve to recognise a window and to be
// passed back to get_visible_message_lines: every call on them runs on the
// reader's thread, and the reader releases its own there.

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "source/common.h"

namespace qv::source {

constexpr int UIA_TEXT_ENUM_MAX_RETRIES = 2;
constexpr double UIA_TEXT_ENUM_RETRY_DELAY_SECONDS = 0.05;

namespace detail {
class UiaThread;
}

class UiaSourceReader : public BaseSourceReader {
public:
    // Prepares the wrapper cache once per process (errors ignored) and checks
    // the title; touches no window and no COM, and starts no thread.
    UiaSourceReader(std::string source_window_title, const platform::Platform& platform);
    // Releases the held window on the reader's thread, leaves the apartment
    // that thread entered, then ends the thread.
    ~UiaSourceReader() override;

    // Searches the desktop (a second time after a type-library mismatch).
    SourceWindow find_source_window() override;
    std::vector<SourceLine> get_visible_message_lines() override;
    // Reads the given window as it is, without a validity test; the held
    // window stays as it was.
    std::vector<SourceLine> get_visible_message_lines(const platform::UiaElementPtr& window);

    const std::string& source_window_title() const { return source_window_title_; }
    const platform::UiaElementPtr& window() const { return window_; }

private:
    // Runs call on the reader's thread (started when there is none yet) and
    // waits for it; what it raises is raised here.
    template <typename Call>
    auto on_thread(Call call);

    // The work of the public calls, on the reader's thread.
    SourceWindow find_window_here();
    std::vector<SourceLine> read_lines_here(const platform::UiaElementPtr& window);
    void join_apartment();
    platform::UiaElementPtr find_source_window_once();
    bool window_valid();
    platform::UiaElementPtr ensure_window();
    std::vector<platform::UiaElementPtr> collect_list_items(platform::UiaElement& window);

    std::string source_window_title_;
    platform::UiaElementPtr window_;
    platform::Platform platform_;
    // Whether the reader's thread is in an apartment (set there, after the
    // first accepted CoInitializeEx), and whether that call entered one that
    // the thread leaves when the reader goes (S_OK or S_FALSE).
    bool apartment_joined_ = false;
    bool apartment_entered_ = false;
    std::unique_ptr<detail::UiaThread> thread_;
};

// Prepares the wrapper cache for the UI Automation reader once per process.
void prepare_uia_reader(const platform::Platform& platform);

namespace detail {
// Whether the error, or an error it was raised from, is the client layer's
// type-library mismatch.
bool is_typelib_mismatch(const std::exception_ptr& error);
// Whether the line holds a time stamp "(h:mm:ss)" / "(hh:mm:ss)", any
// decimal digits.
bool has_message_time(std::string_view line);
// The text of an element: the Text pattern's document when it has a class
// name and offers one, else its name.
std::string element_text(platform::UiaElement& element);
}  // namespace detail

}  // namespace qv::source
