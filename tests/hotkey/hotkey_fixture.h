#pragma once
// A hotkey runtime on a fake clock, with its standard-error lines, its insertion-target captures
// and (through the test channel) the records its handling sends, plus a headless app whose
// application directory is a fresh temporary folder for the activity-log lines.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "activity_log/activity_log.h"
#include "core/env.h"
#include "framework/testing/fake_app.h"
#include "hotkey/hotkey_runtime.h"
#include "platform/testing/scripted_input_hooks.h"
#include "platform/virtual_keys.h"

namespace quillorin::hotkey::testing {

namespace vk = platform::vk;
namespace msg = platform::msg;
using platform::HookVerdict;
using namespace std::chrono_literals;

class HotkeyFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quillorin-hotkey-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    env_.set("XDG_DATA_HOME", root_.string());
    app_ = std::make_unique<framework::testing::FakeApp>(env_);
  }
  void TearDown() override {
    runtime_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  HotkeyServices services() {
    HotkeyServices s;
    s.clock = [this] {
      std::lock_guard lock(mu_);
      return now_;
    };
    s.error_line = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      error_lines_.emplace_back(line);
    };
    s.env = &env_;
    s.capture_insert_target = [this] {
      std::lock_guard lock(mu_);
      ++target_captures_;
    };
    return s;
  }

  /// A runtime whose records land in the test channel (no threads).
  HotkeyRuntime& make_runtime() {
    runtime_ = std::make_unique<HotkeyRuntime>(services());
    receiver_ = runtime_->open_channel(app_.get());
    std::lock_guard lock(mu_);
    error_lines_.clear();
    target_captures_ = 0;
    return *runtime_;
  }
  HotkeyRuntime& rt() { return *runtime_; }

  void advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }

  /// A key through both keyboard paths at one instant, hook first; then 40 ms pass. Answers the
  /// hook's verdict.
  HookVerdict key(std::uint16_t code, bool down) {
    const HookVerdict v = rt().on_keyboard_hook({.message = down ? msg::kKeyDown : msg::kKeyUp, .vk_code = code});
    rt().on_raw_keyboard(platform::testing::ScriptedInputHooks::raw_record(code, down));
    advance(40ms);
    return v;
  }
  HookVerdict down(std::uint16_t code) { return key(code, true); }
  HookVerdict up(std::uint16_t code) { return key(code, false); }
  /// The mouse hook's verdict.
  HookVerdict mouse(std::uint32_t message, std::int32_t x = 0, std::int32_t y = 0, std::uint32_t data = 0) {
    return rt().on_mouse_hook({.message = message, .x = x, .y = y, .mouse_data = data});
  }

  /// The records sent since the last call, as "name" or "name payload" (non-null payloads).
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    while (auto e = receiver_->try_recv()) {
      const core::Json payload = hook_event_payload(*e);
      std::string text(hook_event_name(*e));
      if (!payload.is_null()) text += " " + payload.dump();
      out.push_back(std::move(text));
    }
    return out;
  }

  std::vector<std::string> error_lines() {
    std::lock_guard lock(mu_);
    return error_lines_;
  }
  int target_captures() {
    std::lock_guard lock(mu_);
    return target_captures_;
  }
  /// The activity log's hotkey messages, in order.
  std::vector<std::string> log_messages() {
    std::vector<std::string> out;
    auto entries = activity_log::load_activity_logs(app_->app_data_dir(), std::nullopt);
    if (!entries.ok()) return out;
    for (const auto& e : *entries) {
      EXPECT_EQ(e.source, "hotkey");
      EXPECT_EQ(e.level, "info");
      out.push_back(e.message);
    }
    return out;
  }

  std::filesystem::path root_;
  core::Env env_;
  std::unique_ptr<framework::testing::FakeApp> app_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
  std::vector<std::string> error_lines_;
  int target_captures_ = 0;
  std::unique_ptr<HotkeyRuntime> runtime_;
  std::optional<core::Receiver<HookEvent>> receiver_;
};

}  // namespace quillorin::hotkey::testing
