// Throughput of parse_quote_line over a realistic chat sample: mostly Korean
// chatter with sender prefixes, quotes for other instrument codes, a few
// quotes for the watched one, near misses (126-5, 26-51) and long lines.
//
//   ./bench_quote_parser                 (lines per second in "items_per_second")

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "source/quote_parser.h"

namespace {

// A small deterministic generator (the same sample on every platform).
class Rng {
public:
    explicit Rng(std::uint64_t seed) : state_(seed) {}
    std::uint32_t next() {
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::uint32_t>(state_ >> 33);
    }
    std::size_t below(std::size_t n) { return next() % n; }
    template <class T, std::size_t N>
    const T& pick(const T (&items)[N]) {
        return items[below(N)];
    }

private:
    std::uint64_t state_;
};

const char* const kSenders[] = {"A증권 딜러", "B은행 김과장", "C자산 이대리", "D투신 박부장", "E보험 최차장", "F증권 운용"};
const char* const kChatter[] = {
    "안녕하세요 오늘도 잘 부탁드립니다",
    "금리 많이 움직이네요",
    "점심 맛있게 드세요",
    "확인했습니다 감사합니다",
    "잠시만요 체크해보고 말씀드릴게요",
    "국고채 쪽은 조용하네요 오후에 다시 보시죠",
    "오늘 입찰 결과 나왔나요?",
    "네 알겠습니다",
    "ㅎㅎ 수고하셨습니다",
    "통안채 물량 좀 있나요",
    "내일 지표 발표 있어서 다들 관망이네요",
    "26-5 물량 있으면 연락 주세요",
    "126-5 는 오늘 거래 없나요",
};
const char* const kOtherCodes[] = {"26-6", "27-10", "24-3", "25-8", "23-11", "26-51", "126-5", "28-2"};
const char* const kTokens[] = {"12+", "05-", "7사자", "15팔자", "12/15 세트+", "10 12 셋 -", "075+", "95/05+"};
const char* const kTrails[] = {"", "", " 100억", " 50억", " 자투리", " (확인)", " 5억 (급)"};

std::string time_text(Rng& rng) {
    return std::to_string(8 + rng.below(9)) + ":" + std::to_string(10 + rng.below(50)) + ":" +
           std::to_string(10 + rng.below(50));
}

std::vector<std::string> chat_sample(std::size_t count) {
    Rng rng(20261217);
    std::vector<std::string> lines;
    lines.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::string line;
        if (rng.below(10) < 7) line = std::string(rng.pick(kSenders)) + " (" + time_text(rng) + ") : ";
        const std::size_t kind = rng.below(100);
        if (kind < 80) {
            line += rng.pick(kChatter);
        } else if (kind < 92) {
            line += std::string(rng.pick(kOtherCodes)) + " " + rng.pick(kTokens) + rng.pick(kTrails);
        } else if (kind < 96) {
            line += std::string("26-5 ") + rng.pick(kTokens) + rng.pick(kTrails);
        } else {
            // A long line: a pasted table of levels and chatter.
            for (int k = 0; k < 12; ++k) {
                line += std::string(rng.pick(kChatter)) + " " + rng.pick(kOtherCodes) + " " + rng.pick(kTokens) + " / ";
            }
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

void BM_ParseQuoteLine(benchmark::State& state) {
    const std::vector<std::string> lines = chat_sample(4096);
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
