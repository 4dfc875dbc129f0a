#pragma once
// keys.env: the two API keys of the user's own, kept between runs in the protected value form,
// and the start-up load and merge that bring them into the environment.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/context.h"
#include "core/env.h"
#include "core/result.h"
#include "framework/app.h"
#include "platform/protector.h"

namespace quillorin::setup {

inline constexpr std::string_view kKeysFileName = "keys.env";
inline constexpr std::string_view kDeepgramKeyName = "DEEPGRAM_API_KEY";
inline constexpr std::string_view kOpenAiKeyName = "OPENAI_API_KEY";
/// The header line (the dash is U+2014).
inline constexpr std::string_view kKeysHeader = "# Quillorin API keys \u2014 managed by the app";

/// One key as keys.env holds it.
struct StoredKey {
  /// The key, when the file yields one (trimmed, non-empty).
  std::optional<std::string> key;
  /// The last protected value of this name that could not be opened (another key store, another
  /// user, damage), as the line holds it: everything after the "=", trimmed, quotes included. A
  /// rewrite writes it back byte for byte instead of losing it, so every later read finds it again.
  std::optional<std::string> unopened;
};

/// What reading keys.env found.
struct KeysFile {
  StoredKey deepgram;
  StoredKey openai;
  /// Whether a key was taken from a value in the plain (older, unprotected) form.
  bool has_plain = false;
  /// Why a file that exists could not be read (then it holds no key).
  std::optional<std::string> unreadable;
};

/// What keys.env may hold at most; a larger file is unreadable.
inline constexpr std::size_t kKeysFileLimit = 4u << 20;

/// What one line of the written file holds: a key to protect, or a stored value kept as is.
struct KeySlot {
  std::string key;
  /// Written after the "=" as it is (StoredKey::unopened), without quotes of its own.
  std::optional<std::string> stored;
};

/// Whether keys.env or config.json in `app_dir` holds a credential in the protected form: then
/// the protector's key must not be replaced, or those credentials could never be opened again.
bool sealed_credentials_stored(const core::Result<std::filesystem::path>& app_dir);

/// keys.env in the application directory, which is created with its parents.
core::Result<std::filesystem::path> keys_env_path(framework::App& app);

/// The reader rules over a whole file's text.
KeysFile parse_keys_env(std::string_view text, platform::Protector& protector);
/// Reads the file without blocking and up to kKeysFileLimit (a FIFO, a device or a larger file
/// is unreadable); whatever cannot be read counts as absent. Never fails.
KeysFile read_keys_env(const std::filesystem::path& path, platform::Protector& protector);

/// The file text for two slots; each non-empty key is protected (a failure writes nothing).
core::Result<std::string> keys_env_text(platform::Protector& protector, const KeySlot& deepgram, const KeySlot& openai);
/// Replaces keys.env atomically with the header and the two lines (a new file is made 0600).
core::Result<void> write_keys_env(const std::filesystem::path& path, platform::Protector& protector,
                                  std::string_view deepgram, std::string_view openai);
/// The same from slots.
core::Result<void> write_keys_env_slots(const std::filesystem::path& path, platform::Protector& protector,
                                        const KeySlot& deepgram, const KeySlot& openai);

/// Start-up step 1: the keys that keys.env holds replace the inherited variables. A keys.env
/// that exists but does not read as text (not a regular file, too large, not UTF-8) is renamed
/// aside with a warn line to `warn` first, and counts as missing.
void load_api_keys_into_env(core::Env& env, const core::Result<std::filesystem::path>& path,
                            platform::Protector& protector, const config::WarnSink& warn = {});
/// Start-up step 2: each variable ends with the file's key, else its own value trimmed; keys.env
/// is completed from the environment (when it exists and lacked a key) or rewritten protected
/// (when it held plain values). Never creates the file, and never writes a key that serves this
/// run only (Env::for_run_only: one a .env file supplied).
core::Result<void> merge_api_keys_with_env(core::Env& env, const core::Result<std::filesystem::path>& path,
                                           platform::Protector& protector);

/// The two start-up steps as the setup hook calls them, on the application's keys.env. Main
/// thread, in this order, before the start-up log lines.
void load_api_keys_into_env(framework::App& app, platform::Protector& protector, const config::WarnSink& warn = {});
core::Result<void> merge_api_keys_with_env(framework::App& app, platform::Protector& protector);

}  // namespace quillorin::setup
