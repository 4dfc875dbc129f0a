// The bar's page process ending, on the headless application: what is reloaded, closed, stopped
// and kept, and the end of the application when the process keeps ending.
#include "app/page_recovery.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "activity_log/activity_log.h"
#include "app/run.h"
#include "core/paths.h"
#include "framework/testing/fake_app.h"

namespace quillorin::app {
namespace {

namespace fs = std::filesystem;
using core::Json;
using framework::WindowEventKind;
using framework::testing::FakeApp;
using framework::testing::WindowOp;

class PageRecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("q-recovery-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    env_.set("XDG_DATA_HOME", (home_ / "data").string());
    env_.set("HOME", home_.string());
    app_ = std::make_unique<FakeApp>(env_, build_app_context(env_));
    recovery_ = std::make_unique<PageRecovery>(
        *app_, clipboard_, [](std::function<void()> task) { task(); }, [this] { return now_; });
    handler_ = recovery_->track([this](framework::Invocation inv) {
      held_.emplace(inv.name, inv.reply);
      names_.push_back(inv.name);
      // A cancel with nothing recording succeeds, as the audio module's does.
      if (inv.name == "cancel_recording") inv.reply(Json(nullptr));
      return true;
    });
    app_->set_command_handler(handler_);
    app_->set_window_event_handler([this](framework::WindowEvent& e) { recovery_->on_window_event(e); });
    app_->run();
  }
  void TearDown() override { fs::remove_all(home_); }

  // A call of the bar's page that stays in flight until answered through held_.
  void call(const std::string& name, Json args, std::string label = "floating-bar") {
    framework::Invocation inv;
    inv.name = name;
    inv.body = std::move(args);
    inv.window_label = std::move(label);
    inv.reply = [this, name](core::Result<Json>) { ++answers_[name]; };
    ASSERT_TRUE(handler_(std::move(inv)));
  }

  void page_ends(const std::string& label = "floating-bar") {
    framework::WindowEvent e{WindowEventKind::PageProcessEnded, label};
    e.reason = "crashed";
    app_->send_window_event_for_testing(e);
  }

  std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    auto entries = activity_log::load_activity_logs(core::resolve_app_data_dir(env_), std::nullopt);
    if (entries.ok()) {
      for (const auto& e : *entries) out.push_back(e.level + "|" + e.source + "|" + e.message);
    }
    return out;
  }
  bool logged(const std::string& line) {
    auto lines = log_lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::string clipboard_text() {
    auto t = clipboard_->get_text();
    return t.ok() ? t->text : "";
  }
  std::size_t bar_reloads() {
    auto ops = app_->fake_window("floating-bar")->ops();
    return static_cast<std::size_t>(std::count(ops.begin(), ops.end(), WindowOp::Reload));
  }
  bool bar_told(std::string_view text) {
    for (const auto& s : app_->fake_window("floating-bar")->evals()) {
      if (s.find(kPageRestartedEvent) != std::string::npos && s.find(text) != std::string::npos) return true;
    }
    return false;
  }

  fs::path home_;
  core::Env env_{std::map<std::string, std::string>{}};
  std::shared_ptr<platform::Clipboard> clipboard_ = platform::make_memory_clipboard();
  std::chrono::steady_clock::time_point now_{};
  std::unique_ptr<FakeApp> app_;
  std::unique_ptr<PageRecovery> recovery_;
  framework::CommandHandler handler_;
  std::multimap<std::string, std::function<void(core::Result<Json>)>> held_;
  std::vector<std::string> names_;
  std::map<std::string, int> answers_;
};

TEST_F(PageRecoveryTest, TheBarReloadsTheDialogsCloseAndTheRecordingStops) {
  framework::WindowConfig dialog;
  dialog.label = "settings-dialog";
  ASSERT_TRUE(app_->create_window(dialog));
  call("start_recording", Json::object());
  held_.find("start_recording")->second(Json(nullptr));

  page_ends("settings-dialog");
  EXPECT_EQ(app_->get_window("settings-dialog"), nullptr);
  EXPECT_EQ(bar_reloads(), 0u);
  page_ends();
  EXPECT_EQ(bar_reloads(), 1u);
  EXPECT_TRUE(
      logged("warn|window|page_process_ended window=floating-bar reason=crashed ends_in_last_minute=1 action=reload"))
      << ::testing::PrintToString(log_lines());
  EXPECT_EQ(std::count(names_.begin(), names_.end(), "cancel_recording"), 1);
  EXPECT_TRUE(logged("warn|window|page_process_recording_stopped"));
  EXPECT_NE(std::find(names_.begin(), names_.end(), "set_settings_open"), names_.end());
  EXPECT_FALSE(app_->exit_code());
  // The word waits until the new page calls: before, its modules may not listen yet.
  EXPECT_FALSE(bar_told(kRestartedRecordingStoppedText));
  call("load_config", Json::object());
  EXPECT_TRUE(bar_told(kRestartedRecordingStoppedText));

  // A recording that was stopped, and then none at all: the capture is still asked to stop,
  // but there is no word of it.
  call("start_recording", Json::object());
  std::prev(held_.upper_bound("start_recording"))->second(Json(nullptr));
  call("stop_recording", Json::object());
  now_ += std::chrono::seconds(61);
  page_ends();
  now_ += std::chrono::seconds(61);
  page_ends();
  EXPECT_EQ(bar_reloads(), 3u);
  EXPECT_EQ(std::count(names_.begin(), names_.end(), "cancel_recording"), 3);
  auto lines = log_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "warn|window|page_process_recording_stopped"), 1);
}

