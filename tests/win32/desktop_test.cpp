// The Windows window and process services, and the chat-pane reading built on
// them, against the test host: a separate process whose chat room has a Korean
// title and a TJvRichEdit chat pane above a lower input box of the same class.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "base/utf.h"
#include "platform/win32/win32_desktop.h"
#include "source/richedit.h"
#include "win32/host_process.h"

namespace qv::platform {
namespace {

constexpr char kHostImage[] = "qv_win32_host.exe";
const std::string kTitle = "채권 호가방 26-5";

Handle handle_of(HWND hwnd) { return static_cast<Handle>(reinterpret_cast<std::uintptr_t>(hwnd)); }

class DesktopTest : public ::testing::Test {
protected:
    test::HostProcess host{utf8_to_wstring(kTitle)};
    win32::Win32Desktop desktop;

    static std::wstring utf8_to_wstring(const std::string& s) {
        const std::u16string w = utf8_to_utf16(s);
        return std::wstring(w.begin(), w.end());
    }
};

TEST_F(DesktopTest, EnumeratesAndInspectsAnotherProcesssWindows) {
    const Handle room = handle_of(host.chat_room());
    const auto tops = desktop.enum_windows();
    ASSERT_NE(std::find(tops.begin(), tops.end(), room), tops.end());
    EXPECT_EQ(window_text(desktop, room), kTitle);
    EXPECT_EQ(class_name(desktop, room), "QvHostChatRoom");
    EXPECT_EQ(desktop.get_window_thread_process_id(room).process_id, host.pid());
    EXPECT_TRUE(desktop.is_window_visible(room));
    EXPECT_FALSE(desktop.is_iconic(room));

    const Handle pane = handle_of(host.chat_pane());
    const Handle input = handle_of(host.input_box());
    const auto children = desktop.enum_child_windows(room);
    EXPECT_EQ(children, (std::vector<Handle>{pane, input}));
    EXPECT_EQ(class_name(desktop, pane), "TJvRichEdit");
    EXPECT_EQ(desktop.get_ancestor(pane, kGaRoot), room);
    EXPECT_EQ(desktop.get_parent(pane), room);
    const Rect r = desktop.get_window_rect(pane);
    EXPECT_EQ(r.right - r.left, 620);
    EXPECT_EQ(r.bottom - r.top, 320);

    // Once the host is gone its handles no longer name windows.
    host.stop();
    EXPECT_FALSE(desktop.is_window(room));
    EXPECT_FALSE(desktop.is_window_visible(room));
    EXPECT_THROW(desktop.get_window_text(room), PlatformError);
    EXPECT_THROW(desktop.get_window_rect(pane), PlatformError);
    EXPECT_TRUE(desktop.enum_child_windows(room).empty());
}

TEST_F(DesktopTest, AHungWindowFailsTheMessageInsteadOfBlockingTheCaller) {
    const Handle pane = handle_of(host.chat_pane());
    EXPECT_GT(source::read_richedit_length(desktop, pane), 0);

    // The host stops answering for far longer than the bound; the read gives
    // up and reports it, long before the host would answer.
    host.hang(60000);
    const DWORD start = GetTickCount();
    try {
        source::read_richedit_length(desktop, pane);
        ADD_FAILURE() << "a hung window answered";
    } catch (const PlatformError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("SendMessage timed out", 0), 0u) << e.what();
    }
    EXPECT_LT(GetTickCount() - start, 30000u);

