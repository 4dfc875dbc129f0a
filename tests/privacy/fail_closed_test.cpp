// Privacy that fails closed, below the pages: a privacy member of config.json that does not read
// as its type costs no privacy (what the pages get, what the speech route does with the audio,
// and what is written back), and every record the application writes is its user's alone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "activity_log/activity_log.h"
#include "config/config_reader.h"
#include "config/config_store.h"
#include "config/test_support.h"
#include "core/json.h"
#include "dictionary/dictionary.h"
#include "history/history.h"
#include "platform/sodium/sodium_protector.h"
#include "platform/testing/fake_protector.h"
#include "setup/keys_env.h"
#include "state/app_state.h"
#include "stt/routes.h"
#include "telemetry/telemetry_identity.h"

namespace {

namespace fs = std::filesystem;
using namespace quillorin;
using testing_support::read_file;
using testing_support::write_file;

// The user's settings: private in every way, the EU route.
const core::Json kPrivateFile = {{"language", "en"},
                                 {"device", ""},
                                 {"privacy_mode", true},
                                 {"share_usage_data", false},
                                 {"privacy_history_mode", "disable_local"},
                                 {"privacy_compliance_profile", "eu_residency"}};

// What one dictation does with settings as load_config left them: where the audio goes (with the
// opt-out or not), whether the transcript may go to a language model, whether the history keeps
// it, and whether usage events may leave.
struct Dictation {
  std::string route;
  bool opt_out = false;
  bool rewrite = false;
  bool history = false;
  bool usage = false;
  bool operator==(const Dictation&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Dictation& d) {
  return os << "{route " << d.route << ", opt-out " << d.opt_out << ", rewrite " << d.rewrite << ", history "
            << d.history << ", usage " << d.usage << "}";
}

Dictation dictation_of(const config::AppConfig& reply, const state::AppState& state, const core::Env& env) {
  const stt::SttRoute route = stt::resolve_stt_route(env, stt::DeepgramHosts{});
  Dictation d;
  d.route = std::string(stt::route_name(route.kind));
  d.opt_out =
      stt::append_mip_opt_out(route.batch_url, stt::privacy_mode_from_env(env), route.kind).find("mip_opt_out=true") !=
      std::string::npos;
  d.rewrite = !state.privacy_mode.load();
  d.history = !(reply.privacy_mode && reply.privacy_history_mode == "disable_local");
  d.usage = reply.share_usage_data;
  return d;
}

TEST(FailClosed, APrivacyMemberThatDoesNotReadTakesItsMostPrivateValue) {
  const Dictation eu{"cloud_eu", true, false, false, false};
  // The profile chose no route: each run asks first (the bar's per-run prompt).
  const Dictation asks{"unavailable", false, false, false, false};
  struct Case {
    const char* member;
    core::Json bad;
    Dictation want;
  };
  const std::vector<Case> cases = {
      {"privacy_mode", "yes", eu},
      {"privacy_mode", 1, eu},
      {"privacy_mode", nullptr, eu},
      {"share_usage_data", 0, eu},
      {"share_usage_data", "no", eu},
      {"privacy_history_mode", 1, eu},
      {"privacy_history_mode", nullptr, eu},
      {"privacy_compliance_profile", 7, asks},
      {"privacy_compliance_profile", nullptr, asks},
      {"privacy_compliance_profile", core::Json::array(), asks},
      // Of its type, but naming no value of its set: as unreadable.
      {"privacy_history_mode", "disabled", eu},
      {"privacy_compliance_profile", "Local-Runtime", asks},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.member) + " = " + c.bad.dump());
    testing_support::AppFixture f;
    auto state = state::AppState::create();
    platform::testing::FakeProtector protector;
    f.env.set("DEEPGRAM_API_KEY", "dg-key");
    core::Json file = kPrivateFile;
    file[c.member] = c.bad;
    const fs::path path = f.app_dir() / "config.json";
    write_file(path, file.dump(2));
    std::vector<std::string> warns;
    auto reply = config::load_config(f.app, *state, protector,
                                     [&](std::string_view, std::string_view m) { warns.emplace_back(m); });
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(dictation_of(*reply, *state, f.env), c.want);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_NE(warns[0].find(std::string(" replaced=") + c.member + " "), std::string::npos) << warns[0];
    // What is written back holds no less privacy than the file it replaced, at the next start too.
    auto written = config::parse_app_config(read_file(path));
    ASSERT_TRUE(written) << written.error();
    EXPECT_TRUE(written->privacy_mode);
    EXPECT_FALSE(written->share_usage_data);
    EXPECT_EQ(written->privacy_history_mode, "disable_local");
    EXPECT_EQ(written->privacy_compliance_profile, c.want == asks ? "unreadable" : "eu_residency");
    auto again = config::load_config(f.app, *state, protector);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(dictation_of(*again, *state, f.env), c.want);
  }
}

// A file that cannot be read at all (here not UTF-8) answers no settings: the bar keeps
// dictation off, while what the services read meanwhile asks before any audio leaves.
TEST(FailClosed, UnreadableSettingsLeaveNoPrivacyOffMeanwhile) {
  testing_support::AppFixture f;
  auto state = state::AppState::create();
  platform::testing::FakeProtector protector;
  f.env.set("DEEPGRAM_API_KEY", "dg-key");
  f.env.set("QUILLORIN_PRIVACY_MODE", "0");
  write_file(f.app_dir() / "config.json", "{\"privacy_mode\":true,\"device\":\"\xff\"}");
  auto reply = config::load_config(f.app, *state, protector);
  ASSERT_FALSE(reply.ok());
  config::AppConfig none = config::most_private_app_config();
  EXPECT_EQ(dictation_of(none, *state, f.env), (Dictation{"unavailable", false, false, false, false}));
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Under the usual umask every record is made readable by others unless asked otherwise: one write
// of each, and the folder and files are the user's alone.
TEST(Records, TheFolderAndEveryRecordAreTheUsersAlone) {
  const mode_t mask = ::umask(022);
  testing_support::AppFixture f;
  auto state = state::AppState::create();
  // The real protector with no session bus: the keys are sealed under a key file of its own.
  auto protector = platform::sodium::make_protector(core::Env{}, f.app_dir(), [](std::string_view) {});
  ASSERT_TRUE(config::save_config(f.app, *state, *protector, config::default_app_config()));
  ASSERT_TRUE(setup::write_keys_env(*setup::keys_env_path(f.app), *protector, "dg", "oa"));
  ASSERT_TRUE(history::append_history(f.app, "hello", 1200));
  ASSERT_TRUE(dictionary::save_dictionary(f.app, *state, {"Quillorin"}));
  ASSERT_TRUE(activity_log::append_activity_log(f.app, "info", "test", "line"));
  ASSERT_TRUE(telemetry::get_telemetry_identity(f.app, "1.0.0"));
  ::umask(mask);

  EXPECT_EQ(mode_of(f.app_dir()), 0700u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(f.app_dir())) {
    names.push_back(e.path().filename().string());
    EXPECT_EQ(mode_of(e.path()), 0600u) << e.path();
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"activity_logs.txt", "config.json", "dictionary.json", "history.txt",
                                             "keys.env", "protector.key", "telemetry-identity.json"}));
}

}  // namespace
