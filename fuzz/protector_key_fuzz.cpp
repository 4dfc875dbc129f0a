// The protector's key as it is found, and its sealed data. The first byte picks what the rest is:
//   0  a key's text in the Secret Service: it reads only as the one text of its 32 bytes, and
//      the text of any 32 bytes reads back to them
//   1  the key file (protector.key) as found in a new application folder: 32 bytes are the key
//      that seals (a secretbox under exactly those bytes opens what it sealed) and the file stays
//      as it was; anything else is set aside byte for byte with one warning, and the new key
//      file of 32 bytes opens what was sealed for a later run
//   2  stored data: it opens under this run's key only when this run sealed it, never as found;
//      what is sealed opens to the same bytes
// The application folder is a scratch folder in memory, without a session bus.

#include <sodium.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/env.h"
#include "fuzz_check.h"
#include "platform/sodium/sodium_protector.h"

namespace {

namespace fs = std::filesystem;
namespace core = quillorin::core;
namespace sodium = quillorin::platform::sodium;

fs::path g_scratch;
std::shared_ptr<quillorin::platform::Protector> g_sealer;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void check_key_text(std::string_view text) {
  std::array<unsigned char, 32> key{};
  if (sodium::key_from_text(text, key)) QFUZZ_CHECK(sodium::key_text(key) == text);
  std::array<unsigned char, 32> bytes{};
  std::copy_n(text.begin(), std::min(text.size(), bytes.size()), bytes.begin());
  std::array<unsigned char, 32> back{};
  QFUZZ_CHECK(sodium::key_from_text(sodium::key_text(bytes), back) && back == bytes);
}

// Opens `sealed` (version byte, nonce, box) as a secretbox under `key`.
std::optional<std::string> open_with(std::string_view sealed, std::string_view key) {
  constexpr std::size_t kHead = 1 + crypto_secretbox_NONCEBYTES;
  if (sealed.size() < kHead + crypto_secretbox_MACBYTES || key.size() != crypto_secretbox_KEYBYTES) return std::nullopt;
  const auto* bytes = reinterpret_cast<const unsigned char*>(sealed.data());
  std::string plain(sealed.size() - kHead - crypto_secretbox_MACBYTES, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), bytes + kHead, sealed.size() - kHead,
                                 bytes + 1, reinterpret_cast<const unsigned char*>(key.data())) != 0)
    return std::nullopt;
  return plain;
}

void check_key_file(std::string_view file) {
  const fs::path app = g_scratch / "app";
  fs::remove_all(app);
  fs::create_directories(app);
  fs::permissions(app, fs::perms::owner_all);
  const fs::path key_file = app / sodium::kKeyFileName;
  {
    std::ofstream out(key_file, std::ios::binary);
    out.write(file.data(), static_cast<std::streamsize>(file.size()));
  }
  fs::permissions(key_file, fs::perms::owner_read | fs::perms::owner_write);
  std::vector<std::string> warns;
  auto protector = sodium::make_protector(core::Env(), app, [&](std::string_view m) { warns.emplace_back(m); });
  const auto sealed = protector->protect("endpoint-token");
  QFUZZ_CHECK(sealed.ok());
  if (file.size() == crypto_secretbox_KEYBYTES) {
    QFUZZ_CHECK(open_with(*sealed, file) == "endpoint-token");
    QFUZZ_CHECK(slurp(key_file) == file);
    for (const auto& w : warns) QFUZZ_CHECK(!w.starts_with("protector_key_file_unreadable"));
    return;
  }
  std::size_t unreadable = 0;
  for (const auto& w : warns) unreadable += w.starts_with("protector_key_file_unreadable") ? 1 : 0;
  QFUZZ_CHECK(unreadable == 1);
  std::size_t aside = 0;
  for (const auto& e : fs::directory_iterator(app)) {
    if (e.path().filename().string().starts_with(std::string(sodium::kKeyFileName) + ".corrupt-")) {
      QFUZZ_CHECK(slurp(e.path()) == file);
      ++aside;
    }
  }
  QFUZZ_CHECK(aside == 1);
  const std::string made = slurp(key_file);
  QFUZZ_CHECK(made.size() == crypto_secretbox_KEYBYTES);
  QFUZZ_CHECK(open_with(*sealed, made) == "endpoint-token");
  auto later = sodium::make_protector(core::Env(), app, [](std::string_view) {});
  const auto opened = later->unprotect(*sealed);
  QFUZZ_CHECK(opened.ok() && *opened == "endpoint-token");
}

void check_stored(std::string_view data) {
  QFUZZ_CHECK(!g_sealer->unprotect(data).ok());
  const auto sealed = g_sealer->protect(data);
  QFUZZ_CHECK(sealed.ok());
  const auto opened = g_sealer->unprotect(*sealed);
  QFUZZ_CHECK(opened.ok() && *opened == data);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_scratch = quillorin::fuzz::make_scratch_dir("protector");
  g_sealer = sodium::make_protector(core::Env(), g_scratch / "sealer", [](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillorin::fuzz::first_byte_picks(data, size, {check_key_text, check_key_file, check_stored});
  return 0;
}
