#pragma once
// The speech-to-text commands: transcribe_audio, transcribe_audio_cloud_us and
// validate_private_route.

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "commands/registry.h"
#include "platform/http_client.h"
#include "stt/routes.h"

namespace quillorin::stt {

/// Receives the privacy line of a transcription, "privacy_profile={} privacy_route={}
/// privacy_fallback_mode={}", naming the route the audio of the text really took.
using PrivacyLine = std::function<void(std::string_view message)>;

/// Attaches the three bodies; each reads the environment of its call. The two transcriptions
/// tell `privacy_line` (when set) where their audio went. `hosts` and `live_wait` (how long
/// transcribe_audio waits for the live result) are for tests.
void attach_commands(commands::Registry& registry, std::shared_ptr<platform::HttpClient> http,
                     PrivacyLine privacy_line = {}, DeepgramHosts hosts = {},
                     std::chrono::milliseconds live_wait = std::chrono::milliseconds(850));

}  // namespace quillorin::stt
