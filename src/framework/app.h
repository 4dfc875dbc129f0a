#pragma once
// The application handle that commands and the shell see: events, paths, exit, the main thread.
// Implementations: framework/gtk (real windows) and framework/headless (qcmd's, no screen; the
// test fakes in framework/testing build on it), both on the shared framework::AppCore.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/app_identity.h"
#include "core/build_info.h"
#include "core/env.h"
#include "framework/capability.h"
#include "core/json.h"
#include "core/result.h"
#include "framework/plugins.h"
#include "framework/tray.h"
#include "framework/window.h"

namespace quillorin::framework {

/// One call from a page (or from qcmd): a command name, its arguments, the calling window and
/// the reply, which must be answered exactly once.
struct Invocation {
  std::string name;
  /// The arguments object, or a raw byte body.
  std::variant<core::Json, std::vector<std::uint8_t>> body = core::Json::object();
  /// Label of the calling window ("" when not called from a window).
  std::string window_label;
  /// Success: the JSON value (a binary value stands for a byte list). Failure: the error text.
  std::function<void(core::Result<core::Json>)> reply;
  /// Called by the command before a successful reply that the page may keep and answer again
  /// itself until the backend emits kRepliesStaleEvent; null where no caller keeps replies.
  std::function<void()> keep_reply;
};

/// Tells the pages that every reply they kept may be stale (payload null).
inline constexpr std::string_view kRepliesStaleEvent = "quillorin://replies/stale";

/// Returns true when it took the call (and owns its reply), false for an unknown name.
using CommandHandler = std::function<bool(Invocation)>;

class App;

/// The application manifest: identity, the windows created at start, the plugins.
struct AppConfig {
  std::string product_name{core::kProductName};
  std::string identifier{core::kAppIdentifier};
  std::string version{core::app_version()};
  /// Created, in order, when the loop is ready and before the setup hook runs.
  std::vector<WindowConfig> windows;
  std::vector<Plugin> plugins = {Plugin::Opener, Plugin::Notification, Plugin::Dialog, Plugin::FileSystem,
                                 Plugin::Process};
  /// The default window icon (also what the tray shows).
  Image default_window_icon;
  /// What the pages may call; nothing without one.
  Capability capability;
  /// Origins ("https://host[:port]") the pages may connect to besides their own (the policy's
  /// connect-src, see page_content_security_policy).
  std::vector<std::string> connect_origins;
};

/// Called on the main thread for every event of every window; may set prevent_close.
using WindowEventHandler = std::function<void(WindowEvent&)>;
/// Called once on the main thread after the manifest's windows exist, before the loop runs.
using SetupHook = std::function<core::Result<void>(App&)>;

/// Exit code of a start-up that failed (the manifest's windows or the setup hook).
inline constexpr int kStartupFailureExitCode = 101;

/// The running application. Thread-safe unless a member says otherwise.
class App {
 public:
  virtual ~App() = default;

  /// The environment facade the whole process shares.
  virtual core::Env& env() = 0;
  /// The per-user application directory, not created here; "unknown path" when unknown.
  virtual core::Result<std::filesystem::path> app_data_dir() const = 0;

  /// Emits to every window and to the backend's own listeners.
  virtual core::Result<void> emit(std::string_view event, const core::Json& payload) = 0;
  /// Emits to the window with `label` only.
  virtual core::Result<void> emit_to(std::string_view label, std::string_view event, const core::Json& payload) = 0;

  /// Asks the event loop to end with `code`; the process then exits with it.
  virtual void exit(int code) = 0;
  /// Runs `fn` on the main thread: inline when already there, else posted.
  virtual void run_on_main(std::function<void()> fn) = 0;
  /// Whether the caller is on the main thread.
  virtual bool on_main_thread() const = 0;

  /// The window with `label`, or nullptr.
  virtual std::shared_ptr<Window> get_window(std::string_view label) = 0;
  /// Every open window.
  virtual std::vector<std::shared_ptr<Window>> windows() = 0;
  /// Creates a window; fails when the label is taken or the platform refuses.
  virtual core::Result<std::shared_ptr<Window>> create_window(const WindowConfig& config) = 0;
  /// Every monitor, and the cursor position (physical pixels).
  virtual core::Result<std::vector<Monitor>> monitors() = 0;
  virtual core::Result<PhysicalPosition> cursor_position() = 0;

  /// Listeners of the backend itself for emitted events; returns an id for unlisten.
  virtual std::uint64_t listen(std::string_view event, std::function<void(const core::Json&)> fn) = 0;
  virtual void unlisten(std::uint64_t id) = 0;

  // --- Building and running ---------------------------------------------------------------

  /// The manifest the application was built from.
  virtual const AppConfig& config() const = 0;
  /// Set before run(); main thread.
  virtual void set_command_handler(CommandHandler handler) = 0;
  virtual void set_window_event_handler(WindowEventHandler handler) = 0;
  virtual void set_setup_hook(SetupHook hook) = 0;
  /// Main thread only. Creates the manifest's windows, runs the setup hook, then the event
  /// loop until exit() is asked; answers the exit code. When a window cannot be created or the
  /// hook fails it writes "Failed to setup app: " and the reason to standard error and answers
  /// kStartupFailureExitCode.
  virtual int run() = 0;

  // --- Plugins ----------------------------------------------------------------------------

  /// Adds a plugin to the running application (the updater at setup); fails when it is there.
  virtual core::Result<void> register_plugin(Plugin plugin) = 0;
  virtual bool has_plugin(Plugin plugin) const = 0;
  /// The update plugin's work (the bridge's updater operations); null until set at setup.
  virtual void set_updater(std::shared_ptr<UpdaterBackend> backend) = 0;
  virtual std::shared_ptr<UpdaterBackend> updater() const = 0;

  /// Builds the tray; it stays registered until exit. Fails when the platform refuses.
  virtual core::Result<std::shared_ptr<Tray>> create_tray(TrayConfig config) = 0;

  /// Opens `url` with the system's default handler; only http, https, mailto and tel, and of a
  /// mailto: address only the recipients, the subject and the body (`opener_url`).
  virtual core::Result<void> open_url(std::string_view url) = 0;
  /// The file and message dialogs answer on the main thread through `done`, once.
  /// `parent_label` names the window the dialog belongs to ("" for none).
  /// Open: the chosen paths, empty when cancelled.
  virtual void open_file_dialog(std::string_view parent_label, const OpenDialogOptions& options,
                                std::function<void(core::Result<std::vector<std::string>>)> done) = 0;
  /// Save: the chosen path, nullopt when cancelled.
  virtual void save_file_dialog(std::string_view parent_label, const SaveDialogOptions& options,
                                std::function<void(core::Result<std::optional<std::string>>)> done) = 0;
  /// Message: the name of the pressed button (see MessageButtons).
  virtual void message_dialog(std::string_view parent_label, const MessageDialogOptions& options,
                              std::function<void(core::Result<std::string>)> done) = 0;
  /// Shows a desktop notification.
  virtual core::Result<void> notify(const Notification& notification) = 0;
  /// Ends the loop and starts the program again in place of this process.
  virtual core::Result<void> relaunch() = 0;
};

}  // namespace quillorin::framework
