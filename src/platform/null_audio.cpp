/*
 * An audio host with no devices behind it: the default device and the device list come back empty
 * without an error, while asking for a format or a stream fails with kAudioDeviceNotAvailableText.
 * No audio or error callback is kept or called.
 */
#include "platform/audio_host.h"

namespace quillorin::platform {
namespace {

class NullAudioHost final : public AudioHost {
 public:
  std::optional<AudioDevice> default_input_device() override { return std::nullopt; }
  core::Result<std::vector<AudioDevice>> input_devices(bool) override { return std::vector<AudioDevice>(); }
  core::Result<AudioInputConfig> default_input_config(const AudioDevice&) override {
    return core::err(std::string(kAudioDeviceNotAvailableText));
  }
  core::Result<std::unique_ptr<AudioInputStream>> build_input_stream(const AudioDevice&, const AudioInputConfig&,
                                                                     AudioDataCallback, AudioErrorCallback) override {
    return core::err(std::string(kAudioDeviceNotAvailableText));
  }
};

}  // namespace

std::shared_ptr<AudioHost> make_null_audio_host() { return std::make_shared<NullAudioHost>(); }

}  // namespace quillorin::platform
