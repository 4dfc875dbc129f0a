// Merging live segments: two finals of N one-letter words that overlap by all but one word, and
// N finals of one word each. Both grow linearly with N.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "stt/live_stream.h"

namespace {

std::string letters(std::size_t n, char first) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ' ';
    out += static_cast<char>(first + i % 2);
  }
  return out;
}

void BM_MergeTwoLongFinals(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::vector<std::string> segments{letters(n, 'a'), letters(n, 'b')};
  for (auto _ : state) benchmark::DoNotOptimize(quillorin::stt::merge_transcript_segments(segments));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_MergeTwoLongFinals)->RangeMultiplier(4)->Range(2'500, 40'000)->Complexity(benchmark::oN);

void BM_MergeManyOneWordFinals(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<std::string> segments;
  for (std::size_t i = 0; i < n; ++i) segments.push_back(i % 2 == 0 ? "a" : "b");
  for (auto _ : state) benchmark::DoNotOptimize(quillorin::stt::merge_transcript_segments(segments));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_MergeManyOneWordFinals)->RangeMultiplier(4)->Range(2'500, 40'000)->Complexity(benchmark::oN);

}  // namespace
