#pragma once
// The recording commands of the command table: list_input_devices, start_recording,
// stop_recording and cancel_recording.

#include <memory>

#include "commands/registry.h"
#include "platform/audio_host.h"
#include "platform/ws_client.h"

namespace quillorin::audio {

/// Attaches the four recording commands. They record from `audio` (a missing host has no input
/// device); start_recording starts the live session over `ws`.
void attach_commands(commands::Registry& registry, std::shared_ptr<platform::AudioHost> audio,
                     std::shared_ptr<platform::WsClient> ws);

}  // namespace quillorin::audio
