#pragma once
// One suite for every platform::InputHooks: each implementation's test instantiates it with a
// driver that makes input the implementation's way (a script, or XTest on a private X server), so
// the scripted pump cannot drift from the real hooks. A driver provides:
//   std::shared_ptr<platform::InputHooks> hooks();
//   bool ready();                                  // false: the test skips (no display)
//   void key(std::uint16_t vk, bool down);
//   void button(std::uint32_t down_message, std::uint32_t mouse_data);  // a press and its release
//   bool keyboard_withheld(bool expected);         // whether the other applications lose the
//                                                  // keyboard, given a moment to become `expected`
//   bool middle_clicks_withheld(bool expected);    // whether the other applications lose the
//                                                  // middle button's clicks, the same way

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/input_hooks.h"
#include "platform/virtual_keys.h"

namespace quillorin::platform::testing {

/// Records what reaches it as "key DOWN|UP vk", "raw vk", "mouse message data".
class RecordingSink final : public InputSink {
 public:
  HookVerdict on_keyboard_hook(const KeyboardHookInput& input) override {
    add("key " + std::string(input.message == msg::kKeyDown || input.message == msg::kSysKeyDown ? "down " : "up ") +
        std::to_string(input.vk_code));
    return HookVerdict::Pass;
  }
  void on_raw_keyboard(const RawKeyboardInput& input) override { add("raw " + std::to_string(input.vkey)); }
  HookVerdict on_mouse_hook(const MouseHookInput& input) override {
    add("mouse " + std::to_string(input.message) + " " + std::to_string(input.mouse_data >> 16));
    return HookVerdict::Pass;
  }

  /// The keyboard-hook and mouse lines (raw-input lines left out: not every system has a second
  /// path), once `count` arrived or 5 s passed.
  std::vector<std::string> hook_lines(std::size_t count) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return hooks_only().size() >= count; });
    return hooks_only();
  }
  /// The same lines once `last` is among them, or 5 s passed.
  std::vector<std::string> hook_lines_until(const std::string& last) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(5), [&] {
      const auto lines = hooks_only();
      return std::find(lines.begin(), lines.end(), last) != lines.end();
    });
    return hooks_only();
  }

 private:
  void add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
    cv_.notify_all();
  }
  std::vector<std::string> hooks_only() const {
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (!l.starts_with("raw ")) out.push_back(l);
    }
    return out;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

template <class Driver>
class InputHooksContract : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!driver_.ready()) GTEST_SKIP() << "no input to drive here";
    hooks_ = driver_.hooks();
    loop_ = std::thread([this] {
      HookInstallReport report = hooks_->install(sink_);
      {
        std::lock_guard lock(mu_);
        report_ = report;
        installed_ = true;
      }
      cv_.notify_all();
      hooks_->run();
    });
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(5), [&] { return installed_; }));
  }
  void TearDown() override {
    if (hooks_) hooks_->quit();
    if (loop_.joinable()) loop_.join();
  }

  Driver driver_;
  RecordingSink sink_;
  std::shared_ptr<InputHooks> hooks_;
  std::thread loop_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool installed_ = false;
  HookInstallReport report_;
};

TYPED_TEST_SUITE_P(InputHooksContract);

TYPED_TEST_P(InputHooksContract, InstallsAndDeliversKeysAndButtons) {
  EXPECT_FALSE(this->report_.keyboard_error || this->report_.mouse_error || this->report_.raw_input_error);
  this->driver_.key(vk::kLControl, true);
  this->driver_.key('K', true);
  this->driver_.key('K', false);
  this->driver_.key(vk::kLControl, false);
  this->driver_.key(vk::kRWin, true);
  this->driver_.key(vk::kRWin, false);
  this->driver_.button(msg::kXButtonDown, std::uint32_t{msg::kXButton2} << 16);
  const std::vector<std::string> expected = {
      "key down 162", "key down 75", "key up 75",   "key up 162",
      "key down 92",  "key up 92",   "mouse 523 2", "mouse 524 2",
  };
  EXPECT_EQ(this->sink_.hook_lines(expected.size()), expected);
}

TYPED_TEST_P(InputHooksContract, WithholdsTheKeyboardOnRequest) {
  EXPECT_FALSE(this->driver_.keyboard_withheld(false));
  this->hooks_->set_keyboard_withheld(true);
  EXPECT_TRUE(this->driver_.keyboard_withheld(true));
  // Keys still reach the hooks while the others do not get them.
  this->driver_.key(vk::kEscape, true);
  this->driver_.key(vk::kEscape, false);
  EXPECT_EQ(this->sink_.hook_lines(2), (std::vector<std::string>{"key down 27", "key up 27"}));
  this->hooks_->set_keyboard_withheld(false);
  EXPECT_FALSE(this->driver_.keyboard_withheld(false));
}

// A hotkey's mouse button: its clicks reach the hooks and no application.
TYPED_TEST_P(InputHooksContract, WithholdsAMouseButtonOnRequest) {
  EXPECT_FALSE(this->driver_.middle_clicks_withheld(false));
  this->hooks_->set_mouse_buttons_withheld(MouseButtonSet{.middle = true});
  EXPECT_TRUE(this->driver_.middle_clicks_withheld(true));
  // The hooks still see the clicks: the last two lines before the key that follows them.
  this->driver_.button(msg::kMButtonDown, 0);
  this->driver_.key(vk::kEscape, true);
  const std::vector<std::string> lines = this->sink_.hook_lines_until("key down 27");
  const auto key = std::find(lines.begin(), lines.end(), "key down 27");
  ASSERT_GE(key - lines.begin(), 2);
  EXPECT_EQ(std::vector<std::string>(key - 2, key), (std::vector<std::string>{"mouse 519 0", "mouse 520 0"}));
  this->driver_.key(vk::kEscape, false);
  this->hooks_->set_mouse_buttons_withheld(MouseButtonSet{});
  EXPECT_FALSE(this->driver_.middle_clicks_withheld(false));
}

REGISTER_TYPED_TEST_SUITE_P(InputHooksContract, InstallsAndDeliversKeysAndButtons, WithholdsTheKeyboardOnRequest,
                            WithholdsAMouseButtonOnRequest);

}  // namespace quillorin::platform::testing
