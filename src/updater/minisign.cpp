/*
 * Parses minisign public keys and signature files and checks Ed25519 signatures with libsodium.
 * Both parsers first undo an optional outer Base64 layer, split the text into lines and copy fixed
 * byte ranges out of the decoded blobs. The checking functions start libsodium, parse the
 * signature and settle who signed it; the one given a descriptor then reads the contents and
 * checks the signature over them, and the one given a path opens the file and hands its descriptor
 * on. The trusted comment is returned once its own signature has held.
 */
#include "updater/minisign.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "core/text.h"
#include "core/unique_fd.h"

namespace quillorin::updater {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";
constexpr std::string_view kUnreadable = "signature verification failed: the downloaded file cannot be read";

core::Result<std::string> base64_decode(std::string_view text) {
  if (!core::is_base64_text(text)) return core::err("not Base64");
  std::string out(text.size(), '\0');
  size_t len = 0;
  const char* end = nullptr;
  // Decoded bytes never outnumber the Base64 characters, so text.size() is room enough. Given an
  // end pointer, libsodium reports success even when it stops at a foreign character; comparing
  // end with the end of the text is what refuses trailing junk.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return core::err("not Base64");
  out.resize(len);
  return out;
}

// The views point into text, which must outlive them. A final newline adds no empty line: "a\nb\n"
// gives a and b, while "a\n\n" gives a and an empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// The file's text as written, or that text in Base64 (decoded once). A key line alone is Base64
// too, of the key's bytes: only a decoding that is the file's text counts.
std::string unwrap(std::string_view text) {
  std::string_view t = core::trim(text);
  if (t.rfind(kUntrusted, 0) == 0) return std::string(text);
  auto decoded = base64_decode(t);
  return decoded && core::trim(*decoded).rfind(kUntrusted, 0) == 0 ? *decoded : std::string(text);
}

// sodium_init answers 0 the first time, 1 when already started and -1 on failure, so repeated
// calls are fine.
bool init_sodium() { return sodium_init() >= 0; }

}  // namespace

core::Result<MinisignKey> parse_minisign_key(std::string_view text) {
  std::string file = unwrap(text);
  auto lines = lines_of(file);
  std::string_view key_line;
  if (lines.size() >= 2 && lines[0].rfind(kUntrusted, 0) == 0)
    key_line = lines[1];
  else if (lines.size() == 1)
    key_line = lines[0];
  else
    return core::err("the minisign public key is malformed");
  auto raw = base64_decode(core::trim(key_line));
  // The 42 bytes are 2 of algorithm, 8 of key id and 32 of public key, hence the offsets 2 and 10
  // below. The size has to be checked before the copies.
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0)
    return core::err("the minisign public key is malformed");
  MinisignKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.public_key.data(), raw->data() + 10, 32);
  return key;
}

core::Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  std::string file = unwrap(text);
  auto lines = lines_of(file);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  // Trailing blank lines are gone by now, so exactly four must remain; a blank line in between
  // shifts the count and is refused.
  if (lines.size() != 4 || lines[0].rfind(kUntrusted, 0) != 0 || lines[2].rfind(kTrusted, 0) != 0)
    return core::err("the minisign signature is malformed");
  auto sig = base64_decode(core::trim(lines[1]));
  auto global = base64_decode(core::trim(lines[3]));
  // 74 is 2 bytes of algorithm, 8 of key id and 64 of signature; the global signature is a bare 64
  // bytes.
  if (!sig || sig->size() != 74 || !global || global->size() != 64)
    return core::err("the minisign signature is malformed");
  MinisignSignature out;
  if (sig->compare(0, 2, "ED") == 0)
    out.prehashed = true;
  else if (sig->compare(0, 2, "Ed") == 0)
    out.prehashed = false;
  else
    return core::err("the minisign signature uses an unsupported algorithm");
  std::memcpy(out.key_id.data(), sig->data() + 2, 8);
  std::memcpy(out.signature.data(), sig->data() + 10, 64);
  // Not trimmed: the global signature covers these exact bytes, so a dropped space would make the
  // check fail.
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::memcpy(out.global_signature.data(), global->data(), 64);
  return out;
}

namespace {

// The key id, then the global signature over the signature and the trusted comment.
core::Result<void> check_signer(const MinisignSignature& sig, const MinisignKey& key) {
  if (sig.key_id != key.key_id)
    return core::err("signature verification failed: the update was signed with another key");
  // The message is the 64 raw signature bytes with the comment directly after: a 30-byte comment
  // makes 94 bytes. Joining them ties the comment to this one signature, so it cannot be carried
  // over from another release.
  std::string global(sig.signature.begin(), sig.signature.end());
  global += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.public_key.data()) != 0)
    return core::err("signature verification failed: the trusted comment does not match its signature");
  return core::ok();
}

}  // namespace

core::Result<std::string> verify_minisign_comment(std::string_view signature_text, const MinisignKey& key) {
  if (!init_sodium()) return core::err("signature verification is unavailable: libsodium failed to start");
  auto sig = parse_minisign_signature(signature_text);
  if (!sig) return core::err(sig.error());
  if (auto r = check_signer(*sig, key); !r) return core::err(r.error());
  return sig->trusted_comment;
}

core::Result<std::string> verify_minisign_file(const std::filesystem::path& file, std::string_view signature_text,
                                               const MinisignKey& key) {
  // Without blocking on a FIFO: the descriptor's own check refuses anything but a regular file.
  core::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return core::err(std::string(kUnreadable));
  return verify_minisign_fd(fd.get(), signature_text, key);
}

core::Result<std::string> verify_minisign_fd(int fd, std::string_view signature_text, const MinisignKey& key) {
  if (!init_sodium()) return core::err("signature verification is unavailable: libsodium failed to start");
  auto sig = parse_minisign_signature(signature_text);
  if (!sig) return core::err(sig.error());
  if (auto r = check_signer(*sig, key); !r) return core::err(r.error());

  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return core::err(std::string(kUnreadable));
  std::vector<unsigned char> buf(1 << 16);
  crypto_generichash_state hash;
  // No key and the 64-byte maximum output: plain BLAKE2b-512, the digest a prehashed signature
  // covers.
  crypto_generichash_init(&hash, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::string all;  // the legacy form signs the whole contents
  for (off_t at = 0;;) {
    const ssize_t n = core::read_at(fd, buf.data(), buf.size(), at);
    if (n < 0) return core::err(std::string(kUnreadable));
    if (n == 0) break;
    if (sig->prehashed)
      crypto_generichash_update(&hash, buf.data(), static_cast<unsigned long long>(n));
    else
      all.append(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(n));
    at += n;
  }
  bool ok = false;
  if (sig->prehashed) {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&hash, digest, sizeof digest);
    ok = crypto_sign_verify_detached(sig->signature.data(), digest, sizeof digest, key.public_key.data()) == 0;
  } else {
    // Ed25519 verification takes the message in one piece, hence the whole file in memory for this
    // form.
    ok = crypto_sign_verify_detached(sig->signature.data(), reinterpret_cast<const unsigned char*>(all.data()),
                                     all.size(), key.public_key.data()) == 0;
  }
  if (!ok) return core::err("signature verification failed: the update does not match its signature");
  return sig->trusted_comment;
}

}  // namespace quillorin::updater
