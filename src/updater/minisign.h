#pragma once
// Minisign signatures: the public key, the signature file, and checking a file against both.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quillorin::updater {

struct MinisignKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> public_key{};
};

struct MinisignSignature {
  /// True for "ED" (the signature covers the file's BLAKE2b-512 hash), false for legacy "Ed".
  bool prehashed = true;
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  /// The text after "trusted comment: ".
  std::string trusted_comment;
  std::array<unsigned char, 64> global_signature{};
};

/// Reads a public key: the key file's text (an "untrusted comment:" line, then the key line),
/// the Base64 of that text (the manifest's form), or the key line alone.
core::Result<MinisignKey> parse_minisign_key(std::string_view text);

/// Reads a signature file's text (four lines), or the Base64 of that text (the feed's form).
core::Result<MinisignSignature> parse_minisign_signature(std::string_view text);

/// Checks that `signature_text` was made with the secret half of `key` (its key id and the
/// global signature over the signature and the trusted comment) and answers the trusted comment,
/// which the file's own check then binds to the file. Every failure's text contains "signature".
core::Result<std::string> verify_minisign_comment(std::string_view signature_text, const MinisignKey& key);

/// Checks `file` against `signature_text` made with the secret half of `key`: the key id, the
/// signature of the contents (or of their hash), and the global signature over the signature
/// and the trusted comment. Answers the trusted comment; every failure's text contains
/// "signature".
core::Result<std::string> verify_minisign_file(const std::filesystem::path& file, std::string_view signature_text,
                                               const MinisignKey& key);
/// The same for the regular file open at `fd`, read by position from its start (the descriptor's
/// offset stays): what was checked is what the caller goes on to use.
core::Result<std::string> verify_minisign_fd(int fd, std::string_view signature_text, const MinisignKey& key);

}  // namespace quillorin::updater
