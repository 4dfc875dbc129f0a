#pragma once
// The headless application for tests: the journal of framework/headless, with failure injection,
// the monitors, cursor and dialog answers a test sets, and the page's and the window manager's
// acts. Thread-safe.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/headless/headless_app.h"
#include "framework/testing/fake_tray.h"
#include "framework/testing/fake_window.h"

namespace quillorin::framework::testing {

using headless::EmitRecord;
using headless::PluginRecord;

/// The headless application whose windows are FakeWindows and trays FakeTrays.
class FakeApp : public headless::HeadlessApp {
 public:
  using HeadlessApp::HeadlessApp;

  /// The window with `label` as a FakeWindow, or nullptr.
  std::shared_ptr<FakeWindow> fake_window(std::string_view label);
  /// Every window created so far, destroyed ones included, in creation order.
  std::vector<std::shared_ptr<FakeWindow>> created_windows() const;
  /// Every tray built, in order.
  std::vector<std::shared_ptr<FakeTray>> trays() const;

  /// Failure injection: the next emits fail with `text` while set.
  void fail_emits_for_testing(std::optional<std::string> text) { fail("emit", std::move(text)); }
  /// Window creation fails with `text` while set.
  void fail_window_creation_for_testing(std::optional<std::string> text) { fail("create_window", std::move(text)); }
  /// Tray creation fails with `text` while set.
  void fail_tray_creation_for_testing(std::optional<std::string> text) { fail("create_tray", std::move(text)); }
  /// Plugin request `op` (as in PluginRecord, or "register_plugin") fails with `text` while set.
  void fail_plugin_for_testing(std::string op, std::optional<std::string> text) {
    fail(std::move(op), std::move(text));
  }
  void set_monitors_for_testing(std::vector<Monitor> monitors) { set_monitors(std::move(monitors)); }
  /// What the dialogs answer (defaults: cancelled, and "Ok" for message dialogs).
  void set_save_dialog_answer_for_testing(std::optional<std::string> path) { set_save_dialog_answer(std::move(path)); }
  void set_message_dialog_answer_for_testing(std::string button) { set_message_dialog_answer(std::move(button)); }
  /// Sends `event` to the window-event handler and answers it as the handler left it.
  WindowEvent send_window_event_for_testing(WindowEvent event);

 protected:
  std::optional<std::string> refusal(std::string_view op) const override;
  std::shared_ptr<headless::HeadlessWindow> make_window(WindowConfig config, FakeWindowState state,
                                                        std::uint64_t native_handle) override;
  std::shared_ptr<headless::HeadlessTray> make_tray(TrayConfig config) override;

 private:
  void fail(std::string op, std::optional<std::string> text);

  mutable std::mutex faults_mu_;
  // By the op names of HeadlessApp::refusal.
  std::map<std::string, std::string, std::less<>> failures_;
};

}  // namespace quillorin::framework::testing
