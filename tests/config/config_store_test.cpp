#include "config/config_store.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>

#include "config/config_reader.h"
#include "config/config_writer.h"
#include "config/context.h"
#include "config/normalize.h"
#include "config/test_support.h"
#include "core/env.h"
#include "platform/testing/fake_protector.h"

namespace quillorin::config {
namespace {

using testing_support::read_file;
using testing_support::write_file;
namespace fs = std::filesystem;

// The record of the hand-written golden file, as the page would send it.
AppConfig golden_record() {
  AppConfig c = default_app_config();
  c.language = "FR";  // normalised on save
  c.output_language = "de";
  c.device = "Mic \"USB\" \\ \t \u00e9";
  c.privacy_mode = true;
  c.share_usage_data = false;
  c.hotkey = "Ctrl + Alt";
  c.hotkey_value = "Ctrl + Alt";
  c.toggle_hotkey = "Mouse 4";
  c.toggle_hotkey_type = "mouse";
  c.toggle_hotkey_value = "mouse4";
  c.theme_color = "#102030";
  c.tone = 2;
  c.profanity_mode = " Mod ";
  c.profanity_filter = true;
  c.docking_behavior = "free";
  c.theme_opacity = 80;
  c.toggle_color = "\x01/x";
  c.start_with_windows = true;
  c.rewrite_model = "gpt-5-nano";
  c.pointer_restore_mode = "strict";
  c.privacy_history_mode = "disable_local";
  c.privacy_compliance_profile = "customer_endpoint";
  c.privacy_customer_endpoint_url = "https://stt.example.com/v1/listen";
  c.privacy_customer_endpoint_auth = " tok3n ";
  c.privacy_local_runtime_enabled = false;
  c.bar_x = 812.0;
  c.bar_y = 1e-7;
  return c;
}

class ConfigStore : public ::testing::Test {
 protected:
  fs::path config_file() const { return f_.app_dir() / "config.json"; }
  std::vector<fs::path> set_aside_files() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(f_.app_dir())) {
      if (e.path().filename().string().rfind("config.json.corrupt-", 0) == 0) out.push_back(e.path());
    }
    return out;
  }

  testing_support::AppFixture f_;
  std::shared_ptr<state::AppState> state_ = state::AppState::create();
  platform::testing::FakeProtector protector_;
  std::vector<std::string> warns_;
  WarnSink sink_ = [this](std::string_view source, std::string_view message) {
    warns_.push_back(std::string(source) + ": " + std::string(message));
  };
};

TEST_F(ConfigStore, GoldenFileIsWrittenByteForByte) {
  ASSERT_TRUE(save_config(f_.app, *state_, protector_, golden_record()));
  std::string want =
      read_file(fs::path(core::process_env().get("QUILLORIN_SOURCE_DIR")) / "tests/config/fixtures/golden_config.json");
  std::string got = read_file(config_file());
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.find("tok3n"), std::string::npos);
  EXPECT_TRUE(state_->privacy_mode.load());

  // Loading it back gives the normalised record with the credential in plain text.
  state_->privacy_mode.store(false);
  auto loaded = load_config(f_.app, *state_, protector_, sink_);
  ASSERT_TRUE(loaded) << loaded.error();
  AppConfig want_record = golden_record();
  normalize_settings(want_record, true);
  EXPECT_EQ(*loaded, want_record);
  EXPECT_EQ(loaded->privacy_customer_endpoint_auth, "tok3n");
  EXPECT_TRUE(state_->privacy_mode.load());
  EXPECT_EQ(f_.env.get("QUILLORIN_PRIVACY_CUSTOMER_ENDPOINT_AUTH"), "tok3n");
}

TEST_F(ConfigStore, NoFileGivesTheNormalisedDefaultsAndCreatesNothing) {
  state_->privacy_mode.store(true);
  f_.env.set("QUILLORIN_REWRITE_MODEL", "from-dotenv");
  auto loaded = load_config(f_.app, *state_, protector_, sink_);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, default_app_config());
  EXPECT_FALSE(state_->privacy_mode.load());
  EXPECT_EQ(f_.env.get("QUILLORIN_REWRITE_MODEL"), "gpt-6-luna");
  EXPECT_EQ(f_.env.get("QUILLORIN_PRIVACY_MODE"), "0");
  EXPECT_TRUE(fs::is_directory(f_.app_dir()));
  EXPECT_FALSE(fs::exists(config_file()));
  EXPECT_TRUE(warns_.empty());
  // The compact reply form.
  std::string compact = write_app_config_compact(*loaded);
  EXPECT_EQ(compact.substr(0, 45), R"({"language":"en","output_language":"en","devi)");
  EXPECT_NE(compact.find(R"("bar_x":null,"bar_y":null})"), std::string::npos);
  EXPECT_EQ(compact.find(": "), std::string::npos);
  EXPECT_EQ(compact.find('\n'), std::string::npos);
}

