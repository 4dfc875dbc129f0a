#pragma once
// Batch transcription: the live session's text when it is ready within 850 ms, else the WAV file
// uploaded to the pre-recorded listen endpoint of the speech route.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/json.h"
#include "core/result.h"
#include "core/runtime.h"
#include "platform/http_client.h"
#include "state/app_state.h"
#include "stt/routes.h"

namespace quillorin::stt {

/// What the upload commands need from outside. `env` must outlive the calls.
struct BatchServices {
  const core::Env& env;
  std::shared_ptr<platform::HttpClient> http;
  DeepgramHosts hosts{};
  /// How long transcribe_audio waits for the live result.
  std::chrono::milliseconds live_wait{850};
  /// Limits of the upload and its reply (a reply body past 16 MiB is refused).
  platform::HttpLimits limits{};
  /// Told, once per transcription, the name of the route the text comes from: the live
  /// session's when its text is used, else the upload's as it is sent ("unavailable" when there
  /// is none). May be empty.
  std::function<void(std::string_view route)> route_taken{};
};

/// The reply of both commands.
struct TranscriptionResult {
  std::string transcript;
  float confidence = 0.0f;
  std::optional<std::string> detected_language;
};

/// {"transcript", "confidence" (shortest f32 decimal), "detectedLanguage" (string or null)}.
core::Json transcription_result_json(const TranscriptionResult& result);

using TranscriptionDone = std::function<void(core::Result<TranscriptionResult>)>;

/// The normal path: takes the live result out of `stream_session` and uses it when it comes
/// within `live_wait` and is not blank; else uploads over the route the environment selects.
/// The wait holds no thread (the runtime's timer and the session's own callback race for it);
/// the upload runs on the network pool. `done` runs once, on a runtime worker or a pool thread.
void transcribe_audio(core::Runtime& runtime, const BatchServices& services, std::shared_ptr<state::AppState> state,
                      std::vector<std::uint8_t> wav_bytes, std::string language, TranscriptionDone done);

/// The one-run fallback: uploads to Deepgram's US endpoint with the user's key, whatever the
/// privacy profile says.
core::Result<TranscriptionResult> transcribe_audio_cloud_us(const BatchServices& services,
                                                            std::span<const std::uint8_t> wav_bytes,
                                                            const std::string& language);

}  // namespace quillorin::stt
