/*
 * Exercises the operations on the two API keys: masking them for display, reading them from a JSON
 * record, saving, clearing, diagnosing and checking set-up. The stateful tests pass one
 * environment, one key file path and one fake protector through a sequence of calls, so later
 * expectations rest on what earlier calls left behind. They check the file and the variables
 * separately, because a save or a clear touches both and a failure must not leave the variables
 * ahead of the file.
 */
#include "setup/key_commands.h"

#include <gtest/gtest.h>

#include "config/protected_value.h"
#include "config/test_support.h"
#include "platform/testing/fake_protector.h"
#include "setup/keys_env.h"

namespace quillorin::setup {
namespace {

namespace fs = std::filesystem;
using core::Json;
using platform::testing::FakeProtector;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Counts characters, not bytes: each bullet takes three bytes in UTF-8.
std::string bullets(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "\u2022";
  return s;
}

TEST(MaskApiKey, Table) {
  // Length is measured in bytes: up to 8 bytes give one bullet per byte, so four two-byte
  // characters give 8 bullets. From 9 bytes on, a prefix of at most 6 bytes is followed by a fixed
  // 11 bullets, so keys of 9 and of 60 bytes mask to the same width and the real length does not
  // show.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"a", bullets(1)},
      {"12345678", bullets(8)},
      {"123456789", "123456" + bullets(11)},
      {std::string(60, 'k'), "kkkkkk" + bullets(11)},
      // A sixth byte inside a character: the prefix ends on the character boundary before it.
      {"abcd\u00e9fghij", "abcd\u00e9" + bullets(11)},
      {"abcde\u00e9ghij", "abcde" + bullets(11)},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9", "\u00e9\u00e9\u00e9" + bullets(11)},
      {"\u00e9\u00e9\u00e9\u00e9", bullets(8)},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(mask_api_key(in), out) << in;
}

TEST(ApiKeysRecord, Reader) {
  // Names decide in an object, whatever their order, and the unknown field x is ignored. In an
  // array position decides, with the deepgram key first.
  EXPECT_EQ(*api_keys_from_value(Json::parse(R"({"openai_key":"o","deepgram_key":"d","x":1})")), (ApiKeys{"d", "o"}));
  EXPECT_EQ(*api_keys_from_value(Json::parse(R"(["d","o"])")), (ApiKeys{"d", "o"}));
  // One error is reported per record: with 5 and null as the two values, the message speaks of the
  // 5 alone.
  const std::vector<std::pair<std::string, std::string>> errors = {
      {R"({"openai_key":"o"})", "missing field `deepgram_key`"},
      {R"({"deepgram_key":"d"})", "missing field `openai_key`"},
      {R"({"deepgram_key":5,"openai_key":null})", "invalid type: integer `5`, expected a string"},
      {R"({"deepgram_key":"d","openai_key":null})", "invalid type: null, expected a string"},
      {R"(["d"])", "invalid length 1, expected struct ApiKeys with 2 elements"},
      {R"(["d","o","x"])", "invalid length 3, expected struct ApiKeys with 2 elements"},
      {R"([])", "invalid length 0, expected struct ApiKeys with 2 elements"},
      {R"(["d",1])", "invalid type: integer `1`, expected a string"},
      {R"("keys")", "invalid type: string, expected struct ApiKeys"},
      {"null", "invalid type: null, expected struct ApiKeys"},
  };
  for (const auto& [in, err] : errors) EXPECT_EQ(api_keys_from_value(Json::parse(in)).error(), err) << in;
}

// GoogleTest builds a new fixture object for each test, so each starts with its own directory,
// protector and environment, and with no key file until the test makes one.
class KeyCommands : public ::testing::Test {
 protected:
  fs::path path() const { return dir_.path() / "keys.env"; }
  // Reads back through the file and the protector, so it shows what was stored, whatever the
  // variables hold.
  std::optional<std::string> stored_dg() { return read_keys_env(path(), p_).deepgram.key; }
  std::optional<std::string> stored_oa() { return read_keys_env(path(), p_).openai.key; }