TEST_F(ConfigStore, StoredValuesOutsideTheirSetsAreRepliedNormalisedButKeptInTheFile) {
  std::string text =
      R"({"language":"EN","device":"","privacy_mode":true,"theme_opacity":20,"rewrite_model":"gpt-4o-mini"})";
  write_file(config_file(), text);
  auto loaded = load_config(f_.app, *state_, protector_, sink_);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->theme_opacity, 35);
  EXPECT_EQ(loaded->rewrite_model, "gpt-6-luna");
  EXPECT_EQ(loaded->language, "en");
  EXPECT_TRUE(state_->privacy_mode.load());
  EXPECT_EQ(read_file(config_file()), text);
}

// An object without a required member is damaged, not a fresh start: what it lacks takes its
// default, except privacy_mode, which a file that does not say it is off keeps on.
TEST_F(ConfigStore, AnObjectWithoutARequiredMemberKeepsPrivacyOn) {
  for (std::string text : {std::string("{}"), std::string(R"({"language":"en","device":""})")}) {
    write_file(config_file(), text);
    warns_.clear();
    auto loaded = load_config(f_.app, *state_, protector_, sink_);
    ASSERT_TRUE(loaded) << loaded.error();
    AppConfig want = default_app_config();
    want.privacy_mode = true;
    EXPECT_EQ(*loaded, want) << text;
    EXPECT_TRUE(state_->privacy_mode.load());
    EXPECT_EQ(parse_app_config(read_file(config_file()))->privacy_mode, true) << text;
    auto aside = set_aside_files();
    ASSERT_EQ(aside.size(), 1u) << text;
    EXPECT_EQ(read_file(aside[0]), text);
    ASSERT_EQ(warns_.size(), 1u);
    EXPECT_EQ(warns_[0].rfind("config: config_file_unreadable path=" + config_file().string() + " reason=", 0), 0u)
        << warns_[0];
    EXPECT_NE(warns_[0].find("privacy_mode renamed_to=" + aside[0].string()), std::string::npos) << warns_[0];
    fs::remove(aside[0]);
  }
}

// A privacy member of its type whose text names no value of its set cannot be read either: it
// takes its most private value (never the least private one the closed set falls back to), with
// the warn line and the original kept aside, and the file then holds what was taken. A known
// value in another letter case or with spaces around it is read as that value, without a word.
TEST_F(ConfigStore, AnUnknownPrivacyValueIsTakenAsItsMostPrivateOne) {
  struct Case {
    std::string members;
    std::string history;
    std::string profile;
    std::string replaced;  // "" when the file reads without a warn line
  };
  const std::vector<Case> cases = {
      {R"("privacy_compliance_profile":"Local-Runtime")", "keep_local", "unreadable", "privacy_compliance_profile"},
      {R"("privacy_history_mode":"disabled")", "disable_local", "us_standard", "privacy_history_mode"},
      {R"("privacy_history_mode":"","privacy_compliance_profile":"us")", "disable_local", "unreadable",
       "privacy_history_mode,privacy_compliance_profile"},
      // Beside a member of a wrong type: one warn line names both.
      {R"("tone":"loud","privacy_compliance_profile":"eu")", "keep_local", "unreadable",
       "tone,privacy_compliance_profile"},
      {R"("privacy_history_mode":" Disable_Local ","privacy_compliance_profile":"EU_RESIDENCY")", "disable_local",
       "eu_residency", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    fs::remove_all(f_.app_dir());
    fs::create_directories(f_.app_dir());
    const std::string text = R"({"language":"en","device":"","privacy_mode":false,)" + c.members + "}";
    write_file(config_file(), text);
    warns_.clear();
    auto loaded = load_config(f_.app, *state_, protector_, sink_);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->privacy_history_mode, c.history);
    EXPECT_EQ(loaded->privacy_compliance_profile, c.profile);
    EXPECT_EQ(f_.env.get("QUILLORIN_PRIVACY_HISTORY_MODE"), c.history);
    EXPECT_EQ(f_.env.get("QUILLORIN_PRIVACY_COMPLIANCE_PROFILE"), c.profile);
    if (c.replaced.empty()) {
      EXPECT_TRUE(warns_.empty()) << warns_[0];
      EXPECT_TRUE(set_aside_files().empty());
      continue;
    }
    ASSERT_EQ(warns_.size(), 1u);
    EXPECT_NE(warns_[0].find(" replaced=" + c.replaced + " renamed_to="), std::string::npos) << warns_[0];
    auto aside = set_aside_files();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_file(aside[0]), text);
    auto stored = parse_app_config(read_file(config_file()));
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(stored->privacy_history_mode, c.history);
    EXPECT_EQ(stored->privacy_compliance_profile, c.profile);
  }
}

