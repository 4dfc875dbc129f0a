#pragma once
// The HeadlessApp's windows: a state that requests change as a real window's would, and a journal
// of the requests.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "framework/window.h"

namespace quillorin::framework::headless {

/// One emitted event: `target` is empty for emit-to-all.
struct EmitRecord {
  std::string target;
  std::string event;
  core::Json payload;
};

/// What a headless window asks of the app that made it (the HeadlessApp). Called without the
/// window's lock held.
class WindowHost {
 public:
  /// To the app's window-event handler.
  virtual void window_event(WindowEvent& event) = 0;
  /// The window `label` took the focus: the others lose it.
  virtual void window_focused(const std::string& label) = 0;
  /// Why the app refuses emits now (nullopt: it does not).
  virtual std::optional<std::string> emit_refusal() const = 0;
  /// For the app's journal of emits.
  virtual void window_emitted(EmitRecord record) = 0;
  /// The window was destroyed: it leaves the app.
  virtual void window_destroyed(const Window& window) = 0;

 protected:
  ~WindowHost() = default;
};

/// Every operation of a window, for the journal and for refusals.
enum class WindowOp {
  OuterPosition,
  InnerPosition,
  OuterSize,
  InnerSize,
  ScaleFactor,
  CurrentMonitor,
  IsVisible,
  IsMinimized,
  IsFocused,
  IsFocusable,
  Show,
  Hide,
  Close,
  Destroy,
  SetFocus,
  Unminimize,
  SetPosition,
  SetPositionLogical,
  SetSize,
  SetSizeLogical,
  SetAlwaysOnTop,
  SetMinimizable,
  SetFocusable,
  StartDragging,
  Eval,
  Emit,
  Reload,
};

/// The name of an operation ("show", "set_position", ...), for messages and test output.
std::string_view window_op_name(WindowOp op);

/// One request made of a window (queries are not journaled). Only the fields of the
/// operation are set.
struct WindowRequest {
  WindowOp op;
  std::optional<PhysicalPosition> position = std::nullopt;
  std::optional<PhysicalSize> size = std::nullopt;
  std::optional<LogicalPosition> logical_position = std::nullopt;
  std::optional<LogicalSize> logical_size = std::nullopt;
  std::optional<bool> flag = std::nullopt;
  /// Eval: the script. Emit: the event name.
  std::string text = {};
  /// Emit: the payload.
  core::Json payload = nullptr;
};

/// What a headless window reports.
struct WindowState {
  PhysicalPosition outer_position;
  PhysicalPosition inner_position;
  PhysicalSize outer_size;
  PhysicalSize inner_size;
  double scale_factor = 1.0;
  std::optional<Monitor> monitor;
  bool visible = true;
  bool focused = false;
  bool minimized = false;
  bool always_on_top = false;
  bool minimizable = true;
  bool focusable = true;
  bool destroyed = false;
};

/// A window of the HeadlessApp. Requests change the state as a real window would (set_position
/// moves outer and inner together, set_size changes inner and outer by the same amount, show
/// and hide set visible, set_focus takes the focus from the app's other windows) and fire
/// Moved, Resized, Focused and Unfocused to the app's window-event handler when a value
/// changes. close() asks that handler (CloseRequested) and destroys the window unless it is
/// prevented; a destroyed window leaves the app and refuses every further operation.
/// Thread-safe.
class HeadlessWindow : public Window {
 public:
  /// `host` may be null (a window of no app).
  HeadlessWindow(WindowHost* host, WindowConfig config, WindowState state, std::uint64_t native_handle = 0);

  const std::string& label() const override { return config_.label; }
  core::Result<PhysicalPosition> outer_position() const override;
  core::Result<PhysicalPosition> inner_position() const override;
  core::Result<PhysicalSize> outer_size() const override;
  core::Result<PhysicalSize> inner_size() const override;
  core::Result<double> scale_factor() const override;
  core::Result<std::optional<Monitor>> current_monitor() const override;
  core::Result<bool> is_visible() const override;
  core::Result<bool> is_minimized() const override;
  core::Result<bool> is_focused() const override;
  core::Result<bool> is_focusable() const override;
  core::Result<void> show() override;
  core::Result<void> hide() override;
  core::Result<void> close() override;
  core::Result<void> destroy() override;
  core::Result<void> set_focus() override;
  core::Result<void> unminimize() override;
  core::Result<void> set_position(PhysicalPosition p) override;
  core::Result<void> set_position_logical(LogicalPosition p) override;
  core::Result<void> set_size(PhysicalSize s) override;
  core::Result<void> set_size_logical(LogicalSize s) override;
  core::Result<void> set_always_on_top(bool on) override;
  core::Result<void> set_minimizable(bool on) override;
  core::Result<void> set_focusable(bool on) override;
  core::Result<void> start_dragging() override;
  core::Result<void> eval(std::string_view script) override;
  core::Result<void> reload() override;
  core::Result<void> emit(std::string_view event, const core::Json& payload) override;
  std::uint64_t native_handle() const override { return native_handle_; }

  /// The description the window was created from.
  const WindowConfig& config() const { return config_; }
  WindowState state() const;
  /// The journal of requests, oldest first.
  std::vector<WindowRequest> requests() const;
  /// Removes and returns the journal.
  std::vector<WindowRequest> take_requests();
  /// The journaled operations only, oldest first.
  std::vector<WindowOp> ops() const;
  /// Scripts passed to eval, oldest first.
  std::vector<std::string> evals() const;

 protected:
  /// Why `op` is refused (nullopt: it is not). Asked first, with the window's lock held, so a
  /// refused request is not journaled and changes nothing. The headless window refuses none.
  virtual std::optional<std::string> refusal(WindowOp /*op*/) const { return std::nullopt; }
  /// Replaces the state without firing events.
  void replace_state(WindowState state);
  /// The user's close (the title bar's button, Alt+F4): asks the handler like close(), but is
  /// not journaled. Answers whether the window was destroyed.
  bool closed_by_user();

 private:
  friend class HeadlessApp;
  /// Fails when `op` is refused or the window is gone; lock held by the caller.
  core::Result<void> check_locked(WindowOp op) const;
  template <class T, class Get>
  core::Result<T> query(WindowOp op, Get get) const;
  core::Result<void> apply(WindowRequest request);
  bool close_flow(bool journal);
  /// Gives up the focus without being asked; answers whether the window had it.
  bool lose_focus();
  /// The app goes: the window asks nothing of it any more.
  void detach();

  const WindowConfig config_;
  const std::uint64_t native_handle_;
  mutable std::mutex mu_;
  WindowHost* host_;
  WindowState state_;
  std::vector<WindowRequest> requests_;
};

/// Physical pixels of a logical value times a scale, rounded as the headless windows round them.
std::int32_t round_i32(double v);
std::uint32_t round_u32(double v);

}  // namespace quillorin::framework::headless