  TempDir dir_;
  FakeProtector p_;
  core::Env env_;
};

TEST_F(KeyCommands, SaveKeepsKeysInUseForBlankFieldsAndTrimsTypedOnes) {
  // Both blank, nothing set: two empty values, nothing set.
  ASSERT_TRUE(save_api_keys(env_, path(), p_, ApiKeys{" ", ""}));
  EXPECT_EQ(read_file(path()),
            "# Quillorin API keys \xE2\x80\x94 managed by the app\nDEEPGRAM_API_KEY=\"\"\nOPENAI_API_KEY=\"\"\n");
  EXPECT_FALSE(env_.contains("DEEPGRAM_API_KEY") || env_.contains("OPENAI_API_KEY"));

  // A blank field keeps the inherited key and writes it into the file.
  env_.set("DEEPGRAM_API_KEY", "inherited-dg");
  // The blank deepgram field falls back to the variable set just above, while the typed key loses
  // its outer blanks before it is stored and exported.
  ASSERT_TRUE(save_api_keys(env_, path(), p_, ApiKeys{"", "  typed-oa\t"}));
  EXPECT_EQ(stored_dg(), "inherited-dg");
  EXPECT_EQ(stored_oa(), "typed-oa");
  EXPECT_EQ(env_.get("OPENAI_API_KEY"), "typed-oa");
  auto diag = get_api_key_diagnostics(env_, path(), p_);
  ASSERT_TRUE(diag);
  EXPECT_EQ((*diag)["deepgram"]["source"], "saved");
  // Comparing the dumped text also fixes the order of the members, which a lookup by name would
  // not notice.
  EXPECT_EQ(diag->dump(),
            R"({"deepgram":{"builtin_present":false,"saved_present":true,"effective_present":true,"source":"saved"},)"
            R"("openai":{"builtin_present":false,"saved_present":true,"effective_present":true,"source":"saved"}})");

  // A failed write changes no variable.
  p_.fail_protect_for_testing(true);
  EXPECT_EQ(save_api_keys(env_, path(), p_, ApiKeys{"new-dg", ""}).error(), FakeProtector::kFailureText);
  EXPECT_EQ(env_.get("DEEPGRAM_API_KEY"), "inherited-dg");
  // With the protector working again, the next error can come from the unresolved path alone.
  p_.fail_protect_for_testing(false);
  EXPECT_EQ(save_api_keys(env_, core::err("unknown path"), p_, ApiKeys{"a", "b"}).error(), "unknown path");
}

TEST_F(KeyCommands, SaveKeepsAStoredKeyItCannotOpenInsteadOfEmptyingIt) {
  const std::string foreign = "dpapi:Zm9yZWlnbg==";
  write_file(path(), "DEEPGRAM_API_KEY=\"" + foreign + "\"\nOPENAI_API_KEY=\"\"\n");
  ASSERT_TRUE(save_api_keys(env_, path(), p_, ApiKeys{"", "typed-oa"}));
  std::string text = read_file(path());
  // The stored text must come back byte for byte, since it cannot be opened here and so cannot be
  // sealed anew.
  EXPECT_NE(text.find("DEEPGRAM_API_KEY=\"" + foreign + "\"\n"), std::string::npos) << text;
  EXPECT_EQ(stored_oa(), "typed-oa");
  // An unopened value supplies no usable key, so the save sets no variable for it.
  EXPECT_FALSE(env_.contains("DEEPGRAM_API_KEY"));
  // A typed key replaces it.
  ASSERT_TRUE(save_api_keys(env_, path(), p_, ApiKeys{"typed-dg", ""}));
  EXPECT_EQ(stored_dg(), "typed-dg");
}

TEST_F(KeyCommands, ClearRemovesFileAndVariables) {
  env_.set("DEEPGRAM_API_KEY", "d");
  env_.set("OPENAI_API_KEY", "o");
  ASSERT_TRUE(clear_api_keys(env_, path()));  // no file: still clears the variables
  EXPECT_FALSE(env_.contains("DEEPGRAM_API_KEY") || env_.contains("OPENAI_API_KEY"));
  ASSERT_TRUE(save_api_keys(env_, path(), p_, ApiKeys{"d", "o"}));
  ASSERT_TRUE(clear_api_keys(env_, path()));
  EXPECT_FALSE(fs::exists(path()));
  // A directory in its place cannot be deleted as a file: the variables stay.
  env_.set("OPENAI_API_KEY", "o");
  // The clear above removed the file, which leaves its name free for the directory.
  fs::create_directory(path());
  auto r = clear_api_keys(env_, path());
  ASSERT_FALSE(r.ok());
  // The number after this text depends on the system, so the test stops short of it.
  EXPECT_NE(r.error().find("(os error "), std::string::npos) << r.error();
  // Deletion comes before the variables are unset, so a failed deletion leaves the keys in use.
  EXPECT_EQ(env_.get("OPENAI_API_KEY"), "o");
}

TEST_F(KeyCommands, GetKeysMasksTrimmedVariables) {
  EXPECT_EQ(get_api_keys(env_), (ApiKeys{"", ""}));
  // Trimming has to come before masking: untrimmed, these 11 bytes would pass the 8-byte limit and
  // show a prefix.
  env_.set("DEEPGRAM_API_KEY", "  12345678 ");
  env_.set("OPENAI_API_KEY", "sk-proj-abcdefghijk");
  EXPECT_EQ(get_api_keys(env_), (ApiKeys{bullets(8), "sk-pro" + bullets(11)}));
  // The first 16 characters cover the opening brace, the quoted name and the colon, which proves
  // the deepgram key is written first.
  EXPECT_EQ(to_json(get_api_keys(env_)).dump().substr(0, 16), R"({"deepgram_key":)");
}

TEST(CheckSetup, RelaySwitchTable) {
  struct Case {
    std::map<std::string, std::string> env;
    bool openai_key_set;
  };
  // The openai key counts as set unless the switch, once trimmed, is exactly "1" and the user's
  // own key is missing or blank. Thus " 1\t" switches the relay off, while "01", "true" and a byte
  // that is not UTF-8 do not.
  const std::vector<Case> cases = {
      {{}, true},
      {{{"QUILLORIN_RELAY_DISABLED", "1"}}, false},
      {{{"QUILLORIN_RELAY_DISABLED", " 1\t"}}, false},
      {{{"QUILLORIN_RELAY_DISABLED", "1"}, {"OPENAI_API_KEY", " sk "}}, true},
      {{{"QUILLORIN_RELAY_DISABLED", "1"}, {"OPENAI_API_KEY", "  "}}, false},
      {{{"QUILLORIN_RELAY_DISABLED", "true"}}, true},
      {{{"QUILLORIN_RELAY_DISABLED", "01"}}, true},
      {{{"QUILLORIN_RELAY_DISABLED", "0"}}, true},
      {{{"QUILLORIN_RELAY_DISABLED", ""}}, true},
      {{{"QUILLORIN_RELAY_DISABLED", "\xFF"}}, true},
  };
  for (const auto& c : cases) {
    core::Env env(c.env);
    Json reply = check_setup(env);
    EXPECT_EQ(reply.dump(),
              std::string(R"({"deepgram_key_set":true,"openai_key_set":)") + (c.openai_key_set ? "true}" : "false}"));
  }
}

TEST_F(KeyCommands, DiagnosticsSources) {
  env_.set("DEEPGRAM_API_KEY", "inherited");
  auto diag = get_api_key_diagnostics(env_, path(), p_);
  ASSERT_TRUE(diag);
  EXPECT_EQ((*diag)["deepgram"]["source"], "env");
  EXPECT_EQ((*diag)["deepgram"]["saved_present"], false);
  EXPECT_EQ((*diag)["deepgram"]["effective_present"], true);
  EXPECT_EQ((*diag)["openai"]["source"], "missing");
  // Written straight to disk without loading it into the environment, so the file and the
  // variables disagree from here on.
  write_file(path(), "OPENAI_API_KEY=plain\n");
  diag = get_api_key_diagnostics(env_, path(), p_);
  EXPECT_EQ((*diag)["openai"]["source"], "saved");
  // Effective presence follows the variable, not the file: the saved key counts as the source, yet
  // is not in use until something exports it.
  EXPECT_EQ((*diag)["openai"]["effective_present"], false);
  EXPECT_EQ(get_api_key_diagnostics(env_, core::err("unknown path"), p_).error(), "unknown path");
}

}  // namespace
}  // namespace quillorin::setup
