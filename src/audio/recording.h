#pragma once
// Recording from the microphone: device listing, the capture thread with its stop channel, the
// data callback that fills AppState's buffer and feeds the live session, and the four recording
// commands' operations. Diagnostics are single lines on standard error; nothing here writes the
// activity log.
//
// Threads: the operations run on command tasks; on_audio_samples and on_audio_stream_error on the
// audio facility's stream thread; each recording has one detached capture thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/channels.h"
#include "core/result.h"
#include "platform/audio_host.h"
#include "state/app_state.h"

namespace quillorin::audio {

/// "No input device found"
inline constexpr std::string_view kNoInputDeviceText = "No input device found";

/// Starts the live transcription of a recording at `sample_rate` in `language` ("auto" when none was
/// given): the speech module's streaming start, handed in by whoever attaches the commands. An error
/// text when no session could start; success whether or not the route streams.
using StreamingStart =
    std::function<core::Result<void>(state::AppState& state, std::uint32_t sample_rate, const std::string& language)>;

/// What the data callback works on: AppState's buffer and live-audio slots (shared by reference) and
/// the capture channel count. Threads: on_audio_samples from one stream thread at a time.
class CaptureSink {
 public:
  CaptureSink(state::Shared<std::vector<float>> recorded_samples,
              state::Shared<std::optional<core::Sender<state::PcmChunk>>> live_audio_sender, std::uint16_t channels,
              std::shared_ptr<std::atomic<float>> level = nullptr);
  /// Wipes the down-mix storage: no samples stay in freed memory.
  ~CaptureSink();
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;

  /// One delivered block of interleaved samples: down-mixed to mono, appended to the buffer, its
  /// meter level stored and, while a live session runs, sent to it as one 16-bit chunk. Never
  /// fails; a poisoned slot is passed over.
  void on_audio_samples(std::span<const float> block) noexcept;

 private:
  state::Shared<std::vector<float>> recorded_samples_;
  state::Shared<std::optional<core::Sender<state::PcmChunk>>> live_audio_sender_;
  std::uint16_t channels_;
  std::shared_ptr<std::atomic<float>> level_;
  std::vector<float> mono_;  // reused from block to block
};

/// The stream's error callback: "[audio] Stream error: {}"; the recording goes on.
void on_audio_stream_error(const std::string& error) noexcept;

/// Body of a recording's capture thread: opens and starts the stream, waits for a stop message or
/// for every sender of `stop` to go, then releases the stream.
void audio_capture_thread_main(core::Receiver<state::StopSignal> stop, std::shared_ptr<platform::AudioHost> host,
                               platform::AudioDevice device, platform::AudioInputConfig config,
                               std::shared_ptr<CaptureSink> sink);

/// The input device names in the facility's order (monitors of outputs left out), duplicates kept.
core::Result<std::vector<std::string>> list_input_devices(platform::AudioHost& host);

/// Opens `device_name` (first exact match; the default device when absent or not found), stores the
/// rate and channel count, starts the live session through `start_streaming` and the capture thread.
core::Result<void> start_recording(state::AppState& state, const std::shared_ptr<platform::AudioHost>& host,
                                   const StreamingStart& start_streaming, const std::optional<std::string>& device_name,
                                   const std::optional<std::string>& language);

/// The pause between stopping the capture and reading the buffer, which lets the stream's last
/// blocks land, and the one before a cancelled recording's buffer is emptied.
inline constexpr std::chrono::milliseconds kStopWait{120};
inline constexpr std::chrono::milliseconds kCancelWait{60};

/// Blocks the calling thread for a pause; empty: the thread sleeps. Tests that need no real pause
/// pass one that returns at once. The commands wait on the runtime's timer between the halves below
/// instead, so no worker is held.
using Sleep = std::function<void(std::chrono::milliseconds)>;

/// The half of stop_recording before its pause: stops the capture and ends the live audio.
core::Result<void> begin_stop_recording(state::AppState& state);
/// The half after the pause: the buffer as WAV bytes, then emptied.
core::Result<std::vector<std::uint8_t>> finish_stop_recording(state::AppState& state);
/// Stops the capture, ends the live audio, waits kStopWait and answers the buffer as WAV bytes.
core::Result<std::vector<std::uint8_t>> stop_recording(state::AppState& state, const Sleep& sleep = {});

/// The half of cancel_recording before its pause: stops the capture and drops the live session.
core::Result<void> begin_cancel_recording(state::AppState& state);
/// The half after the pause: empties the buffer.
core::Result<void> finish_cancel_recording(state::AppState& state);
/// Stops the capture, drops the live session, waits kCancelWait and empties the buffer.
core::Result<void> cancel_recording(state::AppState& state, const Sleep& sleep = {});

/// Takes the live-audio sender out of its slot and releases it: the session sees the end of the audio.
core::Result<void> close_streaming_audio(state::AppState& state);

/// Releases the live-audio sender and the session handle and clears the interim text and detected
/// language, each under its own lock in that order; the first poisoned lock ends it. The dropped
/// session stops being the current one first, so it cannot fill the cleared slots again.
core::Result<void> discard_streaming_session(state::AppState& state);

}  // namespace quillorin::audio
