// The Excel bridge on the real COM runtime, bound to the test host's Excel
// stand-in in another process.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "core/logger.h"
#include "excel/bridge.h"
#include "excel/bridge_common.h"
#include "platform/automation.h"
#include "win32/host_process.h"

namespace qv::excel {
namespace {

constexpr char kBook[] = "C:\\desk\\호가.xlsx";

class ExcelTest : public ::testing::Test {
protected:
    void SetUp() override { host.excel("link 2 Main!C5 Main!B5 -100 350"); }
    void TearDown() override { bridge.close(); }

    test::HostProcess host{test::HostOptions{test::kDefaultChatTitle, {L"C:\\desk\\other.xlsx", L"C:\\desk\\호가.xlsx"},
                                             L"Input,Main"}};
    std::unique_ptr<platform::Automation> com = platform::make_win32_automation();
    ExcelBridge bridge{com.get(), system_clock(), kBook, "Main"};
};

TEST_F(ExcelTest, WritesTheYieldAndReadsTheRecalculatedPnl) {
    bridge.connect();
    EXPECT_EQ(bridge.wb()->get("Name").as_text(), "호가.xlsx");
    bridge.require_automatic_calculation();

    host.excel("num 2 Main!C5 7");
    host.excel("calcstate 1 3");  // still calculating for three reads
    const auto [pnl, baseline] = bridge.write_yield_read_pnl("B5", "C5", 3.25);
    EXPECT_DOUBLE_EQ(pnl, 3.25 * -100 + 350);
    EXPECT_EQ(baseline, std::optional<double>(7.0));

    host.excel("text 2 Main!A1 매수 26-5");
    EXPECT_EQ(bridge.read_cell_text("A1"), "매수 26-5");
}

TEST_F(ExcelTest, RidesOutBusySpellsAndReportsExcelGone) {
    bridge.connect();
    host.excel("busy 3");
    EXPECT_DOUBLE_EQ(bridge.write_yield_read_pnl("B5", "C5", 3.5).first, 3.5 * -100 + 350);

    host.excel("quit");
    EXPECT_THROW(bridge.write_yield_read_pnl("B5", "C5", 3.5), ExcelDisconnected);
}

// A hung Excel ends the quote as a lost Excel once the call time-out has
// passed; when Excel answers again the session binds afresh.
TEST_F(ExcelTest, AHungExcelIsGivenUpAtTheCallTimeOut) {
    struct Lines : core::LogHandler {
        std::mutex mutex;
        std::vector<std::string> seen;
        void handle(const core::LogRecord& r) override {
            std::lock_guard<std::mutex> lock(mutex);
            seen.push_back(core::level_name(r.level) + " " + r.message);
        }
    };
    auto log = std::make_shared<Lines>();
    core::detail::reset_logging();
    core::get_logger().add_handler(log);
    core::get_logger().set_propagate(false);
    struct Reset {
        ~Reset() { core::detail::reset_logging(); }
    } reset_logging;

    bridge.connect();
    com->set_call_timeout(0.2);
    host.excel("hang 3000");
    try {
        bridge.write_yield_read_pnl("B5", "C5", 3.5);
        ADD_FAILURE() << "the hung call was waited out";
    } catch (const ExcelDisconnected& e) {
        EXPECT_EQ(std::string(e.what()), "Workbook 'C:\\desk\\호가.xlsx' is not open in Excel");
    }
    EXPECT_FALSE(bridge.connected());
    {
        // The cancellation is logged with what the runtime made of it (here
        // Windows answers CoCancelCall with a code; Wine has none to ask).
        std::lock_guard<std::mutex> lock(log->mutex);
        std::vector<std::string> cancelled;
        for (const auto& line : log->seen)
            if (line.find("EXCEL_CALL_CANCELLED") != std::string::npos) cancelled.push_back(line);
        // The hung call first; releases given up after it follow.
        ASSERT_FALSE(cancelled.empty()) << ::testing::PrintToString(log->seen);
        const std::string prefix = "WARNING EXCEL_CALL_CANCELLED | thread=" + std::to_string(GetCurrentThreadId()) +
                                   " after=0.2s CoCancelCall=";
        EXPECT_EQ(cancelled[0].rfind(prefix, 0), 0u) << cancelled[0];
        EXPECT_NE(cancelled[0].find(" message_filter=asked"), std::string::npos) << cancelled[0];
    }

    com->set_call_timeout(platform::CALL_TIMEOUT_SECONDS);
    EXPECT_DOUBLE_EQ(bridge.write_yield_read_pnl("B5", "C5", 3.5).first, 3.5 * -100 + 350);
}

TEST_F(ExcelTest, AWorkbookThatIsNotOpenIsRefused) {
    ExcelBridge other{com.get(), system_clock(), "C:\\desk\\없음.xlsx", "Main"};
    try {
        other.connect();
        ADD_FAILURE() << "bound a workbook that is not open";
    } catch (const ExcelBridgeError& e) {
        EXPECT_EQ(std::string(e.what()), "Workbook 'C:\\desk\\없음.xlsx' is not open in Excel");
    }
    other.close();
}

}  // namespace
}  // namespace qv::excel