// Settings that cannot be read at all fail the load, so the bar keeps dictation off; meanwhile
// the services read the most private settings, and a file that exists but is no settings is set
// aside and replaced by them, so the next start is private too instead of starting from the
// defaults. Nothing blocks or reads without a bound.
TEST_F(ConfigStore, SettingsThatCannotBeReadFailTheLoadAndKeepEveryPrivacyOn) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string error;
    bool set_aside;
  };
  const std::vector<Case> cases = {
      {"not JSON", [](const fs::path& p) { write_file(p, "not json"); }, "expected a value at line 1 column 1", true},
      {"not UTF-8", [](const fs::path& p) { write_file(p, "{\"language\":\"\xFF\"}"); },
       "stream did not contain valid UTF-8", true},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file", true},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, "not a regular file",
       true},
      {"larger than its bound",
       [](const fs::path& p) { write_file(p, "{\"device\":\"" + std::string(kConfigFileLimit, 'x') + "\"}"); },
       "larger than " + std::to_string(kConfigFileLimit) + " bytes", true},
      {"a folder", [](const fs::path& p) { fs::create_directories(p / "inside"); }, "Is a directory (os error 21)",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(f_.app_dir());
    fs::create_directories(f_.app_dir());
    c.make(config_file());
    f_.env.set("QUILLORIN_PRIVACY_MODE", "0");
    state_->privacy_mode.store(false);
    warns_.clear();
    auto loaded = load_config(f_.app, *state_, protector_, sink_);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error(), c.error);
    EXPECT_TRUE(state_->privacy_mode.load());
    EXPECT_EQ(f_.env.get("QUILLORIN_PRIVACY_MODE"), "1");
    EXPECT_EQ(f_.env.get("QUILLORIN_PRIVACY_HISTORY_MODE"), "disable_local");
    EXPECT_EQ(f_.env.get("QUILLORIN_PRIVACY_COMPLIANCE_PROFILE"), "unreadable");
    EXPECT_TRUE(fs::exists("/dev/zero"));
    ASSERT_EQ(warns_.size(), 1u);
    EXPECT_EQ(
        warns_[0].rfind("config: config_file_unreadable path=" + config_file().string() + " reason=" + c.error, 0), 0u)
        << warns_[0];
    if (!c.set_aside) {
      EXPECT_NE(warns_[0].find(" settings=most_private left_in_place"), std::string::npos) << warns_[0];
      EXPECT_TRUE(fs::is_directory(config_file()));
      continue;
    }
    ASSERT_EQ(set_aside_files().size(), 1u);
    EXPECT_NE(warns_[0].find(" settings=most_private renamed_to="), std::string::npos) << warns_[0];
    // The next start: the most private settings, read without a word.
    warns_.clear();
    auto next = load_config(f_.app, *state_, protector_, sink_);
    ASSERT_TRUE(next) << next.error();
    AppConfig want = most_private_app_config();
    normalize_settings(want, false);
    EXPECT_EQ(*next, want);
    EXPECT_TRUE(warns_.empty());
  }
}