TEST_F(PageRecoveryTest, ADictationsTextEndsOnTheClipboard) {
  // A text on its way through a step of the run goes to the clipboard; a call of another window
  // does not count.
  call("translate_transcript", {{"inputText", "from a dialog"}}, "settings-dialog");
  call("rewrite_transcript", {{"rawTranscript", "hello world"}});
  call("transcribe_audio", Json::object());
  page_ends();
  EXPECT_EQ(clipboard_text(), "hello world");
  EXPECT_TRUE(logged("warn|window|page_process_text_to_clipboard stage=in_flight"));
  call("load_config", Json::object());
  EXPECT_TRUE(bar_told(kRestartedTextCopiedText));
  EXPECT_FALSE(bar_told(kRestartedRecordingStoppedText));

  // A transcription that answers after its page ended brings a text no page takes: it goes to the
  // clipboard too, and the reply still goes its way once.
  auto transcribe = held_.find("transcribe_audio");
  transcribe->second(Json{{"transcript", "late words"}, {"confidence", 0.9}});
  EXPECT_EQ(clipboard_text(), "late words");
  EXPECT_EQ(answers_["transcribe_audio"], 1);
  // The new page's own calls are its own: answering one changes nothing here.
  call("transcribe_audio", Json::object());
  std::prev(held_.upper_bound("transcribe_audio"))->second(Json{{"transcript", "new page"}});
  EXPECT_EQ(clipboard_text(), "late words");

  // An insertion under way lands (or falls back) by itself: nothing is put beside it.
  ASSERT_TRUE(clipboard_->set_text("the user's", platform::ClipboardHistory::Allowed));
  call("rewrite_transcript", {{"rawTranscript", "rewritten"}});
  call("insert_text", {{"text", "to insert"}});
  now_ += std::chrono::seconds(61);
  page_ends();
  EXPECT_EQ(clipboard_text(), "the user's");
}

TEST_F(PageRecoveryTest, AProcessThatKeepsEndingEndsTheApplication) {
  // Ends that fell out of the minute do not count: never three within one so far.
  const int at[] = {0, 30, 70, 95};
  for (int s : at) {
    now_ = std::chrono::steady_clock::time_point{} + std::chrono::seconds(s);
    page_ends();
  }
  EXPECT_EQ(bar_reloads(), 4u);
  EXPECT_FALSE(app_->exit_code());
  now_ += std::chrono::seconds(5);
  page_ends();
  EXPECT_EQ(app_->exit_code(), kPageProcessFailureExitCode);
  EXPECT_EQ(bar_reloads(), 4u);
  EXPECT_TRUE(
      logged("error|window|page_process_ended window=floating-bar reason=crashed ends_in_last_minute=3 action=exit"))
      << ::testing::PrintToString(log_lines());
}

}  // namespace
}  // namespace quillorin::app
