#pragma once
// The run-time state that command handlers share. Nothing here is stored on disk.
//
// Threads: any. Each guarded field has its own mutex; a user takes one guard at a time and
// releases it before taking the next, so there is no lock order. The two flags are atomics.
// Ownership: one instance, created by the composition root, shared by every command until exit.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/channels.h"
#include "core/poisonable.h"
#include "core/result.h"

namespace quillorin::state {

/// A chunk of 16-bit PCM audio for the streaming session.
using PcmChunk = std::vector<std::int16_t>;
/// The capture thread's stop signal carries no content.
using StopSignal = std::monostate;

/// The live session's one result: the merged final transcript and the highest confidence of
/// its final segments (empty and 0 when there was none).
struct LiveResult {
  std::string text;
  float confidence = 0.0f;
  /// The name of the speech route the session streamed to ("relay", "cloud_us", ...).
  std::string route{};
};

/// The live session now installed, as its start left it: whether the settings in force would
/// still open it as it is (the same route, credential and opt-out), and how to end it at once
/// (nothing more is sent; its audio sender, result handle and slots are dropped while it is the
/// newest session). Kept after the stop while the session drains; replaced by the next start.
struct LiveStreamControl {
  std::function<bool()> still_current;
  std::function<void()> end;
  /// The name of the route it streams to.
  std::string route{};
};

/// Outcome slot shared by the owner of a rewrite request id and its duplicates: filled once
/// (the rewritten text or an error text), then `ready` wakes the waiters.
struct SharedRewriteResult {
  core::Poisonable<std::optional<core::Result<std::string>>> outcome;
  core::Notifier ready;
};

template <class T>
using Shared = std::shared_ptr<core::Poisonable<T>>;

struct AppState {
  Shared<std::vector<float>> recorded_samples = std::make_shared<core::Poisonable<std::vector<float>>>();
  Shared<std::optional<core::Sender<PcmChunk>>> live_audio_sender =
      std::make_shared<core::Poisonable<std::optional<core::Sender<PcmChunk>>>>();
  Shared<std::optional<std::pair<std::string, float>>> stream_interim =
      std::make_shared<core::Poisonable<std::optional<std::pair<std::string, float>>>>();
  Shared<std::optional<std::string>> stream_detected_language =
      std::make_shared<core::Poisonable<std::optional<std::string>>>();
  core::Poisonable<std::optional<core::Sender<StopSignal>>> recorder;
  core::Poisonable<std::uint32_t> sample_rate{48000};
  core::Poisonable<std::vector<std::string>> dictionary_words;
  core::Poisonable<std::optional<core::OneshotReceiver<LiveResult>>> stream_session;
  core::Poisonable<std::unordered_map<std::string, std::shared_ptr<SharedRewriteResult>>> rewrite_in_flight;
  core::Poisonable<std::uint16_t> channel_count{1};
  /// Counts live sessions: only the session started last writes `stream_interim` and
  /// `stream_detected_language` (it checks under the slot's lock), so a session still draining
  /// when the next recording starts cannot leave its text in the new recording's slots.
  std::shared_ptr<std::atomic<std::uint64_t>> stream_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  /// The bar's level meter: the loudness of the latest captured block (audio::meter_level), 0
  /// between recordings. Written by the stream thread, read by the level ticker.
  std::shared_ptr<std::atomic<float>> input_level = std::make_shared<std::atomic<float>>(0.0f);
  /// Moves on when a recording starts and when it is stopped or cancelled: a level ticker runs
  /// while the count it started with stands.
  std::atomic<std::uint64_t> capture_generation{0};
  core::Poisonable<std::optional<LiveStreamControl>> live_stream;
  std::atomic<bool> privacy_mode{false};
  std::atomic<bool> settings_open{false};

  /// A new state with the initial values.
  static std::shared_ptr<AppState> create() { return std::make_shared<AppState>(); }
};

/// Ends the live session at once when the settings now in force would not open it as it is:
/// called whenever the settings change, so that audio never goes on to a route, or without an
/// opt-out, that they no longer allow. The run then transcribes over the route they allow.
/// Answers the route of the session it ended, nullopt when it ended none.
inline std::optional<std::string> end_outdated_live_stream(AppState& state) {
  std::optional<LiveStreamControl> outdated;
  {
    auto slot = state.live_stream.lock();
    if (!slot.ok() || !(*slot)->has_value() || (**slot)->still_current()) return std::nullopt;
    outdated = std::move(**slot);
    (*slot)->reset();
  }
  outdated->end();
  return std::move(outdated->route);
}

}  // namespace quillorin::state
