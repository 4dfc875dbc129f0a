// Updating the real application under Xvfb with openbox from an update feed on 127.0.0.1, driven
// through XTest: the start-up check offers a newer build in the bar's update panel; a tampered
// artifact is refused with a signature error and the running build stays and keeps working (a
// dictation through the local runtime lands in a focused text entry, and its check button finds
// the update again); the signed one installs, the application relaunches in
// place and the new process reports the new version. Screenshots of the panel in each state go
// to the build folder's test-artifacts/updates.
//
// The builds are copies of the built executable, stripped, with the two values the application
// reads from itself rewritten in place: the update key it trusts (a key pair made for this test)
// and, for the newer build, its version. The optimiser may copy the key's last eight characters
// as an immediate operand rather than from the literal, so the two parts are found one by one.
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <thread>

#include "support/app_session.h"
#include "support/fake_speech_peer.h"
#include "support/fake_update_feed.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillorin::testing::AppSession;
using quillorin::testing_process::Child;
using quillorin::testing_process::read_all;
namespace qt = quillorin::testing;

// The update key the application ships with (Base64 of assets/update-key.pub).
const std::string kShippedKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgODIzM0VEMTJDM0EwRDIxNgpSV1FXMHFEREV1MHpndDZuZE83MmwzVkxDdDNtcl"
    "B1Wm5LWVp1V1hOV09zZjhpN3dsUWVEaWJHYgo=";

using quillorin::testing::Rect;

// `bytes` with every occurrence of `from` replaced by `to` (same length); how many in `count`.
std::string replaced(std::string bytes, const std::string& from, const std::string& to, int& count) {
  count = 0;
  for (std::size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + to.size())) {
    bytes.replace(at, from.size(), to);
    ++count;
  }
  return bytes;
}

void write_file(const fs::path& p, const std::string& bytes,
                fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  fs::permissions(p, mode, fs::perm_options::replace);
}

class UpdateFlow : public AppSession {
 protected:
  UpdateFlow() : AppSession("update-flow", qt::kPulse | qt::kAppFolder, {"install", "keys", "work"}) {}

  void prepare() override { artifacts_ = quillorin::testing::screenshot_dir("updates"); }

  fs::path log_file() const { return app_dir() / "activity_logs.txt"; }
  std::string logs() const { return log_text(); }
  std::string diagnostics() const { return logs() + app_err(); }
  bool logged(const std::string& line, std::chrono::milliseconds limit = 30s) {
    return eventually([&] { return logs().find(line) != std::string::npos; }, limit);
  }

  // The bar window holding the update panel: 260 wide, the panel above the bar.
  bool panel_shown(Rect& out) {
    for (Window w : qt::client_windows(dpy_)) {
      if (!qt::viewable(dpy_, w)) continue;
      const Rect r = qt::rect_of(dpy_, w);
      if (r.w == 260 && r.h >= 260) {
        out = r;
        return true;
      }
    }
    return false;
  }

  // Waits until the panel keeps its place and its pixels for a moment: laid out and painted.
  Rect settled_panel() {
    std::pair<Rect, std::vector<std::uint8_t>> seen;
    EXPECT_TRUE(quillorin::testing_process::eventually_stable(
        [&] {
          Rect r;
          if (!panel_shown(r)) return std::pair<Rect, std::vector<std::uint8_t>>{};
          return std::pair{r, qt::read_pixels(dpy_, r).rgb};
        },
        seen, 15s, app_.get(), [](const auto& v) { return !v.first.empty(); }))
        << "the update panel did not settle; last at " << seen.first << "\n"
        << diagnostics();
    return seen.first;
  }

  void click(int x, int y) { qt::click(dpy_, x, y); }
  // The panel's action row (22 px high, 8 px above the panel's bottom): `n` equal buttons
  // across the 238 px inside the panel's padding; the centre of button `i`.
  void press_action(const Rect& p, int i, int n) {
    const double w = (238.0 - 6 * (n - 1)) / n;
    click(p.x + 11 + static_cast<int>(i * (w + 6) + w / 2), p.y + 248 - 9 - 11);
  }

  void screenshot(const std::string& name) { ASSERT_TRUE(qt::screenshot(dpy_, artifacts_ / (name + ".png"))); }

