#pragma once
// The live transcription session: the recording goes to the speech route over a WebSocket while
// the user speaks, so that the text is usually ready when the recording stops.

#include <cstdint>
#include <memory>
#include <string>

#include "core/env.h"
#include "core/result.h"
#include "platform/ws_client.h"
#include "state/app_state.h"

namespace quillorin::stt {

/// One live-audio chunk: the mono samples of one capture block as 16-bit PCM, sent as one
/// binary message (little-endian on the wire, which is the host order here).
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
};

/// Resolves the speech route and, when it can stream, installs a new live-audio sender in
/// `live_audio_sender` and a new result handle in `stream_session`, clears `stream_interim` and
/// `stream_detected_language`, and starts the session on a thread of its own. Returns once the
/// session is started, without waiting for the connection. Success also covers a cloud route
/// without a key, which streams nothing and installs nothing. Called by start_recording.
core::Result<void> start_streaming_stt(const LiveServices& services, state::AppState& state, std::uint32_t sample_rate,
                                       const std::string& language);

}  // namespace quillorin::stt
