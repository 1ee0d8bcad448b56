#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "base/utf.h"
#include "fixtures.h"
#include "source/richedit.h"

namespace qv::source {
namespace {

using platform::Handle;
using testing::add_messenger;
using testing::Messenger;
using testing::SimWorld;

std::uint64_t le(const std::vector<std::uint8_t>& b, std::size_t off, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | b[off + static_cast<std::size_t>(i)];
    return v;
}

// A chat text of exactly n units made of numbered lines "m<k> ...\n".
std::u16string chat_of_length(std::size_t n) {
    std::string s;
    for (int k = 0; s.size() < n; ++k) s += "m" + std::to_string(k) + " 26-5 450 +\n";
    s.resize(n);
    return utf8_to_utf16(s);
}

class RichEditReadTest : public ::testing::Test {
protected:
    SimWorld w;
};

TEST(RichEditRulesTest, ClippingAndCacheDecision) {
    EXPECT_FALSE(is_gettext_clipped(200000));
    EXPECT_TRUE(is_gettext_clipped(200001));
    EXPECT_EQ(resolve_gettext_read(120, std::nullopt), "fetch");
    EXPECT_EQ(resolve_gettext_read(120, 120), "use_cache");
    EXPECT_EQ(resolve_gettext_read(119, 120), "fetch");
    EXPECT_EQ(resolve_gettext_read(121, 120), "fetch");
    EXPECT_EQ(resolve_gettext_read(0, 0), "use_cache");
}

TEST(RichEditRulesTest, RangeHeaderFollowsThePointerWidth) {
    const std::uint64_t ptr = 0x7FF6'1230'0010ull;
    auto h32 = detail::pack_textrange(1, 200001, ptr, true);
    ASSERT_EQ(h32.size(), 12u);
    EXPECT_EQ(le(h32, 0, 4), 1u);
    EXPECT_EQ(le(h32, 4, 4), 200001u);
    EXPECT_EQ(le(h32, 8, 4), 0x1230'0010u);  // the low 32 bits
    auto h64 = detail::pack_textrange(-1, 5, ptr, false);
    ASSERT_EQ(h64.size(), 16u);
    EXPECT_EQ(le(h64, 0, 4), 0xFFFFFFFFu);
    EXPECT_EQ(le(h64, 8, 8), ptr);
}

TEST_F(RichEditReadTest, EmptyPaneSendsOnlyTheLengthQuery) {
    Messenger m = add_messenger(w.desk, "Room", "");
    EXPECT_EQ(read_richedit_snapshot(w.desk, w.desk, m.pane), (RichEditSnapshot{{}, 0, false}));
    EXPECT_EQ(w.desk.calls("WM_GETTEXTLENGTH"), 1);
    EXPECT_EQ(w.desk.calls("SendMessageW"), 1);
}

TEST_F(RichEditReadTest, TextUpToTheLimitIsFetchedWhole) {
    Messenger m = add_messenger(w.desk, "Room");
    w.desk.set_text(m.pane, chat_of_length(200000));
    auto snap = read_richedit_snapshot(w.desk, w.desk, m.pane);
    EXPECT_FALSE(snap.clipped);
    EXPECT_EQ(snap.char_len, 200000);
    EXPECT_EQ(snap.lines.front(), "m0 26-5 450 +");
    ASSERT_EQ(w.desk.messages().size(), 2u);
    EXPECT_EQ(w.desk.messages()[1].msg, WM_GETTEXT);
    EXPECT_EQ(w.desk.messages()[1].wparam, 200001u);
    EXPECT_EQ(w.desk.calls("OpenProcess"), 0);
}

TEST_F(RichEditReadTest, TailReadUsesTheOwnersHeaderLayoutAndReleasesEverything) {
    for (bool is_32bit : {true, false}) {
        SCOPED_TRACE(is_32bit ? "32-bit messenger" : "64-bit messenger");
        SimWorld world;
        Messenger m = add_messenger(world.desk, "Room", "", is_32bit);
        std::u16string text = chat_of_length(200001);
        world.desk.set_text(m.pane, text);

        RichEditText read = read_richedit_text(world.desk, world.desk, m.pane);
        EXPECT_TRUE(read.clipped);
        EXPECT_EQ(read.char_len, 200001);
        EXPECT_EQ(read.text, utf16_to_utf8(text.substr(1)));

        const std::size_t header = is_32bit ? 12 : 16;
        const auto& writes = world.desk.memory_writes();
        ASSERT_EQ(writes.size(), 2u);
        ASSERT_EQ(writes[0].data.size(), header);
        EXPECT_EQ(le(writes[0].data, 0, 4), 1u);
        EXPECT_EQ(le(writes[0].data, 4, 4), 200001u);
        EXPECT_EQ(le(writes[0].data, 8, static_cast<int>(header - 8)), writes[0].address + header);
        EXPECT_EQ(writes[1].address, writes[0].address + header);
        EXPECT_EQ(writes[1].data.size(), 2u * (200000 + 1));
        if (!is_32bit) {
            EXPECT_GT(writes[0].address, 0xFFFFFFFFull);  // a truncated pointer would miss
        }

        EXPECT_EQ(world.desk.live_blocks(m.pid), 0u);
        EXPECT_EQ(world.desk.open_handles(), 0u);
        const auto& j = world.desk.journal();
        EXPECT_EQ(j, (std::vector<std::string>{"SendMessageW", "WM_GETTEXTLENGTH", "GetWindowThreadProcessId",
                                               "OpenProcess", "IsWow64Process", "VirtualAllocEx",
                                               "WriteProcessMemory", "WriteProcessMemory", "SendMessageW",
                                               "EM_GETTEXTRANGE", "ReadProcessMemory", "VirtualFreeEx",
                                               "CloseHandle"}));
        auto freed = std::find(j.begin(), j.end(), "VirtualFreeEx");
        auto closed = std::find(j.begin(), j.end(), "CloseHandle");
        EXPECT_TRUE(freed < closed);
    }
}

TEST_F(RichEditReadTest, ClippedSnapshotDropsThePartialFirstLine) {
    Messenger m = add_messenger(w.desk, "Room");
    // The limit falls three characters into an old quote line.
    std::string head = "26-5 450 +\n";
    std::string rest;
    for (int k = 0; rest.size() < 200000; ++k) rest += "line " + std::to_string(k) + "\n";
    std::string text = head + rest;
    text.resize(200000 + 3);
    w.desk.set_text_utf8(m.pane, text);
    auto snap = read_richedit_snapshot(w.desk, w.desk, m.pane);
    ASSERT_TRUE(snap.clipped);
    ASSERT_FALSE(snap.lines.empty());
    EXPECT_EQ(snap.lines.front(), "line 0");
    EXPECT_EQ(std::count(snap.lines.begin(), snap.lines.end(), "5 450 +"), 0);
}

TEST_F(RichEditReadTest, ZeroLimitReadsNothing) {
    Messenger m = add_messenger(w.desk, "Room", "hello");
    EXPECT_EQ(read_richedit_text(w.desk, w.desk, m.pane, 0), (RichEditText{"", 5, true}));
    EXPECT_EQ(w.desk.calls("OpenProcess"), 0);
}

TEST_F(RichEditReadTest, TextChangingBetweenMeasureAndRead) {
    Messenger m = add_messenger(w.desk, "Room", "abc");
    w.desk.before("WM_GETTEXT", [&](int) { w.desk.set_text_utf8(m.pane, "abcdef"); });
    EXPECT_EQ(read_richedit_text(w.desk, w.desk, m.pane).text, "abc");

    SimWorld s;
    Messenger m2 = add_messenger(s.desk, "Room", "abcdef");
    s.desk.before("WM_GETTEXT", [&](int) { s.desk.set_text_utf8(m2.pane, "ab"); });
    EXPECT_EQ(read_richedit_text(s.desk, s.desk, m2.pane).text, "ab");

    SimWorld t;
    Messenger m3 = add_messenger(t.desk, "Room", "0123456789");
    t.desk.before("EM_GETTEXTRANGE", [&](int) { t.desk.set_text_utf8(m3.pane, "01"); });
    EXPECT_EQ(read_richedit_text(t.desk, t.desk, m3.pane, 4), (RichEditText{"", 10, true}));
}

TEST_F(RichEditReadTest, NulEndsTheTextAndLoneSurrogatesAreDropped) {
    Messenger m = add_messenger(w.desk, "Room");
    std::u16string text = u"ab";
    text += char16_t(0xD800);
    text += u"c";
    text += char16_t(0);
    text += u"hidden";
    w.desk.set_text(m.pane, text);
    EXPECT_EQ(read_richedit_text(w.desk, w.desk, m.pane).text, "abc");        // whole read
    EXPECT_EQ(read_richedit_tail(w.desk, w.desk, m.pane, 11, 11), "abc");      // tail read, from position 0
    EXPECT_EQ(read_richedit_tail(w.desk, w.desk, m.pane, 4, 2), "c");          // the surrogate is the first unit
}

TEST_F(RichEditReadTest, RepeatedChatLineAppearsOnce) {
    Messenger m = add_messenger(w.desk, "Room", "a\r\nb\na\n");
    EXPECT_EQ(read_richedit_snapshot(w.desk, w.desk, m.pane).lines, (std::vector<std::string>{"a", "b"}));
}

struct FailureCase {
    const char* name;
    std::function<void(SimWorld&, std::uint32_t)> arrange;
    std::string message;
    bool allocated;
};

TEST_F(RichEditReadTest, EveryTailFailureReleasesInOrder) {
    const std::vector<FailureCase> cases = {
        {"open refused", [](SimWorld& s, std::uint32_t pid) { s.desk.process(pid).deny_open = true; },
         "OpenProcess failed for pid=", false},
        {"wow64", [](SimWorld& s, std::uint32_t pid) { s.desk.process(pid).deny_query = true; },
         "IsWow64Process failed: IsWow64Process failed", false},
        {"alloc", [](SimWorld& s, std::uint32_t) { s.desk.fail_on("VirtualAllocEx", 1); }, "VirtualAllocEx failed",
         false},
        {"header", [](SimWorld& s, std::uint32_t) { s.desk.fail_on("WriteProcessMemory", 1); },
         "WriteProcessMemory failed", true},
        {"zeros", [](SimWorld& s, std::uint32_t) { s.desk.fail_on("WriteProcessMemory", 2); },
         "WriteProcessMemory text buffer failed", true},
        {"read back", [](SimWorld& s, std::uint32_t) { s.desk.fail_on("ReadProcessMemory", 1); },
         "ReadProcessMemory failed", true},
        {"message", [](SimWorld& s, std::uint32_t) { s.desk.fail_on("EM_GETTEXTRANGE", 1); }, "SendMessageW failed",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimWorld s;
        Messenger m = add_messenger(s.desk, "Room", "0123456789");
        c.arrange(s, m.pid);
        std::string message;
        try {
            read_richedit_text(s.desk, s.desk, m.pane, 4);
            ADD_FAILURE() << "no failure";
        } catch (const RuntimeError& e) {
            message = e.what();
        }
        std::string expected = c.message;
        if (expected == "OpenProcess failed for pid=") expected += std::to_string(m.pid);
        EXPECT_EQ(message, expected);
        EXPECT_EQ(s.desk.live_blocks(m.pid), 0u);
        EXPECT_EQ(s.desk.open_handles(), 0u);
        const auto& j = s.desk.journal();
        if (c.allocated) {
            ASSERT_GE(j.size(), 2u);
            EXPECT_EQ(j[j.size() - 2], "VirtualFreeEx");
        }
        if (std::string(c.name) != "open refused") {
            EXPECT_EQ(j.back(), "CloseHandle");
        }
    }
}

TEST_F(RichEditReadTest, MessageLayerErrorsAreNamed) {
    Messenger m = add_messenger(w.desk, "Room", "abc");
    w.desk.fail_on("WM_GETTEXTLENGTH", 1);
    w.desk.fail_on("WM_GETTEXT", 1);
    try {
        read_richedit_text(w.desk, w.desk, m.pane);
        FAIL();
    } catch (const RichEditReaderError& e) {
        EXPECT_STREQ(e.what(), "WM_GETTEXTLENGTH failed: SendMessageW failed");
        EXPECT_TRUE(e.cause());
    }
    try {
        read_richedit_text(w.desk, w.desk, m.pane);
        FAIL();
    } catch (const RichEditReaderError& e) {
        EXPECT_STREQ(e.what(), "WM_GETTEXT failed: SendMessageW failed");
    }
}

// A messenger whose UI thread stops while it runs our EM_GETTEXTRANGE: our
// wait ends, the message is still pending there and writes through the
// block's pointer when the thread resumes.
TEST_F(RichEditReadTest, ATimedOutRangeReadKeepsItsBlockUntilTheWindowAnswersAgain) {
    Messenger m = add_messenger(w.desk, "Room", "0123456789");
    w.desk.before("EM_GETTEXTRANGE", [&](int n) {
        if (n == 1) w.desk.set_hung(m.pane, true);
    });
    PendingRemoteBlocks pending(w.desk, w.desk);
    EXPECT_THROW(read_richedit_text(w.desk, w.desk, m.pane, 4, &pending), platform::MessageTimeoutError);
    EXPECT_EQ(pending.size(), 1u);
    EXPECT_EQ(w.desk.live_blocks(m.pid), 1u);
    EXPECT_EQ(w.desk.calls("VirtualFreeEx"), 0);

    // Still hung: the round trip fails, the block stays.
    pending.release_answered();
    EXPECT_EQ(w.desk.live_blocks(m.pid), 1u);

    // The thread resumes and the message writes into memory that is still ours.
    w.desk.set_hung(m.pane, false);
    EXPECT_EQ(w.desk.stray_writes(), 0);
    pending.release_answered();
    EXPECT_EQ(pending.size(), 0u);
    EXPECT_EQ(w.desk.live_blocks(m.pid), 0u);
    EXPECT_EQ(w.desk.open_handles(), 0u);

    // The next read works as before.
    EXPECT_EQ(read_richedit_text(w.desk, w.desk, m.pane, 4, &pending), (RichEditText{"6789", 10, true}));
}

TEST_F(RichEditReadTest, ABlockThatCannotBeProvenFreeIsLeftToTheMessenger) {
    // Without a keeper, or when the keeper goes first, the block stays
    // allocated (and counted); only the handle is closed.
    Messenger m = add_messenger(w.desk, "Room", "0123456789");
    w.desk.before("EM_GETTEXTRANGE", [&](int) { w.desk.set_hung(m.pane, true); });
    const std::size_t abandoned = abandoned_remote_blocks();
    EXPECT_THROW(read_richedit_text(w.desk, w.desk, m.pane, 4), platform::MessageTimeoutError);
    EXPECT_EQ(abandoned_remote_blocks(), abandoned + 1);
    {
        w.desk.set_hung(m.pane, false);
        PendingRemoteBlocks pending(w.desk, w.desk);
        EXPECT_THROW(read_richedit_text(w.desk, w.desk, m.pane, 4, &pending), platform::MessageTimeoutError);
    }
    EXPECT_EQ(abandoned_remote_blocks(), abandoned + 2);
    EXPECT_EQ(w.desk.live_blocks(m.pid), 2u);
    EXPECT_EQ(w.desk.open_handles(), 0u);
    w.desk.set_hung(m.pane, false);
    EXPECT_EQ(w.desk.stray_writes(), 0);
}

TEST_F(RichEditReadTest, AThirtyTwoBitBlockAboveFourGiBIsRefusedNotTruncated) {
    Messenger m = add_messenger(w.desk, "Room", "0123456789", /*is_32bit=*/true);
    w.desk.process(m.pid).next_alloc = 0xFFFF'FFF0ull;  // the block would end past 4 GiB
    try {
        read_richedit_text(w.desk, w.desk, m.pane, 4);
        ADD_FAILURE() << "no failure";
    } catch (const RichEditReaderError& e) {
        EXPECT_STREQ(e.what(), "VirtualAllocEx gave an address above 4 GiB for a 32-bit process");
    }
    EXPECT_EQ(w.desk.calls("EM_GETTEXTRANGE"), 0);
    EXPECT_TRUE(w.desk.memory_writes().empty());
    EXPECT_EQ(w.desk.live_blocks(m.pid), 0u);
    EXPECT_EQ(w.desk.open_handles(), 0u);
}

}  // namespace
}  // namespace qv::source
