// The test host stands up as the backend tests expect: a chat room window
// with a Korean title owned by another process, a TJvRichEdit chat pane with
// Korean text, a lower input box of the same class, and the Notepad window.
#include <gtest/gtest.h>

#include "win32/host_process.h"

namespace {

std::u16string text_of(HWND hwnd) {
    const auto len = SendMessageW(hwnd, WM_GETTEXTLENGTH, 0, 0);
    std::u16string buf(static_cast<std::size_t>(len) + 1, u'\0');
    const auto got = SendMessageW(hwnd, WM_GETTEXT, buf.size(), reinterpret_cast<LPARAM>(buf.data()));
    buf.resize(static_cast<std::size_t>(got));
    return buf;
}

TEST(Win32Host, WindowsAndCommands) {
    qv::test::HostProcess host(L"채권 호가방 26-5");
    EXPECT_NE(host.pid(), GetCurrentProcessId());
    EXPECT_EQ(qv::utf16_to_utf8(text_of(host.chat_room())), "채권 호가방 26-5");
    EXPECT_EQ(qv::utf16_to_utf8(text_of(host.notepad())), "메모장");

    RECT pane{}, input{};
    GetWindowRect(host.chat_pane(), &pane);
    GetWindowRect(host.input_box(), &input);
    EXPECT_GE(pane.bottom - pane.top, 80);
    EXPECT_LT(input.bottom - input.top, 80);

    host.set_chat("[오후 3:00] 김민수 : 26-5 485 팔자 10억");
    host.append_chat("\r[오후 3:01] 이서연 : 확인");
    // RichEdit keeps paragraph ends as a bare CR; WM_GETTEXT hands them out as CR LF.
    EXPECT_EQ(qv::utf16_to_utf8(text_of(host.chat_pane())),
              "[오후 3:00] 김민수 : 26-5 485 팔자 10억\r\n[오후 3:01] 이서연 : 확인");
    host.set_notepad("보냄");
    EXPECT_EQ(qv::utf16_to_utf8(text_of(host.notepad_edit())), "보냄");
}

TEST(Win32Host, EndsWithItsOwner) {
    HANDLE process = nullptr;
    {
        qv::test::HostProcess host;
        ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), host.process(), GetCurrentProcess(), &process, SYNCHRONIZE,
                                    FALSE, 0));
    }
    EXPECT_EQ(WaitForSingleObject(process, 0), WAIT_OBJECT_0);
    CloseHandle(process);
}

}  // namespace
