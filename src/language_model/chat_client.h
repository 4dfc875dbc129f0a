#pragma once
// The chat-completions client: the only code that talks to a language model. One call sends a
// system and a user message to OpenAI (with the user's key) or to the vendor's relay (without
// one) and answers the first choice's text or a one-line error text whose upper-case code tells
// the caller what went wrong. Calls block; callers run them on the blocking pool.
//
// Threads: any; calls share nothing but the read-only services. Nothing here writes a log line.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/env.h"
#include "core/result.h"
#include "platform/http_client.h"

namespace quillorin::language_model {

/// OpenAI's API base; the chat-completions path follows it.
inline constexpr std::string_view kOpenAiBase = "https://api.openai.com";
inline constexpr std::string_view kChatCompletionsPath = "/v1/chat/completions";

/// What a chat call needs besides its arguments. Copies share the client.
struct ChatService {
  /// The environment the relay address and switch are read from at every call.
  core::Env* env = nullptr;
  std::shared_ptr<platform::HttpClient> http;
  /// OpenAI's base address; tests point it at a loopback peer.
  std::string openai_base = std::string(kOpenAiBase);
};

/// One rewrite request: temperature 0.15 where the model takes one, errors REWRITE_API_*.
core::Result<std::string> call_rewrite_api(const ChatService& service, const std::optional<std::string>& api_key,
                                           const std::string& model, const std::string& system_prompt,
                                           const std::string& transcript, std::optional<std::uint64_t> timeout_ms);
/// One translation request: temperature 0.0 where the model takes one, errors TRANSLATE_API_*.
core::Result<std::string> call_translate_api(const ChatService& service, const std::optional<std::string>& api_key,
                                             const std::string& model, const std::string& source_language,
                                             const std::string& target_language, const std::string& text,
                                             std::optional<std::uint64_t> timeout_ms);

}  // namespace quillorin::language_model
