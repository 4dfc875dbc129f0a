#pragma once
// What the PulseAudio server says about its sources, turned into the devices the recording lists:
// pure functions over the fields of a source's info, any thread.

#include <pulse/def.h>
#include <pulse/sample.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/text.h"
#include "platform/audio_host.h"

namespace quillorin::platform::pulse {

/// One source.
struct SourceEntry {
  /// The source's name: the server's key for it.
  std::string id;
  /// Its description, what the desktop's sound settings show; nullopt when there is none or it is
  /// not UTF-8 (such a device is passed over, as one whose name cannot be read).
  std::optional<std::string> description;
  /// Captures what a sink plays.
  bool monitor = false;
  pa_sample_spec format{};
};

/// The entry of a source's info fields (either text may be null).
inline SourceEntry source_entry(const char* name, const char* description, std::uint32_t monitor_of_sink,
                                const pa_sample_spec& format) {
  SourceEntry e;
  e.id = name != nullptr ? name : "";
  if (description != nullptr && core::is_valid_utf8(description)) e.description = std::string(description);
  e.monitor = monitor_of_sink != PA_INVALID_INDEX;
  e.format = format;
  return e;
}

/// The devices in listing order: the real sources in the server's order, then, when asked for,
/// the monitors.
inline std::vector<AudioDevice> listed_devices(const std::vector<SourceEntry>& sources, bool with_monitors) {
  std::vector<AudioDevice> devices;
  for (const bool monitors : {false, true}) {
    if (monitors && !with_monitors) break;
    for (const SourceEntry& e : sources) {
      if (e.monitor == monitors) devices.push_back(AudioDevice{e.id, e.description});
    }
  }
  return devices;
}

}  // namespace quillorin::platform::pulse
