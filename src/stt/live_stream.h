#pragma once
// The live transcription session: the recording goes to the speech route over a WebSocket while
// the user speaks, so that the text is usually ready when the recording stops.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/json.h"
#include "core/result.h"
#include "platform/ws_client.h"
#include "state/app_state.h"
#include "stt/routes.h"

namespace quillorin::stt {

/// One live-audio chunk: the mono samples of one capture block as 16-bit PCM (little-endian on
/// the wire, which is the host order here). The session joins chunks into binary messages of
/// at least 10 ms each.
using LiveAudioChunk = state::PcmChunk;
/// The capture side's end of the live-audio channel (unbounded; sending never waits).
using LiveAudioSender = core::Sender<LiveAudioChunk>;
using LiveAudioReceiver = core::Receiver<LiveAudioChunk>;
/// The session's one result.
using LiveResult = state::LiveResult;

/// What a live session needs from outside. `env` must outlive every session.
struct LiveServices {
  const core::Env& env;
  std::shared_ptr<platform::WsClient> ws;
  DeepgramHosts hosts{};
  /// Bounds resolving, connecting, TLS and the opening handshake.
  std::chrono::milliseconds connect_limit{10'000};
  /// How long the session waits for the server to end the connection after CloseStream.
  std::chrono::milliseconds close_limit{5'000};
};

/// The live request that start_streaming_stt opens, exposed for the session and its tests.
struct LiveRequest {
  platform::WsRequest request;
  /// The URL as built (for diagnostics; it holds no credential).
  std::string url;
  /// The capture rate, which sets how many samples make a 10 ms message.
  std::uint32_t sample_rate = 48000;
  /// The route it streams to.
  SttRouteKind kind = SttRouteKind::Unavailable;
};

/// The live request the environment selects for a recording at `sample_rate` in `language`:
/// nullopt for a cloud route without a usable key (it streams nothing); the route's
/// unavailable_reason, "WS request build failed: {}" or "WS auth header parse failed: {}" as the
/// error.
core::Result<std::optional<LiveRequest>> build_live_request(const core::Env& env, const DeepgramHosts& hosts,
                                                            std::uint32_t sample_rate, const std::string& language);

/// Resolves the speech route and, when it can stream, installs a new live-audio sender in
/// `live_audio_sender` and a new result handle in `stream_session`, clears `stream_interim` and
/// `stream_detected_language`, installs the session's control in `live_stream` (which ends it at
/// once when the settings change under it) and starts the session on a thread of its own.
/// Returns once the session is started, without waiting for the connection. Success also covers
/// a cloud route without a key, which streams nothing and installs nothing. Called by
/// start_recording.
core::Result<void> start_streaming_stt(const LiveServices& services, state::AppState& state, std::uint32_t sample_rate,
                                       const std::string& language);

/// The slots a session writes, and the generation that lets only the newest session write them.
struct LiveSlots {
  state::Shared<std::optional<std::string>> detected_language;
  state::Shared<std::optional<std::pair<std::string, float>>> interim;
  std::shared_ptr<std::atomic<std::uint64_t>> generation;
  std::uint64_t mine = 0;
  /// Set from outside to end the session at once: it sends nothing more, closes the connection
  /// and delivers an empty result. Null: never.
  std::shared_ptr<std::atomic<bool>> ended{};
  /// Set by the session once it has delivered its result (then there is nothing left to end).
  std::shared_ptr<std::atomic<bool>> finished{};
};

/// Speaks the live protocol on the calling thread until the session ends: sends the audio as
/// binary messages of at least 10 ms (the rest at the end), CloseStream when the audio ends,
/// handles every result (also those that came just before a failed send), and delivers one
/// LiveResult on `result`. Once `slots.ended` is set it sends nothing more and ends within
/// kLiveEndPoll.
void run_streaming_stt_session(const LiveServices& services, LiveRequest request, LiveAudioReceiver audio,
                               LiveSlots slots, core::OneshotSender<LiveResult> result);

/// The longest the session waits before it looks whether it was ended from outside.
inline constexpr std::chrono::milliseconds kLiveEndPoll{20};

/// What the session reads from one text message of the server.
struct LiveMessage {
  /// "is_final" is true (absent or not a boolean: false).
  bool is_final = false;
  /// The first alternative's transcript, trimmed (absent or not a string: empty).
  std::string transcript;
  /// The first alternative's confidence (absent or not a number: 0).
  float confidence = 0.0f;
  /// detected_language_from_result of the message.
  std::optional<std::string> language;
};

/// Reads one text message as a live result; nullopt when it is not JSON. The message type is
/// not examined: any JSON is a possible result.
std::optional<LiveMessage> read_live_message(std::string_view text);

/// The language a live result message names (the first channel of "results", else "channel"),
/// normalised; nullopt when it names none.
std::optional<std::string> detected_language_from_result(const core::Json& message);

/// Joins the final segments into one text, dropping the words that each segment repeats from
/// the end of the text so far (ASCII case ignored). Linear in the length of the segments.
std::string merge_transcript_segments(const std::vector<std::string>& segments);

}  // namespace quillorin::stt
