#include "setup/keys_env.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>

#include "config/protected_value.h"
#include "config/test_support.h"
#include "platform/testing/fake_protector.h"
#include "setup/key_commands.h"

namespace quillorin::setup {
namespace {

namespace fs = std::filesystem;
using platform::testing::FakeProtector;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// The stored form the fake protector makes, with the marker.
std::string sealed(std::string_view key) {
  platform::testing::FakeProtector p;
  return *config::protect_key_value(p, key);
}
// A protected value that the fake cannot open (sealed elsewhere).
const std::string kForeign = "dpapi:Zm9yZWlnbg==";

struct ReadCase {
  std::string text;
  std::optional<std::string> dg;
  std::optional<std::string> oa;
  bool plain;
};

TEST(KeysEnvReader, Rules) {
  const std::vector<ReadCase> cases = {
      {"DEEPGRAM_API_KEY=abc\nOPENAI_API_KEY=def\n", "abc", "def", true},
      {"DEEPGRAM_API_KEY=\"abc\"", "abc", std::nullopt, true},
      {"  DEEPGRAM_API_KEY  =  \"\"abc\"  ", "abc", std::nullopt, true},
      {"DEEPGRAM_API_KEY= \" abc \" ", "abc", std::nullopt, true},
      {"OPENAI_API_KEY=\"a\"b\"", std::nullopt, "a\"b", true},
      {"OPENAI_API_KEY=a=b #note", std::nullopt, "a=b #note", true},
      {"deepgram_api_key=abc\nexport OPENAI_API_KEY=def\nOPENAI_API_KEY\n# OPENAI_API_KEY=x", std::nullopt,
       std::nullopt, false},
      {"OTHER=plain\nDEEPGRAM_API_KEY=" + sealed("dg"), "dg", std::nullopt, false},
      {"DEEPGRAM_API_KEY=one\nDEEPGRAM_API_KEY=two\nDEEPGRAM_API_KEY=\"\"\nDEEPGRAM_API_KEY=", "two", std::nullopt,
       true},
      {"DEEPGRAM_API_KEY=abc\r\nOPENAI_API_KEY=def\r\n", "abc", "def", true},
      {"\xEF\xBB\xBF"
       "DEEPGRAM_API_KEY=abc\nOPENAI_API_KEY=def",
       std::nullopt, "def", true},
      {"DEEPGRAM_API_KEY=\"" + sealed(" dg \u00a0") + "\"", "dg", std::nullopt, false},
      {"DEEPGRAM_API_KEY=" + sealed("   "), std::nullopt, std::nullopt, false},
      {"DEEPGRAM_API_KEY=plain\nDEEPGRAM_API_KEY=" + kForeign, "plain", std::nullopt, true},
      {"\tOPENAI_API_KEY\t=\tdef\t", std::nullopt, "def", true},
  };
  FakeProtector p;
  for (const auto& c : cases) {
    KeysFile f = parse_keys_env(c.text, p);
    EXPECT_EQ(f.deepgram.key, c.dg) << c.text;
    EXPECT_EQ(f.openai.key, c.oa) << c.text;
    EXPECT_EQ(f.has_plain, c.plain) << c.text;
  }
  KeysFile f = parse_keys_env("DEEPGRAM_API_KEY=\"" + kForeign + "\"\nOPENAI_API_KEY=" + kForeign, p);
  EXPECT_FALSE(f.deepgram.key || f.openai.key);
  // Kept as the line stores it, quotes included.
  EXPECT_EQ(f.deepgram.unopened, "\"" + kForeign + "\"");
  EXPECT_EQ(f.openai.unopened, kForeign);
}

// A value that cannot be opened goes back into the file exactly as it was stored, on every save,
// whatever quotes and blanks it holds.
TEST(KeysEnvWriter, AnUnopenedValueIsWrittenBackAsStored) {
  TempDir dir;
  FakeProtector p;
  const fs::path path = dir.path() / "keys.env";
  for (const std::string& stored :
       {std::string(R"(dpapi:_ "" """ "")"), "\"" + kForeign + "\"", std::string(R"(""dpapi:x" y)"), kForeign}) {
    write_file(path, "DEEPGRAM_API_KEY=" + stored + " \r\nOPENAI_API_KEY=oa\n");
    for (int save = 0; save < 3; ++save) {
      KeysFile f = read_keys_env(path, p);
      ASSERT_EQ(f.deepgram.unopened, stored) << save;
      ASSERT_TRUE(write_keys_env_slots(path, p, KeySlot{std::string(), f.deepgram.unopened}, KeySlot{"oa", {}}));
      EXPECT_EQ(read_file(path), std::string(kKeysHeader) + "\nDEEPGRAM_API_KEY=" + stored + "\nOPENAI_API_KEY=\"" +
                                     sealed("oa") + "\"\n");
    }
  }
}

// What keeps the protector from replacing a key file it cannot use.
TEST(KeysEnvReader, SealedCredentialsAreFoundInEitherFile) {
  TempDir dir;
  struct Case {
    const char* file;
    std::string text;
    bool sealed;
  } cases[] = {
      {"keys.env", "DEEPGRAM_API_KEY=\"dpapi:AAAA\"\n", true},
      {"keys.env", "DEEPGRAM_API_KEY=plain-key\n", false},
      {"config.json", R"({"privacy_customer_endpoint_auth": "dpapi:AAAA"})", true},
      {"config.json", R"({"privacy_customer_endpoint_auth": "token"})", false},
  };
  for (const auto& c : cases) {
    for (const char* name : {"keys.env", "config.json"}) fs::remove(dir.path() / name);
    write_file(dir.path() / c.file, c.text);
    EXPECT_EQ(sealed_credentials_stored(dir.path()), c.sealed) << c.file << ": " << c.text;
  }
  EXPECT_FALSE(sealed_credentials_stored(core::err("unknown path")));
}

TEST(KeysEnvWriter, ExactTextAndPrivateMode) {
  TempDir dir;
  FakeProtector p;
  fs::path path = dir.path() / "keys.env";
  ASSERT_TRUE(write_keys_env(path, p, "dg-key", ""));
  EXPECT_EQ(read_file(path), "# Quillorin API keys \xE2\x80\x94 managed by the app\nDEEPGRAM_API_KEY=\"" +
                                 sealed("dg-key") + "\"\nOPENAI_API_KEY=\"\"\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  KeysFile f = read_keys_env(path, p);
  EXPECT_EQ(f.deepgram.key, "dg-key");
  EXPECT_FALSE(f.openai.key);
  EXPECT_FALSE(f.has_plain);

  p.fail_protect_for_testing(true);
  std::string before = read_file(path);
  EXPECT_EQ(write_keys_env(path, p, "other", "x").error(), FakeProtector::kFailureText);
  EXPECT_EQ(read_file(path), before);
  EXPECT_FALSE(read_keys_env(dir.path() / "missing", p).deepgram.key);
}

// One start-up: the load, then the merge, as the setup hook runs them.
struct MergeCase {
  std::string name;
  std::optional<std::string> file;  // none: no keys.env
  std::map<std::string, std::string> env;
  std::optional<std::string> want_dg;  // none: variable unset
  std::optional<std::string> want_oa;
  // The file afterwards: none = unchanged (or still absent); else the stored values expected.
  std::optional<std::pair<std::string, std::string>> rewritten;
};

TEST(StartupMerge, Matrix) {
  const std::string header = "# Quillorin API keys \xE2\x80\x94 managed by the app\n";
  auto file = [&](const std::string& dg, const std::string& oa) {
    return header + "DEEPGRAM_API_KEY=\"" + dg + "\"\nOPENAI_API_KEY=\"" + oa + "\"\n";
  };
  const std::vector<MergeCase> cases = {
      {"file keys win, no rewrite",
       file(sealed("fdg"), sealed("foa")),
       {{"DEEPGRAM_API_KEY", "edg"}, {"OPENAI_API_KEY", "eoa"}},
       "fdg",
       "foa",
       std::nullopt},
      {"plain file is rewritten protected",
       "DEEPGRAM_API_KEY=fdg\nOPENAI_API_KEY=\"foa\"\n",
       {},
       "fdg",
       "foa",
       std::make_pair(sealed("fdg"), sealed("foa"))},
      {"file completed from the environment",
       file(sealed("fdg"), ""),
       {{"DEEPGRAM_API_KEY", "edg"}, {"OPENAI_API_KEY", "  eoa \t"}},
       "fdg",
       "eoa",
       std::make_pair(sealed("fdg"), sealed("eoa"))},
      {"one key each side missing: no rewrite",
       file(sealed("fdg"), ""),
       {{"DEEPGRAM_API_KEY", "edg"}},
       "fdg",
       std::nullopt,
       std::nullopt},
      {"header only, both inherited",
       header,
       {{"DEEPGRAM_API_KEY", "edg"}, {"OPENAI_API_KEY", "eoa"}},
       "edg",
       "eoa",
       std::make_pair(sealed("edg"), sealed("eoa"))},
      {"no file: trimmed, nothing created",
       std::nullopt,
       {{"DEEPGRAM_API_KEY", " edg "}, {"OPENAI_API_KEY", "\u3000eoa"}},
       "edg",
       "eoa",
       std::nullopt},
      {"blank inherited key stays as it was",
       std::nullopt,
       {{"OPENAI_API_KEY", "   "}},
       std::nullopt,
       "   ",
       std::nullopt},
      // A key that cannot be opened here is written back as stored, never emptied.
      {"unopened key kept beside a plain one",
       "DEEPGRAM_API_KEY=\"" + kForeign + "\"\nOPENAI_API_KEY=foa\n",
       {},
       std::nullopt,
       "foa",
       std::make_pair(kForeign, sealed("foa"))},
      {"unopened key kept when the file is completed",
       file(kForeign, ""),
       {{"DEEPGRAM_API_KEY", "edg"}, {"OPENAI_API_KEY", "eoa"}},
       "edg",
       "eoa",
       std::make_pair(kForeign, sealed("eoa"))},
  };
  for (const auto& c : cases) {
    TempDir dir;
    FakeProtector p;
    fs::path path = dir.path() / "keys.env";
    if (c.file) write_file(path, *c.file);
    core::Env env(c.env);
    load_api_keys_into_env(env, path, p);
    auto r = merge_api_keys_with_env(env, path, p);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(env.lookup("DEEPGRAM_API_KEY"), c.want_dg) << c.name;
    EXPECT_EQ(env.lookup("OPENAI_API_KEY"), c.want_oa) << c.name;
    if (!c.file) {
      EXPECT_FALSE(fs::exists(path)) << c.name;
    } else if (!c.rewritten) {
      EXPECT_EQ(read_file(path), *c.file) << c.name;
    } else {
      EXPECT_EQ(read_file(path), file(c.rewritten->first, c.rewritten->second)) << c.name;
    }
  }
}

// What cannot be read as keys.env (not UTF-8, a FIFO without a writer, a link to an endless
// device, a file far beyond any two keys) is set aside with a warn line and counts as missing:
// start-up neither waits on it nor reads it whole, and the inherited keys stay in use.
TEST(StartupMerge, AFileThatDoesNotReadIsSetAsideWithoutBlocking) {
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> cases = {
      {"not UTF-8", [](const fs::path& p) { write_file(p, "DEEPGRAM_API_KEY=\xFF\n"); }},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"too large", [](const fs::path& p) { write_file(p, std::string(kKeysFileLimit + 1, '#')); }},
  };
  for (const auto& [name, make] : cases) {
    TempDir dir;
    FakeProtector p;
    const fs::path path = dir.path() / "keys.env";
    make(path);
    core::Env env(std::map<std::string, std::string>{{"DEEPGRAM_API_KEY", "edg"}, {"OPENAI_API_KEY", "eoa"}});
    std::vector<std::string> warns;
    load_api_keys_into_env(env, path, p, [&](std::string_view source, std::string_view m) {
      warns.push_back(std::string(source) + ": " + std::string(m));
    });
    EXPECT_TRUE(merge_api_keys_with_env(env, path, p)) << name;
    EXPECT_EQ(env.get("DEEPGRAM_API_KEY"), "edg") << name;
    EXPECT_EQ(env.get("OPENAI_API_KEY"), "eoa") << name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << name;
    ASSERT_EQ(warns.size(), 1u) << name;
    EXPECT_EQ(warns[0].rfind("keys: keys_file_unreadable path=" + path.string() + " reason=", 0), 0u) << warns[0];
    EXPECT_NE(warns[0].find(" renamed_to=" + path.string() + ".corrupt-"), std::string::npos) << warns[0];
    EXPECT_TRUE(fs::exists("/dev/zero"));
  }
}

// A key that only a .env file supplied serves the run: the start-up merge and a save with the
// field left blank never write it into keys.env.
TEST(StartupMerge, AKeyFromADotenvIsNotSaved) {
  TempDir dir;
  FakeProtector p;
  const fs::path path = dir.path() / "keys.env";
  const std::string only_deepgram = "DEEPGRAM_API_KEY=\"" + sealed("fdg") + "\"\n";
  write_file(path, only_deepgram);
  core::Env env;
  env.set_for_run("OPENAI_API_KEY", " dotenv-key ");
  load_api_keys_into_env(env, path, p);
  ASSERT_TRUE(merge_api_keys_with_env(env, path, p));
  EXPECT_EQ(env.get("OPENAI_API_KEY"), "dotenv-key");
  EXPECT_TRUE(env.for_run_only("OPENAI_API_KEY"));
  EXPECT_EQ(read_file(path), only_deepgram);

  ASSERT_TRUE(save_api_keys(env, path, p, ApiKeys{"new-dg", ""}));
  EXPECT_EQ(read_keys_env(path, p).openai.key, std::nullopt);
  EXPECT_EQ(read_keys_env(path, p).deepgram.key, "new-dg");
  EXPECT_EQ(env.get("OPENAI_API_KEY"), "dotenv-key");
  // Typed into the keys view, it is the user's own and is saved.
  ASSERT_TRUE(save_api_keys(env, path, p, ApiKeys{"", "dotenv-key"}));
  EXPECT_EQ(read_keys_env(path, p).openai.key, "dotenv-key");
  EXPECT_FALSE(env.for_run_only("OPENAI_API_KEY"));
}

TEST(StartupMerge, Failures) {
  TempDir dir;
  FakeProtector p;
  // The path cannot be resolved: the load does nothing, the merge reports it.
  core::Env env(std::map<std::string, std::string>{{"DEEPGRAM_API_KEY", "edg"}});
  load_api_keys_into_env(env, core::err("unknown path"), p);
  EXPECT_EQ(merge_api_keys_with_env(env, core::err("unknown path"), p).error(), "unknown path");
  EXPECT_EQ(env.get("DEEPGRAM_API_KEY"), "edg");

  // A failed rewrite reports its error; the variables are set before it.
  fs::path path = dir.path() / "keys.env";
  write_file(path, "DEEPGRAM_API_KEY=fdg\n");
  p.fail_protect_for_testing(true);
  auto r = merge_api_keys_with_env(env, path, p);
  EXPECT_EQ(r.error(), FakeProtector::kFailureText);
  EXPECT_EQ(env.get("DEEPGRAM_API_KEY"), "fdg");
  EXPECT_EQ(read_file(path), "DEEPGRAM_API_KEY=fdg\n");
}

TEST(StartupMerge, ThroughTheApplicationHandle) {
  testing_support::AppFixture f;
  platform::testing::FakeProtector p;
  f.env.set("OPENAI_API_KEY", " eoa ");
  EXPECT_TRUE(merge_api_keys_with_env(f.env, keys_env_path(f.app), p));
  EXPECT_EQ(f.env.get("OPENAI_API_KEY"), "eoa");
  EXPECT_TRUE(fs::is_directory(f.app_dir()));
  EXPECT_FALSE(fs::exists(f.app_dir() / "keys.env"));
}

}  // namespace
}  // namespace quillorin::setup
