// Target lookup, ranking and the focus predicates.

#include "send/send_fixture.h"

namespace qv::send::testing {
namespace {

class LookupTest : public SenderTest {};

TEST_F(LookupTest, MatchingRulesOfBothRegimes) {
    struct Case {
        int mode;
        std::string configured;
        std::string window_title;
        bool visible;
        bool expected;
    };
    const std::vector<Case> cases = {
        {1, "  Room A ", "room a", true, true},      // trimmed, lower-cased, equal
        {1, "  Room A ", "Room A (2)", true, false},  // mode 1 wants equality
        {2, "  Room A ", "Room A (2)", true, true},   // other modes: contained
        {2, "  Room A ", "room a", true, true},
        {1, "Room A", "Room A", false, false},        // mode 1 wants a visible window
        {2, "메모장", "제목 없음 - 메모장", false, true},  // visibility is not asked
        {0, "Room A", "xRoom Ax", true, true},        // a mode 0 takes the lenient rules
        {1, "   ", "   ", true, false},               // no configured title
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.configured + " / " + c.window_title);
        Settings s;
        s.mode = c.mode;
        s.title = c.configured;
        Handle h = desk_.add_window(messenger(), "TFormChat", c.window_title, {0, 0, 100, 100}, c.visible);
        EXPECT_EQ(sender_.is_target_window(h, cfg(s), {messenger()}), c.expected);
        EXPECT_FALSE(sender_.is_target_window(h, cfg(s), {messenger() + 1}));  // another process
        desk_.destroy_window(h);
    }
}

TEST_F(LookupTest, RankCountsVisibilityMinimisationAndArea) {
    std::uint32_t pid = messenger();
    Handle plain = desk_.add_window(pid, "C", "a", {0, 0, 1000, 800});
    Handle inverted = desk_.add_window(pid, "C", "b", {500, 0, 100, 800});
    Handle minimised = desk_.add_window(pid, "C", "c", {0, 0, 160, 40});
    desk_.window(minimised).minimized = true;
    Handle hidden = desk_.add_window(pid, "C", "d", {0, 0, 1600, 900}, false);
    Handle both_inverted = desk_.add_window(pid, "C", "e", {500, 800, 100, 0});  // (-400) x (-800)
    EXPECT_EQ(sender_.rank_window(plain), 86);
    EXPECT_EQ(sender_.rank_window(inverted), 6);
    EXPECT_EQ(sender_.rank_window(both_inverted), 38);  // the product is positive and counts
    EXPECT_EQ(sender_.rank_window(minimised), 4);
    EXPECT_EQ(sender_.rank_window(hidden), 146);

    desk_.fail_on("GetWindowRect");  // the score reached so far stands
    EXPECT_EQ(sender_.rank_window(plain), 6);
}

TEST_F(LookupTest, OutsideModeOneTheBestRankedWindowWinsAndTiesGoToTheFirst) {
    std::uint32_t notepad = desk_.add_process("Notepad.EXE");
    Handle hidden_big = desk_.add_window(notepad, "Notepad", "a.txt - 메모장", {0, 0, 1600, 900}, false);
    Handle visible = desk_.add_window(notepad, "Notepad", "b.txt - 메모장", {0, 0, 800, 600});
    Settings s;
    s.mode = 2;
    s.title = "메모장";
    s.process = "notepad.exe";
    EXPECT_EQ(sender_.find_target_window(cfg(s)), hidden_big);  // 146 beats 54

    desk_.destroy_window(hidden_big);
    Handle twin = desk_.add_window(notepad, "Notepad", "c.txt - 메모장", {0, 0, 800, 600});
    ASSERT_EQ(desk_.z_order().front(), twin);
    EXPECT_EQ(sender_.find_target_window(cfg(s)), twin);
    (void)visible;
}

TEST_F(LookupTest, ModeOneRefusesSeveralMatches) {
    add_room("Room");
    add_room("room ");
    try {
        sender_.find_target_window(cfg());
        FAIL() << "expected SendError";
    } catch (const SendError& e) {
        EXPECT_STREQ(e.what(), "Ambiguous send windows matching 'Room': ['Room', 'room']");
    }

    SimDesktop& d = desk_;
    for (Handle h : std::vector<Handle>(d.z_order())) d.destroy_window(h);
    add_room("Room");
    add_room("Room");
    Settings s;
    s.title = " Room";
    try {
        sender_.find_target_window(cfg(s));
        FAIL() << "expected SendError";
    } catch (const SendError& e) {
        EXPECT_STREQ(e.what(), "Ambiguous send windows matching ' Room': ['Room']");
    }
}

TEST_F(LookupTest, NothingFoundIsNoError) {
    Settings s;
    EXPECT_EQ(sender_.find_target_window(cfg(s)), std::nullopt);  // process not running
    Handle room = add_room("Room");
    desk_.show_window(room, platform::kSwHide);
    EXPECT_EQ(sender_.find_target_window(cfg(s)), std::nullopt);  // mode 1: hidden is no candidate
    desk_.show_window(room, platform::kSwShow);
    s.process = "dezavmessenger.EXE";  // the image name is compared ignoring case
    EXPECT_EQ(sender_.find_target_window(cfg(s)), room);

    s.title = " \t ";
    EXPECT_THROW(
        {
            try {
                sender_.find_target_window(cfg(s));
            } catch (const SendError& e) {
                EXPECT_STREQ(e.what(), "Send window title is required");
                throw;
            }
        },
        SendError);
}

TEST_F(LookupTest, AWindowThatCannotBeReadIsSkipped) {
    Handle first = add_room("Room");
    add_room("Lobby");
    desk_.fail_on("GetWindowText", 2);  // Room's title, read second (Lobby lies on top)
    EXPECT_EQ(sender_.find_target_window(cfg()), std::nullopt);
    EXPECT_EQ(sender_.find_target_window(cfg()), first);
}

TEST_F(LookupTest, WindowRootAndClickHits) {
    Handle room = add_room();
    Handle input = input_of(room);
    EXPECT_EQ(sender_.window_root(0), 0u);
    EXPECT_EQ(sender_.window_root(room), room);
    EXPECT_EQ(sender_.window_root(input), room);

    EXPECT_TRUE(sender_.click_hits_target(room, 500, 650));  // over the input control
    EXPECT_TRUE(sender_.click_hits_target(room, 500, 200));
    add_popup("Popup", {400, 100, 700, 300});
    EXPECT_FALSE(sender_.click_hits_target(room, 500, 200));  // another window lies over it
    EXPECT_FALSE(sender_.click_hits_target(room, 5000, 5000));
    desk_.fail_on("WindowFromPoint");
    EXPECT_FALSE(sender_.click_hits_target(room, 500, 650));

    desk_.clear_faults();
    desk_.fail_on("GetAncestor");  // a window whose root cannot be read is its own root
    EXPECT_EQ(sender_.window_root(input), input);
}

TEST_F(LookupTest, SameApplication) {
    Handle room = add_room("Room");
    Handle sibling = add_room("Other room");
    Handle popup = add_popup();
    int before = desk_.calls("GetAncestor") + desk_.calls("GetWindowThreadProcessId");
    EXPECT_FALSE(sender_.same_app(0, room));
    EXPECT_FALSE(sender_.same_app(room, 0));
    EXPECT_EQ(desk_.calls("GetAncestor") + desk_.calls("GetWindowThreadProcessId"), before);
    EXPECT_TRUE(sender_.same_app(room, room));
    EXPECT_TRUE(sender_.same_app(room, input_of(room)));
    EXPECT_TRUE(sender_.same_app(room, sibling));  // any window of the target's process
    EXPECT_FALSE(sender_.same_app(room, popup));

    desk_.fail_on("GetWindowThreadProcessId");
    try {
        sender_.same_app(room, popup);
        FAIL() << "expected SendError";
    } catch (const SendError& e) {
        EXPECT_STREQ(e.what(), "Failed to compare send target windows: GetWindowThreadProcessId failed");
        EXPECT_TRUE(e.cause());
    }
}

TEST_F(LookupTest, FocusPredicateIsStrictInModeOneOnly) {
    Handle room = add_room("Room");
    Handle pop_of_messenger = desk_.add_window(messenger(), "TPopup", "Notice", {0, 0, 50, 50});
    Handle input = input_of(room);
    Settings one;
    Settings two;
    two.mode = 2;

    EXPECT_TRUE(sender_.send_focus_ok(room, room, input, cfg(one)));
    EXPECT_FALSE(sender_.send_focus_ok(room, pop_of_messenger, input, cfg(one)));  // same process, other window
    EXPECT_TRUE(sender_.send_focus_ok(room, pop_of_messenger, input, cfg(two)));
    EXPECT_FALSE(sender_.send_focus_ok(room, room, 0, cfg(two)));

    desk_.set_text_utf8(room, "Room (renamed)");  // mode 1 also wants the title to hold
    EXPECT_FALSE(sender_.send_focus_ok(room, room, input, cfg(one)));
}

TEST(RelativePoint, TruncatesEachProductTowardZero) {
    struct Case {
        long left, top, width, height;
        double rx, ry;
        long x, y;
    };
    const Case cases[] = {
        {100, 200, 800, 600, 0.5, 0.9, 500, 740},
        {0, 0, 100, 100, 0.29, 0.0, 28, 0},  // 100 * 0.29 is just below 29
        {10, 10, 3, 3, -0.5, 1.0, 9, 13},    // -1.5 truncates to -1
        {-50, -50, 100, 100, 1.0, 0.0, 50, -50},
    };
    for (const auto& c : cases) {
        Point p = relative_point(c.left, c.top, c.width, c.height, c.rx, c.ry);
        EXPECT_EQ(p.x, c.x);
        EXPECT_EQ(p.y, c.y);
    }
    EXPECT_THROW(relative_point(0, 0, 100, 100, std::nan(""), 0.5), ValueError);
    EXPECT_THROW(relative_point(0, 0, 100, 100, 0.5, 1e300), ValueError);
}

}  // namespace
}  // namespace qv::send::testing
