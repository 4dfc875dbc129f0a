// Merging live segments: two finals of N one-letter words that overlap by all but one word, and
// N finals of one word each. Both do the same work per word at every N (about 580 instructions
// under callgrind, from 2,500 to 160,000 words). The two long finals still take more CPU per word
// as N grows (about 13 times for 9.8 times the words from 4,096 to 40,000): their word tables,
// 16 bytes a word each, pass the size above which the C library's allocator gives memory back to
// the kernel between calls, and each call faults the pages in again. With the allocator told to
// keep its memory (GLIBC_TUNABLES=glibc.malloc.trim_threshold=1000000000:
// glibc.malloc.mmap_threshold=1000000000) the time follows N (10.5 times).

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
