// Sending a reply: the whole sequence, the retry rule, the focus and
// clipboard checks, the topmost clean-up on every way out; the test click.

#include <algorithm>

#include "send/send_fixture.h"

namespace qv::send::testing {
namespace {

class SendingTest : public SenderTest {
protected:
    void SetUp() override {
        room_ = add_room();  // input box under the click point (500, 640)
        editor_ = add_popup("Editor", {0, 0, 90, 90}, false);
        desk_.set_foreground(editor_);
    }

    // The trader's mouse wanders off to the editor while the attempt with
    // the given click number checks the focus.
    void cursor_wanders_on_click(int click) {
        desk_.before("GetCursorPos", [this, click](int) {
            if (desk_.calls("SendInput.Click") == click) input_.set_cursor({50, 50});
        });
    }

    std::size_t index_in_journal(const std::string& name, std::size_t from = 0) const {
        const auto& j = desk_.journal();
        return static_cast<std::size_t>(std::find(j.begin() + static_cast<long>(from), j.end(), name) - j.begin());
    }

    std::string error_of(const std::function<void()>& f) {
        try {
            f();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no error";
    }

    Handle room_ = 0;
    Handle editor_ = 0;
};

TEST_F(SendingTest, AReplyIsPastedAndSentOnce) {
    sender_.send_text("26-5 3.455 BID 안녕", cfg());

    EXPECT_EQ(input_.transcript(input_of(room_)), std::vector<std::string>{"26-5 3.455 BID 안녕"});
    EXPECT_EQ(input_.sent().size(), 1u);
    EXPECT_EQ(input_.clipboard(), u"26-5 3.455 BID 안녕");  // left on the clipboard
    EXPECT_FALSE(desk_.window(room_).topmost);
    EXPECT_EQ(log_->lines(), std::vector<std::string>{"INFO MESSAGE_SENT | title=Room"});

    // Pinned on top before the click, released after Enter.
    const std::size_t pin = index_in_journal("SetWindowPos");
    const std::size_t click = index_in_journal("SendInput.Click");
    const std::size_t paste = index_in_journal("SendInput.CtrlV");
    const std::size_t enter = index_in_journal("SendInput.Enter");
    const std::size_t unpin = index_in_journal("SetWindowPos", pin + 1);
    EXPECT_LT(pin, click);
    EXPECT_LT(click, paste);
    EXPECT_LT(paste, enter);
    EXPECT_LT(enter, unpin);
    EXPECT_LT(unpin, desk_.journal().size());
    // The show wait, the paste pause and the send pause.
    EXPECT_NEAR(clock_.slept(), 0.15, 1e-9);
}

TEST_F(SendingTest, TheSuccessLineNamesTheConfiguredTitle) {
    std::uint32_t notepad = desk_.add_process("notepad.exe");
    Handle pad = desk_.add_window(notepad, "Notepad", "제목 없음 - 메모장", {100, 100, 900, 700});
    Handle edit = desk_.add_child(pad, "Edit", "", {105, 130, 895, 695});
    Settings s;
    s.mode = 2;
    s.title = "메모장";
    s.process = "notepad.exe";
    sender_.send_text("hello", cfg(s));
    EXPECT_EQ(input_.transcript(edit), std::vector<std::string>{"hello"});
    EXPECT_EQ(log_->lines(), std::vector<std::string>{"INFO MESSAGE_SENT | title=메모장"});
}

TEST_F(SendingTest, AFailedWindowComparisonIsNotRetried) {
    std::uint32_t notepad = desk_.add_process("notepad.exe");
    Handle pad = desk_.add_window(notepad, "Notepad", "메모장", {100, 100, 900, 700});
    desk_.add_child(pad, "Edit", "", {105, 130, 895, 695});
    Settings s;
    s.mode = 2;
    s.title = "메모장";
    s.process = "notepad.exe";
    desk_.fail_on("GetAncestor");  // the edit box's root cannot be read
    EXPECT_EQ(error_of([&] { sender_.send_text("x", cfg(s)); }),
              "Failed to compare send target windows: GetAncestor failed");
    EXPECT_TRUE(log_->matching("SEND_RETRY").empty());
    EXPECT_FALSE(desk_.window(pad).topmost);
}

TEST_F(SendingTest, AMissingTargetIsNotRetried) {
    Settings s;
    s.process = "notepad.exe";
    EXPECT_EQ(error_of([&] { sender_.send_text("x", cfg(s)); }), "notepad.exe is not running");
    EXPECT_TRUE(log_->lines().empty());
    EXPECT_EQ(clock_.sleeps(), 0);
}

TEST_F(SendingTest, AWindowThatNeverComesForwardGetsThreeAttempts) {
    input_.set_foreground_rule(room_, ForegroundRule::Never);
    const std::string failure = "Failed to foreground hwnd=" + std::to_string(room_);
    EXPECT_EQ(error_of([&] { sender_.send_text("x", cfg()); }), failure);
    EXPECT_EQ(log_->matching("SEND_RETRY"),
              (std::vector<std::string>{"INFO SEND_RETRY | attempt=1/2 | " + failure,
                                        "INFO SEND_RETRY | attempt=2/2 | " + failure}));
    EXPECT_EQ(log_->matching("foreground attempt failed: ").size(), 6u);
    EXPECT_TRUE(input_.sent().empty());
    EXPECT_TRUE(input_.clicks().empty());
    // Three activations of 0.2 s each and two retry pauses.
    EXPECT_NEAR(clock_.slept(), 0.7, 1e-9);
}

TEST_F(SendingTest, AFocusMissIsRetriedAndThenSent) {
    cursor_wanders_on_click(1);
    sender_.send_text("x", cfg());
    EXPECT_EQ(log_->lines(),
              (std::vector<std::string>{
                  "INFO SEND_RETRY | attempt=1/2 | Send focus not on target fg='Room' under='Editor'",
                  "INFO MESSAGE_SENT | title=Room"}));
    EXPECT_EQ(input_.sent().size(), 1u);
    EXPECT_EQ(input_.clicks().size(), 2u);
    EXPECT_FALSE(desk_.window(room_).topmost);
}

TEST_F(SendingTest, TheFocusMessageShowsBothTitles) {
    // Every attempt misses: the third message reaches the caller. The
    // focus wait ran out each time without raising by itself.
    desk_.before("GetCursorPos", [this](int) { input_.set_cursor({50, 50}); });
    desk_.set_text_utf8(editor_, "it's");
    EXPECT_EQ(error_of([&] { sender_.send_text("x", cfg()); }),
              "Send focus not on target fg='Room' under=\"it's\"");
    EXPECT_EQ(log_->matching("SEND_RETRY").size(), 2u);
    EXPECT_TRUE(input_.sent().empty());

    // Over no window at all: an empty title.
    desk_.before("GetCursorPos", [this](int) { input_.set_cursor({5000, 5000}); });
    EXPECT_EQ(error_of([&] { sender_.click_only(cfg()); }), "Send focus not on target fg='Room' under=''");
}

TEST_F(SendingTest, FailuresThatAreNotRetried) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"clipboard differs", [&] { input_.set_clipboard_readback(u"something else"); },
         "Clipboard mismatch after copy"},
        {"clipboard cannot be opened", [&] { desk_.fail_on("OpenClipboard"); }, "OpenClipboard failed"},
        {"window without width", [&] { desk_.window(room_).rect = {100, 100, 100, 700}; }, "Invalid window size"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        EXPECT_EQ(error_of([&] { sender_.send_text("x", cfg()); }), c.message);
        EXPECT_TRUE(log_->matching("SEND_RETRY").empty());
        EXPECT_EQ(desk_.calls("SendInput.CtrlV"), 0);
        EXPECT_EQ(desk_.calls("SendInput.Enter"), 0);
        EXPECT_FALSE(desk_.window(room_).topmost);
        desk_.clear_faults();
        input_.set_clipboard_readback(std::nullopt);
        desk_.window(room_).rect = {100, 100, 900, 700};
    }
}

TEST_F(SendingTest, ACleanUpFailureAfterEnterDoesNotUndoTheSend) {
    const int pins = desk_.calls("SetWindowPos");
    desk_.fail_on("SetWindowPos", pins + 2);  // the clearing after Enter
    EXPECT_NO_THROW(sender_.send_text("x", cfg()));
    EXPECT_EQ(input_.sent().size(), 1u);
    EXPECT_EQ(log_->lines(),
              (std::vector<std::string>{
                  "ERROR TOPMOST_CLEAR_FAILED | hwnd=" + std::to_string(room_) + " | err=SetWindowPos failed",
                  "INFO MESSAGE_SENT | title=Room"}));

    // A clean-up that throws is handled the same way.
    desk_.clear_faults();
    desk_.throw_on("SetWindowPos", desk_.calls("SetWindowPos") + 2,
                   [] { throw platform::PlatformError("SetWindowPos refused"); });
    EXPECT_NO_THROW(sender_.send_text("y", cfg()));
    EXPECT_EQ(input_.sent().size(), 2u);
}

TEST_F(SendingTest, ACleanUpFailureBeforeEnterReplacesThePendingError) {
    input_.set_clipboard_readback(u"something else");
    desk_.throw_on("SetWindowPos", desk_.calls("SetWindowPos") + 2,
                   [] { throw platform::PlatformError("SetWindowPos refused"); });
    EXPECT_EQ(error_of([&] { sender_.send_text("x", cfg()); }), "SetWindowPos refused");
    EXPECT_TRUE(input_.sent().empty());
}

TEST_F(SendingTest, TestClick) {
    Settings s;
    s.click_pause = 0.3;
    cursor_wanders_on_click(1);
    cursor_wanders_on_click(2);

    // Without the focus check the click is all.
    const double before = clock_.slept();
    sender_.click_only(cfg(s), /*require_focus=*/false);
    EXPECT_EQ(input_.clicks().size(), 1u);
    EXPECT_NEAR(clock_.slept() - before, 0.35, 1e-9);  // the show wait and the plain pause after the click
    EXPECT_FALSE(desk_.window(room_).topmost);

    EXPECT_EQ(error_of([&] { sender_.click_only(cfg(s)); }), "Send focus not on target fg='Room' under='Editor'");
    EXPECT_FALSE(desk_.window(room_).topmost);
    EXPECT_TRUE(log_->lines().empty());
    EXPECT_EQ(desk_.calls("OpenClipboard"), 0);
    EXPECT_EQ(desk_.calls("SendInput.Enter"), 0);

    sender_.click_only(cfg(s));  // focus lands: no error
    EXPECT_EQ(input_.clicks().size(), 3u);
}

TEST_F(SendingTest, AHungTargetFailsBeforeAnythingIsDoneToItsWindow) {
    // Showing, raising or pinning a hung program's window would wait for it.
    desk_.set_hung(room_, true);
    const std::string expected = "Send target window is not responding hwnd=" + std::to_string(room_);
    EXPECT_EQ(error_of([&] { sender_.send_text("x", cfg()); }), expected);
    EXPECT_EQ(error_of([&] { sender_.click_only(cfg()); }), expected);
    for (const char* call : {"ShowWindow", "BringWindowToTop", "SetWindowPos", "AttachThreadInput", "SendInput.Click"})
        EXPECT_EQ(desk_.calls(call), 0) << call;
    EXPECT_TRUE(log_->matching("SEND_RETRY").empty());

    desk_.set_hung(room_, false);
    sender_.send_text("x", cfg());
    EXPECT_EQ(input_.transcript(input_of(room_)), std::vector<std::string>{"x"});
}

TEST_F(SendingTest, InputThatWindowsWouldDropIsRefusedWithItsCause) {
    using platform::kIntegrityHigh;
    using platform::kIntegrityMedium;
    const std::string cure =
        ": Windows would drop the typed reply; start DEzavMessenger.exe without administrator rights (or both the "
        "same way)";
    struct Case {
        const char* what;
        std::optional<std::uint32_t> ours;
        std::optional<std::uint32_t> theirs;
        std::string error;  // empty: sent
    };
    const std::vector<Case> cases = {
        {"same level", kIntegrityMedium, kIntegrityMedium, ""},
        {"we are elevated", kIntegrityHigh, kIntegrityMedium, ""},
        {"the messenger runs as administrator", kIntegrityMedium, kIntegrityHigh,
         "Send target runs with higher privileges (high) than Quorvale (medium)" + cure},
        {"its token is closed to us", kIntegrityMedium, std::nullopt,
         "Send target's privileges cannot be read (it runs as administrator?)" + cure},
        {"its token is closed to us while we are elevated", kIntegrityHigh, std::nullopt, ""},
        {"our own level is unknown", std::nullopt, kIntegrityHigh, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        desk_.own_integrity = c.ours;
        desk_.process(messenger()).integrity = c.theirs;
        const std::size_t sent = input_.sent().size();
        const int clicks = desk_.calls("SendInput.Click");
        if (c.error.empty()) {
            EXPECT_NO_THROW(sender_.send_text("x", cfg()));
            EXPECT_EQ(input_.sent().size(), sent + 1);
            continue;
        }
        EXPECT_EQ(error_of([&] { sender_.send_text("x", cfg()); }), c.error);
        EXPECT_EQ(error_of([&] { sender_.click_only(cfg()); }), c.error);
        EXPECT_EQ(input_.sent().size(), sent);
        EXPECT_EQ(desk_.calls("SendInput.Click"), clicks);
        EXPECT_FALSE(desk_.window(room_).topmost);
    }
}

TEST(SendRetryRule, OnlyTheForegroundAndFocusFailuresAreRetried) {
    const std::pair<const char*, bool> cases[] = {
        {"Failed to foreground hwnd=65552", true},
        {"FAILED TO FOREGROUND hwnd=1", true},
        {"Send focus not on target fg='' under=''", true},
        {"Failed to foreground", false},  // no trailing blank
        {"Invalid window handle", false},
        {"Invalid window size", false},
        {"Failed to compare send target windows: x", false},
        {"Clipboard mismatch after copy", false},
    };
    for (const auto& [message, retry] : cases) EXPECT_EQ(ChatSender::is_retryable_send_error(SendError(message)), retry) << message;
}

}  // namespace
}  // namespace qv::send::testing
