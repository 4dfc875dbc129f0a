#pragma once
// The FakeApp's windows: the headless window with the state tests set freely, the desktop's and
// the user's acts, and failure injection.

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "framework/headless/headless_window.h"

namespace quillorin::framework::testing {

using headless::round_i32;
using headless::round_u32;
using headless::window_op_name;
using headless::WindowOp;
using headless::WindowRequest;
using FakeWindowState = headless::WindowState;

/// A window of the FakeApp. Thread-safe.
class FakeWindow : public headless::HeadlessWindow {
 public:
  using HeadlessWindow::HeadlessWindow;

  /// Replaces the state without firing events.
  void set_state_for_testing(FakeWindowState state) { replace_state(std::move(state)); }
  /// Failure injection: every call of `op` fails with `text` while set (nullopt clears).
  /// A failed request is not journaled and changes nothing.
  void fail_for_testing(WindowOp op, std::optional<std::string> text);
  /// The user's close (the title bar's button, Alt+F4): asks the handler like close(), but is
  /// not journaled. Answers whether the window was destroyed.
  bool request_close_for_testing() { return closed_by_user(); }

 protected:
  std::optional<std::string> refusal(WindowOp op) const override;

 private:
  mutable std::mutex faults_mu_;
  std::map<WindowOp, std::string> failures_;
};

}  // namespace quillorin::framework::testing
