#pragma once
// The transcript-processing commands of the command table.

#include <memory>

#include "commands/registry.h"
#include "platform/http_client.h"

namespace quillorin::postprocess {

/// Attaches set_privacy_mode, get_privacy_mode, local_polish_transcript, and rewrite_transcript
/// and translate_transcript, whose chat calls go through `http` (OpenAI at its own address).
void attach_commands(commands::Registry& registry, std::shared_ptr<platform::HttpClient> http);

}  // namespace quillorin::postprocess
