#pragma once
// Headless application handle for tests and qcmd: no screen, a journal of what was asked.
// Thread-safe. run_on_main runs inline (the caller's thread stands in for the main thread).
// Handlers (window events, tray, commands) are called without any lock of the fake held, so
// they may call back into the app or its windows.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/app.h"

namespace quillorin::framework::testing {

class FakeApp;

/// One emitted event: `target` is empty for emit-to-all.
struct EmitRecord {
  std::string target;
  std::string event;
  core::Json payload;
};

/// Every operation of a window, for the journal and for failure injection.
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

/// What a fake window reports; tests set it freely.
struct FakeWindowState {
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

/// A window of the FakeApp. Requests change the state as a real window would (set_position
/// moves outer and inner together, set_size changes inner and outer by the same amount, show
/// and hide set visible, set_focus takes the focus from the app's other windows) and fire
/// Moved, Resized, Focused and Unfocused to the app's window-event handler when a value
/// changes. close() asks that handler (CloseRequested) and destroys the window unless it is
/// prevented; a destroyed window leaves the app and refuses every further operation.
/// Thread-safe.
class FakeWindow : public Window {
 public:
  FakeWindow(FakeApp* app, WindowConfig config, FakeWindowState state, std::uint64_t native_handle = 0);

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
  core::Result<void> emit(std::string_view event, const core::Json& payload) override;
  std::uint64_t native_handle() const override { return native_handle_; }

  /// The description the window was created from.
  const WindowConfig& config() const { return config_; }
  FakeWindowState state() const;
  /// Replaces the state without firing events.
  void set_state_for_testing(FakeWindowState state);
  /// The desktop minimises or restores the window: fires MinimizedChanged when it changes.
  void set_minimized_for_testing(bool minimized);
  /// The journal of requests, oldest first.
  std::vector<WindowRequest> requests() const;
  /// Removes and returns the journal.
  std::vector<WindowRequest> take_requests();
  /// The journaled operations only, oldest first.
  std::vector<WindowOp> ops() const;
  /// Scripts passed to eval, oldest first.
  std::vector<std::string> evals() const;
  /// Failure injection: every call of `op` fails with `text` while set (nullopt clears).
  /// A failed request is not journaled and changes nothing.
  void fail_for_testing(WindowOp op, std::optional<std::string> text);
  /// The user's close (the title bar's button, Alt+F4): asks the handler like close(), but is
  /// not journaled. Answers whether the window was destroyed.
  bool request_close_for_testing();

 private:
  friend class FakeApp;
  /// Fails when `op` is injected to fail or the window is gone; lock held by the caller.
  core::Result<void> check_locked(WindowOp op) const;
  template <class T, class Get>
  core::Result<T> query(WindowOp op, Get get) const;
  core::Result<void> apply(WindowRequest request);
  bool close_flow(bool journal);
  void detach();

  const WindowConfig config_;
  const std::uint64_t native_handle_;
  mutable std::mutex mu_;
  FakeApp* app_;
  FakeWindowState state_;
  std::vector<WindowRequest> requests_;
  std::map<WindowOp, std::string> failures_;
};

/// The fake tray: records its configuration and changes; the tests act as the user.
class FakeTray : public Tray {
 public:
  explicit FakeTray(TrayConfig config) : config_(std::move(config)) {}
  core::Result<void> set_icon(const Image& icon) override;
  core::Result<void> set_tooltip(std::string_view tooltip) override;
  core::Result<void> set_menu(const std::vector<TrayMenuItem>& items) override;
  core::Result<void> set_visible(bool visible) override;

  Image icon() const;
  std::string tooltip() const;
  std::vector<TrayMenuItem> menu() const;
  bool visible() const;
  bool menu_on_left_click() const;
  /// Acts as the user choosing the menu item `id` (calls the menu handler; the id need not be
  /// in the menu, as a platform could report any id). Answers false when no handler is set.
  bool choose_menu_item_for_testing(std::string_view id);
  /// Acts as a mouse event on the icon.
  bool icon_event_for_testing(const TrayIconEvent& event);
  /// Every later set_* call fails with `text` while set.
  void fail_for_testing(std::optional<std::string> text);

 private:
  mutable std::mutex mu_;
  TrayConfig config_;
  bool visible_ = true;
  std::optional<std::string> failure_;
};

/// A plugin request, for the journal: `op` is "open_url", "open_file_dialog",
/// "save_file_dialog", "message_dialog", "notify" or "relaunch"; `detail` holds its arguments
/// as JSON. ("register_plugin" is not journaled — see has_plugin — but can be made to fail.)
struct PluginRecord {
  std::string op;
  core::Json detail;
};

/// The headless application. Monitors: one 1920 x 1080 monitor "FAKE-1" at scale 1 (work
/// area 1920 x 1040) until a test sets others. New windows sit on the first monitor, take its
/// scale, and get their position and size from the config's logical values times that scale.
/// run() creates the manifest's windows and runs the setup hook like the real app, then
/// returns at once with the exit code asked so far (0 when none): there is no loop.
class FakeApp : public App {
 public:
  /// `env` must outlive the app; so must the app outlive the use of its windows.
  explicit FakeApp(core::Env& env);
  FakeApp(core::Env& env, AppConfig config);
  ~FakeApp() override;

  core::Env& env() override { return env_; }
  core::Result<std::filesystem::path> app_data_dir() const override;
  core::Result<void> emit(std::string_view event, const core::Json& payload) override;
  core::Result<void> emit_to(std::string_view label, std::string_view event, const core::Json& payload) override;
  void exit(int code) override;
  void run_on_main(std::function<void()> fn) override { fn(); }
  bool on_main_thread() const override { return true; }

