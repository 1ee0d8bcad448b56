// A poll that gets back the very lines of the last quiet poll is answered
// without fingerprinting them again; these tests pin that this shortcut
// never hides a line the full pass would return.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/logger.h"
#include "source/common.h"

namespace qv::source {
namespace {

// A reader that hands out the same lines object until the test replaces it,
// as the messenger reader does while its pane's length is unchanged.
class SharedLinesReader : public BaseSourceReader {
public:
    SharedLines lines = std::make_shared<const std::vector<SourceLine>>();
    int reads = 0;

    SourceWindow find_source_window() override { return {}; }
    std::vector<SourceLine> get_visible_message_lines() override { return *visible_lines(); }
    void show(const std::vector<std::string>& texts) {
        std::vector<SourceLine> next;
        for (const auto& t : texts) next.push_back(source_line(t));
        lines = std::make_shared<const std::vector<SourceLine>>(std::move(next));
    }
    using BaseSourceReader::remember;

protected:
    SharedLines visible_lines() override {
        ++reads;
        return lines;
    }
};

std::vector<std::string> texts(const std::vector<SourceLine>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.text);
    return out;
}

class PollShortcutTest : public ::testing::Test {
protected:
    void SetUp() override { core::get_logger().set_level(core::LEVEL_WARNING); }
    void TearDown() override { core::detail::reset_logging(); }
    SharedLinesReader r;
};

TEST_F(PollShortcutTest, EveryChangeOfTheWatermarkEndsTheShortcut) {
    r.show({"a", "b", "c"});
    r.initialize_watermark(false);
    EXPECT_TRUE(r.get_new_message_lines().empty());
    EXPECT_TRUE(r.get_new_message_lines().empty());  // the shortcut
    EXPECT_EQ(r.reads, 3);                            // the source is still asked every time

    // Starting over with existing lines to be processed forgets them all.
    r.initialize_watermark(true);
    EXPECT_EQ(texts(r.get_new_message_lines()), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(r.get_new_message_lines().empty());

    // A fingerprint added with a tight bound pushes the others out.
    r.remember(message_fingerprint("x"), 1);
    EXPECT_EQ(texts(r.get_new_message_lines()), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(r.get_new_message_lines().empty());
}

TEST_F(PollShortcutTest, NewLinesObjectIsCheckedInFull) {
    r.show({"a", "b"});
    r.initialize_watermark(false);
    EXPECT_TRUE(r.get_new_message_lines().empty());
    r.show({"a", "b"});  // equal lines, new object: full pass, still nothing new
    EXPECT_TRUE(r.get_new_message_lines().empty());
    r.show({"a", "b", "c"});
    EXPECT_EQ(texts(r.get_new_message_lines()), (std::vector<std::string>{"c"}));
    EXPECT_TRUE(r.get_new_message_lines().empty());
}

// The same lines as a fresh copy on every read: never takes the shortcut.
class CopyingReader : public BaseSourceReader {
public:
    std::vector<SourceLine> lines;
    SourceWindow find_source_window() override { return {}; }
    std::vector<SourceLine> get_visible_message_lines() override { return lines; }
    using BaseSourceReader::remember;
};

TEST_F(PollShortcutTest, AnswersLikeAFullPassWhenTheBoundEvictsWindowLines) {
    // A full watermark: remembering the new "L1" forgets "L0", which the same
    // pass had found, so the next poll of the very same lines yields "L0".
    CopyingReader full;
    r.show({"L0", "L1"});
    full.lines = *r.lines;
    for (BaseSourceReader* reader : {static_cast<BaseSourceReader*>(&r), static_cast<BaseSourceReader*>(&full)})
        reader->initialize_watermark(false, std::vector<SourceLine>{source_line("L0")});
    for (int i = 0; i < 999; ++i) {
        r.remember(message_fingerprint("y" + std::to_string(i)));
        full.remember(message_fingerprint("y" + std::to_string(i)));
    }
    const std::vector<std::vector<std::string>> expected = {{"L1"}, {"L0"}, {}, {}};
    for (std::size_t poll = 0; poll < expected.size(); ++poll) {
        EXPECT_EQ(texts(full.get_new_message_lines()), expected[poll]) << "poll " << poll;
        EXPECT_EQ(texts(r.get_new_message_lines()), expected[poll]) << "poll " << poll;
        EXPECT_EQ(r.watermark_order(), full.watermark_order()) << "poll " << poll;
    }
}

}  // namespace
}  // namespace qv::source
