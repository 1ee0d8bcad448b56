#include <gtest/gtest.h>

#include "fixtures.h"
#include "source/win32mem.h"

namespace qv::source {
namespace {

using testing::SimWorld;

TEST(ProcessPidsTest, MatchesTheWholeImageNameIgnoringCase) {
    SimWorld w;
    auto a = w.desk.add_process("DEzavMessenger.exe");
    auto b = w.desk.add_process("dezavmessenger.EXE");
    w.desk.add_process("notepad.exe");
    auto unreadable = w.desk.add_process("");
    w.desk.process(unreadable).image_name.reset();

    EXPECT_EQ(process_pids(w.desk, "DEZAVMESSENGER.exe"), (std::set<std::uint32_t>{a, b}));
    EXPECT_TRUE(process_pids(w.desk, " DEzavMessenger.exe").empty());
    EXPECT_TRUE(process_pids(w.desk, "DEzavMessenger").empty());
    EXPECT_EQ(process_pids(w.desk, ""), (std::set<std::uint32_t>{unreadable}));

    w.desk.fail_on("CreateToolhelp32Snapshot", 0);
    EXPECT_THROW(process_pids(w.desk, "notepad.exe"), platform::PlatformError);
}

TEST(ProcessIs32BitTest, AsksWow64AndFailsPlainly) {
    SimWorld w;
    auto p32 = w.desk.add_process("a.exe", true);
    auto p64 = w.desk.add_process("b.exe", false);
    auto h32 = w.desk.open_process(PROCESS_ACCESS, false, p32);
    auto h64 = w.desk.open_process(PROCESS_ACCESS, false, p64);
    EXPECT_TRUE(process_is_32bit(w.desk, h32));
    EXPECT_FALSE(process_is_32bit(w.desk, h64));

    auto no_query = w.desk.open_process(PROCESS_VM_READ, false, p64);
    try {
        process_is_32bit(w.desk, no_query);
        FAIL() << "expected a failure";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(typeid(e), typeid(RuntimeError));  // a plain runtime error
        EXPECT_STREQ(e.what(), "IsWow64Process failed");
    }
}

TEST(NormalizeLinesTest, StripsDropsBlanksAndRepeats) {
    struct Case {
        std::vector<std::string> chunks;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {{}, {}},
        {{""}, {}},
        {{" \r\n\t\u3000\n"}, {}},
        {{"a\r\nb", " b \n a "}, {"a", "b"}},
        {{"Hi\nhi"}, {"Hi", "hi"}},
        {{"one\u2028two"}, {"one", "two"}},
        {{"one\x1ftwo"}, {"one\x1ftwo"}},
        {{"\u3000\u3000pad\u3000"}, {"pad"}},
        {{"x\r\n\r\nx\r\n"}, {"x"}},
        {{"a\rb\x0b" "c\x0c" "d\x1c" "e\u0085f"}, {"a", "b", "c", "d", "e", "f"}},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_lines(c.chunks), c.expected);
}

}  // namespace
}  // namespace qv::source