    // A window that is gone answers 0, as before.
    host.stop();
    EXPECT_EQ(desktop.send_message(pane, kWmGetTextLength, 0, 0), 0);
}

TEST_F(DesktopTest, FindsProcessesByImageName) {
    const auto all = desktop.enumerate_processes();
    const auto it = std::find_if(all.begin(), all.end(), [&](const ProcessEntry& e) { return e.pid == host.pid(); });
    ASSERT_NE(it, all.end());
    EXPECT_EQ(it->image_name, std::optional<std::string>(kHostImage));
    EXPECT_EQ(desktop.process_image_name(host.pid()), std::optional<std::string>(kHostImage));
    EXPECT_EQ(process_pids(desktop, "QV_WIN32_HOST.EXE"), std::set<std::uint32_t>{host.pid()});

    const Handle process = desktop.open_process(kProcessQueryInformation, false, host.pid());
    ASSERT_NE(process, 0u);
    bool wow64 = true;
    EXPECT_TRUE(desktop.is_wow64_process(process, &wow64));
    EXPECT_FALSE(wow64);
    EXPECT_TRUE(desktop.close_handle(process));

    host.stop();
    EXPECT_TRUE(process_pids(desktop, kHostImage).empty());
}

TEST_F(DesktopTest, RemoteMemoryRoundTrip) {
    const Handle process = desktop.open_process(kProcessVmOperation | kProcessVmRead | kProcessVmWrite, false,
                                                host.pid());
    ASSERT_NE(process, 0u);
    const Address block = desktop.virtual_alloc_ex(process, 0, 4096, kMemCommit | kMemReserve, kPageReadWrite);
    ASSERT_NE(block, 0u);
    const std::string data = "원격 메모리 \x01\x02";
    std::size_t written = 0, read = 0;
    EXPECT_TRUE(desktop.write_process_memory(process, block + 100, data.data(), data.size(), &written));
    EXPECT_EQ(written, data.size());
    std::string back(data.size(), '\0');
    EXPECT_TRUE(desktop.read_process_memory(process, block + 100, back.data(), back.size(), &read));
    EXPECT_EQ(back, data);
    EXPECT_TRUE(desktop.virtual_free_ex(process, block, 0, kMemRelease));
    EXPECT_TRUE(desktop.close_handle(process));
}

TEST_F(DesktopTest, FindsTheChatPaneAndReadsItsText) {
    // The input box below the pane has the pane's class but is too low.
    const auto [root, pane] = source::find_chat_richedit(desktop, desktop, kHostImage, kTitle);
    EXPECT_EQ(root, handle_of(host.chat_room()));
    EXPECT_EQ(pane, handle_of(host.chat_pane()));

    host.set_chat("[오후 3:00] 김민수 : 26-5 485 팔자 10억\r[오후 3:01] 이서연 : 확인");
    const auto whole = source::read_richedit_text(desktop, desktop, pane);
    EXPECT_FALSE(whole.clipped);
    EXPECT_NE(whole.text.find("26-5 485 팔자 10억"), std::string::npos);
    const auto snapshot = source::read_richedit_snapshot(desktop, desktop, pane);
    EXPECT_EQ(snapshot.lines,
              (std::vector<std::string>{"[오후 3:00] 김민수 : 26-5 485 팔자 10억", "[오후 3:01] 이서연 : 확인"}));

    // Above the limit only the tail is read, through a block in the host,
    // and the partial first line of that tail is dropped. (Many short lines:
    // RichEdit lays out one very long line slowly.)
    std::vector<std::string> lines;
    std::string text;
    for (int i = 0; i < 2600; ++i) {
        char number[16];
        std::snprintf(number, sizeof number, "%05d ", i);
        lines.push_back(number + std::string(93 * 3, '\0'));
        for (std::size_t k = 6; k < lines.back().size(); k += 3) lines.back().replace(k, 3, "가");
        text += lines.back() + "\r";  // 100 UTF-16 units a line
    }
    text += "끝 확인";
    lines.push_back("끝 확인");
    host.set_chat(text);
    const long long len = source::read_richedit_length(desktop, pane);
    EXPECT_GE(len, 260000);
    const auto tail = source::read_richedit_snapshot(desktop, desktop, pane);
    EXPECT_TRUE(tail.clipped);
    ASSERT_GE(tail.lines.size(), 1900u);
    EXPECT_LE(tail.lines.size(), 2000u);
    EXPECT_EQ(tail.lines, std::vector<std::string>(lines.end() - static_cast<long>(tail.lines.size()), lines.end()));

    // The tail read itself ends with the text's last characters.
    const std::string end = source::read_richedit_tail(desktop, desktop, pane, len, 2700);
    ASSERT_GE(end.size(), std::string("끝 확인").size());
    EXPECT_EQ(end.substr(end.size() - std::string("끝 확인").size()), "끝 확인");
    EXPECT_EQ(text.substr(text.size() - end.size()), end);
}

TEST_F(DesktopTest, AMessengerThatRunsTheRangeReadLateWritesIntoMemoryStillItsOwn) {
    // Our wait for EM_GETTEXTRANGE ends long before the host runs it; the
    // host then writes the range through the block's pointer. A block freed
    // at the time-out would crash it (or land in its heap).
    win32::Win32Desktop quick(200);
    const Handle pane = handle_of(host.chat_pane());
    host.set_chat("26-5 0123456789");
    source::PendingRemoteBlocks pending(quick, quick);
    host.slow_range(800);
    EXPECT_THROW(source::read_richedit_text(quick, quick, pane, 4, &pending), MessageTimeoutError);
    EXPECT_EQ(pending.size(), 1u);

    // Once the host answers again it has finished with the block.
    const DWORD start = GetTickCount();
    while (!quick.window_responds(pane, 100) && GetTickCount() - start < 20000) Sleep(20);
    EXPECT_EQ(WaitForSingleObject(host.process(), 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the host died";
    EXPECT_EQ(host.freed_ranges(), 0);
    pending.release_answered();
    EXPECT_EQ(pending.size(), 0u);
    EXPECT_EQ(source::read_richedit_text(quick, quick, pane, 4, &pending).text, "6789");
}

TEST_F(DesktopTest, ReadsTheIntegrityLevelOfBothProcesses) {
    // Windows drops input sent up to a higher level (a program run as
    // administrator); the sender compares the two. Wine runs both alike.
    const auto ours = desktop.integrity_level(0);
    const auto theirs = desktop.integrity_level(host.pid());
    ASSERT_TRUE(ours.has_value());
    ASSERT_TRUE(theirs.has_value());
    EXPECT_EQ(*ours, *theirs);
    EXPECT_GE(*ours, kIntegrityMedium);
}

}  // namespace
}  // namespace qv::platform
