#pragma once
// The Linux protector: libsodium secretbox under a per-user random 256-bit key, kept in the
// Secret Service (libsecret), or in a 0600 key file when no Secret Service answers.

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/env.h"
#include "core/result.h"
#include "platform/protector.h"

namespace quillorin::platform::sodium {

/// Receives one warn line (a snake_case key=value message) about the key store.
using WarnSink = std::function<void(std::string_view message)>;

/// The name of the key file inside the application directory.
inline constexpr std::string_view kKeyFileName = "protector.key";

/// A protector whose key is found (or made) on first use: in the Secret Service when the session
/// bus of `env` offers one, else in `app_dir`/protector.key (created 0600; kept as a link, the
/// link is followed as for every per-user file). `warn` hears which store is used when it is the
/// key file, and about a key file renamed aside; by default the line goes to standard error. A
/// key file that cannot be used is renamed aside and a new key made only while
/// `sealed_records_exist` (when given) answers false: otherwise it stays, and sealing and opening
/// fail with the reason. The sealed form is a version byte, a random nonce and the secretbox.
std::shared_ptr<Protector> make_protector(const core::Env& env, core::Result<std::filesystem::path> app_dir,
                                          WarnSink warn = {}, std::function<bool()> sealed_records_exist = {});

/// A key's text in the Secret Service: its Base64 (the standard alphabet, padded).
std::string key_text(std::span<const unsigned char, 32> key);
/// Reads a key's text: true only for the text of exactly 32 bytes (`key` then holds them).
bool key_from_text(std::string_view text, std::span<unsigned char, 32> key);

}  // namespace quillorin::platform::sodium
