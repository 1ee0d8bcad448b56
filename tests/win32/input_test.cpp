// The Windows keyboard, mouse and clipboard services, and the chat sender
// built on them, typing into the test host's windows from another process.
#include <gtest/gtest.h>

#include <cstring>
#include <future>

#include "base/clock.h"
#include "base/utf.h"
#include "config/loader.h"
#include "platform/input.h"
#include "platform/win32/clipboard_marks.h"
#include "platform/win32/send_input.h"
#include "platform/win32/win32_desktop.h"
#include "send/calibration.h"
#include "send/ui.h"
#include "win32/host_process.h"

namespace qv::send {
namespace {

using platform::Handle;

Handle handle_of(HWND hwnd) { return static_cast<Handle>(reinterpret_cast<std::uintptr_t>(hwnd)); }

std::string text_of(HWND hwnd) {
    const auto len = SendMessageW(hwnd, WM_GETTEXTLENGTH, 0, 0);
    std::u16string buf(static_cast<std::size_t>(len) + 1, u'\0');
    const auto got = SendMessageW(hwnd, WM_GETTEXT, buf.size(), reinterpret_cast<LPARAM>(buf.data()));
    buf.resize(static_cast<std::size_t>(got));
    return utf16_to_utf8(buf);
}

// Input reaches the host asynchronously: wait, up to a limit, until it shows.
bool eventually(const std::function<bool()>& done) {
    const DWORD start = GetTickCount();
    while (!done()) {
        if (GetTickCount() - start > 5000) return false;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    }
    return true;
}

config::Config send_config(int mode, std::string title, double x, double y) {
    return config::Config{
        .mode = mode,
        .source_window_title = "",
        .source_process_name = "",
        .poll_interval_ms = 100,
        .process_existing_on_start = false,
        .excel_workbook = "",
        .excel_sheet = "",
        .sanity_abs_floor = 0.0,
        .send_process_name = "qv_win32_host.exe",
        .send_window_title = std::move(title),
        .message_template = "",
        .send_input_x = x,
        .send_input_y = y,
        .send_foreground_retry_pause_seconds = 0.05,
        .send_activate_show_pause_seconds = 0.05,
        .send_after_activate_pause_seconds = 0.05,
        .send_input_click_pause_seconds = 0.05,
        .send_paste_pause_seconds = 0.1,
        .send_send_pause_seconds = 0.1,
        .stop_flag_path = {},
        .log_level = "INFO",
        .log_path = {},
        .config_path = {},
        .sent_after = "one-shot",
    };
}

class InputTest : public ::testing::Test {
protected:
    test::HostProcess host;
    platform::win32::Win32Desktop desktop;
    std::unique_ptr<platform::InputApi> input = platform::make_win32_input();
    TargetCache cache;
    ChatSender sender{SendServices{desktop, desktop, *input, system_clock()}, cache};
};

TEST_F(InputTest, ClipboardHoldsUnicodeText) {
    for (const std::u16string text : {u"26-5 485 팔자 10억 ✓", u"", u"줄 하나\r\n줄 둘"}) {
        input->set_clipboard_text(text);
        EXPECT_EQ(input->get_clipboard_text(), text);
    }
}

TEST_F(InputTest, ClickMovesTheCursorAndReleasesTheButton) {
    RECT r{};
    GetWindowRect(host.notepad_edit(), &r);
    const platform::Point at{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
    input->click_at(at);
    EXPECT_TRUE(eventually([&] { return input->get_cursor_pos() == at; }));
    EXPECT_TRUE(eventually([&] { return !platform::primary_button_down(*input); }));
    EXPECT_EQ(desktop.window_from_point(at), handle_of(host.notepad_edit()));
}

TEST_F(InputTest, SendsIntoNotepad) {
    const auto cfg = send_config(2, "메모장", 0.5, 0.5);
    EXPECT_EQ(sender.find_target_window(cfg), std::optional<Handle>(handle_of(host.notepad())));

    sender.send_text("26-5 485 팔자 확인", cfg);
    EXPECT_TRUE(eventually([&] { return text_of(host.notepad_edit()) == "26-5 485 팔자 확인\r\n"; }))
        << text_of(host.notepad_edit());
    EXPECT_EQ(desktop.get_foreground_window(), handle_of(host.notepad()));
}

TEST_F(InputTest, SendsIntoTheChatRoomInputBox) {
    // Mode 1: the room's title must match exactly; the click lands in the
    // input box below the chat pane.
    RECT room{}, box{};
    GetWindowRect(host.chat_room(), &room);
    GetWindowRect(host.input_box(), &box);
    const double y = ((box.top + box.bottom) / 2.0 - room.top) / (room.bottom - room.top);
    const auto cfg = send_config(1, utf16_to_utf8(std::u16string(test::kDefaultChatTitle, test::kDefaultChatTitle +
                                                                     wcslen(test::kDefaultChatTitle))),
                                 0.5, y);
    sender.send_text("26-5 485 내자", cfg);
    EXPECT_TRUE(eventually([&] { return text_of(host.input_box()).rfind("26-5 485 내자", 0) == 0; }))
        << text_of(host.input_box());
    EXPECT_EQ(text_of(host.chat_pane()).find("내자"), std::string::npos);
}

INPUT key_input(WORD vk, bool up) {
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = vk;
    in.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    return in;
}

INPUT mouse_input(DWORD flags) {
    INPUT in{};
    in.type = INPUT_MOUSE;
    in.mi.dwFlags = flags;
    return in;
}

// An event as text, for comparing lists: "Ctrl up", "V down", "left up".
std::string describe(const INPUT& in) {
    if (in.type == INPUT_KEYBOARD) {
        const std::string name = in.ki.wVk == VK_CONTROL ? "Ctrl" : in.ki.wVk == VK_RETURN ? "Enter"
                                                                  : std::string(1, static_cast<char>(in.ki.wVk));
        return name + ((in.ki.dwFlags & KEYEVENTF_KEYUP) ? " up" : " down");
    }
    if (in.mi.dwFlags & MOUSEEVENTF_LEFTUP) return "left up";
    if (in.mi.dwFlags & MOUSEEVENTF_LEFTDOWN) return "left down";
    return "move";
}

TEST_F(InputTest, AHungTargetFailsTheSendInsteadOfHoldingIt) {
    // The host's UI thread stops pumping: raising or pinning its window would
    // wait for it for good. The send and the test click fail instead.
    const auto cfg = send_config(2, "메모장", 0.5, 0.5);
    const std::string expected =
        "Send target window is not responding hwnd=" + std::to_string(handle_of(host.notepad()));
    host.hang(60000);
    for (const bool click : {false, true}) {
        try {
            if (click) sender.click_only(cfg);
            else sender.send_text("26-5 485", cfg);
            ADD_FAILURE() << "a hung target took the " << (click ? "click" : "reply");
        } catch (const SendError& e) {
            EXPECT_EQ(e.what(), expected);
        }
    }
}

TEST_F(InputTest, KeysCarryTheirScanCodes) {
    // Remote-desktop clients drop key events without a scan code.
    sender.send_text("x", send_config(2, "메모장", 0.5, 0.5));
    input->keybd_event(VK_MENU, 0, 0, 0);  // the foreground Alt tap
    input->keybd_event(VK_MENU, 0, KEYEVENTF_KEYUP, 0);
    for (const UINT vk : {UINT{VK_CONTROL}, UINT{'V'}, UINT{VK_RETURN}, UINT{VK_MENU}}) {
        const long expected = 1 + static_cast<long>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
        ASSERT_GT(expected, 1);
        EXPECT_TRUE(eventually([&] { return host.last_key_scan(vk) == expected; }))
            << "vk " << vk << ": " << host.last_key_scan(vk) - 1;
    }
    EXPECT_TRUE(eventually([&] { return (GetAsyncKeyState(VK_MENU) & 0x8000) == 0; }));
}

TEST_F(InputTest, AReplyStaysOutOfTheClipboardHistory) {
    input->set_clipboard_text(u"26-5 485 팔자");
    ASSERT_TRUE(OpenClipboard(nullptr));
    EXPECT_TRUE(IsClipboardFormatAvailable(RegisterClipboardFormatW(L"ExcludeClipboardContentFromMonitorProcessing")));
    for (const wchar_t* name : {L"CanIncludeInClipboardHistory", L"CanUploadToCloudClipboard"}) {
        HANDLE data = GetClipboardData(RegisterClipboardFormatW(name));
        ASSERT_NE(data, nullptr) << "no " << utf16_to_utf8(reinterpret_cast<const char16_t*>(name));
        DWORD value = 1;
        ASSERT_GE(GlobalSize(data), sizeof value);
        std::memcpy(&value, GlobalLock(data), sizeof value);
        GlobalUnlock(data);
        EXPECT_EQ(value, 0u);
    }
    CloseClipboard();
    EXPECT_EQ(input->get_clipboard_text(), u"26-5 485 팔자");
}

TEST(ClipboardMarks, AReplyStaysOutOfTheHistoryEvenWhenItsLocaleIsRefused) {
    // The locale is best effort; the marks that keep the reply private are not.
    std::vector<unsigned> placed;
    const auto refuse_locale = [&](unsigned format, std::uint32_t value) {
        if (format == CF_LOCALE) throw platform::PlatformError("SetClipboardData failed", 5);
        EXPECT_EQ(value, 0u);
        placed.push_back(format);
    };
    EXPECT_NO_THROW(platform::win32::mark_reply(refuse_locale));
    std::vector<unsigned> wanted;
    for (const wchar_t* name : {L"ExcludeClipboardContentFromMonitorProcessing", L"CanIncludeInClipboardHistory",
                                L"CanUploadToCloudClipboard"})
        wanted.push_back(RegisterClipboardFormatW(name));
    EXPECT_EQ(placed, wanted);

    // A refused privacy mark fails the copy.
    const auto refuse_history = [&](unsigned format, std::uint32_t) {
        if (format == wanted[1]) throw platform::PlatformError("SetClipboardData failed", 5);
    };
    EXPECT_THROW(platform::win32::mark_reply(refuse_history), platform::PlatformError);
}

TEST_F(InputTest, AReaderOfAnsiTextGetsTheReplyInTheKoreanCodePage) {
    // A program that pastes CF_TEXT gets the text converted through the
    // clipboard's locale: Korean bytes (code page 949), not "?".
    const std::u16string reply = u"26-5 485 팔자 10억";
    input->set_clipboard_text(reply);
    const auto* wide = reinterpret_cast<const wchar_t*>(reply.c_str());
    std::string korean(64, '\0');
    korean.resize(static_cast<std::size_t>(WideCharToMultiByte(949, 0, wide, static_cast<int>(reply.size()),
                                                               korean.data(), static_cast<int>(korean.size()),
                                                               nullptr, nullptr)));
    ASSERT_EQ(korean.size(), reply.size() + 3) << "two bytes for each of the three Korean letters";

    ASSERT_TRUE(OpenClipboard(nullptr));
    HANDLE locale = GetClipboardData(CF_LOCALE);
    ASSERT_NE(locale, nullptr);
    LCID lcid = 0;
    ASSERT_GE(GlobalSize(locale), sizeof lcid);
    std::memcpy(&lcid, GlobalLock(locale), sizeof lcid);
    GlobalUnlock(locale);
    EXPECT_EQ(lcid, 0x0412u);
    HANDLE ansi = GetClipboardData(CF_TEXT);
    ASSERT_NE(ansi, nullptr);
    const char* bytes = static_cast<const char*>(GlobalLock(ansi));
    const std::string got(bytes, strnlen(bytes, GlobalSize(ansi)));
    GlobalUnlock(ansi);
    CloseClipboard();
    EXPECT_EQ(got, korean);
}

// Swapped mouse buttons for the test's span (a setting of the whole session).
class SwappedButtons {
public:
    SwappedButtons() { SwapMouseButton(TRUE); }
    ~SwappedButtons() { SwapMouseButton(FALSE); }
    SwappedButtons(const SwappedButtons&) = delete;
    SwappedButtons& operator=(const SwappedButtons&) = delete;
};

bool running_under_wine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST_F(InputTest, TheClickPressesThePrimaryButton) {
    // With swapped buttons the click presses the physical right button, the
    // primary one. What the window then receives differs by host:
    // - Windows swaps an injected press as it swaps a physical one, so the
    //   window gets the primary button's message (WM_LBUTTONDOWN);
    // - Wine delivers an injected press as the button it names, unswapped,
    //   so the window gets WM_RBUTTONDOWN: this shows that the code chose the
    //   physical right button.
    // Each look at the host's last press also clears it, so every check
    // below sees its own click.
    const bool wine = running_under_wine();
    RECT r{};
    GetWindowRect(host.input_box(), &r);
    const platform::Point at{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
    EXPECT_FALSE(input->buttons_swapped());
    input->click_at(at);
    EXPECT_TRUE(eventually([&] { return host.last_button() == test::kButtonLeft; })) << host.last_button();

    SwappedButtons swapped;
    EXPECT_TRUE(input->buttons_swapped());
    input->click_at(at);
    const long expected = wine ? test::kButtonRight : test::kButtonLeft;
    EXPECT_TRUE(eventually([&] { return host.last_button() == expected; }))
        << (wine ? "under Wine" : "on Windows") << ": the window got button " << host.last_button();
    EXPECT_TRUE(eventually([&] { return !platform::primary_button_down(*input); }));
}

TEST_F(InputTest, WithSwappedButtonsTheCaptureTakesThePhysicalRightButton) {
    SwappedButtons swapped;
    const auto cfg = send_config(2, "메모장", 0.5, 0.5);
    RECT r{};
    GetWindowRect(host.notepad(), &r);
    const int x = r.left + (r.right - r.left) / 4, y = r.top + (r.bottom - r.top) / 2;
    auto capture = std::async(std::launch::async, [&] { return app::capture_click_ratio(sender, cfg, 15.0); });

    // Once the target is in front, the physical right button goes down over it.
    ASSERT_TRUE(eventually([&] { return GetForegroundWindow() == host.notepad(); }));
    SetCursorPos(x, y);
    INPUT press = mouse_input(MOUSEEVENTF_RIGHTDOWN), release = mouse_input(MOUSEEVENTF_RIGHTUP);
    Sleep(100);  // the capture has seen the button up
    SendInput(1, &press, sizeof press);
    Sleep(100);
    SendInput(1, &release, sizeof release);
    const auto [rx, ry] = capture.get();
    EXPECT_NEAR(rx, static_cast<double>(x - r.left) / (r.right - r.left), 0.01);
    EXPECT_NEAR(ry, static_cast<double>(y - r.top) / (r.bottom - r.top), 0.01);
}

TEST(SendInputBatch, APartialBatchReleasesEveryKeyAndButtonItPressed) {
    const std::vector<INPUT> ctrl_v = {key_input(VK_CONTROL, false), key_input('V', false), key_input('V', true),
                                       key_input(VK_CONTROL, true)};
    const std::vector<INPUT> enter = {key_input(VK_RETURN, false), key_input(VK_RETURN, true)};
    const std::vector<INPUT> click = {mouse_input(MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE),
                                      mouse_input(MOUSEEVENTF_LEFTDOWN), mouse_input(MOUSEEVENTF_LEFTUP)};
    const struct {
        const std::vector<INPUT>* batch;
        std::size_t inserted;
        std::vector<std::string> releases;
    } cases[] = {
        {&ctrl_v, 0, {}},
        {&ctrl_v, 1, {"Ctrl up"}},
        {&ctrl_v, 2, {"V up", "Ctrl up"}},
        {&ctrl_v, 3, {"Ctrl up"}},
        {&ctrl_v, 4, {}},
        {&enter, 1, {"Enter up"}},
        {&enter, 2, {}},
        {&click, 1, {}},
        {&click, 2, {"left up"}},
        {&click, 3, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        for (const INPUT& in : platform::win32::releases_after(*c.batch, c.inserted)) got.push_back(describe(in));
        EXPECT_EQ(got, c.releases) << c.batch->size() << " events, " << c.inserted << " inserted";
    }
    // A key's release carries the scan code of its press.
    std::vector<INPUT> scanned = ctrl_v;
    scanned[0].ki.wScan = 0x1D;
    const auto releases = platform::win32::releases_after(scanned, 1);
    ASSERT_EQ(releases.size(), 1u);
    EXPECT_EQ(releases[0].ki.wScan, 0x1D);
}

TEST(SendInputBatch, AbsoluteCoordinatesLandOnThePixel) {
    // Windows maps an absolute value v to origin + v * extent / 65536.
    for (const long origin : {0L, -1920L, 1280L})
        for (const long extent : {800L, 1024L, 1280L, 1920L, 3840L, 5760L, 7680L}) {
            for (long pixel = origin; pixel < origin + extent; ++pixel) {
                const long v = platform::win32::absolute_coordinate(pixel, origin, extent);
                ASSERT_GE(v, 0);
                ASSERT_LE(v, 65535);
                ASSERT_EQ(origin + (static_cast<long long>(v) * extent) / 65536, pixel)
                    << "origin " << origin << ", extent " << extent;
            }
        }
}

}  // namespace
}  // namespace qv::send
