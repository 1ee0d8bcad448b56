#pragma once
// A realistic, deterministic chat sample for the benchmarks of the watcher's
// hot path: mostly Korean chatter behind sender prefixes, quotes for other
// instrument codes, near misses (126-5, 26-51), a few quotes for the watched
// code 26-5 and now and then a long pasted line. The same seed gives the same
// sample on every machine, so two runs measure the same input.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/utf.h"

namespace qv::bench {

constexpr std::uint64_t kSampleSeed = 0x5eed2026;
constexpr const char* kWatchedCode = "26-5";

// splitmix64: small, fast and the same everywhere.
class SampleRng {
public:
    explicit SampleRng(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
    template <class T, std::size_t N>
    const T& pick(const T (&items)[N]) {
        return items[below(N)];
    }

private:
    std::uint64_t state_;
};

namespace sample_detail {

inline const char* const kSenders[] = {"A증권 딜러",  "B은행 김과장", "C자산 이대리", "D투신 박부장",
                                       "E보험 최차장", "F증권 운용역", "G캐피탈 정과장"};
inline const char* const kChatter[] = {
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
    "ok thanks, will check",
};
inline const char* const kOtherCodes[] = {"26-6", "27-10", "24-3", "25-8", "23-11", "26-51", "126-5", "28-2"};
inline const char* const kLevels[] = {"12+",   "05-",      "7사자",       "15팔자", "12/15 세트+",
                                      "10 12 셋 -", "075+", "95/05+", "3 -"};
inline const char* const kTrails[] = {"", "", " 100억", " 50억", " 자투리", " (확인)", " 5억 (급)"};

inline std::string time_of_day(SampleRng& rng) {
    std::string t = std::to_string(8 + rng.below(9));
    for (int part = 0; part < 2; ++part) {
        const std::size_t v = rng.below(60);
        t.push_back(':');
        t.push_back(static_cast<char>('0' + v / 10));
        t.push_back(static_cast<char>('0' + v % 10));
    }
    return t;
}

}  // namespace sample_detail

// `count` chat lines, newest last. Mix: 70 % carry a sender prefix
// "sender (h:mm:ss) : "; bodies are 80 % chatter, 12 % quotes for other
// codes, 4 % quotes for the watched code, 4 % long pasted lines.
inline std::vector<std::string> mixed_chat_lines(std::size_t count, std::uint64_t seed = kSampleSeed) {
    using namespace sample_detail;
    SampleRng rng(seed);
    std::vector<std::string> lines;
    lines.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::string line;
        if (rng.below(10) < 7) line = std::string(rng.pick(kSenders)) + " (" + time_of_day(rng) + ") : ";
        const std::size_t kind = rng.below(100);
        if (kind < 80) {
            line += rng.pick(kChatter);
        } else if (kind < 92) {
            line += std::string(rng.pick(kOtherCodes)) + " " + rng.pick(kLevels) + rng.pick(kTrails);
        } else if (kind < 96) {
            line += std::string(kWatchedCode) + " " + rng.pick(kLevels) + rng.pick(kTrails);
        } else {
            for (int k = 0; k < 8; ++k)
                line += std::string(rng.pick(kChatter)) + " " + rng.pick(kOtherCodes) + " " + rng.pick(kLevels) + " / ";
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

// How many lines from lines[first] on fit in a pane of `units` UTF-16 units
// (each line followed by CR LF).
inline std::size_t lines_fitting(const std::vector<std::string>& lines, std::size_t first, std::size_t units) {
    std::size_t used = 0, n = 0;
    for (std::size_t i = first; i < lines.size(); ++i, ++n) {
        used += utf8_to_utf16(lines[i]).size() + 2;
        if (used > units) break;
    }
    return n;
}

// A chat pane as the messenger's RichEdit control holds it: lines[first] to
// lines[first + count - 1] joined by CR LF, padded with blanks on a last line
// of its own to exactly `units` UTF-16 units (the pane's length is what the
// reader's cache is keyed on). The lines must fit.
inline std::u16string chat_pane(const std::vector<std::string>& lines, std::size_t first, std::size_t count,
                                std::size_t units) {
    std::u16string pane;
    pane.reserve(units);
    for (std::size_t i = first; i < first + count && i < lines.size(); ++i) {
        pane += utf8_to_utf16(lines[i]);
        pane += u"\r\n";
    }
    if (pane.size() > units) throw std::length_error("chat sample: the lines do not fit in the pane");
    pane.append(units - pane.size(), u' ');
    return pane;
}

}  // namespace qv::bench
