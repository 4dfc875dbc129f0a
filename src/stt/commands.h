#pragma once
// The speech-to-text commands: transcribe_audio, transcribe_audio_cloud_us and
// validate_private_route.

#include <chrono>
#include <memory>

#include "commands/registry.h"
#include "platform/http_client.h"
#include "stt/routes.h"

namespace quillorin::stt {

/// Attaches the three bodies; each reads the environment of its call. `hosts` and `live_wait`
/// (how long transcribe_audio waits for the live result) are for tests.
void attach_commands(commands::Registry& registry, std::shared_ptr<platform::HttpClient> http, DeepgramHosts hosts = {},
                     std::chrono::milliseconds live_wait = std::chrono::milliseconds(850));

}  // namespace quillorin::stt
