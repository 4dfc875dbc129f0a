#include "audio/commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "audio/recording.h"
#include "commands/table.h"
#include "core/runtime.h"
#include "framework/testing/fake_app.h"
#include "platform/testing/scripted_audio_host.h"

namespace quillorin::audio {
namespace {

using namespace std::chrono_literals;
using platform::testing::ScriptedAudioHost;

// The recording commands as the bar's page calls them, on a scripted microphone.
class AudioCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    host_->set_devices({{"mic", "Microphone", {16000, 1}, std::nullopt, false}}, "mic");
    attach_commands(registry_, host_, nullptr);
    ASSERT_TRUE(registry_.refusals().empty()) << registry_.refusals().front();
  }

  core::Result<core::Json> call(const std::string& name, commands::Args args = {}) {
    const commands::Invoker* h = registry_.handler(name);
    if (h == nullptr) return core::err("not attached: " + name);
    return (*h)(commands::Call(*commands::find_command(name), app_, state_, runtime_, "floating-bar"), args);
  }

  // The levels sent so far, each with the window it went to.
  std::vector<std::pair<std::string, double>> levels() {
    for (auto& e : app_.take_emits()) {
      if (e.event == kRecordingLevelEvent) sent_.emplace_back(e.target, e.payload.get<double>());
    }
    return sent_;
  }

  bool eventually(const std::function<bool()>& ok) {
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (!ok()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  commands::Registry registry_;
  core::Env env_;
  framework::testing::FakeApp app_{env_};
  std::shared_ptr<state::AppState> state_ = state::AppState::create();
  core::Runtime runtime_{1, 1};
  std::shared_ptr<ScriptedAudioHost> host_ = std::make_shared<ScriptedAudioHost>();
  std::vector<std::pair<std::string, double>> sent_;
};

// The bar's level meter reads the recording itself: its level goes to the window that started
// it while the recording runs, and nothing after a stop or a cancel.
TEST_F(AudioCommands, ARecordingsLevelGoesToItsWindowUntilItEnds) {
  testing::internal::CaptureStderr();
  commands::Args start;
  start.put("deviceName", std::optional<std::string>());
  start.put("language", std::optional<std::string>("en"));
  for (const bool cancel : {false, true}) {
    ASSERT_TRUE(call("start_recording", start).ok());
    ASSERT_TRUE(host_->wait_for_running(1, 2s));
    host_->deliver(std::vector<float>(480, 0.25f));
    ASSERT_TRUE(eventually([&] {
      const auto l = levels();
      return !l.empty() && l.back() == std::make_pair(std::string("floating-bar"), 32.0);
    }));
    host_->deliver(std::vector<float>(480, 0.0f));
    ASSERT_TRUE(eventually([&] { return levels().back().second == 0.0; }));

    ASSERT_TRUE((cancel ? begin_cancel_recording(*state_) : begin_stop_recording(*state_)).ok());
    const std::size_t before = levels().size();
    std::this_thread::sleep_for(4 * kLevelInterval);
    EXPECT_LE(levels().size(), before + 1) << (cancel ? "cancel" : "stop");  // one may have been on its way
    const std::size_t ended = levels().size();
    std::this_thread::sleep_for(3 * kLevelInterval);
    EXPECT_EQ(levels().size(), ended);
    ASSERT_TRUE(host_->wait_for_running(0, 2s));
  }
  testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace quillorin::audio
