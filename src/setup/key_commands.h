#pragma once
// The five API key commands: save_api_keys, clear_api_keys, get_api_keys, check_setup and
// get_api_key_diagnostics, with the ApiKeys record and the masking rule.

#include <string>
#include <string_view>

#include "core/env.h"
#include "core/json.h"
#include "core/result.h"
#include "framework/app.h"
#include "platform/protector.h"

namespace quillorin::setup {

/// The keys the user typed (save_api_keys), or the masked keys (get_api_keys).
struct ApiKeys {
  std::string deepgram_key;
  std::string openai_key;
  bool operator==(const ApiKeys&) const = default;
};

/// Reads the `keys` argument: an object with the string members deepgram_key and openai_key
/// (others ignored), or an array of exactly two strings, Deepgram first.
core::Result<ApiKeys> api_keys_from_value(const core::Json& value);
/// {"deepgram_key", "openai_key"}.
core::Json to_json(const ApiKeys& keys);

/// Empty for empty; one U+2022 per byte up to 8 bytes; else the first 6 bytes (cut back to a
/// character boundary) and 11 U+2022.
std::string mask_api_key(std::string_view key);

/// Blank fields keep the key in use; writes keys.env, then sets the non-empty keys.
core::Result<void> save_api_keys(core::Env& env, const core::Result<std::filesystem::path>& path,
                                 platform::Protector& protector, const ApiKeys& keys);
/// Deletes keys.env when something is there, then removes both variables.
core::Result<void> clear_api_keys(core::Env& env, const core::Result<std::filesystem::path>& path);
/// The masked keys of the environment.
ApiKeys get_api_keys(const core::Env& env);
/// {"deepgram_key_set": true, "openai_key_set": the OpenAI key is present or the relay is on}.
core::Json check_setup(const core::Env& env);
/// Where each key comes from: {"deepgram": {...}, "openai": {...}}.
core::Result<core::Json> get_api_key_diagnostics(const core::Env& env, const core::Result<std::filesystem::path>& path,
                                                 platform::Protector& protector);

}  // namespace quillorin::setup
