// Recording: the capture data callback on one 10 ms block (down-mix, buffer append, 16-bit chunk,
// hand-off to the live session), and the WAV encoding of one minute at 48 kHz.
#include <benchmark/benchmark.h>

#include <cmath>
#include <thread>
#include <vector>

#include "audio/pcm.h"
#include "audio/recording.h"
#include "state/app_state.h"

namespace {

using namespace quillorin;

std::vector<float> tone(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = 0.5f * std::sin(static_cast<float>(i) * 0.0576f);
  return v;
}

// range(0): channels. A live session's receiver drains the chunks on its own thread, as the
// session does; the buffer is emptied once a minute of audio has gone in, as a recording ends.
void BM_DataCallback10ms(benchmark::State& st) {
  const auto channels = static_cast<std::uint16_t>(st.range(0));
  const std::size_t frames = 480;  // 10 ms at 48 kHz
  const std::vector<float> block = tone(frames * channels);
  auto app = state::AppState::create();
  auto [tx, rx] = core::unbounded_channel<state::PcmChunk>();
  **app->live_audio_sender->lock() = std::move(tx);
  app->recorded_samples->lock().value()->reserve(60 * 48000);
  std::thread session([rx = std::move(rx)]() mutable {
    while (rx.recv()) {
    }
  });
  audio::CaptureSink sink(app->recorded_samples, app->live_audio_sender, channels);
  std::size_t blocks = 0;
  for (auto _ : st) {
    sink.on_audio_samples(block);
    if (++blocks == 6000) {
      st.PauseTiming();
      app->recorded_samples->lock().value()->clear();
      blocks = 0;
      st.ResumeTiming();
    }
  }
  app->live_audio_sender->lock().value()->reset();
  session.join();
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_DataCallback10ms)->Arg(1)->Arg(2)->UseRealTime();

void BM_SamplesToWav60s(benchmark::State& st) {
  const std::vector<float> samples = tone(60 * 48000);
  for (auto _ : st) {
    auto wav = audio::samples_to_wav(samples, 48000);
    benchmark::DoNotOptimize(wav);
  }
  st.SetBytesProcessed(st.iterations() * static_cast<std::int64_t>(samples.size() * 2 + 44));
}
BENCHMARK(BM_SamplesToWav60s)->Unit(benchmark::kMillisecond);

}  // namespace
