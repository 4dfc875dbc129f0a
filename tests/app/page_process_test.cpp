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

#include "support/app_session.h"
#include "support/fake_speech_peer.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace qt = quillorin::testing;

constexpr const char* kSpoken = "hello from the test";

class PageProcess : public qt::AppSession {
 protected:
  PageProcess() : AppSession("page-process", qt::kPulse | qt::kAppFolder) {}

  std::string diagnostics() const { return log_text() + "\n--- app.err\n" + app_err(); }

  void start_app() { launch(base_env()); }

  // Waits for the `n`th completed start-up of the bar's page.
  bool started_up(std::size_t n) {
    return eventually([&] { return qt::count_of(log_text(), "|info|startup|startup_complete") >= n; }, 90s);
  }

  // Kills the application's process of that name as the OOM killer would; answers its pid (0:
  // none found).
  pid_t kill_child(const std::string& comm) {
    pid_t pid = 0;
    EXPECT_TRUE(eventually([&] { return (pid = qt::child_named(app_->pid(), comm)) != 0; }, 30s)) << diagnostics();
    if (pid != 0) ::kill(pid, SIGKILL);
    return pid;
  }
  pid_t kill_web_process() { return kill_child("WebKitWebProces"); }

  void speak() { qt::AppSession::speak(kSpoken); }

  // One dictation that must land: `expected` is the entry's whole text after it.
  void dictate(qt::FakeSpeechPeer& peer, const std::string& expected) {
    const std::size_t before = peer.requests().size();
    chord(true);
    EXPECT_TRUE(peer.wait_for_requests(before + 1, 10s)) << diagnostics();
    speak();
    chord(false);
    EXPECT_TRUE(eventually([&] { return entry_text() == expected; }, 30s)) << "entry: [" << entry_text() << "]\n"
                                                                           << diagnostics();
  }
};

TEST_F(PageProcess, TheBarComesBackAfterItsWebProcessDiesAndOneThatKeepsDyingEndsTheApp) {
  qt::FakeSpeechPeer peer(8710);
  qt::answer_each_dictation(peer, kSpoken);
  write_config(quillorin::testing::local_runtime_config(true));
  ASSERT_NO_FATAL_FAILURE(start_entry());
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
  const pid_t new_network = qt::child_named(app_->pid(), "WebKitNetworkPr");
  EXPECT_TRUE(new_network != 0 && new_network != network) << "network process " << network << " then " << new_network;
  EXPECT_NE(log_text().find("|warn|window|page_process_ended window=floating-bar reason=crashed "
                            "ends_in_last_minute=1 action=reload"),
            std::string::npos)
      << diagnostics();
  std::string expected = std::string(kSpoken) + " ";
  dictate(peer, expected);

  // 2. Killed while the transcription is on its way (the live session brings nothing, the upload
  // is answered late): the transcript has no page to go to and ends on the clipboard.
  peer.set_live_script(qt::FakeLiveScript{});
  qt::FakeHttpReply late{200, qt::prerecorded_json("words kept for the user", 0.97, "en")};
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
  qt::answer_each_dictation(peer, kSpoken);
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
    const std::size_t starts = qt::count_of(log_text(), "|info|startup|startup_complete");
    ASSERT_NE(kill_web_process(), 0);
    qt::eventually(
        [&] { return !app_->running() || qt::count_of(log_text(), "|info|startup|startup_complete") > starts; }, 90s);
    if (!app_->running()) code = app_->wait(10s);
  }
  ASSERT_TRUE(code.has_value()) << "the application went on\n" << diagnostics();
  EXPECT_EQ(*code, 102);
  EXPECT_NE(app_err().find("[window] The page process ended 3 times within 60 seconds (last: crashed); "
                           "Quillorin exits."),
            std::string::npos)
      << diagnostics();
  EXPECT_NE(log_text().find("|error|window|page_process_ended window=floating-bar reason=crashed "
                            "ends_in_last_minute=3 action=exit"),
            std::string::npos)
      << diagnostics();

  // 5. A new start is a whole one: the instance lock went with the process.
  const std::size_t starts = qt::count_of(log_text(), "|info|startup|startup_complete");
  start_app();
  ASSERT_TRUE(started_up(starts + 1)) << diagnostics();
  EXPECT_EQ(app_err().find("Another instance"), std::string::npos) << diagnostics();
}

}  // namespace