  // The running build: the stripped executable trusting `keys` instead of the shipped key.
  std::string running_build(const qt::MinisignTool& keys) {
    const std::string test_key = qt::base64(keys.public_key_text());
    EXPECT_EQ(test_key.size(), kShippedKey.size());
    int n = 0;
    std::string running = replaced(stripped_build(), kShippedKey, test_key, n);
    if (n == 0) {
      const std::size_t head = kShippedKey.size() - 8;
      running = replaced(running, kShippedKey.substr(0, head), test_key.substr(0, head), n);
      EXPECT_EQ(n, 1) << "the shipped update key's first part, once in the executable";
      running = replaced(running, kShippedKey.substr(head), test_key.substr(head), n);
    }
    EXPECT_EQ(n, 1) << "the shipped update key, once in the executable";
    return running;
  }

  // `build` as the release `version` (as long as "1.4.3"): the one copy of the version rewritten.
  static std::string with_version(const std::string& build, const std::string& version) {
    int n = 0;
    std::string out = replaced(build,
                               std::string("\0"
                                           "1.4.3\0",
                                           7),
                               std::string(1, '\0') + version + '\0', n);
    EXPECT_EQ(n, 1) << "the version, once in the executable";
    return out;
  }

  // The feed offering `version` of the artifact at /artifact with `signature` (Base64).
  static std::string feed_json(const qt::FakeUpdateFeed& feed, const std::string& version,
                               const std::string& signature) {
    return R"({"version":")" + version + R"(","notes":"Faster start-up and a steadier bar.",)" +
           R"("pub_date":"2026-12-01T00:00:00Z","platforms":{"linux-x86_64":{"url":")" + feed.base() +
           R"(/artifact","signature":")" + signature + R"("}}})";
  }

  // The environment of the application under test, the update feed on loopback.
  std::map<std::string, std::string> app_env(const qt::FakeUpdateFeed& feed) {
    auto env = base_env();
    env["QUILLORIN_RELAY_DISABLED"] = "1";
    // Keys in force, so that the start-up runs its update check instead of opening the settings.
    env["OPENAI_API_KEY"] = "sk-test-update-flow";
    env["DEEPGRAM_API_KEY"] = "dg-test-update-flow";
    env["QUILLORIN_UPDATE_FEED_HOST"] = feed.base().substr(std::string("http://").size());
    return env;
  }

  // A stripped copy of the built executable (the download stays small).
  std::string stripped_build() {
    const fs::path out = dir_ / "work" / "stripped";
    Child strip({"/usr/bin/strip", "-o", out.string(), exe_.string()}, {{"PATH", "/usr/bin:/bin"}}, dir_,
                dir_ / "strip.err");
    EXPECT_TRUE(strip.started());
    EXPECT_EQ(strip.wait(60s), 0) << read_all(dir_ / "strip.err");
    return read_all(out);
  }

  fs::path artifacts_;
};

