#pragma once
// What the language-model callers share around a chat call: the key and relay lookups, the model
// names and the temperature rule, the translation prompt with its language names, the rewrite's
// user message, and the two tests on error texts that decide about a retry. Pure apart from
// reading the environment afresh on every call.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/env.h"

namespace quillorin::language_model {

/// The request time limit when the caller gives none (or 0).
inline constexpr std::uint64_t kDefaultChatTimeoutMs = 7000;

/// OPENAI_API_KEY trimmed; none when unset, not UTF-8 or blank.
std::optional<std::string> openai_api_key_from_env(const core::Env& env);
/// The relay base (QUILLORIN_RELAY_URL or the built-in one) followed by "/rewrite".
std::string relay_rewrite_url(const core::Env& env);
/// The model id for a name (trimmed, ASCII lower-cased) of the model table, else none.
std::optional<std::string> normalize_rewrite_model(std::string_view name);
/// QUILLORIN_REWRITE_MODEL through normalize_rewrite_model; "gpt-6-luna" otherwise.
std::string rewrite_model_from_env(const core::Env& env);
/// No for the gpt-5 and gpt-6 families (trimmed, ASCII lower-cased prefix), yes otherwise.
bool model_accepts_temperature(std::string_view model);
/// The English name of a language code (trimmed, ASCII lower-cased), or the normalised code
/// itself when the table does not know it; "" for an empty code.
std::string language_display_name(std::string_view code);
/// The system message of a translation between the two codes.
std::string translation_prompt(std::string_view source_language, std::string_view target_language);
/// Whether the text holds one of the non-time-out API codes (REWRITE_/TRANSLATE_ + API_MODEL_ERROR,
/// API_REQUEST_ERROR, API_READ_ERROR, API_PARSE_ERROR, API_EMPTY_ERROR, API_CLIENT_BUILD_ERROR).
bool parse_api_error_code(std::string_view error_text);
/// Whether the text holds "_API_TIMEOUT" or "_BACKEND_TIMEOUT".
bool is_timeout_error(std::string_view error_text);
/// The user message of a rewrite: the fixed instruction, two line feeds, the transcript.
std::string rewrite_user_message(std::string_view transcript);

}  // namespace quillorin::language_model
