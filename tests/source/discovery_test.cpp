#include <gtest/gtest.h>

#include "fixtures.h"
#include "source/richedit.h"

namespace qv::source {
namespace {

using platform::Handle;
using platform::Rect;
using testing::add_messenger;
using testing::Messenger;
using testing::SimWorld;

std::string failure(SimWorld& w, const std::string& process, const std::string& title) {
    try {
        find_chat_richedit(w.desk, w.desk, process, title);
    } catch (const RichEditReaderError& e) {
        return e.what();
    }
    return "no failure";
}

EditCandidate cand(Handle h, Handle root, const std::string& title, long long width, long long height,
                   bool visible = true) {
    return EditCandidate{h, root, title, "TForm", 0, 0, width, height, visible};
}

TEST(TitleRuleTest, WholeStrippedCaseInsensitiveEquality) {
    EXPECT_TRUE(title_matches("  Room A\u3000", "room a"));
    EXPECT_FALSE(title_matches("Room A (2)", "Room A"));
    EXPECT_FALSE(title_matches("Room  A", "Room A"));
    EXPECT_FALSE(title_matches("", " "));
    EXPECT_FALSE(title_matches("STRASSE", "straße"));  // lower-casing, not case folding
}

TEST(PickChatEditTest, ThresholdsAndLargestFirst) {
    EXPECT_TRUE(pick_chat_edit({cand(1, 9, "R", 250, 80)}).has_value());
    EXPECT_FALSE(pick_chat_edit({cand(1, 9, "R", 400, 79)}).has_value());
    EXPECT_FALSE(pick_chat_edit({cand(1, 9, "R", 199, 100)}).has_value());
    EXPECT_EQ(pick_chat_edit({cand(1, 9, "R", 300, 100), cand(2, 9, "R", 600, 100), cand(3, 9, "R", 100, 600)})->hwnd,
              2u);
    EXPECT_EQ(EditCandidate({1, 9, "", "", 10, 10, 5, 500}).area(), 0);
}

TEST(SelectChatTest, MessagesInOrderOfChecks) {
    EXPECT_THROW(select_chat_by_title({}, " \t"), RichEditReaderError);
    struct Case {
        std::vector<EditCandidate> candidates;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{}, "No visible TJvRichEdit whose window title equals 'Room'"},
        {{cand(1, 9, "Room", 500, 400, false)}, "No visible TJvRichEdit whose window title equals 'Room'"},
        {{cand(1, 9, "Room", 100, 50)}, "No visible TJvRichEdit chat pane in window matching 'Room'"},
        {{cand(1, 9, "Room", 500, 400), cand(2, 8, "Room", 10, 10)},
         "Ambiguous chat windows matching 'Room': ['Room']"},
        {{cand(1, 9, "ROOM", 500, 400), cand(2, 8, "room ", 500, 400)},
         "Ambiguous chat windows matching 'Room': ['ROOM', 'room ']"},
    };
    for (const auto& c : cases) {
        try {
            select_chat_by_title(c.candidates, " Room ");
            ADD_FAILURE() << c.message;
        } catch (const RichEditReaderError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    // A hidden second window does not make it ambiguous.
    EXPECT_EQ(select_chat_by_title({cand(1, 9, "Room", 500, 400), cand(2, 8, "Room", 500, 400, false)}, "room").hwnd,
              1u);
}

TEST(FindChatTest, ProcessIsCheckedBeforeTheTitle) {
    SimWorld w;
    EXPECT_EQ(failure(w, "DEzavMessenger.exe", ""), "Process not running: 'DEzavMessenger.exe'");
    add_messenger(w.desk, "Room");
    EXPECT_EQ(failure(w, "DEzavMessenger.exe", "  "), "Chat window title is required");
    EXPECT_EQ(failure(w, "DEzavMessenger.exe", "Other"), "No visible TJvRichEdit whose window title equals 'Other'");
}

TEST(FindChatTest, FindsTheLargestPaneOfTheRoomWithRootFirst) {
    SimWorld w;
    Messenger m = add_messenger(w.desk, "  딜러 Room ");
    Handle small = w.desk.add_child(m.root, "TJvRichEdit", "", Rect{0, 0, 300, 100});
    Handle bigger = w.desk.add_child(m.root, "TJvRichEditEx", "", Rect{0, 0, 600, 500});
    w.desk.add_child(m.root, "tjvrichedit", "", Rect{0, 0, 900, 900});  // other case: not the class
    auto other_pid = w.desk.add_process("notepad.exe");
    Handle foreign = w.desk.add_window(static_cast<std::uint32_t>(other_pid), "TForm", "딜러 room");
    w.desk.add_child(foreign, "TJvRichEdit", "", Rect{0, 0, 500, 500});

    auto found = find_chat_richedit(w.desk, w.desk, "dezavmessenger.exe", "딜러 ROOM");
    EXPECT_EQ(found.first, m.root);
    EXPECT_EQ(found.second, bigger);
    auto listed = list_richedit_candidates(w.desk, w.desk, "DEzavMessenger.exe");
    ASSERT_EQ(listed.size(), 3u);  // enumeration order: frame's pane, then the two direct children
    EXPECT_EQ(listed[0].hwnd, m.pane);
    EXPECT_EQ(listed[1].hwnd, small);
    EXPECT_EQ(listed[0].parent_hwnd, m.root);
    EXPECT_EQ(listed[0].parent_title, "  딜러 Room ");
    EXPECT_EQ(listed[0].parent_class, "TChatRoomForm");
}

TEST(FindChatTest, HiddenPanesAreListedButNeverChosen) {
    SimWorld w;
    Messenger m = add_messenger(w.desk, "Room");
    w.desk.window(m.root).visible = false;  // hidden top-level windows are still enumerated
    auto listed = list_richedit_candidates(w.desk, w.desk, "DEzavMessenger.exe");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_FALSE(listed[0].visible);
    EXPECT_EQ(failure(w, "DEzavMessenger.exe", "Room"), "No visible TJvRichEdit whose window title equals 'Room'");
}

TEST(FindChatTest, SameRoomOpenTwiceIsAmbiguous) {
    SimWorld w;
    Messenger m = add_messenger(w.desk, "Room");
    Handle second = w.desk.add_window(m.pid, "TChatRoomForm", "Room");
    w.desk.add_child(second, "TJvRichEdit", "", Rect{0, 0, 20, 20});  // too small, still counts
    EXPECT_EQ(failure(w, "DEzavMessenger.exe", "Room"), "Ambiguous chat windows matching 'Room': ['Room']");
}

TEST(FindChatTest, WindowsFailingMidEnumerationAreLeftOut) {
    SimWorld w;
    Messenger gone = add_messenger(w.desk, "Room");
    Messenger m = add_messenger(w.desk, "Room");
    // The first room closes between the two passes; a query on one pane fails.
    w.desk.before("EnumChildWindows", [&](int n) {
        if (n == 1) w.desk.destroy_window(gone.root);
    });
    auto found = find_chat_richedit(w.desk, w.desk, "DEzavMessenger.exe", "Room");
    EXPECT_EQ(found.second, m.pane);

    SimWorld v;
    Messenger a = add_messenger(v.desk, "Room");
    v.desk.fail_on("GetWindowRect", 1);
    EXPECT_TRUE(list_richedit_candidates(v.desk, v.desk, "DEzavMessenger.exe").empty());
    (void)a;
    v.desk.fail_on("EnumWindows", 0);
    EXPECT_THROW(list_richedit_candidates(v.desk, v.desk, "DEzavMessenger.exe"), platform::PlatformError);
}

TEST(FindChatTest, RootFallsBackToParentWhenAncestorFails) {
    SimWorld w;
    Messenger m = add_messenger(w.desk, "Room");
    w.desk.fail_on("GetAncestor", 0);
    Handle frame = w.desk.window(m.pane).parent;
    EXPECT_EQ(detail::root_hwnd(w.desk, m.pane), frame);
    EXPECT_EQ(detail::root_hwnd(w.desk, m.root), m.root);
}

}  // namespace
}  // namespace qv::source
