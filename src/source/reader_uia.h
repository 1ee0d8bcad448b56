#pragma once
// The chat source of mode 3: a window found through UI Automation by a part
// of its title, read from its time-stamped ListItem elements.

#include <exception>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "source/common.h"

namespace qv::source {

constexpr int UIA_TEXT_ENUM_MAX_RETRIES = 2;
constexpr double UIA_TEXT_ENUM_RETRY_DELAY_SECONDS = 0.05;

class UiaSourceReader : public BaseSourceReader {
public:
    // Prepares the wrapper cache once per process (errors ignored) and checks
    // the title; touches no window and no COM.
    UiaSourceReader(std::string source_window_title, const platform::Platform& platform);

    // Searches the desktop (a second time after a type-library mismatch).
    SourceWindow find_source_window() override;
    std::vector<SourceLine> get_visible_message_lines() override;
    // Reads the given window as it is, without a validity test; the held
    // window stays as it was.
    std::vector<SourceLine> get_visible_message_lines(const platform::UiaElementPtr& window);

    const std::string& source_window_title() const { return source_window_title_; }
    const platform::UiaElementPtr& window() const { return window_; }

private:
    platform::UiaElementPtr find_source_window_once();
    bool window_valid();
    platform::UiaElementPtr ensure_window();
    std::vector<platform::UiaElementPtr> collect_list_items(platform::UiaElement& window);

    std::string source_window_title_;
    platform::UiaElementPtr window_;
    platform::Platform platform_;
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
