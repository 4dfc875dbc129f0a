#pragma once
// The recording commands of the command table: list_input_devices, start_recording,
// stop_recording and cancel_recording.

#include <chrono>
#include <memory>
#include <string_view>

#include "commands/registry.h"
#include "platform/audio_host.h"
#include "platform/ws_client.h"

namespace quillorin::audio {

/// The event that carries a running recording's level (audio::meter_level, a number) to the window
/// that started it, every kLevelInterval.
inline constexpr std::string_view kRecordingLevelEvent = "recording-level";
/// How often the level goes out: as often as the bar's meter takes a new value.
inline constexpr std::chrono::milliseconds kLevelInterval{80};

/// Attaches the four recording commands. They record from `audio` (a missing host has no input
/// device); start_recording starts the live session over `ws` and sends the recording's level to
/// its window until the recording ends.
void attach_commands(commands::Registry& registry, std::shared_ptr<platform::AudioHost> audio,
                     std::shared_ptr<platform::WsClient> ws);

}  // namespace quillorin::audio
