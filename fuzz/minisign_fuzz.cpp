// Minisign keys, signatures and the check of a downloaded file, under a key pair made for this
// run. The first byte picks what the rest is:
//   0  any text: a key that reads, written out again as the key line, as the key file and as its
//      Base64, reads to the same key each way; a signature that reads, written out again (and in
//      Base64), reads to the same signature; no text passes the check of the comment or of a file
//      (nobody outside this run holds the key), and every failure says "signature"
//   1  a trusted comment (the first line) and a file (the rest), signed here: both checks pass
//      and answer the comment, in the prehashed and the legacy form, as text and in Base64; a
//      changed file byte, comment byte or key id fails both checks with "signature"
//   2  a trusted comment for the release check: a refusal says "signature"; an accepted one
//      names a version and a platform with no blank in them, and a comment written from those
//      two (with a timestamp) reads to the same release
// The signature and key texts are those the update feed and the manifest carry.

#include <sodium.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_check.h"
#include "updater/minisign.h"
#include "updater/updater.h"

namespace {

namespace fs = std::filesystem;
namespace updater = quillorin::updater;

std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> g_public{};
std::array<unsigned char, crypto_sign_SECRETKEYBYTES> g_secret{};
std::array<unsigned char, 8> g_key_id{};
updater::MinisignKey g_key;
fs::path g_file;

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

template <std::size_t N>
std::string bytes_of(const std::array<unsigned char, N>& a) {
  return std::string(a.begin(), a.end());
}

std::string key_line(const updater::MinisignKey& k) {
  return base64("Ed" + bytes_of(k.key_id) + bytes_of(k.public_key));
}

// CRLF line ends keep a comment that itself ends in a carriage return as it was.
std::string signature_text(const updater::MinisignSignature& s) {
  return "untrusted comment: signature\r\n" +
         base64(std::string(s.prehashed ? "ED" : "Ed") + bytes_of(s.key_id) + bytes_of(s.signature)) +
         "\r\ntrusted comment: " + s.trusted_comment + "\r\n" + base64(bytes_of(s.global_signature)) + "\r\n";
}

bool same(const updater::MinisignKey& a, const updater::MinisignKey& b) {
  return a.key_id == b.key_id && a.public_key == b.public_key;
}

bool same(const updater::MinisignSignature& a, const updater::MinisignSignature& b) {
  return a.prehashed == b.prehashed && a.key_id == b.key_id && a.signature == b.signature &&
         a.trusted_comment == b.trusted_comment && a.global_signature == b.global_signature;
}

void write_file(std::string_view contents) {
  std::ofstream out(g_file, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  if (!out) std::abort();
}

bool fails_with_signature(const quillorin::core::Result<std::string>& r) {
  return !r && r.error().find("signature") != std::string::npos;
}

void check_any_text(std::string_view text) {
  if (const auto key = updater::parse_minisign_key(text)) {
    const std::string line = key_line(*key);
    const std::string file = "untrusted comment: minisign public key\n" + line + "\n";
    for (const std::string& form : {line, file, base64(file)}) {
      const auto again = updater::parse_minisign_key(form);
      QFUZZ_CHECK(again && same(*again, *key));
    }
  }
  if (const auto sig = updater::parse_minisign_signature(text)) {
    const std::string written = signature_text(*sig);
    for (const std::string& form : {written, base64(written)}) {
      const auto again = updater::parse_minisign_signature(form);
      QFUZZ_CHECK(again && same(*again, *sig));
    }
  }
  QFUZZ_CHECK(fails_with_signature(updater::verify_minisign_comment(text, g_key)));
  write_file(text);
  QFUZZ_CHECK(fails_with_signature(updater::verify_minisign_file(g_file, text, g_key)));
}

std::string sign(std::string_view message) {
  std::array<unsigned char, crypto_sign_BYTES> out{};
  crypto_sign_detached(out.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       g_secret.data());
  return bytes_of(out);
}

// The minisign signature of `file` with `comment`, as the signing tool writes it.
updater::MinisignSignature signature_of(std::string_view file, std::string_view comment, bool prehashed) {
  updater::MinisignSignature s;
  s.prehashed = prehashed;
  s.key_id = g_key_id;
  std::string signed_part(file);
  if (prehashed) {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(file.data()), file.size(),
                       nullptr, 0);
    signed_part = bytes_of(digest);
  }
  const std::string sig = sign(signed_part);
  std::copy(sig.begin(), sig.end(), s.signature.begin());
  s.trusted_comment = std::string(comment);
  const std::string global = sign(sig + s.trusted_comment);
  std::copy(global.begin(), global.end(), s.global_signature.begin());
  return s;
}

void check_signed(std::string_view input) {
  const auto nl = input.find('\n');
  if (nl == std::string_view::npos) return;
  std::string_view comment = input.substr(0, nl);
  // A line's own carriage return ends it; it is no part of the comment.
  if (!comment.empty() && comment.back() == '\r') return;
  const std::string_view file = input.substr(nl + 1);
  write_file(file);
  const std::size_t pick = input.size();
  for (bool prehashed : {true, false}) {
    updater::MinisignSignature s = signature_of(file, comment, prehashed);
    const std::string text = signature_text(s);
    for (const std::string& form : {text, base64(text)}) {
      const auto by_comment = updater::verify_minisign_comment(form, g_key);
      QFUZZ_CHECK(by_comment && *by_comment == comment);
      const auto by_file = updater::verify_minisign_file(g_file, form, g_key);
      QFUZZ_CHECK(by_file && *by_file == comment);
    }
    // Another comment, another key id.
    updater::MinisignSignature edited = s;
    if (edited.trusted_comment.empty())
      edited.trusted_comment = "x";
    else
      edited.trusted_comment[pick % edited.trusted_comment.size()] ^= 0x01;
    if (edited.trusted_comment.find_first_of("\r\n") == std::string::npos) {
      QFUZZ_CHECK(fails_with_signature(updater::verify_minisign_comment(signature_text(edited), g_key)));
      QFUZZ_CHECK(fails_with_signature(updater::verify_minisign_file(g_file, signature_text(edited), g_key)));
    }
    edited = s;
    edited.key_id[pick % edited.key_id.size()] ^= 0x80;
    QFUZZ_CHECK(fails_with_signature(updater::verify_minisign_comment(signature_text(edited), g_key)));
    QFUZZ_CHECK(fails_with_signature(updater::verify_minisign_file(g_file, signature_text(edited), g_key)));
    // Another file: the comment still holds, the file does not.
    if (!file.empty()) {
      std::string changed(file);
      changed[pick % changed.size()] ^= 0x01;
      write_file(changed);
      QFUZZ_CHECK(updater::verify_minisign_comment(text, g_key).ok());
      QFUZZ_CHECK(fails_with_signature(updater::verify_minisign_file(g_file, text, g_key)));
      write_file(file);
    }
  }
}

void check_release(std::string_view comment) {
  const auto release = updater::parse_release_comment(comment);
  if (!release) {
    QFUZZ_CHECK(release.error().find("signature") != std::string::npos);
    return;
  }
  QFUZZ_CHECK(release->version.find_first_of(" \t") == std::string::npos);
  QFUZZ_CHECK(release->platform.find_first_of(" \t") == std::string::npos);
  const auto again = updater::parse_release_comment("timestamp:1767225600\tplatform:" + release->platform +
                                                    " version:" + release->version);
  QFUZZ_CHECK(again && again->version == release->version && again->platform == release->platform);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (sodium_init() < 0) std::abort();
  crypto_sign_keypair(g_public.data(), g_secret.data());
  randombytes_buf(g_key_id.data(), g_key_id.size());
  g_key.key_id = g_key_id;
  std::copy(g_public.begin(), g_public.end(), g_key.public_key.begin());
  g_file = quillorin::fuzz::make_scratch_dir("minisign") / "artifact";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillorin::fuzz::first_byte_picks(data, size, {check_any_text, check_signed, check_release});
  return 0;
}
