#include "audio/commands.h"

#include "audio/recording.h"
#include "stt/live_stream.h"

namespace quillorin::audio {
namespace {

using commands::Call;
using core::Json;
using core::Result;

// Stands in when the program has no audio facility: nothing to list or open.
class NoAudioHost : public platform::AudioHost {
 public:
  std::optional<platform::AudioDevice> default_input_device() override { return std::nullopt; }
  Result<std::vector<platform::AudioDevice>> input_devices(bool) override {
    return std::vector<platform::AudioDevice>();
  }
  Result<platform::AudioInputConfig> default_input_config(const platform::AudioDevice&) override {
    return core::err(std::string(platform::kAudioDeviceNotAvailableText));
  }
  Result<std::unique_ptr<platform::AudioInputStream>> build_input_stream(const platform::AudioDevice&,
                                                                         const platform::AudioInputConfig&,
                                                                         platform::AudioDataCallback,
                                                                         platform::AudioErrorCallback) override {
    return core::err(std::string(platform::kAudioDeviceNotAvailableText));
  }
};

Result<Json> null_or_error(const Result<void>& r) {
  if (!r.ok()) return core::err(r.error());
  return Json(nullptr);
}

}  // namespace

void attach_commands(commands::Registry& registry, std::shared_ptr<platform::AudioHost> audio,
                     std::shared_ptr<platform::WsClient> ws) {
  if (!audio) audio = std::make_shared<NoAudioHost>();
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
                    return null_or_error(start_recording(*call.state(), audio, start_streaming, device_name, language));
                  });
  registry.attach("stop_recording", [](const Call& call) -> Result<Json> {
    Q_TRY_ASSIGN(wav, stop_recording(*call.state()));
    return Json::binary(std::move(wav));
  });
  registry.attach("cancel_recording",
                  [](const Call& call) -> Result<Json> { return null_or_error(cancel_recording(*call.state())); });
}

}  // namespace quillorin::audio
