#include "audio/recording.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string_view>
#include <thread>
#include <utility>

#include "audio/pcm.h"
#include "core/thread_name.h"

namespace quillorin::audio {
namespace {

using platform::AudioDevice;
using platform::AudioHost;
using platform::AudioInputConfig;

// Room for a minute at 48 kHz: the callback's appends then never move the buffer, and pages the
// recording does not reach are never touched.
constexpr std::size_t kReservedSamples = 60 * 48000;

// One write per line, so lines from other threads never interleave with it.
void stderr_line(std::string line) {
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Takes the stop channel's sender out of `recorder` and sends the stop message on it; the level
// meter's ticker ends.
core::Result<void> signal_capture_stop(state::AppState& state) {
  state.capture_generation.fetch_add(1);
  state.input_level->store(0.0f);
  Q_TRY_ASSIGN(recorder, state.recorder.lock());
  std::optional<core::Sender<state::StopSignal>> sender = std::exchange(*recorder, std::nullopt);
  if (sender) sender->send(state::StopSignal{});  // a capture thread that already ended is no error
  return core::ok();
}

// Overwrites the samples `samples` holds and frees its storage. The recording's buffers only grow
// at their end (nothing clears or shrinks them), so every sample lies within their size; the rest
// of the reserve was never written, and writing it would fault in its pages only to free them
// (tens of milliseconds on a stop, hundreds on a loaded machine). A long recording's buffer is
// handed back to the system at once: the allocator would otherwise keep it resident for the next
// allocation.
void wipe_samples(std::vector<float>& samples) noexcept {
  const std::size_t bytes = samples.capacity() * sizeof(float);
  if (!samples.empty()) explicit_bzero(samples.data(), samples.size() * sizeof(float));
  std::vector<float>().swap(samples);
  if (bytes > kReservedSamples * sizeof(float)) malloc_trim(0);
}

void pause_for(const Sleep& sleep, std::chrono::milliseconds d) {
  if (sleep) {
    sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

core::Result<void> empty_recorded_samples(state::AppState& state) {
  Q_TRY_ASSIGN(samples, state.recorded_samples->lock());
  wipe_samples(*samples);
  return core::ok();
}

// The answer of a start whose recording was stopped or cancelled before it began: it never opens
// the microphone.
core::Result<void> ended_before_start() {
  stderr_line("[audio] Recording stopped before it started");
  return core::ok();
}

// Whether the recording whose stop channel `stop` receives has been stopped, cancelled or
// replaced already.
bool stop_arrived(core::Receiver<state::StopSignal>& stop) { return stop.try_recv().has_value() || stop.closed(); }

// Only the devices list_input_devices lists are recorded: never what an output plays (a monitor
// the server took as its default source when there is no microphone).
core::Result<std::optional<AudioDevice>> find_listed_device(AudioHost& host, const std::string& id_or_name,
                                                            bool by_name) {
  Q_TRY_ASSIGN(devices, host.input_devices(false));
  for (AudioDevice& d : devices) {
    if (by_name ? (d.name && *d.name == id_or_name) : d.id == id_or_name) {
      return std::optional<AudioDevice>(std::move(d));
    }
  }
  return std::optional<AudioDevice>();
}

}  // namespace

CaptureSink::CaptureSink(state::Shared<std::vector<float>> recorded_samples,
                         state::Shared<std::optional<core::Sender<state::PcmChunk>>> live_audio_sender,
                         std::uint16_t channels, std::shared_ptr<std::atomic<float>> level)
    : recorded_samples_(std::move(recorded_samples)),
      live_audio_sender_(std::move(live_audio_sender)),
      channels_(channels == 0 ? 1 : channels),
      level_(std::move(level)) {
  mono_.reserve(8192);
}

CaptureSink::~CaptureSink() {
  mono_.resize(mono_.capacity());
  if (!mono_.empty()) explicit_bzero(mono_.data(), mono_.size() * sizeof(float));
}

void CaptureSink::on_audio_samples(std::span<const float> block) noexcept {
  try {
    downmix_to_mono(block, channels_, mono_);
    if (auto samples = recorded_samples_->lock(); samples.ok()) {
      std::vector<float>& buffer = **samples;
      if (buffer.size() + mono_.size() > buffer.capacity()) {
        // Grown here rather than by the vector, so the storage left behind is wiped, not freed as is.
        std::vector<float> bigger;
        bigger.reserve(std::max(2 * buffer.capacity(), buffer.size() + mono_.size()));
        bigger.assign(buffer.begin(), buffer.end());
        buffer.swap(bigger);
        wipe_samples(bigger);
      }
      buffer.insert(buffer.end(), mono_.begin(), mono_.end());
    }
    if (level_) level_->store(meter_level(mono_), std::memory_order_relaxed);
    if (auto live = live_audio_sender_->lock(); live.ok() && (*live)->has_value()) {
      state::PcmChunk chunk(mono_.size());
      for (std::size_t i = 0; i < mono_.size(); ++i) chunk[i] = pcm16_from_float(mono_[i]);
      (**live)->send(std::move(chunk));  // a session that has gone just loses the chunk
    }
  } catch (...) {
    // Out of memory: the block is lost, the stream thread goes on.
  }
}

void on_audio_stream_error(const std::string& error) noexcept {
  try {
    stderr_line("[audio] Stream error: " + error);
  } catch (...) {
  }
}

void audio_capture_thread_main(core::Receiver<state::StopSignal> stop, std::shared_ptr<AudioHost> host,
                               AudioDevice device, AudioInputConfig config, std::shared_ptr<CaptureSink> sink) {
  try {
    core::name_this_thread("q-audio-capture");
    if (stop_arrived(stop)) return;
    auto stream = host->build_input_stream(
        device, config, [sink](std::span<const float> block) { sink->on_audio_samples(block); },
        [](const std::string& error) { on_audio_stream_error(error); });
    if (!stream.ok()) {
      stderr_line("Failed to build input stream: " + stream.error());
      return;
    }
    // Opening can take a while: a recording stopped meanwhile never starts its stream.
    if (stop_arrived(stop)) return;
    if (auto started = (*stream)->start(); !started.ok()) {
      stderr_line("Failed to start stream: " + started.error());
      return;
    }
    (void)stop.recv();  // a stop message, or every sender released: either ends the recording
    stream->reset();
  } catch (const std::exception& e) {
    stderr_line(std::string("[audio] Capture thread failed: ") + e.what());
  } catch (...) {
    stderr_line("[audio] Capture thread failed");
  }
}

core::Result<std::vector<std::string>> list_input_devices(AudioHost& host) {
  Q_TRY_ASSIGN(devices, host.input_devices(false));
  std::vector<std::string> names;
  names.reserve(devices.size());
  for (AudioDevice& d : devices) {
    if (d.name) names.push_back(std::move(*d.name));
  }
  return names;
}

namespace {

core::Result<void> start_capture(state::AppState& state, const std::shared_ptr<AudioHost>& host,
                                 const StreamingStart& start_streaming, const std::optional<std::string>& device_name,
                                 const std::optional<std::string>& language) {
  {
    Q_TRY_ASSIGN(samples, state.recorded_samples->lock());
    wipe_samples(*samples);
    samples->reserve(kReservedSamples);
  }

  // The new stop channel goes in place before the slow steps (the audio server's answers, the
  // live session's start): a stop or cancel that comes meanwhile takes it out, and this recording
  // then ends where it would have begun. An earlier capture thread ends when its sender goes here.
  auto [stop_sender, stop_receiver] = core::unbounded_channel<state::StopSignal>();
  {
    Q_TRY_ASSIGN(recorder, state.recorder.lock());
    *recorder = std::move(stop_sender);
  }
  state.capture_generation.fetch_add(1);
  state.input_level->store(0.0f);

  std::optional<AudioDevice> device;
  if (device_name) {
    Q_TRY_ASSIGN(found, find_listed_device(*host, *device_name, true));
    device = std::move(found);
    if (!device) {
      stderr_line("[audio] Requested device '" + *device_name + "' not found; falling back to default input device");
    }
  }
  if (!device) {
    if (std::optional<AudioDevice> fallback = host->default_input_device()) {
      Q_TRY_ASSIGN(listed, find_listed_device(*host, fallback->id, false));
      device = std::move(listed);
    }
  }
  if (!device) return core::err(std::string(kNoInputDeviceText));

  Q_TRY_ASSIGN(config, host->default_input_config(*device));
  if (config.channels == 0) config.channels = 1;
  {
    Q_TRY_ASSIGN(rate, state.sample_rate.lock());
    *rate = config.sample_rate;
  }
  {
    Q_TRY_ASSIGN(channels, state.channel_count.lock());
    *channels = config.channels;
  }
  stderr_line("[audio] Device: " + std::to_string(config.sample_rate) + "Hz, " + std::to_string(config.channels) +
              " ch");

  // A new recording: no earlier live session is the current one any more, even when this one
  // starts none (a route that cannot stream), so a session still draining cannot fill its slots.
  state.stream_generation->fetch_add(1);
  if (stop_arrived(stop_receiver)) return ended_before_start();
  if (auto streaming = start_streaming(state, config.sample_rate, language.value_or("auto")); !streaming.ok()) {
    stderr_line("[stt] Streaming init failed; using fallback path: " + streaming.error());
  }
  if (stop_arrived(stop_receiver)) {
    // The session began after the stop had closed the live audio (or after the cancel had
    // dropped the session): nothing would ever end it. When a later start is under way instead,
    // its own live start replaces this session.
    bool later_start = false;
    if (auto recorder = state.recorder.lock(); recorder.ok()) {
      later_start = (*recorder)->has_value() && !(**recorder)->is_closed();
    }
    if (!later_start) (void)discard_streaming_session(state);
    return ended_before_start();
  }

  auto sink = std::make_shared<CaptureSink>(state.recorded_samples, state.live_audio_sender, config.channels,
                                            state.input_level);
  try {
    std::thread(audio_capture_thread_main, std::move(stop_receiver), host, std::move(*device), config, std::move(sink))
        .detach();
  } catch (const std::exception& e) {
    return core::err(std::string("Failed to start the audio capture thread: ") + e.what());
  }
  return core::ok();
}

}  // namespace

core::Result<void> start_recording(state::AppState& state, const std::shared_ptr<AudioHost>& host,
                                   const StreamingStart& start_streaming, const std::optional<std::string>& device_name,
                                   const std::optional<std::string>& language) {
  auto started = start_capture(state, host, start_streaming, device_name, language);
  // A start that failed or ended early leaves a stop channel nobody listens to: the slot is
  // left empty, as when no recording runs.
  if (auto recorder = state.recorder.lock(); recorder.ok() && (*recorder)->has_value() && (**recorder)->is_closed()) {
    (*recorder)->reset();
  }
  return started;
}

core::Result<std::vector<std::uint8_t>> stop_recording(state::AppState& state, const Sleep& sleep) {
  Q_TRY_VOID(begin_stop_recording(state));
  pause_for(sleep, kStopWait);
  return finish_stop_recording(state);
}

core::Result<void> cancel_recording(state::AppState& state, const Sleep& sleep) {
  Q_TRY_VOID(begin_cancel_recording(state));
  pause_for(sleep, kCancelWait);
  return finish_cancel_recording(state);
}

core::Result<void> begin_stop_recording(state::AppState& state) {
  Q_TRY_VOID(signal_capture_stop(state));
  (void)close_streaming_audio(state);
  return core::ok();
}

core::Result<std::vector<std::uint8_t>> finish_stop_recording(state::AppState& state) {
  // Taken out rather than copied: a long recording is never held twice. Blocks still arriving go
  // to the emptied slot, which is wiped below as the copy's original would have been.
  std::vector<float> copy;
  {
    Q_TRY_ASSIGN(samples, state.recorded_samples->lock());
    copy.swap(*samples);
  }
  std::uint32_t rate = 0;
  {
    Q_TRY_ASSIGN(stored, state.sample_rate.lock());
    rate = *stored;
  }
  stderr_line("[audio] Encoding " + std::to_string(copy.size()) + " mono samples at " + std::to_string(rate) + "Hz");
  auto wav = samples_to_wav(copy, rate);
  // The recording leaves no samples behind in freed memory.
  wipe_samples(copy);
  Q_TRY_VOID(empty_recorded_samples(state));
  return wav;
}

core::Result<void> begin_cancel_recording(state::AppState& state) {
  Q_TRY_VOID(signal_capture_stop(state));
  (void)discard_streaming_session(state);
  return core::ok();
}

core::Result<void> finish_cancel_recording(state::AppState& state) {
  Q_TRY_VOID(empty_recorded_samples(state));
  stderr_line("[audio] Recording cancelled");
  return core::ok();
}

core::Result<void> close_streaming_audio(state::AppState& state) {
  Q_TRY_ASSIGN(sender, state.live_audio_sender->lock());
  sender->reset();
  return core::ok();
}

core::Result<void> discard_streaming_session(state::AppState& state) {
  // A cancelled session is nobody's current one: from here on it writes neither slot.
  state.stream_generation->fetch_add(1);
  Q_TRY_VOID(close_streaming_audio(state));
  {
    Q_TRY_ASSIGN(session, state.stream_session.lock());
    session->reset();
  }
  {
    Q_TRY_ASSIGN(interim, state.stream_interim->lock());
    interim->reset();
  }
  Q_TRY_ASSIGN(language, state.stream_detected_language->lock());
  language->reset();
  return core::ok();
}

}  // namespace quillorin::audio
