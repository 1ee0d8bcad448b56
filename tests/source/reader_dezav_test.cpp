#include <gtest/gtest.h>

#include "fixtures.h"
#include "source/reader_dezav.h"

namespace qv::source {
namespace {

using platform::Handle;
using testing::add_messenger;
using testing::Messenger;
using testing::SimWorld;

std::vector<std::string> texts(const std::vector<SourceLine>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) {
        EXPECT_EQ(l.text, l.watermark_key);
        out.push_back(l.text);
    }
    return out;
}

class DezavReaderTest : public ::testing::Test {
protected:
    DezavSourceReader make(const std::string& title = "Room") {
        return DezavSourceReader(title, "DEzavMessenger.exe", w.desk, w.desk);
    }
    SimWorld w;
};

TEST_F(DezavReaderTest, ConstructorChecksProcessNameFirst) {
    auto message = [&](const std::string& title, const std::string& process) {
        try {
            DezavSourceReader r(title, process, w.desk, w.desk);
        } catch (const SourceReaderError& e) {
            return std::string(e.what());
        }
        return std::string("built");
    };
    EXPECT_EQ(message(" ", "DEzavMessenger.exe"), "Source_window_title is required");
    EXPECT_EQ(message(" ", "\t"), "Source_process_name is required");
    DezavSourceReader r("  Room ", " DEzavMessenger.exe ", w.desk, w.desk);
    EXPECT_EQ(r.source_window_title(), "  Room ");
    EXPECT_EQ(r.source_process_name(), "DEzavMessenger.exe");
    EXPECT_EQ(w.desk.journal().size(), 0u);  // no window touched
}

TEST_F(DezavReaderTest, FirstReadDiscoversAndUnchangedChatCostsOneLengthQuery) {
    Messenger m = add_messenger(w.desk, "Room", "a\nb\n");
    auto r = make();
    EXPECT_EQ(texts(r.get_visible_message_lines()), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(r.hwnd(), m.root);
    EXPECT_EQ(r.edit_hwnd(), m.pane);

    w.desk.clear_journal();
    EXPECT_EQ(texts(r.get_visible_message_lines()), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(w.desk.journal(),
              (std::vector<std::string>{"IsWindow", "IsWindow", "SendMessageW", "WM_GETTEXTLENGTH"}));

    w.desk.set_text_utf8(m.pane, "a\nb\nc\n");
    EXPECT_EQ(texts(r.get_visible_message_lines()), (std::vector<std::string>{"a", "b", "c"}));
    w.desk.set_text_utf8(m.pane, "x\ny\nz\n");  // same length: not seen
    EXPECT_EQ(texts(r.get_visible_message_lines()), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(DezavReaderTest, EmptyPaneIsCachedAsLengthZero) {
    add_messenger(w.desk, "Room", "");
    auto r = make();
    EXPECT_TRUE(r.get_visible_message_lines().empty());
    EXPECT_EQ(r.cache_len(), 0);
    w.desk.clear_journal();
    EXPECT_TRUE(r.get_visible_message_lines().empty());
    EXPECT_EQ(w.desk.calls("WM_GETTEXT"), 0);
}

// A chat just longer than the reader's whole-text limit: numbered lines.
std::string long_chat() {
    std::string text;
    for (int k = 0; text.size() <= 200050; ++k) text += "line " + std::to_string(k) + "\n";
    return text;
}

TEST_F(DezavReaderTest, LongChatReadsTheTailOnlyWhenTheLengthChanges) {
    Messenger m = add_messenger(w.desk, "Room");
    const std::string text = long_chat();
    w.desk.set_text_utf8(m.pane, text);
    auto r = make();
    auto first = r.get_visible_message_lines();
    EXPECT_EQ(first.back().text, "line " + std::to_string(std::count(text.begin(), text.end(), '\n') - 1));
    EXPECT_EQ(w.desk.calls("EM_GETTEXTRANGE"), 1);
    EXPECT_EQ(r.get_visible_message_lines(), first);
    EXPECT_EQ(w.desk.calls("EM_GETTEXTRANGE"), 1);
    w.desk.set_text_utf8(m.pane, text + "26-5 450 +\n");
    EXPECT_EQ(r.get_visible_message_lines().back().text, "26-5 450 +");
    EXPECT_EQ(w.desk.calls("EM_GETTEXTRANGE"), 2);
}

TEST_F(DezavReaderTest, ATailReadThatTimedOutFreesItsBlockOnlyAfterTheMessengerAnswersAgain) {
    Messenger m = add_messenger(w.desk, "Room");
    const std::string text = long_chat();
    w.desk.set_text_utf8(m.pane, text);
    auto r = make();
    w.desk.before("EM_GETTEXTRANGE", [&](int n) {
        if (n == 1) w.desk.set_hung(m.pane, true);
    });
    EXPECT_THROW(r.get_visible_message_lines(), platform::MessageTimeoutError);
    EXPECT_EQ(w.desk.live_blocks(m.pid), 1u);

    w.desk.set_hung(m.pane, false);  // the pending message runs now
    EXPECT_EQ(w.desk.stray_writes(), 0);
    // Freed at the next read, even one that needs no block of its own.
    w.desk.set_text_utf8(m.pane, "26-5 450 +\n");
    EXPECT_EQ(texts(r.get_visible_message_lines()), std::vector<std::string>{"26-5 450 +"});
    EXPECT_EQ(w.desk.live_blocks(m.pid), 0u);
    EXPECT_EQ(w.desk.open_handles(), 0u);
}

TEST_F(DezavReaderTest, ClosedMessengerFailsWithDiscoveryMessageUntilItReturns) {
    Messenger m = add_messenger(w.desk, "Room", "a\n");
    auto r = make();
    r.get_visible_message_lines();
    w.desk.end_process(m.pid);
    for (int i = 0; i < 2; ++i) {
        try {
            r.get_visible_message_lines();
            FAIL();
        } catch (const SourceReaderError& e) {
            EXPECT_STREQ(e.what(), "Process not running: 'DEzavMessenger.exe'");
        }
    }
    EXPECT_EQ(r.edit_hwnd(), m.pane);  // stale handles stay until a discovery succeeds
    Messenger again = add_messenger(w.desk, "Room", "b\n");
    EXPECT_EQ(texts(r.get_visible_message_lines()), (std::vector<std::string>{"b"}));
    EXPECT_EQ(r.edit_hwnd(), again.pane);
}

TEST_F(DezavReaderTest, DirectDiscoveryKeepsTheCacheForTheSamePane) {
    Messenger m = add_messenger(w.desk, "Room", "a\n");
    auto r = make();
    r.get_visible_message_lines();
    EXPECT_EQ(r.find_source_window().hwnd, m.root);
    EXPECT_EQ(r.cache_len(), 2);
    const int fetches = w.desk.calls("WM_GETTEXT");
    r.get_visible_message_lines();
    EXPECT_EQ(w.desk.calls("WM_GETTEXT"), fetches);
}

TEST_F(DezavReaderTest, RetitledRoomIsReadUntilDiscoveryIsAskedFor) {
    Messenger m = add_messenger(w.desk, "Room", "a\n");
    auto r = make();
    r.get_visible_message_lines();
    w.desk.set_text_utf8(m.root, "Renamed");
    EXPECT_EQ(texts(r.get_visible_message_lines()), (std::vector<std::string>{"a"}));
    try {
        r.find_source_window();
        FAIL();
    } catch (const SourceReaderError& e) {
        EXPECT_STREQ(e.what(), "No visible TJvRichEdit whose window title equals 'Room'");
        EXPECT_TRUE(e.cause());
    }
    EXPECT_EQ(r.hwnd(), m.root);
}

TEST_F(DezavReaderTest, CacheKeyIsTheLengthTheReadItselfMeasured) {
    Messenger m = add_messenger(w.desk, "Room", "a\n");
    auto r = make();
    // The chat grows between the reader's length query and the read's own.
    w.desk.before("WM_GETTEXTLENGTH", [&](int n) {
        if (n == 2) w.desk.set_text_utf8(m.pane, "a\nb\n");
    });
    EXPECT_EQ(texts(r.get_visible_message_lines()), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(r.cache_len(), 4);
    const int fetches = w.desk.calls("WM_GETTEXT");
    EXPECT_EQ(texts(r.get_visible_message_lines()), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(w.desk.calls("WM_GETTEXT"), fetches);
}

TEST_F(DezavReaderTest, FailedReadKeepsTheCache) {
    Messenger m = add_messenger(w.desk, "Room", "a\n");
    auto r = make();
    r.get_visible_message_lines();
    w.desk.set_text_utf8(m.pane, "a\nb\n");
    w.desk.fail_on("WM_GETTEXT", 2);
    try {
        r.get_visible_message_lines();
        FAIL();
    } catch (const SourceReaderError& e) {
        EXPECT_STREQ(e.what(), "WM_GETTEXT failed: SendMessageW failed");
    }
    EXPECT_EQ(r.cache_len(), 2);
    EXPECT_EQ(texts(r.get_visible_message_lines()), (std::vector<std::string>{"a", "b"}));
}

TEST_F(DezavReaderTest, LoneSurrogateInTheChatDoesNotStopTheWatermark) {
    Messenger m = add_messenger(w.desk, "Room");
    std::u16string text = u"26-5 450 +";
    text += char16_t(0xDC00);
    text += u"\n";
    w.desk.set_text(m.pane, text);
    auto r = make();
    r.initialize_watermark(true);
    EXPECT_EQ(texts(r.get_new_message_lines(true)), (std::vector<std::string>{"26-5 450 +"}));
}

}  // namespace
}  // namespace qv::source
