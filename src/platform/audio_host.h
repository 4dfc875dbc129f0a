#pragma once
// Audio capture: the input devices, their default configuration, and input streams of 32-bit float
// samples delivered to a callback on the audio facility's own thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace quillorin::platform {

/// "The requested device is no longer available. For example, it has been unplugged."
inline constexpr std::string_view kAudioDeviceNotAvailableText =
    "The requested device is no longer available. For example, it has been unplugged.";
/// "The requested stream type is not supported by the device."
inline constexpr std::string_view kAudioStreamTypeNotSupportedText =
    "The requested stream type is not supported by the device.";
/// "A backend-specific error has occurred: {}" with the audio system's own description.
inline std::string audio_backend_error_text(std::string_view description) {
  return "A backend-specific error has occurred: " + std::string(description);
}

/// One input device as the facility enumerates it.
struct AudioDevice {
  /// The facility's own key for the device while it is present.
  std::string id;
  /// The name the desktop shows; nullopt when it could not be read.
  std::optional<std::string> name;
};

/// A device's default input configuration.
struct AudioInputConfig {
  std::uint32_t sample_rate = 48000;
  /// At least 1.
  std::uint16_t channels = 1;
};

/// One block of interleaved 32-bit float samples, on the facility's stream thread. It must not
/// block, allocate per block or throw; the span is valid only during the call.
using AudioDataCallback = std::function<void(std::span<const float>)>;
/// The facility's text for an error of a running stream, on the stream thread.
using AudioErrorCallback = std::function<void(const std::string&)>;

/// An opened input stream. Threads: start() and the destructor from any one thread.
/// Ownership: destroying it releases the stream; no callback runs after the destructor returns.
class AudioInputStream {
 public:
  virtual ~AudioInputStream() = default;
  /// Starts delivering blocks.
  virtual core::Result<void> start() = 0;
};

/// The audio capture facility (WASAPI's role). Threads: every member may be called from any thread.
/// Ownership: the composition root creates one and shares it; streams may outlive calls but not it.
class AudioHost {
 public:
  virtual ~AudioHost() = default;

  /// The default input device; nullopt when there is none (or the facility does not answer).
  virtual std::optional<AudioDevice> default_input_device() = 0;
  /// The input devices in the facility's order. Captures of what an output plays (monitors)
  /// come last, and only when `with_monitors` asks for them.
  virtual core::Result<std::vector<AudioDevice>> input_devices(bool with_monitors) = 0;
  /// The device's own sample rate and channel count.
  virtual core::Result<AudioInputConfig> default_input_config(const AudioDevice& device) = 0;
  /// Opens a float32 input stream on `device` at `config`, not yet started, with the facility's
  /// default buffer size; the callbacks run on the facility's thread until the stream is released.
  virtual core::Result<std::unique_ptr<AudioInputStream>> build_input_stream(const AudioDevice& device,
                                                                             const AudioInputConfig& config,
                                                                             AudioDataCallback on_data,
                                                                             AudioErrorCallback on_error) = 0;
};

/// A facility without devices: nothing to list, nothing opens (kAudioDeviceNotAvailableText).
/// For programs and tests that have no audio.
std::shared_ptr<AudioHost> make_null_audio_host();

}  // namespace quillorin::platform
