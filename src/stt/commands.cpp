#include "stt/commands.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "stt/batch.h"
#include "stt/health.h"

namespace quillorin::stt {

void attach_commands(commands::Registry& registry, std::shared_ptr<platform::HttpClient> http, DeepgramHosts hosts) {
  registry.attach("transcribe_audio",
                  [http, hosts](const commands::Call& call, const std::vector<std::uint8_t>& wav_bytes,
                                const std::string& language) -> core::Result<core::Json> {
                    BatchServices services{call.env(), http, hosts};
                    Q_TRY_ASSIGN(result, transcribe_audio(services, *call.state(), wav_bytes, language));
                    return transcription_result_json(result);
                  });
  registry.attach("transcribe_audio_cloud_us",
                  [http, hosts](const commands::Call& call, const std::vector<std::uint8_t>& wav_bytes,
                                const std::string& language) -> core::Result<core::Json> {
                    BatchServices services{call.env(), http, hosts};
                    Q_TRY_ASSIGN(result, transcribe_audio_cloud_us(services, wav_bytes, language));
                    return transcription_result_json(result);
                  });
  registry.attach("validate_private_route", [http, hosts](const commands::Call& call) -> core::Result<core::Json> {
    return route_validation_json(validate_private_route(HealthServices{call.env(), http, hosts}));
  });
}

}  // namespace quillorin::stt
