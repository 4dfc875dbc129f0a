// The protected value form over the fake and over the real secretbox protector (key-file store).

#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include <gtest/gtest.h>

#include "config/protected_value.h"
#include "config/test_support.h"
#include "core/env.h"
#include "platform/sodium/sodium_protector.h"
#include "platform/testing/fake_protector.h"

namespace quillorin::config {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

TEST(ProtectedValue, FormOverTheFake) {
  platform::testing::FakeProtector p;
  auto sealed = protect_key_value(p, "k\u00e9y");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(*sealed, "dpapi:c2VhbGVkOnmpw2s=");  // Base64 of "sealed:" and the reversed bytes
  EXPECT_TRUE(is_protected_form(*sealed));
  EXPECT_FALSE(is_protected_form("dpapi"));
  EXPECT_EQ(*unprotect_key_value(p, *sealed), "k\u00e9y");

  EXPECT_FALSE(unprotect_key_value(p, "dpapi:c2VhbGVkOnmpw2s").ok());    // padding missing
  EXPECT_FALSE(unprotect_key_value(p, "dpapi:c2Vh bGVkOnmpw2s=").ok());  // a blank inside
  EXPECT_FALSE(unprotect_key_value(p, "dpapi:c2VhbGVkOg-_").ok());       // URL alphabet
  // Bytes that are not UTF-8 after opening.
  EXPECT_EQ(unprotect_key_value(p, "dpapi:c2VhbGVkOv8=").error(), "stream did not contain valid UTF-8");
  p.fail_protect_for_testing(true);
  EXPECT_EQ(protect_key_value(p, "x").error(), platform::testing::FakeProtector::kFailureText);
}

// libsodium's decoder reads every byte from 0x80 up as a Base64 digit: the readers of stored
// Base64 refuse such text instead of reading other bytes out of it.
TEST(ProtectedValue, OnlyBase64TextIsDecoded) {
  platform::testing::FakeProtector p;
  EXPECT_EQ(unprotect_key_value(p, "dpapi:c2VhbGVkOnmp\xc3\xa9s=").error(), "invalid Base64 in a protected value");

  std::array<unsigned char, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i);
  const std::string text = platform::sodium::key_text(key);
  EXPECT_EQ(text, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
  std::array<unsigned char, 32> back{};
  ASSERT_TRUE(platform::sodium::key_from_text(text, back));
  EXPECT_EQ(back, key);
  const std::string high_bytes =
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXG\xff\xff"
      "aGxwdHh8=";  // found by fuzzing
  for (const std::string& bad : {high_bytes, text.substr(0, text.size() - 1), text + "\n", text.substr(4)})
    EXPECT_FALSE(platform::sodium::key_from_text(bad, back)) << bad;
}

class SodiumProtector : public ::testing::Test {
 protected:
  // No session bus in this environment: the key file store is used.
  std::shared_ptr<platform::Protector> make(bool sealed_records = false) {
    return platform::sodium::make_protector(
        env_, dir_.path() / "app", [this](std::string_view m) { warns_.emplace_back(m); },
        [sealed_records] { return sealed_records; });
  }
  fs::path key_file() const { return dir_.path() / "app" / "protector.key"; }

