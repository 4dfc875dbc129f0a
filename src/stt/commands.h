#pragma once
// The speech-to-text commands: transcribe_audio, transcribe_audio_cloud_us and
// validate_private_route.

#include <memory>

#include "commands/registry.h"
#include "platform/http_client.h"
#include "stt/routes.h"

namespace quillorin::stt {

/// Attaches the three bodies; each reads the environment of its call. `hosts` is for tests.
void attach_commands(commands::Registry& registry, std::shared_ptr<platform::HttpClient> http,
                     DeepgramHosts hosts = {});

}  // namespace quillorin::stt
