// The target-window cache, the relative click and the topmost switch.

#include <thread>

#include "send/send_fixture.h"

namespace qv::send::testing {
namespace {

class TargetTest : public SenderTest {
protected:
    std::string error_of(const Settings& s) {
        try {
            sender_.ensure_target_window(cfg(s));
        } catch (const SendError& e) {
            return e.what();
        }
        return "no error";
    }
};

TEST_F(TargetTest, AConfirmedWindowIsReusedWithoutAnotherSearch) {
    Handle room = add_room();
    EXPECT_EQ(sender_.ensure_target_window(cfg()), room);
    EXPECT_EQ(cache_.get(), room);
    const int walks = desk_.calls("EnumWindows");
    const int snapshots = desk_.calls("CreateToolhelp32Snapshot");
    Settings other_case;
    other_case.process = "dezavmessenger.exe";  // still the same process, ignoring case
    EXPECT_EQ(sender_.ensure_target_window(cfg(other_case)), room);
    EXPECT_EQ(desk_.calls("EnumWindows"), walks);
    EXPECT_EQ(desk_.calls("CreateToolhelp32Snapshot"), snapshots);
}

TEST(TargetCacheTest, ACachedWindowThatNoLongerFitsIsDropped) {
    struct Case {
        const char* what;
        std::function<void(SimDesktop&, Handle)> change;
    };
    const std::vector<Case> cases = {
        {"closed", [](SimDesktop& d, Handle h) { d.destroy_window(h); }},
        {"retitled", [](SimDesktop& d, Handle h) { d.set_text_utf8(h, "Room 2"); }},
        {"hidden", [](SimDesktop& d, Handle h) { d.show_window(h, platform::kSwHide); }},
        {"process renamed", [](SimDesktop& d, Handle h) { d.process(d.window(h).pid).image_name = "Other.exe"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        VirtualClock clock;
        SimDesktop desk;
        SimInput input(desk, clock);
        TargetCache cache;
        ChatSender sender(SendServices{desk, desk, input, clock}, cache);
        Handle room = desk.add_window(desk.add_process("DEzavMessenger.exe"), "TFormChat", "Room");
        const config::Config cfg = Settings{}.build();
        ASSERT_EQ(sender.ensure_target_window(cfg), room);

        c.change(desk, room);
        Handle fresh = desk.add_window(desk.add_process("DEzavMessenger.exe"), "TFormChat", "Room");
        const int walks = desk.calls("EnumWindows");
        EXPECT_EQ(sender.ensure_target_window(cfg), fresh);
        EXPECT_EQ(desk.calls("EnumWindows"), walks + 1);
        EXPECT_EQ(cache.get(), fresh);
    }
}

TEST_F(TargetTest, LookupMessages) {
    Settings blank;
    blank.title = "   ";
    Handle room = add_room();
    ASSERT_EQ(sender_.ensure_target_window(cfg()), room);
    EXPECT_EQ(error_of(blank), "Send window title is required");
    EXPECT_EQ(cache_.get(), room);  // a blank title leaves the cache alone

    Settings notepad;
    notepad.mode = 2;
    notepad.title = "메모장";
    notepad.process = "Notepad.exe";
    EXPECT_EQ(error_of(notepad), "Notepad.exe is not running");
    EXPECT_EQ(cache_.get(), 0u);

    Settings spaced;
    spaced.title = "  Lobby ";
    EXPECT_EQ(error_of(spaced), "Send target window containing title '  Lobby ' not found");
    EXPECT_EQ(cache_.get(), 0u);

    // The title changes between the search (one read) and the final check.
    const int reads = desk_.calls("GetWindowText");
    desk_.before("GetWindowText", [&, reads](int n) {
        if (n == reads + 2) desk_.set_text_utf8(room, "  Room B ");
    });
    Settings padded;
    padded.title = " Room ";
    EXPECT_EQ(error_of(padded), "Send target title mismatch got='Room B' want='Room'");
    EXPECT_EQ(cache_.get(), 0u);
}

TEST_F(TargetTest, TheCacheIsSharedSafelyBetweenThreads) {
    // Request threads each drive their own simulated desktop but share the
    // process-wide cache; every lookup must end with a window of its own
    // desktop, never a torn or foreign value.
    constexpr int kThreads = 4;
    TargetCache shared;
    std::vector<std::thread> threads;
    std::vector<int> wrong(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            VirtualClock clock;
            SimDesktop desk;
            SimInput input(desk, clock);
            ChatSender sender(SendServices{desk, desk, input, clock}, shared);
            std::uint32_t pid = desk.add_process("DEzavMessenger.exe");
            for (int i = 0; i < t; ++i) desk.add_window(pid, "Pad", "pad");  // handles differ per thread
            Handle room = desk.add_window(pid, "TFormChat", "Room");
            for (int i = 0; i < 300; ++i)
                if (sender.ensure_target_window(Settings{}.build()) != room) ++wrong[t];
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

TEST_F(TargetTest, RelativeClickUsesTheOuterRectangle) {
    Handle room = add_room("Room", {100, 200, 900, 800});
    struct Case {
        double rx, ry;
        Point at;
    };
    const Case cases[] = {
        {0.5, 0.9, {500, 740}},
        {0.0, 0.0, {100, 200}},
        {1.0, 1.0, {900, 800}},  // ratio 1 gives right and bottom themselves
    };
    for (const auto& c : cases) {
        sender_.click_ratio(room, c.rx, c.ry, 0.25);
        EXPECT_EQ(input_.clicks().back(), c.at);
        EXPECT_EQ(input_.get_cursor_pos(), c.at);  // the pointer stays at the click
    }
    EXPECT_NEAR(clock_.slept(), 0.75, 1e-9);
    sender_.click_ratio(room, 0.5, 0.5, 0.0);
    EXPECT_EQ(clock_.sleeps(), 4);  // a pause of 0 is still a (zero) sleep

    for (Rect flat : {Rect{10, 10, 10, 500}, Rect{10, 10, 500, 5}}) {
        desk_.window(room).rect = flat;
        const std::size_t clicks = input_.clicks().size();
        try {
            sender_.click_ratio(room, 0.5, 0.5, 0.0);
            FAIL() << "expected SendError";
        } catch (const SendError& e) {
            EXPECT_STREQ(e.what(), "Invalid window size");
        }
        EXPECT_EQ(input_.clicks().size(), clicks);
    }
}

TEST_F(TargetTest, TopmostSwitch) {
    Handle room = add_room();
    add_popup();
    sender_.set_topmost(room, true);
    EXPECT_TRUE(desk_.window(room).topmost);
    EXPECT_EQ(desk_.window(room).rect, (Rect{100, 100, 900, 700}));
    sender_.set_topmost(room, false);
    EXPECT_FALSE(desk_.window(room).topmost);
    desk_.fail_on("SetWindowPos");
    EXPECT_THROW(sender_.set_topmost(room, false), platform::PlatformError);
}

}  // namespace
}  // namespace qv::send::testing
