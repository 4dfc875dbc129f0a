/*
 * Attaches three commands that hand their work elsewhere and return a JSON null at once, while the
 * real answer goes through a reply object taken from the call beforehand. The full transcription
 * reports through a callback and also receives the runtime and the application state. The cloud
 * upload and the route check run as blocking pool jobs through one shared helper. Both
 * transcriptions carry a teller that formats the privacy line once a route is reported to it. Work
 * that outlasts the call refers to the environment by reference, so the environment must outlive
 * that work.
 */
#include "stt/commands.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/runtime.h"
#include "core/setting_vars.h"
#include "stt/batch.h"
#include "stt/health.h"

namespace quillorin::stt {
namespace {

// Runs `work` (an upload or a probe, each bounded by its own limits) on the network pool and answers the call when it
// ends, so no runtime worker waits for a peer.
template <class F>
core::Result<core::Json> answer_from_pool(const commands::Call& call, F work) {
  commands::Reply reply = call.answer_later();
  auto job = call.runtime().blocking().submit(std::move(work));
  // The command name is copied into a string because the handler runs after this function may have
  // returned, and it does not hold the call. Capturing the job lets the handler poll its outcome.
  job.on_end([job, reply, name = std::string(call.command())]() mutable {
    auto outcome = job.poll();
    // The value is read only for a finished job. With any other status the caller still gets an
    // answer, an error that carries just the command name.
    if (outcome.status == core::JobStatus::Done) {
      reply(std::move(*outcome.value));
    } else {
      reply(core::err("command `" + name + "` failed"));
    }
  });
  return core::Json(nullptr);
}

// The privacy line for a route, with the profile and fallback mode in force.
std::function<void(std::string_view)> route_teller(const PrivacyLine& line, const core::Env& env) {
  // An empty function is returned rather than a wrapper, since calling an unset `line` would
  // throw.
  if (!line) return {};
  // Both settings are looked up when the route is told, not when the teller is made, so a change
  // in between shows in the line.
  return [line, &env](std::string_view route) {
    line("privacy_profile=" + env.lookup(core::kPrivacyComplianceProfileVar).value_or("us_standard") +
         " privacy_route=" + std::string(route) +
         " privacy_fallback_mode=" + env.lookup(core::kPrivacyFallbackModeVar).value_or("per_run_prompt"));
  };
}

}  // namespace

void attach_commands(commands::Registry& registry, std::shared_ptr<platform::HttpClient> http, PrivacyLine privacy_line,
                     DeepgramHosts hosts, std::chrono::milliseconds live_wait) {
  // The replacement happens before the bodies below copy the pointer, so all three share it.
  if (!http) http = platform::make_null_http_client();
  registry.attach(
      "transcribe_audio",
      [http, hosts, live_wait, privacy_line](const commands::Call& call, const std::vector<std::uint8_t>& wav_bytes,
                                             const std::string& language) -> core::Result<core::Json> {
        commands::Reply reply = call.answer_later();
        BatchServices services{call.env(), http, hosts, live_wait};
        services.route_taken = route_teller(privacy_line, call.env());
        transcribe_audio(call.runtime(), services, call.state(), wav_bytes, language,
                         [reply](core::Result<TranscriptionResult> result) mutable {
                           if (result.ok()) {
                             reply(transcription_result_json(*result));
                           } else {
                             reply(core::err(result.error()));
                           }
                         });
        return core::Json(nullptr);
      });
  registry.attach(
      "transcribe_audio_cloud_us",
      [http, hosts, privacy_line](const commands::Call& call, const std::vector<std::uint8_t>& wav_bytes,
                                  const std::string& language) -> core::Result<core::Json> {
        return answer_from_pool(
            call, [&env = call.env(), http, hosts, wav_bytes, language, privacy_line]() -> core::Result<core::Json> {
              // This body has no live session to wait for: it passes neither `live_wait` nor the
              // application state, and `BatchServices` keeps its own default wait.
              BatchServices services{env, http, hosts};
              services.route_taken = route_teller(privacy_line, env);
              Q_TRY_ASSIGN(result, transcribe_audio_cloud_us(services, wav_bytes, language));
              return transcription_result_json(result);
            });
      });
  registry.attach("validate_private_route", [http, hosts](const commands::Call& call) -> core::Result<core::Json> {
    return answer_from_pool(call, [&env = call.env(), http, hosts]() -> core::Result<core::Json> {
      return route_validation_json(validate_private_route(HealthServices{env, http, hosts}));
    });
  });
}

}  // namespace quillorin::stt
