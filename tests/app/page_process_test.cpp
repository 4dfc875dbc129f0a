// The bar's web process killed as the out-of-memory killer would (SIGKILL), in the real
// application under Xvfb with openbox, a private PulseAudio server as the microphone, the fake
// speech service on the local-runtime address and a text-entry window of another process: killed
// while idle (after the network process), the bar starts again and the next dictation lands;
// killed while a transcription is on its way, its text ends on the clipboard and the bar says so;
// killed during a recording, the capture stops and the next dictation lands; a process that keeps
// dying ends the application with an error, and a new start works. One application start for all
// of it but the last.
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "app/child_process.h"
#include "core/env.h"
#include "support/fake_speech_peer.h"
#include "support/x11_desktop.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillorin::testing::FakeHttpReply;
using quillorin::testing::FakeLiveScript;
using quillorin::testing::FakeSpeechPeer;
using quillorin::testing::LiveStep;
using quillorin::testing_process::Child;
using quillorin::testing_process::read_all;

constexpr const char* kSpoken = "hello from the test";

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The application's child process whose name starts with `comm` ("WebKitWebProces",
// "WebKitNetworkPr": Linux keeps 15 bytes); 0 when there is none.
pid_t child_named(pid_t app, const std::string& wanted) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_all(e.path() / "stat");
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    // "PID (COMM) STATE PPID ..."
    const std::string comm = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == app && comm.rfind(wanted, 0) == 0 && state != "Z") return std::stoi(name);
  }
  return 0;
}

class PageProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& env = quillorin::core::process_env();
    display_ = env.get("QUILLORIN_TEST_PRIVATE_DISPLAY");
    if (display_.empty() || env.get("QUILLORIN_TEST_PULSE") != "1") {
      GTEST_SKIP() << "run through ctest (with_xvfb.sh --wm with_pulse.sh)";
    }
    pulse_server_ = env.get("PULSE_SERVER");
    bin_ = env.get("QUILLORIN_BINARY_DIR");
    dpy_ = XOpenDisplay(display_.c_str());
    ASSERT_NE(dpy_, nullptr);
    dir_ = fs::temp_directory_path() / ("q-page-process-" + std::to_string(::getpid()));
    quillorin::testing_process::make_user_dirs(dir_, {"data/com.quillorin.app"});
  }

  void TearDown() override {
    app_.reset();
    entry_.reset();
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
    quillorin::testing_process::remove_tree(dir_);
  }

  fs::path app_dir() const { return dir_ / "data" / "com.quillorin.app"; }
  std::string log_text() const { return read_all(app_dir() / "activity_logs.txt"); }
  std::string entry_text() const { return read_all(dir_ / "entry.txt"); }
  std::string diagnostics() const { return log_text() + "\n--- app.err\n" + read_all(dir_ / "app.err"); }

  std::map<std::string, std::string> base_env() const {
    auto env = quillorin::testing_process::user_env(dir_, display_);
    env["PULSE_SERVER"] = pulse_server_;
    return env;
  }

  bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds limit) {
    return quillorin::testing_process::eventually(ok, limit, app_.get());
  }

  std::string clipboard() {
    const fs::path out = dir_ / "xclip.out";
    Child tool({"/usr/bin/xclip", "-o", "-selection", "clipboard"}, base_env(), dir_, out);
    (void)tool.wait(10s);
    return read_all(out);
  }

  void start_app() {
    app_ = std::make_unique<Child>(std::vector<std::string>{bin_ + "/src/app/quillorin"}, base_env(), dir_,
                                   dir_ / "app.err");
    ASSERT_TRUE(app_->started());
  }

  // Waits for the `n`th completed start-up of the bar's page.
  bool started_up(std::size_t n) {
    return eventually([&] { return count_of(log_text(), "|info|startup|startup_complete") >= n; }, 90s);
  }

  // Kills the application's process of that name as the OOM killer would; answers its pid (0:
  // none found).
  pid_t kill_child(const std::string& comm) {
    pid_t pid = 0;
    EXPECT_TRUE(eventually([&] { return (pid = child_named(app_->pid(), comm)) != 0; }, 30s)) << diagnostics();
    if (pid != 0) ::kill(pid, SIGKILL);
    return pid;
  }
  pid_t kill_web_process() { return kill_child("WebKitWebProces"); }

  void key(KeySym sym, bool down) { quillorin::testing::key(dpy_, sym, down); }
  void chord(bool down) {
    if (down) {
      key(XK_Control_L, true);
      key(XK_Shift_L, true);
    } else {
      key(XK_Shift_L, false);
      key(XK_Control_L, false);
    }
  }
  void speak() { ASSERT_EQ(quillorin::testing_process::speak_into_microphone(dir_, kSpoken, pulse_server_), ""); }

  // One dictation that must land: `expected` is the entry's whole text after it.
  void dictate(FakeSpeechPeer& peer, const std::string& expected) {
    const std::size_t before = peer.requests().size();
    chord(true);
    EXPECT_TRUE(peer.wait_for_requests(before + 1, 10s)) << diagnostics();
    speak();
    chord(false);
    EXPECT_TRUE(eventually([&] { return entry_text() == expected; }, 30s)) << "entry: [" << entry_text() << "]\n"
                                                                           << diagnostics();
  }

  std::string display_;
  std::string pulse_server_;
  std::string bin_;
  Display* dpy_ = nullptr;
  fs::path dir_;
  std::unique_ptr<Child> entry_;
  std::unique_ptr<Child> app_;
};

