// keys.env: whatever a file holds, writing what was read (the keys, and the stored values that
// could not be opened) and reading that again gives the same keys, gives back a value it could not
// open byte for byte as it was stored, and leaves no plain value; a second round changes nothing.
// The first byte picks the protector: the reversible fake, or the real libsodium one with its key
// file in a temporary directory.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/env.h"
#include "core/text.h"
#include "platform/sodium/sodium_protector.h"
#include "platform/testing/fake_protector.h"
#include "setup/keys_env.h"
#include "fuzz_check.h"

namespace {

namespace setup = quillorin::setup;
namespace core = quillorin::core;
namespace platform = quillorin::platform;

std::shared_ptr<platform::Protector> g_sodium;
std::filesystem::path g_dir;

setup::KeySlot slot_of(const setup::StoredKey& k) {
  if (k.key) return {*k.key, std::nullopt};
  return {std::string(), k.unopened};
}

bool same_key(const setup::StoredKey& a, const setup::StoredKey& b) {
  if (a.key != b.key) return false;
  return a.key || a.unopened.has_value() == b.unopened.has_value();
}

bool same_stored(const setup::StoredKey& a, const setup::StoredKey& b) {
  return same_key(a, b) && (a.key || a.unopened == b.unopened);
}

setup::KeysFile rewrite(const setup::KeysFile& f, platform::Protector& protector) {
  const auto text = setup::keys_env_text(protector, slot_of(f.deepgram), slot_of(f.openai));
  QFUZZ_CHECK(text.ok());
  return setup::parse_keys_env(*text, protector);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_dir = quillorin::fuzz::make_scratch_dir("keys");
  // No session bus in this environment: the key lives in a file of the temporary directory.
  g_sodium = platform::sodium::make_protector(core::Env(), core::Result<std::filesystem::path>(g_dir),
                                              [](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  platform::testing::FakeProtector fake;
  platform::Protector& protector = (data[0] & 1) != 0 ? *g_sodium : static_cast<platform::Protector&>(fake);
  // read_keys_env hands the reader valid UTF-8 only.
  const std::string_view text = quillorin::fuzz::as_text(data + 1, size - 1);
  if (!quillorin::core::is_valid_utf8(text)) return 0;
  const auto first = setup::parse_keys_env(text, protector);
  const auto second = rewrite(first, protector);
  QFUZZ_CHECK(same_key(second.deepgram, first.deepgram));
  QFUZZ_CHECK(same_key(second.openai, first.openai));
  QFUZZ_CHECK(!second.has_plain);
  QFUZZ_CHECK(same_stored(second.deepgram, first.deepgram));
  QFUZZ_CHECK(same_stored(second.openai, first.openai));
  const auto third = rewrite(second, protector);
  QFUZZ_CHECK(same_stored(third.deepgram, second.deepgram));
  QFUZZ_CHECK(same_stored(third.openai, second.openai));
  return 0;
}
