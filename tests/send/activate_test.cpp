// Foreground activation: the condition wait, the restore/show step, both
// forcing strategies and their pauses on the virtual clock.

#include <algorithm>
#include <set>

#include "send/send_fixture.h"

namespace qv::send::testing {
namespace {

class ActivateTest : public SenderTest {
protected:
    // A second program's window holds the foreground, as it does when the
    // watcher is about to send.
    void SetUp() override {
        room_ = add_room();
        Handle editor = add_popup("Editor", {0, 0, 300, 300}, false);
        desk_.set_foreground(editor);
    }

    int journal_count(const std::string& name) const {
        const auto& j = desk_.journal();
        return static_cast<int>(std::count(j.begin(), j.end(), name));
    }

    Handle room_ = 0;
};

TEST_F(ActivateTest, WaitUntilPollsOnTheClock) {
    int evaluations = 0;
    EXPECT_TRUE(sender_.wait_until([&] { return ++evaluations > 0; }, 1.0));
    EXPECT_EQ(evaluations, 1);
    EXPECT_EQ(clock_.sleeps(), 0);

    for (double timeout : {0.0, -3.0}) {
        evaluations = 0;
        EXPECT_FALSE(sender_.wait_until([&] { return ++evaluations < 0; }, timeout));
        EXPECT_EQ(evaluations, 2);
        EXPECT_EQ(clock_.sleeps(), 0);
    }

    // True once 12 ms have passed: found after the third 5 ms step.
    const double start = clock_.monotonic();
    EXPECT_TRUE(sender_.wait_until([&] { return clock_.monotonic() - start >= 0.012; }, 0.05));
    EXPECT_NEAR(clock_.monotonic() - start, 0.015, 1e-9);

    // Never true: steps up to the deadline, the last one shortened to fit.
    const double t0 = clock_.monotonic();
    evaluations = 0;
    EXPECT_FALSE(sender_.wait_until([&] { return ++evaluations < 0; }, 0.012));
    EXPECT_NEAR(clock_.monotonic() - t0, 0.012, 1e-9);
    EXPECT_EQ(evaluations, 5);  // at once, after 5, 10 and 12 ms, and at the deadline
}

TEST_F(ActivateTest, InvalidHandleTouchesNothing) {
    Handle gone = add_room("Gone");
    desk_.destroy_window(gone);
    for (Handle h : {Handle{0}, gone}) {
        try {
            sender_.activate_window(h, cfg());
            FAIL() << "expected SendError";
        } catch (const SendError& e) {
            EXPECT_STREQ(e.what(), "Invalid window handle");
        }
    }
    EXPECT_EQ(desk_.calls("ShowWindow"), 0);
    EXPECT_EQ(desk_.calls("SetForegroundWindow"), 0);
    EXPECT_EQ(desk_.calls("IsWindow"), 1);  // only for the closed window
}

TEST_F(ActivateTest, AForegroundWindowNeedsNothing) {
    desk_.set_foreground(room_);
    sender_.activate_window(room_, cfg());
    EXPECT_EQ(desk_.calls("ShowWindow"), 0);
    EXPECT_TRUE(input_.key_events().empty());
    EXPECT_EQ(clock_.sleeps(), 0);
    EXPECT_TRUE(log_->lines().empty());
}

TEST_F(ActivateTest, TheAltTapBringsAnOrdinaryWindowForward) {
    input_.set_foreground_rule(room_, ForegroundRule::AltOnly);
    desk_.window(room_).maximized = true;  // SW_RESTORE would un-maximise it; SW_SHOW does not
    sender_.activate_window(room_, cfg());
    EXPECT_EQ(desk_.get_foreground_window(), room_);
    EXPECT_TRUE(desk_.window(room_).maximized);
    ASSERT_EQ(input_.key_events().size(), 2u);
    EXPECT_EQ(input_.key_events()[0].vk, platform::kVkMenu);
    EXPECT_FALSE(input_.key_events()[0].up);
    EXPECT_TRUE(input_.key_events()[1].up);
    EXPECT_FALSE(input_.alt_down());
    EXPECT_EQ(desk_.calls("AttachThreadInput"), 0);  // the second strategy never ran
    EXPECT_EQ(journal_count("ShowWindow"), 1);
    // SW_SHOW leaves the foreground where it was, so only the show wait ran out.
    EXPECT_NEAR(clock_.slept(), 0.05, 1e-9);
}

TEST_F(ActivateTest, AWindowThatOnlyYieldsToThreadAttachment) {
    input_.set_foreground_rule(room_, ForegroundRule::AttachOnly);
    sender_.activate_window(room_, cfg());

    const auto errors = log_->matching("foreground attempt failed: ");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "ERROR foreground attempt failed: SetForegroundWindow failed");
    EXPECT_FALSE(input_.alt_down());
    EXPECT_TRUE(desk_.attached_threads().empty());  // both queues detached again
    EXPECT_EQ(desk_.calls("AttachThreadInput"), 4);
    EXPECT_NEAR(clock_.slept(), 0.10, 1e-9);  // the show wait and the wait after strategy 1
}

TEST_F(ActivateTest, AHungForegroundWindowsQueueIsNeverJoined) {
    // A hung program in front: joining its input queue would make the
    // activation wait on it for good. Only the target's queue is joined.
    const Handle editor = desk_.get_foreground_window();
    const std::uint32_t hung_thread = desk_.window(editor).tid;
    desk_.set_hung(editor, true);
    input_.set_foreground_rule(room_, ForegroundRule::AttachOnly);
    std::set<std::uint32_t> joined;
    desk_.before("SetForegroundWindow", [&](int) {
        for (const auto& [from, to] : desk_.attached_threads()) joined.insert(to);
    });

    sender_.activate_window(room_, cfg());
    EXPECT_EQ(desk_.get_foreground_window(), room_);
    EXPECT_EQ(joined, (std::set<std::uint32_t>{desk_.window(room_).tid}));
    EXPECT_EQ(desk_.calls("AttachThreadInput"), 2);  // the target's queue, joined and left
    EXPECT_TRUE(desk_.attached_threads().empty());

    // Once it answers again, its queue is joined as before.
    desk_.set_hung(editor, false);
    desk_.set_foreground(editor);
    joined.clear();
    sender_.activate_window(room_, cfg());
    EXPECT_EQ(joined, (std::set<std::uint32_t>{hung_thread, desk_.window(room_).tid}));
}

TEST_F(ActivateTest, AForegroundQueueThatRefusesAttachmentLeavesTheTargetsQueue) {
    // An elevated window in front answers the probe, but joining its queue is
    // refused: the strategy goes on with the target's queue alone.
    input_.set_foreground_rule(room_, ForegroundRule::AttachOnly);
    desk_.fail_on("AttachThreadInput", 1);
    std::set<std::uint32_t> joined;
    desk_.before("SetForegroundWindow", [&](int) {
        for (const auto& [from, to] : desk_.attached_threads()) joined.insert(to);
    });

    sender_.activate_window(room_, cfg());
    EXPECT_EQ(desk_.get_foreground_window(), room_);
    EXPECT_EQ(joined, (std::set<std::uint32_t>{desk_.window(room_).tid}));
    EXPECT_EQ(desk_.calls("AttachThreadInput"), 3);  // refused, then the target's joined and left
    EXPECT_TRUE(desk_.attached_threads().empty());
    EXPECT_EQ(log_->matching("foreground attempt failed: ").size(), 1u);  // strategy 1 only
}

TEST_F(ActivateTest, AWindowThatNeverComesForward) {
    input_.set_foreground_rule(room_, ForegroundRule::Never);
    try {
        sender_.activate_window(room_, cfg());
        FAIL() << "expected SendError";
    } catch (const SendError& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to foreground hwnd=" + std::to_string(room_));
        EXPECT_TRUE(ChatSender::is_retryable_send_error(e));
    }
    EXPECT_EQ(log_->matching("foreground attempt failed: ").size(), 2u);
    EXPECT_TRUE(desk_.attached_threads().empty());
    // The show wait, one wait per strategy and the settling wait.
    EXPECT_NEAR(clock_.slept(), 0.20, 1e-9);
}

TEST_F(ActivateTest, MinimisedWindowsAreRestored) {
    // A minimised foreground window gets SW_RESTORE and the show wait, no settling wait.
    desk_.set_foreground(room_);
    desk_.window(room_).minimized = true;
    Settings s;
    s.after_activate_pause = 7.0;  // would show in the time if it ran
    sender_.activate_window(room_, cfg(s));
    EXPECT_FALSE(desk_.window(room_).minimized);
    EXPECT_EQ(desk_.calls("ShowWindow"), 1);
    EXPECT_LT(clock_.slept(), 1.0);
}

TEST_F(ActivateTest, ASecondRestorePassKeepsTheFirstSuccess) {
    // The window comes forward through the Alt tap, then minimises itself
    // again (and loses the foreground) before the minimised test that
    // follows the forcing; the second pass cannot bring it back.
    bool armed = false;
    int iconic_after = 0;
    desk_.before("SetForegroundWindow", [&](int n) { armed = armed || n == 1; });
    desk_.before("IsIconic", [&](int) {
        if (armed && ++iconic_after == 2) {
            desk_.window(room_).minimized = true;
            desk_.set_foreground(0);
            input_.set_foreground_rule(room_, ForegroundRule::Never);
        }
    });
    EXPECT_NO_THROW(sender_.activate_window(room_, cfg()));
    EXPECT_EQ(desk_.calls("ShowWindow"), 2);  // SW_SHOW, then SW_RESTORE of the second pass
    EXPECT_FALSE(desk_.window(room_).minimized);
    EXPECT_EQ(log_->matching("foreground attempt failed: ").size(), 2u);
    // show wait, the second pass's show wait, its two strategy waits, the settling wait
    EXPECT_NEAR(clock_.slept(), 0.25, 1e-9);
}

TEST_F(ActivateTest, FailingStepsUndoWhatTheyDid) {
    // SetForegroundWindow throwing inside the Alt tap: the Alt key still goes up.
    desk_.throw_on("SetForegroundWindow", 1, [] { throw platform::PlatformError("refused"); });
    EXPECT_THROW(sender_.try_alt_foreground(room_), platform::PlatformError);
    EXPECT_FALSE(input_.alt_down());

    // BringWindowToTop failing: SetForegroundWindow is skipped and both queues detached.
    desk_.clear_faults();
    desk_.clear_journal();
    desk_.fail_on("BringWindowToTop");
    EXPECT_THROW(sender_.attach_thread_foreground(room_), platform::PlatformError);
    EXPECT_TRUE(desk_.attached_threads().empty());
    const auto& j = desk_.journal();
    auto bring = std::find(j.begin(), j.end(), "BringWindowToTop");
    ASSERT_NE(bring, j.end());
    EXPECT_EQ(std::count(bring, j.end(), "SetForegroundWindow"), 0);
    EXPECT_EQ(std::count(bring, j.end(), "AttachThreadInput"), 2);
}

}  // namespace
}  // namespace qv::send::testing
