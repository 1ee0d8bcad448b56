// The Excel bridge's own cost per quote: one yield write and P&L read
// against the scripted Excel with an instant recalculation, so the time
// measured is the bridge (guarded calls, conversions, checks), not Excel.

#include <benchmark/benchmark.h>

#include "base/clock.h"
#include "core/logger.h"
#include "excel/excel.h"
#include "platform/sim/sim_excel.h"

namespace {

using qv::platform::Variant;
namespace sim = qv::platform::sim;

void BM_WriteYieldReadPnl(benchmark::State& state) {
    qv::core::get_logger().set_level(qv::core::LEVEL_WARNING);  // measure the bridge, not the log output
    qv::VirtualClock clock;
    sim::SimExcel excel(clock);
    auto& app = excel.add_app(101);
    auto& book = app.add_workbook("Book.xlsx", "C:\\Deals\\Book.xlsx");
    auto& sheet = book.add_sheet("Sheet1");
    sheet.set("A1", 3.0);
    sheet.set_formula("B1", [](const sim::SimSheet& s) { return Variant((s.number("A1") - 3.0) * 1000.0); });

    qv::excel::ExcelBridge bridge(&excel, clock, "C:\\Deals\\Book.xlsx", "Sheet1");
    bridge.set_stop_check([] { return false; });
    bridge.connect();
    double yield = 3.4;
    for (auto _ : state) {
        yield = yield == 3.4 ? 3.5 : 3.4;  // a new value every time, so no stale-output refusal
        auto result = bridge.write_yield_read_pnl("A1", "B1", yield, clock.monotonic() + 3.0);
        benchmark::DoNotOptimize(result);
        excel.clear_journal();
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["per_call"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_WriteYieldReadPnl);

void BM_BindOpenWorkbook(benchmark::State& state) {
    qv::VirtualClock clock;
    sim::SimExcel excel(clock);
    for (int i = 0; i < 3; ++i) {
        auto& app = excel.add_app(100 + i);
        for (int w = 0; w < 4; ++w) {
            // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on
            // a literal + std::to_string(...) at -O3.
            std::string name = "B";
            name += std::to_string(w);
            name += ".xlsx";
            std::string path = "C:\\Deals\\";
            path += std::to_string(i);
            path += "\\";
            path += name;
            app.add_workbook(name, path).add_sheet("S");
        }
    }
    const qv::excel::PathContext ctx{"C:\\Users\\kim", std::string("C:\\Users\\kim")};
    for (auto _ : state) {
        auto wb = qv::excel::bind_open_workbook(excel, "C:/deals/2/b3.xlsx", &ctx);
        benchmark::DoNotOptimize(wb);
        excel.clear_journal();
    }
}
BENCHMARK(BM_BindOpenWorkbook);

}  // namespace

BENCHMARK_MAIN();