TEST_F(PageProcess, TheBarComesBackAfterItsWebProcessDiesAndOneThatKeepsDyingEndsTheApp) {
  FakeSpeechPeer peer(8710);
  FakeLiveScript live;
  live.after_close_stream = {LiveStep{quillorin::testing::live_result_json(kSpoken, 0.97, true, "en"), 0ms, 0}};
  peer.set_live_script(live);
  peer.set_listen_reply({200, quillorin::testing::prerecorded_json(kSpoken, 0.97, "en")});
  std::ofstream(app_dir() / "config.json") << R"({"privacy_mode": true, "privacy_compliance_profile": "local_runtime",
             "privacy_local_runtime_enabled": true, "language": "en", "output_language": "en", "device": ""})";
  // The entry first: it takes the focus and keeps it (the bar never activates).
  entry_ = std::make_unique<Child>(
      std::vector<std::string>{bin_ + "/tests/insertion/insertion_text_entry", (dir_ / "entry.txt").string()},
      base_env(), dir_, dir_ / "entry.err");
  ASSERT_TRUE(eventually([&] { return fs::exists(dir_ / "entry.txt"); }, 20s)) << read_all(dir_ / "entry.err");
  start_app();
  ASSERT_TRUE(started_up(1)) << diagnostics();

  // 1. The network process killed: WebKit says nothing of it and starts another when a page
  // needs one. Then the web process killed while idle: the log says why, the bar loads its page
  // again (through a new network process) and the next dictation lands.
  const pid_t network = kill_child("WebKitNetworkPr");
  ASSERT_NE(network, 0);
  const auto first_kill = std::chrono::steady_clock::now();
  ASSERT_NE(kill_web_process(), 0);
  ASSERT_TRUE(started_up(2)) << diagnostics();
  const pid_t new_network = child_named(app_->pid(), "WebKitNetworkPr");
  EXPECT_TRUE(new_network != 0 && new_network != network) << "network process " << network << " then " << new_network;
  EXPECT_NE(log_text().find("|warn|window|page_process_ended window=floating-bar reason=crashed "
                            "ends_in_last_minute=1 action=reload"),
            std::string::npos)
      << diagnostics();
  std::string expected = std::string(kSpoken) + " ";
  dictate(peer, expected);

  // 2. Killed while the transcription is on its way (the live session brings nothing, the upload
  // is answered late): the transcript has no page to go to and ends on the clipboard.
  peer.set_live_script(FakeLiveScript{});
  FakeHttpReply late{200, quillorin::testing::prerecorded_json("words kept for the user", 0.97, "en")};
  late.delay = 3s;
  peer.set_listen_reply(late);
  {
    const std::size_t before = peer.requests().size();
    chord(true);
    ASSERT_TRUE(peer.wait_for_requests(before + 1, 10s)) << diagnostics();
    speak();
    chord(false);
    // The live session, then the upload.
    ASSERT_TRUE(peer.wait_for_requests(before + 2, 15s)) << diagnostics();
  }
  ASSERT_NE(kill_web_process(), 0);
  EXPECT_TRUE(eventually([&] { return clipboard() == "words kept for the user"; }, 20s))
      << "clipboard: [" << clipboard() << "]\n"
      << diagnostics();
  ASSERT_TRUE(started_up(3)) << diagnostics();
  EXPECT_TRUE(eventually(
      [&] { return log_text().find("|info|bar|Bar restarted. Text copied to clipboard.") != std::string::npos; }, 20s))
      << diagnostics();
  EXPECT_EQ(entry_text(), expected) << "nothing was typed meanwhile";

  // 3. Killed during a recording (more than a minute after the first, so this is not yet the
  // third within one): the capture stops, the bar says so, and the next dictation lands.
  peer.set_live_script(live);
  peer.set_listen_reply({200, quillorin::testing::prerecorded_json(kSpoken, 0.97, "en")});
  const auto wait_out = first_kill + 61s - std::chrono::steady_clock::now();
  if (wait_out > 0s) std::this_thread::sleep_for(wait_out);  // a time that must pass
  {
    const std::size_t before = peer.requests().size();
    chord(true);
    ASSERT_TRUE(peer.wait_for_requests(before + 1, 10s)) << diagnostics();
    ASSERT_NE(kill_web_process(), 0);
    EXPECT_TRUE(peer.wait_for_live_end(15s)) << "the live session went on\n" << diagnostics();
    EXPECT_TRUE(eventually(
        [&] { return log_text().find("|warn|window|page_process_recording_stopped") != std::string::npos; }, 15s))
        << diagnostics();
    chord(false);
  }
  ASSERT_TRUE(started_up(4)) << diagnostics();
  EXPECT_TRUE(eventually(
      [&] { return log_text().find("|info|bar|Bar restarted. Recording stopped.") != std::string::npos; }, 20s))
      << diagnostics();
  expected += std::string(kSpoken) + " ";
  dictate(peer, expected);

  // 4. Killed again and again: the third end within a minute ends the application with an
  // error line on standard error and in the log, and a non-zero exit.
  std::optional<int> code;
  for (int kill = 0; kill < 4 && !code; ++kill) {
    const std::size_t starts = count_of(log_text(), "|info|startup|startup_complete");
    ASSERT_NE(kill_web_process(), 0);
    quillorin::testing::eventually(
        [&] { return !app_->running() || count_of(log_text(), "|info|startup|startup_complete") > starts; }, 90s);
    if (!app_->running()) code = app_->wait(10s);
  }
  ASSERT_TRUE(code.has_value()) << "the application went on\n" << diagnostics();
  EXPECT_EQ(*code, 102);
  EXPECT_NE(read_all(dir_ / "app.err")
                .find("[window] The page process ended 3 times within 60 seconds (last: crashed); "
                      "Quillorin exits."),
            std::string::npos)
      << diagnostics();
  EXPECT_NE(log_text().find("|error|window|page_process_ended window=floating-bar reason=crashed "
                            "ends_in_last_minute=3 action=exit"),
            std::string::npos)
      << diagnostics();

  // 5. A new start is a whole one: the instance lock went with the process.
  const std::size_t starts = count_of(log_text(), "|info|startup|startup_complete");
  start_app();
  ASSERT_TRUE(started_up(starts + 1)) << diagnostics();
  EXPECT_EQ(read_all(dir_ / "app.err").find("Another instance"), std::string::npos) << diagnostics();
}

}  // namespace
