// Click-point capture against the simulated desktop and a scripted mouse.

#include "send/calibration.h"
#include "send/send_fixture.h"

namespace qv::app {
namespace {

using send::Handle;
using send::Point;
using platform::Rect;
using send::SendError;
using send::testing::Settings;

class CaptureTest : public send::testing::SenderTest {
protected:
    void SetUp() override {
        room_ = add_room();  // (100, 100) - (900, 700)
        desk_.set_foreground(add_popup("Editor", {0, 0, 90, 90}, false));
        start_ = clock_.monotonic();
    }

    std::pair<double, double> capture(double timeout = 20.0) { return capture_click_ratio(sender_, cfg(), timeout); }

    std::string error_of(double timeout = 20.0) {
        try {
            capture(timeout);
        } catch (const CalibrationError& e) {
            return e.what();
        }
        return "no error";
    }

    // Seconds after the test began.
    double at(double seconds) const { return start_ + seconds; }

    Handle room_ = 0;
    double start_ = 0.0;
};

TEST_F(CaptureTest, APressOnTheTargetGivesItsRatios) {
    input_.press_at(at(0.5), Point{300, 250});
    input_.move_at(at(0.6), Point{700, 600});  // dragging before the release moves nothing
    input_.release_at(at(0.7));
    auto [rx, ry] = capture();
    EXPECT_DOUBLE_EQ(rx, 0.25);
    EXPECT_DOUBLE_EQ(ry, 0.25);
    EXPECT_GE(clock_.monotonic(), at(0.7));  // returned after the release
    EXPECT_LT(clock_.monotonic(), at(0.8));
    EXPECT_FALSE(desk_.window(room_).topmost);
}

TEST_F(CaptureTest, WithSwappedButtonsThePhysicalRightButtonIsTheClick) {
    // A left-handed trader: the physical left button opens context menus and
    // is not the click; the right one is, and its release ends the capture.
    input_.set_buttons_swapped(true);
    input_.press_at(at(0.3), Point{700, 600});
    input_.release_at(at(0.4));
    input_.press_at(at(0.5), Point{300, 250}, platform::kVkRButton);
    input_.release_at(at(0.7), std::nullopt, platform::kVkRButton);
    auto [rx, ry] = capture();
    EXPECT_DOUBLE_EQ(rx, 0.25);
    EXPECT_DOUBLE_EQ(ry, 0.25);
    EXPECT_GE(clock_.monotonic(), at(0.7));
}

TEST_F(CaptureTest, IgnoredPressesStayIgnoredUntilReleased) {
    // Outside the rectangle, then dragged onto the target: ignored.
    input_.press_at(at(0.3), Point{50, 50});
    input_.move_at(at(0.4), Point{500, 400});
    input_.release_at(at(0.5));
    // On another window lying over the target: ignored.
    input_.appear_at(at(0.6), [this] { add_popup("Tooltip", {450, 350, 550, 450}); });
    input_.press_at(at(0.7), Point{500, 400});
    input_.release_at(at(0.8));
    // The next press on the target counts.
    input_.press_at(at(1.0), Point{500, 250});
    input_.release_at(at(1.1));
    auto [rx, ry] = capture();
    EXPECT_DOUBLE_EQ(rx, 0.5);
    EXPECT_DOUBLE_EQ(ry, 0.25);
    EXPECT_GE(clock_.monotonic(), at(1.1));
}

TEST_F(CaptureTest, AButtonHeldFromTheStartCountsOnceTheSettlingWaitGivesUp) {
    input_.set_button(true);
    input_.set_cursor(Point{500, 400});
    input_.release_at(at(3.0));
    auto [rx, ry] = capture();
    EXPECT_DOUBLE_EQ(rx, 0.5);
    EXPECT_DOUBLE_EQ(ry, 0.5);
    EXPECT_GE(clock_.monotonic(), at(3.0));
}

TEST_F(CaptureTest, AClosedTargetIsWaitedFor) {
    input_.vanish_at(at(0.3), room_);
    input_.appear_at(at(0.6), [this] { add_room("Room", {200, 200, 1000, 800}); });
    input_.press_at(at(0.8), Point{600, 500});
    input_.release_at(at(0.9));
    auto [rx, ry] = capture();
    EXPECT_DOUBLE_EQ(rx, 0.5);
    EXPECT_DOUBLE_EQ(ry, 0.5);
    // Clearing the topmost state of the vanished window failed and was ignored.
    EXPECT_FALSE(desk_.has_window(room_));
}

TEST_F(CaptureTest, APressMadeWhileTheTargetIsGoneIsNotCountedWhenItReturns) {
    input_.vanish_at(at(0.3), room_);
    input_.press_at(at(0.4), Point{300, 250});
    input_.appear_at(at(0.6), [this] { add_room(); });  // back while the button is still held
    input_.release_at(at(0.8));
    input_.press_at(at(1.0), Point{500, 400});
    input_.release_at(at(1.1));
    auto [rx, ry] = capture();
    EXPECT_DOUBLE_EQ(rx, 0.5);
    EXPECT_DOUBLE_EQ(ry, 0.5);
    EXPECT_GE(clock_.monotonic(), at(1.1));
}

TEST_F(CaptureTest, TheTimeOutCountsFromTheFocusedTarget) {
    input_.set_button(true);  // held: the settling wait takes its full 2 s
    input_.set_cursor(Point{50, 50});
    EXPECT_EQ(error_of(1.0), "Timed out waiting for click");
    EXPECT_GE(clock_.monotonic(), at(3.0));  // 2 s settling, then the full second of polling
    EXPECT_FALSE(desk_.window(room_).topmost);
}

TEST_F(CaptureTest, APressHeldPastTheDeadlineStillCounts) {
    input_.press_at(at(0.9), Point{500, 400});
    input_.release_at(at(5.0));
    auto [rx, ry] = capture(1.0);
    EXPECT_DOUBLE_EQ(rx, 0.5);
    EXPECT_DOUBLE_EQ(ry, 0.5);
    EXPECT_GE(clock_.monotonic(), at(5.0));
}

TEST_F(CaptureTest, ErrorsBecomeCalibrationErrors) {
    // Before the loop: the sender's message, the SendError as cause.
    Settings elsewhere;
    elsewhere.process = "notepad.exe";
    try {
        capture_click_ratio(sender_, cfg(elsewhere));
        FAIL() << "expected CalibrationError";
    } catch (const CalibrationError& e) {
        EXPECT_STREQ(e.what(), "notepad.exe is not running");
        ASSERT_TRUE(e.cause());
        EXPECT_THROW(std::rethrow_exception(e.cause()), SendError);
    }
    EXPECT_EQ(desk_.calls("SetWindowPos"), 0);

    // During the loop: a second room makes the lookup ambiguous.
    input_.appear_at(at(0.5), [this] { add_room("room", {0, 0, 50, 50}); });
    EXPECT_EQ(error_of(), "Ambiguous send windows matching 'Room': ['Room', 'room']");
    EXPECT_FALSE(desk_.window(room_).topmost);
}

TEST_F(CaptureTest, AnElevatedTargetIsRefusedWithItsCauseBeforeActivation) {
    // The press on a window of a higher integrity level never reaches us:
    // say why instead of timing out, and touch nothing.
    const std::string cure =
        ": Windows would drop the typed reply; start DEzavMessenger.exe without administrator rights (or both the "
        "same way)";
    const std::pair<std::optional<std::uint32_t>, std::string> cases[] = {
        {platform::kIntegrityHigh, "Send target runs with higher privileges (high) than Quorvale (medium)" + cure},
        {std::nullopt, "Send target's privileges cannot be read (it runs as administrator?)" + cure},
    };
    for (const auto& [theirs, message] : cases) {
        SCOPED_TRACE(message);
        desk_.process(desk_.window(room_).pid).integrity = theirs;
        input_.press_at(clock_.monotonic() + 0.5, Point{500, 400});
        input_.release_at(clock_.monotonic() + 0.6);
        try {
            capture();
            FAIL() << "expected CalibrationError";
        } catch (const CalibrationError& e) {
            EXPECT_EQ(std::string(e.what()), message);
            ASSERT_TRUE(e.cause());
            EXPECT_THROW(std::rethrow_exception(e.cause()), SendError);
        }
        EXPECT_EQ(desk_.calls("ShowWindow"), 0);
        EXPECT_EQ(desk_.calls("SetForegroundWindow"), 0);
        EXPECT_EQ(desk_.calls("SetWindowPos"), 0);
    }
}

TEST_F(CaptureTest, AWindowWithoutAreaFailsAtOnce) {
    desk_.at(at(0.3), [this] { desk_.window(room_).rect = Rect{100, 100, 900, 100}; });
    EXPECT_EQ(error_of(), "Invalid send window size");
    EXPECT_LT(clock_.monotonic(), at(0.5));
    EXPECT_FALSE(desk_.window(room_).topmost);
}

TEST_F(CaptureTest, PlatformErrorsPassThroughAndTheTargetIsReleased) {
    desk_.throw_on("GetCursorPos", 1, [] { throw platform::PlatformError("GetCursorPos failed"); });
    input_.press_at(at(0.5), Point{500, 400});
    input_.release_at(at(0.7));
    EXPECT_THROW(capture(), platform::PlatformError);
    EXPECT_FALSE(desk_.window(room_).topmost);
}

// The simulated hit test leaves out a window's right and bottom edges;
// Windows may report the target there, and such a press counts as 1.0.
class EdgeDesktop : public platform::sim::SimDesktop {
public:
    Handle edge_window = 0;
    Point edge;
    Handle window_from_point(Point pt) override {
        if (edge_window && pt == edge) {
            enter("WindowFromPoint");
            return edge_window;
        }
        return SimDesktop::window_from_point(pt);
    }
};

TEST(CaptureEdge, APressOnTheRightAndBottomEdgeGivesOne) {
    VirtualClock clock;
    EdgeDesktop desk;
    platform::sim::SimInput input(desk, clock);
    send::TargetCache cache;
    send::ChatSender sender(send::SendServices{desk, desk, input, clock}, cache);
    Handle room = desk.add_window(desk.add_process("DEzavMessenger.exe"), "TFormChat", "Room", {100, 100, 900, 700});
    desk.edge_window = room;
    desk.edge = Point{900, 700};
    input.press_at(clock.monotonic() + 0.5, desk.edge);
    input.release_at(clock.monotonic() + 0.6);
    auto [rx, ry] = capture_click_ratio(sender, Settings{}.build());
    EXPECT_DOUBLE_EQ(rx, 1.0);
    EXPECT_DOUBLE_EQ(ry, 1.0);
}

}  // namespace
}  // namespace qv::app
