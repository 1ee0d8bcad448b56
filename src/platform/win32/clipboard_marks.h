#pragma once
// The marks that go beside a reply's text on the clipboard. This header does
// not include <windows.h>.

#include <cstdint>
#include <functional>

namespace qv::platform::win32 {

// Places the marks on the open clipboard, each through set(format, value),
// which throws when the clipboard refuses it. The marks that keep the reply
// out of the clipboard history, the cloud clipboard and clipboard monitors
// come first, and their failure is the caller's; the text's locale (Korean)
// follows and is best effort: without it only programs that paste ANSI text
// lose the Korean letters.
void mark_reply(const std::function<void(unsigned format, std::uint32_t value)>& set);

}  // namespace qv::platform::win32