// One member of a wrong type costs only that member: the privacy choices and every other member
// stay, the warn line names what took its default, the original is kept aside, and config.json
// holds what was kept so that the next load finds it too.
TEST_F(ConfigStore, AFileWithMembersOfAWrongTypeKeepsEveryOtherMember) {
  const fs::path fixtures = fs::path(core::process_env().get("QUILLORIN_SOURCE_DIR")) / "tests/config/fixtures";
  const std::string text = read_file(fixtures / "two_members_of_a_wrong_type.json");
  AppConfig want = *parse_app_config(read_file(fixtures / "golden_config.json"));
  want.tone = default_app_config().tone;
  want.theme_opacity = default_app_config().theme_opacity;
  const std::string rewritten = write_app_config_indented(want);
  want.privacy_customer_endpoint_auth = "tok3n";
  normalize_settings(want, false);

  write_file(config_file(), text);
  auto loaded = load_config(f_.app, *state_, protector_, sink_);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, want);
  EXPECT_TRUE(state_->privacy_mode.load());
  EXPECT_EQ(f_.env.get("QUILLORIN_PRIVACY_MODE"), "1");
  ASSERT_EQ(warns_.size(), 1u);
  EXPECT_NE(warns_[0].find(" reason=invalid type: floating point `1.0`, expected an integer from 0 to 255 at line 16"),
            std::string::npos)
      << warns_[0];
  EXPECT_NE(warns_[0].find(" replaced=tone,theme_opacity "), std::string::npos) << warns_[0];
  auto aside = set_aside_files();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0]), text);
  EXPECT_EQ(read_file(config_file()), rewritten);

  warns_.clear();
  state_->privacy_mode.store(false);
  auto again = load_config(f_.app, *state_, protector_, sink_);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, want);
  EXPECT_TRUE(state_->privacy_mode.load());
  EXPECT_TRUE(warns_.empty());

  // A byte-order mark the text reader refuses costs nothing either.
  fs::remove(aside[0]);
  write_file(config_file(), "\xEF\xBB\xBF" + std::string(R"({"language":"en","device":"","privacy_mode":true})"));
  auto marked = load_config(f_.app, *state_, protector_, sink_);
  ASSERT_TRUE(marked) << marked.error();
  EXPECT_TRUE(marked->privacy_mode);
  ASSERT_EQ(warns_.size(), 1u);
  EXPECT_NE(warns_[0].find(" replaced= "), std::string::npos) << warns_[0];
  EXPECT_EQ(set_aside_files().size(), 1u);
}

TEST_F(ConfigStore, CredentialForms) {
  // A plain value of an older file is read as it stands and protected at the next save.
  write_file(config_file(),
             R"({"language":"en","device":"","privacy_mode":false,"privacy_customer_endpoint_auth":"plain-tok"})");
  auto loaded = load_config(f_.app, *state_, protector_, sink_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->privacy_customer_endpoint_auth, "plain-tok");
  ASSERT_TRUE(save_config(f_.app, *state_, protector_, *loaded));
  std::string saved = read_file(config_file());
  EXPECT_EQ(saved.find("plain-tok"), std::string::npos);
  EXPECT_NE(saved.find("\"privacy_customer_endpoint_auth\": \"dpapi:"), std::string::npos);

  // A value that cannot be opened (another user's file) reads as empty; the rest loads.
  protector_.fail_unprotect_for_testing(true);
  loaded = load_config(f_.app, *state_, protector_, sink_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->privacy_customer_endpoint_auth, "");
  protector_.fail_unprotect_for_testing(false);
  write_file(config_file(),
             R"({"language":"en","device":"","privacy_mode":false,"privacy_customer_endpoint_auth":"dpapi:!!"})");
  loaded = load_config(f_.app, *state_, protector_, sink_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->privacy_customer_endpoint_auth, "");

  // A save that brings it back empty writes the stored value back as it was, so a key problem
  // never loses the credential; a value the user types replaces it.
  const std::string sealed_elsewhere = "dpapi:" + std::string("c2VhbGVkOmtvdA==");  // opens to "tok"
  write_file(config_file(), R"({"language":"en","device":"","privacy_mode":false,"privacy_customer_endpoint_auth":")" +
                                sealed_elsewhere + R"("})");
  protector_.fail_unprotect_for_testing(true);
  loaded = load_config(f_.app, *state_, protector_, sink_);
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(save_config(f_.app, *state_, protector_, *loaded));
  EXPECT_NE(read_file(config_file()).find("\"privacy_customer_endpoint_auth\": \"" + sealed_elsewhere + "\""),
            std::string::npos);
  protector_.fail_unprotect_for_testing(false);
  EXPECT_EQ(load_config(f_.app, *state_, protector_, sink_)->privacy_customer_endpoint_auth, "tok");
  write_file(config_file(),
             R"({"language":"en","device":"","privacy_mode":false,"privacy_customer_endpoint_auth":"dpapi:!!"})");
  AppConfig typed = default_app_config();
  typed.privacy_customer_endpoint_auth = "new";
  ASSERT_TRUE(save_config(f_.app, *state_, protector_, typed));
  EXPECT_EQ(load_config(f_.app, *state_, protector_, sink_)->privacy_customer_endpoint_auth, "new");

  // An empty value is written empty, without the protector.
  protector_.fail_protect_for_testing(true);
  AppConfig c = default_app_config();
  ASSERT_TRUE(save_config(f_.app, *state_, protector_, c));
  EXPECT_NE(read_file(config_file()).find("\"privacy_customer_endpoint_auth\": \"\""), std::string::npos);
}

