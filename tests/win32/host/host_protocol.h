#pragma once
// What the Win32 test host and the tests that drive it agree on.

namespace qv::test {

// WM_COPYDATA commands (dwData) sent to the chat room window; the payload is
// UTF-16 text without a terminator.
constexpr unsigned long kCmdAppendChat = 1;
constexpr unsigned long kCmdSetChat = 2;
constexpr unsigned long kCmdSetNotepad = 3;

constexpr wchar_t kChatRoomClass[] = L"QvHostChatRoom";
constexpr wchar_t kChatPaneClass[] = L"TJvRichEdit";
constexpr wchar_t kNotepadClass[] = L"Notepad";
constexpr wchar_t kNotepadTitle[] = L"메모장";
constexpr wchar_t kDefaultChatTitle[] = L"26-5 호가방";

}  // namespace qv::test