  TempDir dir_;
  core::Env env_;
  std::vector<std::string> warns_;
};

TEST_F(SodiumProtector, RoundTripWithThePrivateKeyFile) {
  auto p = make();
  auto sealed = protect_key_value(*p, "sk-live-\u00e9");
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_TRUE(is_protected_form(*sealed));
  EXPECT_EQ(*unprotect_key_value(*p, *sealed), "sk-live-\u00e9");
  // A fresh nonce each time.
  EXPECT_NE(*protect_key_value(*p, "sk-live-\u00e9"), *sealed);

  struct stat st {};
  ASSERT_EQ(::stat(key_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(warns_.size(), 1u);
  EXPECT_EQ(warns_[0].rfind("protector_key_store store=key_file path=" + key_file().string(), 0), 0u) << warns_[0];

  // Another process (another protector) of the same user opens it with the same key file.
  auto q = make();
  EXPECT_EQ(*unprotect_key_value(*q, *sealed), "sk-live-\u00e9");

  // Damage fails the MAC; a short or foreign value fails too.
  std::string damaged = *sealed;
  damaged[damaged.size() - 3] = damaged[damaged.size() - 3] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(unprotect_key_value(*q, damaged).ok());
  EXPECT_FALSE(q->unprotect("x").ok());
  EXPECT_TRUE(q->protect("").ok());
}

TEST_F(SodiumProtector, AnotherKeyCannotOpenIt) {
  auto sealed = protect_key_value(*make(), "secret");
  ASSERT_TRUE(sealed);
  fs::remove(key_file());
  auto r = unprotect_key_value(*make(), *sealed);
  EXPECT_FALSE(r.ok());
}

TEST_F(SodiumProtector, ADamagedKeyFileIsSetAsideAndReplaced) {
  write_file(key_file(), "short");
  auto p = make();
  ASSERT_TRUE(p->protect("x").ok());
  EXPECT_EQ(read_file(key_file()).size(), 32u);
  bool aside = false;
  for (const auto& e : fs::directory_iterator(key_file().parent_path())) {
    if (e.path().filename().string().rfind("protector.key.corrupt-", 0) == 0) aside = read_file(e.path()) == "short";
  }
  EXPECT_TRUE(aside);
  ASSERT_FALSE(warns_.empty());
  EXPECT_EQ(warns_[0].rfind("protector_key_file_unreadable path=", 0), 0u) << warns_[0];
  EXPECT_NE(warns_[0].find(" effect=credentials sealed under it need re-entering"), std::string::npos) << warns_[0];
}

// The key file follows the rule of every per-user file: kept as a link (a dotfiles folder), the
// link is followed. One that cannot be used is not replaced while credentials sealed with it
// are stored: the user may still mend it, and a new key would strand them for good.
TEST_F(SodiumProtector, AKeyFileKeptAsALinkIsUsedAndOneThatCannotBeUsedStaysWhileSealedCredentialsAreStored) {
  auto sealed = protect_key_value(*make(), "secret");
  ASSERT_TRUE(sealed);
  const fs::path kept = dir_.path() / "dotfiles" / "protector.key";
  fs::create_directories(kept.parent_path());
  fs::rename(key_file(), kept);
  fs::create_symlink(kept, key_file());
  EXPECT_EQ(*unprotect_key_value(*make(true), *sealed), "secret");

  write_file(kept, "short");
  warns_.clear();
  auto p = make(true);
  const std::string refused =
      "the key file cannot be used (size is not 32 bytes) and credentials sealed with it are kept";
  EXPECT_EQ(p->protect("x").error(), refused);
  EXPECT_EQ(unprotect_key_value(*p, *sealed).error(), refused);
  EXPECT_TRUE(fs::is_symlink(key_file()));
  EXPECT_EQ(read_file(kept), "short");
  for (const auto& e : fs::directory_iterator(key_file().parent_path()))
    EXPECT_EQ(e.path().filename().string().find(".corrupt-"), std::string::npos) << e.path();
  ASSERT_EQ(warns_.size(), 1u);
  EXPECT_NE(warns_[0].find("kept=credentials_sealed_with_it"), std::string::npos) << warns_[0];
}

// A key file that others may read is narrowed to the user before its key seals or opens
// anything; the key itself is kept, so what it sealed still opens.
TEST_F(SodiumProtector, AKeyFileOthersMayReadIsNarrowedBeforeUse) {
  auto sealed = protect_key_value(*make(), "secret");
  ASSERT_TRUE(sealed);
  const std::string key = read_file(key_file());
  ASSERT_EQ(::chmod(key_file().c_str(), 0644), 0);
  auto p = make();
  EXPECT_EQ(*unprotect_key_value(*p, *sealed), "secret");
  struct stat st {};
  ASSERT_EQ(::stat(key_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_file(key_file()), key);
}

// A key file another user owns is known to that user: nothing is sealed or opened with it, and
// it is neither replaced nor set aside.
TEST_F(SodiumProtector, AKeyFileAnotherUserOwnsIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  auto sealed = protect_key_value(*make(), "secret");
  ASSERT_TRUE(sealed);
  const std::string key = read_file(key_file());
  ASSERT_EQ(::chown(key_file().c_str(), 65534, 65534), 0);
  auto p = make();
  EXPECT_EQ(p->protect("x").error(), "the key file belongs to another user");
  EXPECT_EQ(unprotect_key_value(*p, *sealed).error(), "the key file belongs to another user");
  struct stat st {};
  ASSERT_EQ(::stat(key_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(read_file(key_file()), key);
}

TEST_F(SodiumProtector, NoWhereToKeepTheKeyFailsEveryCall) {
  write_file(dir_.path() / "app", "a file where the folder should be");
  auto p = make();
  auto r = p->protect("x");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("(os error "), std::string::npos) << r.error();
  auto unknown = platform::sodium::make_protector(env_, core::err("unknown path"));
  EXPECT_EQ(unknown->protect("x").error(), "unknown path");
}

}  // namespace
}  // namespace quillorin::config