TEST_F(UpdateFlow, ASignedNewerBuildInstallsAndRelaunchesWhileATamperedOneIsRefused) {
  const auto keys = qt::MinisignTool::generate(dir_ / "keys");
  const std::string running = running_build(keys);
  const std::string newer = with_version(running, "1.4.4");
  ASSERT_FALSE(HasFailure());
  std::string tampered = newer;
  tampered[tampered.size() / 2] = static_cast<char>(tampered[tampered.size() / 2] ^ 0x01);

  const fs::path exe = dir_ / "install" / "quillorin";
  write_file(exe, running, fs::perms::owner_all);
  const fs::path artifact = dir_ / "work" / "artifact";
  write_file(artifact, newer);
  const std::string signature = qt::base64(keys.sign_release(artifact, "1.4.4"));

  qt::FakeUpdateFeed feed;
  feed.serve("/latest.json", {200, feed_json(feed, "1.4.4", signature)});
  feed.serve("/artifact", {200, tampered});

  // Dictation through the local runtime (privacy mode), into a text entry of another process that
  // has the focus before the application starts (the bar never takes it).
  constexpr const char* kSpoken = "hello from the test";
  qt::FakeSpeechPeer speech(8710);
  qt::answer_each_dictation(speech, kSpoken);
  write_config(qt::local_runtime_config(true));

  auto env = app_env(feed);
  ASSERT_NO_FATAL_FAILURE(start_entry(env));
  ASSERT_NO_FATAL_FAILURE(launch(env, exe));

  // Offered at start-up; nothing downloaded before the button.
  Rect p;
  ASSERT_TRUE(logged("update_prompt_shown source=startup current=1.4.3 target=1.4.4 mode=panel_gate")) << diagnostics();
  ASSERT_TRUE(eventually([&] { return panel_shown(p); }, 15s)) << diagnostics();
  p = settled_panel();
  ASSERT_FALSE(p.empty());
  screenshot("offered");
  EXPECT_EQ(feed.hits("/artifact"), 0);

  // The tampered artifact: refused with the signature class; the running build stays.
  press_action(p, 0, 3);
  ASSERT_TRUE(logged("update_install_exception err=")) << diagnostics();
  const std::string all = logs();
  const std::string failure = all.substr(all.find("update_install_exception err="));
  EXPECT_NE(failure.substr(0, failure.find('\n')).find("signature"), std::string::npos) << failure;
  settled_panel();
  screenshot("tampered-refused");
  EXPECT_EQ(feed.hits("/artifact"), 1);
  EXPECT_TRUE(read_all(exe) == running) << "the running build was replaced";
  EXPECT_FALSE(fs::exists(exe.string() + ".previous"));
  ASSERT_TRUE(app_->running());

  // Still dictating: the chord held while the words play into the microphone.
  const std::size_t before = speech.requests().size();
  chord(true);
  EXPECT_TRUE(speech.wait_for_requests(before + 1, 10s)) << diagnostics();
  const std::string spoken = quillorin::testing_process::speak_into_microphone(dir_, kSpoken, pulse_server_);
  chord(false);
  ASSERT_EQ(spoken, "");
  EXPECT_TRUE(eventually([&] { return entry_text() == std::string(kSpoken) + " "; }, 30s))
      << "entry: [" << entry_text() << "]\n"
      << diagnostics();
  ASSERT_TRUE(logged("|info|pipeline|pipeline_run_end run_id=1")) << diagnostics();
  EXPECT_NE(logs().find("privacy_profile=local_runtime privacy_route=local_runtime"), std::string::npos);

  // Still working: its check button finds the update again (the failed attempt used it up).
  feed.serve("/artifact", {200, newer});
  ASSERT_TRUE(panel_shown(p));
  press_action(p, 0, 2);
  ASSERT_TRUE(logged("update_prompt_shown source=manual current=1.4.3 target=1.4.4 mode=panel_gate")) << diagnostics();
  p = settled_panel();
  screenshot("offered-again");

  // The signed artifact: installed, then the application relaunches in place as 1.4.4.
  ASSERT_FALSE(p.empty());
  press_action(p, 0, 3);
  ASSERT_TRUE(logged("update_install_complete source=manual current=1.4.3 target=1.4.4")) << diagnostics();
  screenshot("installed-restarting");
  ASSERT_TRUE(logged("startup_fingerprint version=1.4.4", 60s)) << diagnostics();
  EXPECT_TRUE(read_all(exe) == newer) << "the executable is the new build";
  struct stat st {};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The new build lets go of the one it replaced once it runs.
  EXPECT_TRUE(eventually([&] { return !fs::exists(exe.string() + ".previous"); }, 30s));
  // Its own start-up check finds nothing newer than itself.
  EXPECT_TRUE(logged("update_check_none source=startup", 30s)) << diagnostics();
  // The new build's bar in its place.
  Rect bar;
  EXPECT_TRUE(quillorin::testing_process::eventually_stable(
      [&] {
        for (Window w : qt::client_windows(dpy_)) {
          const Rect r = qt::rect_of(dpy_, w);
          if (qt::viewable(dpy_, w) && r.h <= 40) return r;
        }
        return Rect{};
      },
      bar, 15s, app_.get(), [](const Rect& r) { return !r.empty(); }))
      << "the relaunched bar did not settle; last at " << bar << "\n"
      << diagnostics();
  screenshot("relaunched");
}

