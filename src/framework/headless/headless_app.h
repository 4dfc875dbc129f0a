#pragma once
// The headless application, qcmd's framework, on the shared AppCore: no screen, a journal of what
// was asked. The test fakes (framework/testing) build on it. Thread-safe. run_on_main runs inline
// (the caller's thread stands in for the main thread). Handlers (window events, tray, commands)
// are called without any lock of the app held, so they may call back into the app or its windows.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/app_core.h"
#include "framework/headless/headless_tray.h"
#include "framework/headless/headless_window.h"

namespace quillorin::framework::headless {

/// A plugin request, for the journal: `op` is "open_url", "open_file_dialog",
/// "save_file_dialog", "message_dialog", "notify" or "relaunch"; `detail` holds its arguments
/// as JSON. ("register_plugin" is not journaled — see has_plugin.)
struct PluginRecord {
  std::string op;
  core::Json detail;
};

/// The headless application. Monitors: one 1920 x 1080 monitor "FAKE-1" at scale 1 (work
/// area 1920 x 1040) unless a subclass sets others; the cursor at (0, 0); the file dialogs answer
/// cancelled and message dialogs "Ok". New windows sit on the first monitor, take its
/// scale, and get their position and size from the config's logical values times that scale.
/// run() creates the manifest's windows and runs the setup hook like the real app, then
/// returns at once with the exit code asked so far (0 when none): there is no loop.
class HeadlessApp : public AppCore, protected WindowHost {
 public:
  /// `env` must outlive the app; so must the app outlive the use of its windows.
  explicit HeadlessApp(core::Env& env);
  HeadlessApp(core::Env& env, AppConfig config);
  ~HeadlessApp() override;

  core::Result<void> emit(std::string_view event, const core::Json& payload) override;
  core::Result<void> emit_to(std::string_view label, std::string_view event, const core::Json& payload) override;
  void run_on_main(std::function<void()> fn) override { fn(); }
  bool on_main_thread() const override { return true; }

  core::Result<std::shared_ptr<Window>> create_window(const WindowConfig& config) override;
  core::Result<std::vector<Monitor>> monitors() override;
  core::Result<PhysicalPosition> cursor_position() override;

  void set_command_handler(CommandHandler handler) override;
  int run() override;
  core::Result<void> register_plugin(Plugin plugin) override;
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
  /// The window with `label`, or nullptr.
  std::shared_ptr<HeadlessWindow> headless_window(std::string_view label);
  /// Every window created so far, destroyed ones included, in creation order.
  std::vector<std::shared_ptr<HeadlessWindow>> created_windows() const;
  /// Every tray built, in order.
  std::vector<std::shared_ptr<HeadlessTray>> trays() const;
  /// Plugin requests, oldest first.
  std::vector<PluginRecord> plugin_requests() const;

 protected:
  /// Why `op` is refused (nullopt: it is not): "emit" (the app's and its windows' emits),
  /// "create_window", "create_tray", "register_plugin" and the plugin requests by their
  /// PluginRecord op. A refused request is not journaled. The headless app refuses none.
  virtual std::optional<std::string> refusal(std::string_view /*op*/) const { return std::nullopt; }
  /// Builds each window and tray; a subclass may build its own kinds.
  virtual std::shared_ptr<HeadlessWindow> make_window(WindowConfig config, WindowState state,
                                                      std::uint64_t native_handle);
  virtual std::shared_ptr<HeadlessTray> make_tray(TrayConfig config);

  /// The desktop a subclass may set: the monitors (for windows created later) and what the save
  /// and message dialogs answer.
  void set_monitors(std::vector<Monitor> monitors);
  void set_save_dialog_answer(std::optional<std::string> path);
  void set_message_dialog_answer(std::string button);
  /// Sends `event` to the window-event handler.
  void window_event(WindowEvent& event) override;
  /// What a window built by make_window is given as its host.
  WindowHost* window_host() { return this; }

 private:
  // What the windows ask of the app.
  void window_focused(const std::string& label) override;
  std::optional<std::string> emit_refusal() const override { return refusal("emit"); }
  void window_emitted(EmitRecord record) override;
  void window_destroyed(const Window& window) override;
  core::Result<void> plugin_check(const std::string& op, core::Json detail);

  mutable std::mutex mu_;
  std::vector<EmitRecord> emits_;
  std::vector<Monitor> monitors_;
  PhysicalPosition cursor_;
  std::vector<std::shared_ptr<HeadlessWindow>> created_;
  std::vector<PluginRecord> plugin_requests_;
  std::uint64_t next_native_handle_ = 0x1000;
  std::vector<std::string> open_answer_;
  std::optional<std::string> save_answer_;
  std::string message_answer_ = "Ok";
};

}  // namespace quillorin::framework::headless
