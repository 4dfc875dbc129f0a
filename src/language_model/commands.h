#pragma once
// The language-model commands of the command table.

#include <memory>

#include "commands/registry.h"
#include "platform/http_client.h"

namespace quillorin::language_model {

/// Attaches rewrite_transcript and translate_transcript, whose chat calls go through `http`
/// (OpenAI at its own address).
void attach_commands(commands::Registry& registry, std::shared_ptr<platform::HttpClient> http);

}  // namespace quillorin::language_model
