// The Windows automation backend against the Excel stand-in of the test host,
// a separate process reached through the real COM runtime.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "platform/automation.h"
#include "win32/host_process.h"

namespace qv::platform {
namespace {

constexpr char kExcelClsid[] = "{00024500-0000-0000-c000-000000000046}";

std::string lower_ascii(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

class AutomationTest : public ::testing::Test {
protected:
    void SetUp() override { com->initialize_apartment(); }
    void TearDown() override { com->uninitialize_apartment(); }

    DispatchPtr sheet(const std::string& name) {
        auto app = com->active_object("Excel.Application");
        auto book = app->get("Workbooks", {1}).as_dispatch();
        return book->get("Worksheets", {name}).as_dispatch();
    }

    HResult failure_of(const std::function<void()>& call, AutomationError* copy = nullptr) {
        try {
            call();
        } catch (const AutomationError& e) {
            if (copy) *copy = e;
            return e.hresult();
        } catch (const ComError& e) {
            return e.hresult();
        }
        ADD_FAILURE() << "no COM error raised";
        return 0;
    }

    test::HostProcess host{test::HostOptions{test::kDefaultChatTitle, {L"C:\\desk\\호가.xlsx"}, L"Main,손익"}};
    std::unique_ptr<Automation> com = make_win32_automation();
};

TEST_F(AutomationTest, FindsExcelByProgIdAndInTheRunningObjectTable) {
    auto app = com->active_object("Excel.Application");
    ASSERT_TRUE(app);
    const long long hwnd = app->get("Hwnd").as_int();
    EXPECT_NE(hwnd, 0);

    std::vector<std::string> names;
    DispatchPtr from_table;
    DispatchPtr book_from_table;
    auto walk = com->running_objects();
    while (auto entry = walk->next()) {
        const std::string name = entry->display_name();
        names.push_back(name);
        if (lower_ascii(name).find(kExcelClsid) != std::string::npos) from_table = entry->object();
        if (name == "C:\\desk\\호가.xlsx") book_from_table = entry->object();
    }
    ASSERT_TRUE(from_table) << ::testing::PrintToString(names);
    EXPECT_EQ(from_table->get("Hwnd").as_int(), hwnd);  // one instance, one Hwnd
    EXPECT_TRUE(from_table->get("Visible").as_bool());
    EXPECT_EQ(from_table->get("Calculation").as_int(), -4105);

    auto books = app->get("Workbooks").as_dispatch();
    EXPECT_EQ(books->get("Count").as_int(), 1);
    auto book = books->call("", {1}).as_dispatch();  // the default member
    EXPECT_EQ(book->get("Name").as_text(), "호가.xlsx");
    EXPECT_EQ(book->get("FullName").as_text(), "C:\\desk\\호가.xlsx");
    EXPECT_EQ(book->get("Application").as_dispatch()->get("Hwnd").as_int(), hwnd);
    ASSERT_TRUE(book_from_table) << ::testing::PrintToString(names);
    EXPECT_EQ(book_from_table->get("Name").as_text(), "호가.xlsx");

    auto sheets = book->get("Worksheets").as_dispatch();
    EXPECT_EQ(sheets->get("Count").as_int(), 2);
    EXPECT_EQ(sheets->call("", {2}).as_dispatch()->get("Name").as_text(), "손익");
}

TEST_F(AutomationTest, CellValuesCrossBothWays) {
    host.excel("link 1 손익!C5 Main!B5 -100 350");
    auto main = sheet("Main");
    auto pnl = sheet("손익");
    auto input = main->get("Range", {"B5"}).as_dispatch();
    auto output = pnl->get("Range", {"C5"}).as_dispatch();

    EXPECT_TRUE(output->get("Value").is_empty());
    input->put("Value", 3.25);
    EXPECT_EQ(input->get("Value"), Variant(3.25));
    EXPECT_EQ(output->get("Value"), Variant(3.25 * -100 + 350));  // recalculated

    const struct {
        const char* command;
        Variant expected;
    } cases[] = {
        {"text 1 Main!A1 매수 26-5", Variant("매수 26-5")},
        {"error 1 Main!A1 2007", Variant(ErrorCode{static_cast<std::int32_t>(0x800A07D7u)})},
        {"error 1 Main!A1 2042", Variant(ErrorCode{static_cast<std::int32_t>(0x800A07FAu)})},
        {"num 1 Main!A1 -0.5", Variant(-0.5)},
        {"clear 1 Main!A1", Variant()},
    };
    auto a1 = main->get("Range", {"A1"}).as_dispatch();
    for (const auto& c : cases) {
        host.excel(c.command);
        EXPECT_EQ(a1->get("Value"), c.expected) << c.command;
    }

    a1->put("Value", "보냄 ✓");
    EXPECT_EQ(a1->get("Value"), Variant("보냄 ✓"));
    a1->put("Value", true);
    EXPECT_EQ(a1->get("Value"), Variant(true));
}

TEST_F(AutomationTest, FailuresCarryTheirCodesAndTexts) {
    auto app = com->active_object("Excel.Application");
    auto book = app->get("Workbooks", {1}).as_dispatch();
    auto main = sheet("Main");

    EXPECT_EQ(static_cast<std::uint32_t>(failure_of([&] { book->get("Worksheets", {"없는 시트"}); })), 0x8002000Bu);
    EXPECT_EQ(static_cast<std::uint32_t>(failure_of([&] { app->get("NoSuchMember"); })), 0x80020006u);

    AutomationError inside(0, "");
    EXPECT_EQ(static_cast<std::uint32_t>(failure_of([&] { main->get("Range", {"not a cell"}); }, &inside)),
              0x80020009u);  // DISP_E_EXCEPTION
    EXPECT_EQ(static_cast<std::uint32_t>(inside.scode()), 0x800A03ECu);
    EXPECT_EQ(inside.source(), "Microsoft Excel");
    EXPECT_EQ(inside.description(), "Method 'Range' of object '_Worksheet' failed");
    EXPECT_NE(std::string(inside.what()).find("800a03ec"), std::string::npos) << inside.what();

    host.excel("busy 2");
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(static_cast<std::uint32_t>(failure_of([&] { app->get("Hwnd"); })), 0x80010001u);
    EXPECT_NE(app->get("Hwnd").as_int(), 0);

    host.excel("calcstate 2 1");
    EXPECT_EQ(app->get("CalculationState").as_int(), 2);
    EXPECT_EQ(app->get("CalculationState").as_int(), 0);

    // Excel closes: references held fail with a gone code (Windows says
    // disconnected, Wine an unknown interface); no active object is left.
    host.excel("quit");
    const auto gone = static_cast<std::uint32_t>(failure_of([&] { main->get("Name"); }));
    EXPECT_TRUE(gone == 0x80010108u || gone == 0x800706B5u || gone == 0x800706BAu) << std::hex << gone;
    EXPECT_EQ(static_cast<std::uint32_t>(failure_of([&] { com->active_object("Excel.Application"); })), 0x800401E3u);
}

// Excel stops answering (a modal dialog, a long macro): the call is cut short
// at the time-out instead of waiting for as long as Excel takes. What this
// checks on each host: on Windows the call returns at the time-out with the
// cancellation; Wine's apartment, told to cancel by the message filter, still
// waits for the answer and only then returns the cancellation, so there it
// shows the code and the message filter's part, not the bound itself (which
// tests/platform/call_watch_test.cpp covers).
TEST_F(AutomationTest, AHungCallIsCancelledAtTheTimeOut) {
    auto app = com->active_object("Excel.Application");
    com->set_call_timeout(0.2);
    host.excel("hang 2000");
    EXPECT_EQ(static_cast<std::uint32_t>(failure_of([&] { app->get("Hwnd"); })), 0x80010002u);
}

}  // namespace
}  // namespace qv::platform
