#include "audio/commands.h"

#include <cmath>

#include "audio/recording.h"
#include "core/runtime.h"
#include "platform/ws_client.h"
#include "stt/live_stream.h"

namespace quillorin::audio {
namespace {

using commands::Call;
using core::Json;
using core::Result;

Result<Json> null_or_error(const Result<void>& r) {
  if (!r.ok()) return core::err(r.error());
  return Json(nullptr);
}

// Sends the recording's level to the window that started it, every kLevelInterval until the
// recording that was running when it began is stopped, cancelled or replaced: the bar's level
// meter reads the microphone the backend records, so the page opens no capture of its own.
void send_levels(framework::App& app, core::Runtime& runtime, std::shared_ptr<state::AppState> state, std::string label,
                 std::uint64_t generation) {
  runtime.after(kLevelInterval, [&app, &runtime, state = std::move(state), label = std::move(label), generation] {
    if (state->capture_generation.load() != generation) return;
    if (auto recorder = state->recorder.lock(); !recorder.ok() || !(*recorder)->has_value()) return;
    const double level = std::round(static_cast<double>(state->input_level->load()) * 100) / 100;
    (void)app.emit_to(label, kRecordingLevelEvent, Json(level));
    send_levels(app, runtime, state, label, generation);
  });
}

}  // namespace

void attach_commands(commands::Registry& registry, std::shared_ptr<platform::AudioHost> audio,
                     std::shared_ptr<platform::WsClient> ws) {
  if (!audio) audio = platform::make_null_audio_host();
  if (!ws) ws = platform::make_null_ws_client();
  registry.attach("list_input_devices", [audio](const Call&) -> Result<Json> {
    Q_TRY_ASSIGN(names, list_input_devices(*audio));
    return Json(std::move(names));
  });
  registry.attach("start_recording",
                  [audio, ws](const Call& call, const std::optional<std::string>& device_name,
                              const std::optional<std::string>& language) -> Result<Json> {
                    const stt::LiveServices live{call.env(), ws};
                    const StreamingStart start_streaming = [&live](state::AppState& state, std::uint32_t rate,
                                                                   const std::string& lang) {
                      return stt::start_streaming_stt(live, state, rate, lang);
                    };
                    Q_TRY_VOID(start_recording(*call.state(), audio, start_streaming, device_name, language));
                    send_levels(call.app(), call.runtime(), call.state(), call.window_label(),
                                call.state()->capture_generation.load());
                    return Json(nullptr);
                  });
  // The pauses after a stop or cancel wait on the runtime's timer: the worker goes back to the other
  // commands meanwhile.
  registry.attach("stop_recording", [](const Call& call) -> Result<Json> {
    Q_TRY_VOID(begin_stop_recording(*call.state()));
    call.runtime().after(kStopWait, [state = call.state(), reply = call.answer_later()] {
      auto wav = finish_stop_recording(*state);
      reply(wav.ok() ? Result<Json>(Json::binary(std::move(*wav))) : Result<Json>(core::err(wav.error())));
    });
    return Json(nullptr);
  });
  registry.attach("cancel_recording", [](const Call& call) -> Result<Json> {
    Q_TRY_VOID(begin_cancel_recording(*call.state()));
    call.runtime().after(kCancelWait, [state = call.state(), reply = call.answer_later()] {
      reply(null_or_error(finish_cancel_recording(*state)));
    });
    return Json(nullptr);
  });
}

}  // namespace quillorin::audio