  std::shared_ptr<Window> get_window(std::string_view label) override;
  std::vector<std::shared_ptr<Window>> windows() override;
  core::Result<std::shared_ptr<Window>> create_window(const WindowConfig& config) override;
  core::Result<std::vector<Monitor>> monitors() override;
  core::Result<PhysicalPosition> cursor_position() override;
  std::uint64_t listen(std::string_view event, std::function<void(const core::Json&)> fn) override;
  void unlisten(std::uint64_t id) override;

  const AppConfig& config() const override { return config_; }
  void set_command_handler(CommandHandler handler) override;
  void set_window_event_handler(WindowEventHandler handler) override;
  void set_setup_hook(SetupHook hook) override;
  int run() override;
  core::Result<void> register_plugin(Plugin plugin) override;
  bool has_plugin(Plugin plugin) const override;
  void set_updater(std::shared_ptr<UpdaterBackend> backend) override { updater_.set(std::move(backend)); }
  std::shared_ptr<UpdaterBackend> updater() const override { return updater_.get(); }
  core::Result<std::shared_ptr<Tray>> create_tray(TrayConfig config) override;
  core::Result<void> open_url(std::string_view url) override;
  void open_file_dialog(std::string_view parent_label, const OpenDialogOptions& options,
                        std::function<void(core::Result<std::vector<std::string>>)> done) override;
  void save_file_dialog(std::string_view parent_label, const SaveDialogOptions& options,
                        std::function<void(core::Result<std::optional<std::string>>)> done) override;
  void message_dialog(std::string_view parent_label, const MessageDialogOptions& options,
                      std::function<void(core::Result<std::string>)> done) override;
  core::Result<void> notify(const Notification& notification) override;
  core::Result<void> relaunch() override;

  /// Journal.
  std::vector<EmitRecord> emits() const;
  /// Removes and returns the emits recorded so far.
  std::vector<EmitRecord> take_emits();
  std::optional<int> exit_code() const;
  /// The window with `label` as a FakeWindow, or nullptr.
  std::shared_ptr<FakeWindow> fake_window(std::string_view label);
  /// Every window created so far, destroyed ones included, in creation order.
  std::vector<std::shared_ptr<FakeWindow>> created_windows() const;
  /// Every tray built, in order.
  std::vector<std::shared_ptr<FakeTray>> trays() const;
  /// Plugin requests, oldest first.
  std::vector<PluginRecord> plugin_requests() const;
  /// The text run() wrote when start-up failed; nullopt otherwise.
  std::optional<std::string> startup_failure() const;
  bool relaunch_requested() const;

  /// Failure injection: the next emits fail with `text` while set.
  void fail_emits_for_testing(std::optional<std::string> text);
  /// Window creation fails with `text` while set.
  void fail_window_creation_for_testing(std::optional<std::string> text);
  /// Tray creation fails with `text` while set.
  void fail_tray_creation_for_testing(std::optional<std::string> text);
  /// Plugin request `op` (as in PluginRecord) fails with `text` while set.
  void fail_plugin_for_testing(std::string op, std::optional<std::string> text);
  void set_monitors_for_testing(std::vector<Monitor> monitors);
  void set_cursor_position_for_testing(PhysicalPosition p);
  /// What the dialogs answer (defaults: cancelled, and "Ok" for message dialogs).
  void set_open_dialog_answer_for_testing(std::vector<std::string> paths);
  void set_save_dialog_answer_for_testing(std::optional<std::string> path);
  void set_message_dialog_answer_for_testing(std::string button);
  /// Hands `invocation` to the command handler as a page would; false when no handler is set
  /// or the handler did not take it.
  bool invoke_for_testing(Invocation invocation);
  /// Sends `event` to the window-event handler and answers it as the handler left it.
  WindowEvent send_window_event_for_testing(WindowEvent event);

 private:
  friend class FakeWindow;
  void window_event(WindowEvent& event);
  void window_destroyed(const std::string& label);
  void record_emit(EmitRecord record);
  void unfocus_others(const std::string& label);
  core::Result<void> plugin_check(const std::string& op, core::Json detail);

  core::Env& env_;
  const AppConfig config_;
  mutable std::mutex mu_;
  std::vector<EmitRecord> emits_;
  std::optional<int> exit_code_;
  std::optional<std::string> emit_failure_;
  std::optional<std::string> window_failure_;
  std::optional<std::string> tray_failure_;
  std::map<std::string, std::string> plugin_failures_;
  std::vector<Monitor> monitors_;
  PhysicalPosition cursor_;
  std::map<std::string, std::shared_ptr<FakeWindow>, std::less<>> windows_;
  std::vector<std::shared_ptr<FakeWindow>> created_;
  std::vector<std::shared_ptr<FakeTray>> trays_;
  std::vector<PluginRecord> plugin_requests_;
  PluginSet plugins_;
  UpdaterSlot updater_;
  std::map<std::uint64_t, std::pair<std::string, std::function<void(const core::Json&)>>> listeners_;
  std::uint64_t next_listener_ = 1;
  std::uint64_t next_native_handle_ = 0x1000;
  CommandHandler command_handler_;
  WindowEventHandler window_event_handler_;
  SetupHook setup_hook_;
  std::optional<std::string> startup_failure_;
  bool relaunch_ = false;
  std::vector<std::string> open_answer_;
  std::optional<std::string> save_answer_;
  std::string message_answer_ = "Ok";
};

}  // namespace quillorin::framework::testing