// A genuine older build offered as newer is refused before it is downloaded; a stalled download
// of the real update is ended by the panel's Close, its partial file removed; and the start
// removes what an interrupted update had left beside the executable and in the temporary folder.
TEST_F(UpdateFlow, AnOlderBuildOfferedAsNewerIsRefusedAndCloseEndsAStalledDownload) {
  const auto keys = qt::MinisignTool::generate(dir_ / "keys");
  const std::string running = running_build(keys);
  const std::string older = with_version(running, "1.4.2");
  const std::string newer = with_version(running, "1.4.4");
  ASSERT_FALSE(HasFailure());
  const fs::path exe = dir_ / "install" / "quillorin";
  write_file(exe, running, fs::perms::owner_all);
  const fs::path tmp = dir_ / "tmp";
  const fs::path staged = dir_ / "install" / ".quillorin.new-Ab12Cd";
  const fs::path partial = tmp / "quillorin-update-Ef34Gh";
  fs::create_directories(partial);
  write_file(partial / ".download-Ij56Kl", std::string(1 << 20, 'x'));
  write_file(staged, std::string(1 << 20, 'y'));

  // The 1.4.2 build, signed as what it is, under "version": "1.4.4".
  write_file(dir_ / "work" / "older", older);
  write_file(dir_ / "work" / "newer", newer);
  qt::FakeUpdateFeed feed;
  feed.serve("/latest.json",
             {200, feed_json(feed, "1.4.4", qt::base64(keys.sign_release(dir_ / "work" / "older", "1.4.2")))});
  feed.serve("/artifact", {200, older});

  auto env = app_env(feed);
  env["TMPDIR"] = tmp.string();
  env["QUILLORIN_OPEN_UPDATE_PANEL"] = "1";
  ASSERT_NO_FATAL_FAILURE(launch(env, exe));
  ASSERT_TRUE(
      logged("update_check_failed source=startup err=signature verification failed: the update is signed "
             "for version 1.4.2, not 1.4.4"))
      << diagnostics();
  EXPECT_EQ(feed.hits("/artifact"), 0);
  EXPECT_TRUE(read_all(exe) == running) << "the running build was replaced";
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_FALSE(fs::exists(partial));

  // The real 1.4.4, whose download stops after its first 64 KiB.
  feed.serve("/latest.json",
             {200, feed_json(feed, "1.4.4", qt::base64(keys.sign_release(dir_ / "work" / "newer", "1.4.4")))});
  feed.serve("/artifact", {200, newer, false, 0ms, 0ms, 64 * 1024});
  Rect p;
  ASSERT_TRUE(eventually([&] { return panel_shown(p); }, 15s)) << diagnostics();  // the test hook's panel
  ASSERT_TRUE(logged("update_panel_open")) << diagnostics();
  press_action(p, 0, 2);
  ASSERT_TRUE(logged("update_prompt_shown source=manual current=1.4.3 target=1.4.4 mode=panel_gate")) << diagnostics();
  ASSERT_TRUE(panel_shown(p));
  press_action(p, 0, 3);
  ASSERT_TRUE(logged("update_install_start source=manual current=1.4.3 target=1.4.4")) << diagnostics();
  auto downloaded = [&] {
    std::uintmax_t bytes = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file(ec)) bytes += it->file_size(ec);
    return bytes;
  };
  ASSERT_TRUE(eventually([&] { return downloaded() >= 64 * 1024; }, 30s)) << diagnostics();
  screenshot("download-stalled");

  // Close, while nothing more arrives: the download ends and the panel goes.
  press_action(p, 1, 2);
  ASSERT_TRUE(logged("update_install_exception err=network error: the download was cancelled")) << diagnostics();
  EXPECT_TRUE(eventually([&] { return !panel_shown(p); }, 15s)) << diagnostics();
  EXPECT_TRUE(eventually([&] { return fs::is_empty(tmp); }, 15s)) << "the partial download stays";
  EXPECT_TRUE(read_all(exe) == running) << "the running build was replaced";
  EXPECT_FALSE(fs::exists(exe.string() + ".previous"));
  EXPECT_EQ(std::distance(fs::directory_iterator(exe.parent_path()), fs::directory_iterator()), 1);
  EXPECT_TRUE(app_->running());
  screenshot("download-cancelled");
}

}  // namespace
