// The watcher's per-poll work on the chat source, against the simulated
// desktop: the quote pre-filter, the fingerprint of one line, a poll of an
// unchanged messenger pane, and a full read of a changed pane followed by
// the watermark step.
//
//   ./bench_chat_source    (texts/s in "items_per_second", time of one call in "per_call")
//
// The simulated desktop counts and journals every call; the journal is
// cleared outside the timed region, and BM_SimUnchangedPollCalls measures
// the simulation's own share of a poll so that it can be told apart from
// ours.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "chat_sample.h"
#include "core/logger.h"
#include "platform/sim/sim_desktop.h"
#include "source/common.h"
#include "core/quote_parser.h"
#include "source/reader_dezav.h"
#include "source/richedit.h"
#include "source/win32mem.h"

namespace {

using qv::bench::chat_pane;
using qv::bench::lines_fitting;
using qv::bench::mixed_chat_lines;
namespace sim = qv::platform::sim;

// The time of one call, printed with its unit ("612.3ns", "1.2ms") beside
// the benchmark's own columns.
void report_per_call(benchmark::State& state) {
    state.counters["per_call"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void quiet_logger() { qv::core::get_logger().set_level(qv::core::LEVEL_WARNING); }

// ---------------------------------------------------------------- quote filter

void BM_FilterQuoteLikeTexts(benchmark::State& state) {
    const std::vector<std::string> texts = mixed_chat_lines(4096);
    std::size_t kept = 0;
    for (auto _ : state) {
        auto out = qv::source::filter_quote_like_texts(texts);
        kept = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * texts.size()));
    state.counters["kept_per_pass"] = static_cast<double>(kept);
}
BENCHMARK(BM_FilterQuoteLikeTexts);

// ---------------------------------------------------------------- fingerprint

void BM_MessageFingerprint(benchmark::State& state) {
    const std::string line = "A증권 딜러 (9:05:03) : 26-5 12/15 세트+ 100억";
    for (auto _ : state) {
        auto fp = qv::source::message_fingerprint(line);
        benchmark::DoNotOptimize(fp);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    report_per_call(state);
}
BENCHMARK(BM_MessageFingerprint);

// Over the whole sample: short chatter and the odd long pasted line.
void BM_MessageFingerprintSample(benchmark::State& state) {
    const std::vector<std::string> lines = mixed_chat_lines(1024);
    std::size_t i = 0;
    for (auto _ : state) {
        auto fp = qv::source::message_fingerprint(lines[i]);
        benchmark::DoNotOptimize(fp);
        i = (i + 1) & 1023;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    report_per_call(state);
}
BENCHMARK(BM_MessageFingerprintSample);

// ---------------------------------------------------------------- messenger reader

constexpr std::size_t kPaneUnits = static_cast<std::size_t>(qv::source::MAX_TEXT_CHARS);

// The messenger with one chat room whose pane holds `text`.
struct Messenger {
    sim::SimDesktop desk;
    qv::platform::Handle room = 0;
    qv::platform::Handle pane = 0;

    explicit Messenger(std::u16string text) {
        const auto pid = desk.add_process("DEzavMessenger.exe", /*is_32bit=*/true);
        room = desk.add_window(pid, "TChatRoomForm", "Bond desk", {0, 0, 900, 700});
        desk.add_child(room, "TJvRichEdit", "", {0, 600, 900, 640});  // the input box: too small
        pane = desk.add_child(room, "TJvRichEdit", "", {10, 10, 890, 590});
        desk.set_text(pane, std::move(text));
    }
};

// The watcher's poll of a pane whose length is unchanged: the reader answers
// from its cache of lines and the watermark step finds nothing new.
// range(0): the pane's length in UTF-16 units.
void BM_DezavPollUnchanged(benchmark::State& state) {
    quiet_logger();
    const auto lines = mixed_chat_lines(20000);
    const auto units = static_cast<std::size_t>(state.range(0));
    Messenger m(chat_pane(lines, 0, lines_fitting(lines, 0, units), units));
    qv::source::DezavSourceReader reader("Bond desk", "DEzavMessenger.exe", m.desk, m.desk);
    reader.find_source_window();
    reader.initialize_watermark(false);
    const std::size_t shown = reader.get_visible_message_lines().size();
    std::size_t fresh = 0;
    for (auto _ : state) {
        auto got = reader.get_new_message_lines();
        fresh += got.size();
        benchmark::DoNotOptimize(got);
        state.PauseTiming();
        m.desk.clear_journal();
        state.ResumeTiming();
    }
    state.counters["lines"] = static_cast<double>(shown);
    state.counters["new_lines"] = static_cast<double>(fresh);
    report_per_call(state);
}
BENCHMARK(BM_DezavPollUnchanged)->Arg(20000)->Arg(kPaneUnits);

// The simulation's share of the poll above: the same platform calls
// (two window checks and the length query) without the reader.
void BM_SimUnchangedPollCalls(benchmark::State& state) {
    Messenger m(u"line\r\n");
    for (auto _ : state) {
        benchmark::DoNotOptimize(m.desk.is_window(m.pane));
        benchmark::DoNotOptimize(m.desk.is_window(m.room));
        benchmark::DoNotOptimize(m.desk.send_message(m.pane, qv::source::WM_GETTEXTLENGTH, 0, 0));
        state.PauseTiming();
        m.desk.clear_journal();
        state.ResumeTiming();
    }
    report_per_call(state);
}
BENCHMARK(BM_SimUnchangedPollCalls);

// A pane that changed since the last poll: the reader reads and splits the
// whole 200 000-unit text, then the watermark step runs over its last 1000
// lines. The chat moves on by one line per poll (the oldest line leaves the
// pane, a new one arrives; the length differs by one unit from the last
// poll's). range(0) = 1: the chat has grown past the reading limit, so the
// reader takes the tail of the text through memory in the messenger.
void BM_DezavReadSplitWatermark(benchmark::State& state) {
    quiet_logger();
    const bool tail = state.range(0) != 0;
    const std::size_t units = kPaneUnits + (tail ? 50000 : 0);
    const auto lines = mixed_chat_lines(20000);
    const std::size_t shown = lines_fitting(lines, 0, units - 1000);
    constexpr std::size_t kPanes = 64;
    std::vector<std::u16string> panes;
    for (std::size_t k = 0; k < kPanes; ++k) panes.push_back(chat_pane(lines, k, shown, units - k % 2));
    Messenger m(panes.back());
    qv::source::DezavSourceReader reader("Bond desk", "DEzavMessenger.exe", m.desk, m.desk);
    reader.find_source_window();
    reader.initialize_watermark(false);
    std::size_t k = 0;
    std::size_t fresh = 0;
    for (auto _ : state) {
        state.PauseTiming();
        m.desk.set_text(m.pane, panes[k]);
        k = (k + 1) % kPanes;
        m.desk.clear_journal();
        state.ResumeTiming();
        auto got = reader.get_new_message_lines();
        fresh += got.size();
        benchmark::DoNotOptimize(got);
    }
    state.counters["pane_lines"] = static_cast<double>(shown);
    state.counters["new_per_poll"] =
        static_cast<double>(fresh) / static_cast<double>(state.iterations() ? state.iterations() : 1);
    report_per_call(state);
}
BENCHMARK(BM_DezavReadSplitWatermark)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The simulation's share of the read above: the same platform calls
// (range(0) = 0: the length and WM_GETTEXT of the whole text; 1: the remote
// block, the range request and the copy back), with no conversion,
// splitting or watermark work of ours.
void BM_SimPaneReadCalls(benchmark::State& state) {
    namespace src = qv::source;
    const bool tail = state.range(0) != 0;
    const std::size_t units = kPaneUnits + (tail ? 50000 : 0);
    const auto lines = mixed_chat_lines(20000);
    Messenger m(chat_pane(lines, 0, lines_fitting(lines, 0, units - 1000), units));
    auto& desk = m.desk;
    std::vector<char16_t> buffer(kPaneUnits + 1);
    for (auto _ : state) {
        const auto n = desk.send_message(m.pane, src::WM_GETTEXTLENGTH, 0, 0);
        if (!tail) {
            desk.send_message(m.pane, src::WM_GETTEXT, static_cast<std::uintptr_t>(n + 1),
                              reinterpret_cast<std::intptr_t>(buffer.data()));
        } else {
            const long long count = src::MAX_TEXT_CHARS;
            const std::size_t text_bytes = static_cast<std::size_t>(2 * (count + 1));
            const auto pid = desk.get_window_thread_process_id(m.pane).process_id;
            const auto process = desk.open_process(src::PROCESS_ACCESS, false, pid);
            bool wow64 = false;
            desk.is_wow64_process(process, &wow64);
            const auto remote = desk.virtual_alloc_ex(process, 0, 12 + text_bytes, src::MEM_COMMIT | src::MEM_RESERVE,
                                                      src::PAGE_READWRITE);
            const auto header = src::detail::pack_textrange(static_cast<std::int32_t>(n - count),
                                                            static_cast<std::int32_t>(n), remote + 12, true);
            std::size_t done = 0;
            desk.write_process_memory(process, remote, header.data(), header.size(), &done);
            std::vector<std::uint8_t> zeros(text_bytes, 0);
            desk.write_process_memory(process, remote + 12, zeros.data(), text_bytes, &done);
            desk.send_message(m.pane, src::EM_GETTEXTRANGE, 0, static_cast<std::intptr_t>(remote));
            desk.read_process_memory(process, remote + 12, buffer.data(), text_bytes, &done);
            desk.virtual_free_ex(process, remote, 0, src::MEM_RELEASE);
            desk.close_handle(process);
        }
        benchmark::DoNotOptimize(buffer.data());
        state.PauseTiming();
        desk.clear_journal();
        state.ResumeTiming();
    }
    report_per_call(state);
}
BENCHMARK(BM_SimPaneReadCalls)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
