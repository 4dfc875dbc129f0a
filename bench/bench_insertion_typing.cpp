// Direct typing through XTest under Xvfb with openbox: 1,000 characters (ASCII, Latin-1 and
// other Unicode) typed into the text view of another process, from the first key event to the
// view holding exactly that text. Reports characters per second (goal: at least 1,000).
// BM_TypeCharactersTheLayoutLacks does the same with 1,000 CJK ideographs drawn from 200, which
// all go through borrowed keycodes: its rate is bound by the keyboard-map changes, each handled
// by the target and the window manager before the next.
//
// Run: build/<dir>/bench/bench_insertion_typing (it starts its own Xvfb and openbox through
// with_xvfb.sh --wm when no display is set).

#include <chrono>
#include <iostream>
#include <random>
#include <thread>

#include <benchmark/benchmark.h>

#include "core/env.h"
#include "core/text.h"
#include "insertion/entry_process.h"
#include "platform/x11/focus_desktop_x11.h"
#include "platform/x11/input_x11.h"
#include "xvfb_rerun.h"

namespace {

using namespace std::chrono_literals;
using quillorin::insertion::testing::EntryProcess;

std::string thousand_characters() {
  const std::string pattern = "The quick brown fox jumps over the lazy dog 0123456789, Grüße: ½ ✓ é; ";
  std::string out;
  std::size_t count = 0;
  for (std::size_t i = 0; count < 1000; ++count) {
    if (i >= pattern.size()) i = 0;
    const std::size_t start = i;
    (void)quillorin::core::next_scalar(pattern, i);
    out.append(pattern, start, i - start);
  }
  return out;
}

// 1,000 ideographs from U+4E00 on, 200 distinct, the same each run.
std::string thousand_ideographs() {
  std::mt19937 random(11);
  std::string out;
  for (int i = 0; i < 1000; ++i) quillorin::core::append_utf8(out, U'\u4E00' + random() % 200);
  return out;
}

EntryProcess* entry = nullptr;
std::shared_ptr<quillorin::platform::InputSimulator> input;

void type_and_time(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    entry->clear();
    if (!entry->wait_for_text("", 5s)) {
      state.SkipWithError("the entry did not empty");
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    auto sim = input->create();
    if (!sim || !(*sim)->text(text)) {
      state.SkipWithError("typing failed");
      return;
    }
    if (!entry->wait_for_text(text, 60s)) {
      state.SkipWithError("the entry does not hold the exact text");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["chars_per_s"] =
      benchmark::Counter(1000.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_TypeThousandCharacters(benchmark::State& state) { type_and_time(state, thousand_characters()); }
BENCHMARK(BM_TypeThousandCharacters)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_TypeCharactersTheLayoutLacks(benchmark::State& state) { type_and_time(state, thousand_ideographs()); }
BENCHMARK(BM_TypeCharactersTheLayoutLacks)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Without a display the benchmark runs itself again under a private Xvfb with openbox.
  if (int rc = quillorin::bench::rerun_under_xvfb_without_display(argc, argv, true); rc != 0) return rc;
  benchmark::Initialize(&argc, argv);
  EntryProcess e(QUILLORIN_TEXT_ENTRY);
  // The focus desktop forwards the calls of the thread that creates it to the main desktop;
  // made on another thread, it answers this one through its own connection.
  std::shared_ptr<quillorin::platform::Desktop> desktop;
  std::thread([&] {
    desktop = quillorin::platform::x11::make_focus_desktop(quillorin::platform::make_null_desktop());
  }).join();
  if (e.wait_until_active(*desktop, 10s) == 0) {
    std::cerr << "bench_insertion_typing: the entry window did not become active\n";
    return 1;
  }
  entry = &e;
  input = quillorin::platform::x11::make_input_simulator();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