TEST_F(ConfigStore, SaveThenLoadRoundTrips) {
  for (std::optional<double> x : {std::optional<double>(812.5), std::optional<double>(), std::optional<double>(-3.0)}) {
    AppConfig c = default_app_config();
    c.profanity_mode = "On";
    c.language = "FR";
    c.bar_x = x;
    ASSERT_TRUE(save_config(f_.app, *state_, protector_, c));
    auto loaded = load_config(f_.app, *state_, protector_, sink_);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->bar_x, x);
    EXPECT_EQ(loaded->language, "fr");
    EXPECT_EQ(loaded->profanity_mode, "on");
    EXPECT_TRUE(loaded->profanity_filter);
  }
  std::string saved = read_file(config_file());
  EXPECT_NE(saved.find("\n  \"profanity_mode\": \"on\",\n  \"profanity_filter\": true,"), std::string::npos);
  EXPECT_NE(saved.find("\n  \"bar_x\": -3.0,"), std::string::npos);
}

TEST_F(ConfigStore, SaveFailuresLeaveTheFileAndTheFlagButNotTheEnvironment) {
  AppConfig old = default_app_config();
  ASSERT_TRUE(save_config(f_.app, *state_, protector_, old));
  std::string before = read_file(config_file());

  // Protection fails: nothing written, flag unchanged, variables already exported.
  AppConfig c = default_app_config();
  c.privacy_mode = true;
  c.rewrite_model = "gpt-5-nano";
  c.privacy_customer_endpoint_auth = "tok";
  protector_.fail_protect_for_testing(true);
  auto r = save_config(f_.app, *state_, protector_, c);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), platform::testing::FakeProtector::kFailureText);
  EXPECT_EQ(read_file(config_file()), before);
  EXPECT_FALSE(state_->privacy_mode.load());
  EXPECT_EQ(f_.env.get("QUILLORIN_REWRITE_MODEL"), "gpt-5-nano");
  EXPECT_EQ(f_.env.get("QUILLORIN_PRIVACY_MODE"), "1");
  protector_.fail_protect_for_testing(false);

  // The write fails (a directory stands where the file should be).
  fs::remove(config_file());
  fs::create_directory(config_file());
  r = save_config(f_.app, *state_, protector_, c);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("(os error "), std::string::npos) << r.error();
  EXPECT_FALSE(state_->privacy_mode.load());
  EXPECT_TRUE(fs::is_directory(config_file()));

  // Reading a directory fails the load with the OS error text, and it is not set aside.
  auto loaded = load_config(f_.app, *state_, protector_, sink_);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error(), "Is a directory (os error 21)");
  EXPECT_TRUE(set_aside_files().empty());
}

TEST_F(ConfigStore, AppDirectoryThatCannotBeCreatedFailsBothCommands) {
  write_file(f_.tmp.path() / "data", "a file where the folder should be");
  auto loaded = load_config(f_.app, *state_, protector_, sink_);
  ASSERT_FALSE(loaded.ok());
  EXPECT_NE(loaded.error().find("(os error "), std::string::npos) << loaded.error();
  // Settings that cannot be read: the services read the most private ones meanwhile.
  EXPECT_EQ(f_.env.get("QUILLORIN_PRIVACY_MODE"), "1");
  EXPECT_TRUE(state_->privacy_mode.load());
  auto r = save_config(f_.app, *state_, protector_, default_app_config());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(f_.env.get("QUILLORIN_PRIVACY_MODE"), "1");
}

}  // namespace
}  // namespace quillorin::config
