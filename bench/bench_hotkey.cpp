// The hook decision per input event: what the hook thread does for one key message through both
// keyboard paths (the second copy dropped as a duplicate), for one mouse message, and for a key
// during a capture. The insertion-target capture is left out (it is the insertion's cost). Each
// benchmark reports the p50, p99 and worst event in microseconds; the goal is a p99 under 50 µs.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "hotkey/hotkey_runtime.h"
#include "platform/testing/scripted_input_hooks.h"
#include "platform/virtual_keys.h"

namespace {

using namespace quillorin;
namespace vk = platform::vk;
namespace msg = platform::msg;
using Clock = std::chrono::steady_clock;

// Typing with the default chord in between: press and release of Ctrl, Shift, letters and Escape.
const std::vector<std::uint16_t> kKeys = {vk::kLControl, vk::kLShift, 'H', 'E', 'L', 'L', 'O', vk::kSpace, vk::kEscape};

void report(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
  state.counters["max_us"] = us.back();
}

hotkey::HotkeyServices quiet_services() {
  hotkey::HotkeyServices s;
  s.error_line = [](std::string_view) {};
  return s;
}

template <class Event>
void run(benchmark::State& state, std::optional<core::Receiver<hotkey::HookEvent>>& rx, Event event) {
  std::vector<double> us;
  us.reserve(1 << 20);
  std::size_t i = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    event(i++);
    const auto end = Clock::now();
    us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    // The forwarder's part: keep the channel from filling (not timed).
    state.PauseTiming();
    while (rx->try_recv()) {
    }
    state.ResumeTiming();
  }
  report(state, us);
}

void BM_KeyEventBothPaths(benchmark::State& state) {
  hotkey::HotkeyRuntime rt(quiet_services());
  auto rx = rt.open_channel(nullptr);
  run(state, rx, [&](std::size_t i) {
    const std::uint16_t code = kKeys[(i / 2) % kKeys.size()];
    const bool down = i % 2 == 0;
    benchmark::DoNotOptimize(rt.on_keyboard_hook({.message = down ? msg::kKeyDown : msg::kKeyUp, .vk_code = code}));
    rt.on_raw_keyboard(platform::testing::ScriptedInputHooks::raw_record(code, down));
  });
}
BENCHMARK(BM_KeyEventBothPaths);

void BM_MouseEvent(benchmark::State& state) {
  hotkey::HotkeyRuntime rt(quiet_services());
  auto rx = rt.open_channel(nullptr);
  (void)rt.register_hotkey("toggle", "mouse", "mouse4");
  const std::uint32_t messages[] = {msg::kMouseMove, msg::kLButtonDown, msg::kLButtonUp, msg::kXButtonDown,
                                    msg::kXButtonUp};
  run(state, rx, [&](std::size_t i) {
    benchmark::DoNotOptimize(rt.on_mouse_hook(
        {.message = messages[i % 5], .x = 100, .y = 200, .mouse_data = std::uint32_t{msg::kXButton1} << 16}));
  });
}
BENCHMARK(BM_MouseEvent);

void BM_KeyEventDuringCapture(benchmark::State& state) {
  hotkey::HotkeyRuntime rt(quiet_services());
  auto rx = rt.open_channel(nullptr);
  // Keys without a label and Win key presses never complete the capture's chord.
  const std::uint16_t keys[] = {vk::kInsert, vk::kNumpad0, vk::kLWin};
  rt.begin_hotkey_capture();
  run(state, rx, [&](std::size_t i) {
    const std::uint16_t code = keys[(i / 2) % 3];
    benchmark::DoNotOptimize(rt.on_keyboard_hook({.message = msg::kKeyDown, .vk_code = code}));
  });
}
BENCHMARK(BM_KeyEventDuringCapture);

}  // namespace

BENCHMARK_MAIN();
