// Throughput of parse_quote_line over a realistic chat sample: mostly Korean
// chatter with sender prefixes, quotes for other instrument codes, a few
// quotes for the watched one, near misses (126-5, 26-51) and long lines.
//
//   ./bench_quote_parser                 (lines per second in "items_per_second")

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "chat_sample.h"
#include "core/quote_parser.h"

namespace {

void BM_ParseQuoteLine(benchmark::State& state) {
    const std::vector<std::string> lines = qv::bench::mixed_chat_lines(4096);
    std::size_t bytes = 0;
    for (const auto& l : lines) bytes += l.size();
    std::size_t hits = 0;
    for (auto _ : state) {
        for (const auto& line : lines) {
            auto q = qv::source::parse_quote_line(line, "26-5", 3.0, "BUY", std::nullopt);
            hits += q.has_value();
            benchmark::DoNotOptimize(q);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["hits_per_pass"] =
        static_cast<double>(hits) / static_cast<double>(state.iterations() ? state.iterations() : 1);
}
BENCHMARK(BM_ParseQuoteLine);

void BM_ParseQuoteLineAccepted(benchmark::State& state) {
    const std::string line = "A증권 딜러 (9:05:03) : 26-5 12/15 세트+ 100억";
    for (auto _ : state) {
        auto q = qv::source::parse_quote_line(line, "26-5", 3.0, "ANY", std::nullopt);
        benchmark::DoNotOptimize(q);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ParseQuoteLineAccepted);

}  // namespace

BENCHMARK_MAIN();
