#pragma once
// The setup hook, the tray with its handlers, and the window-event hook of the application.
//
// Threads: setup_app, handle_window_event and the tray handlers run on the main thread (the
// framework calls them there); open_qa_dialog runs as a task on the runtime. Nothing here keeps
// state of its own: the framework's window table and the tray it registers are the record.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "framework/app.h"
#include "framework/tray.h"
#include "framework/window.h"
#include "platform/protector.h"

namespace quillorin::app {

/// The four test-hook variables, in the order the setup hook reads them.
inline constexpr std::string_view kOpenDialogVar = "QUILLORIN_OPEN_DIALOG";
inline constexpr std::string_view kOpenDialogFromUiVar = "QUILLORIN_OPEN_DIALOG_FROM_UI";
inline constexpr std::string_view kOpenSettingsAndDialogVar = "QUILLORIN_OPEN_SETTINGS_AND_DIALOG";
inline constexpr std::string_view kOpenUpdatePanelVar = "QUILLORIN_OPEN_UPDATE_PANEL";

/// Events the shell emits to every page.
inline constexpr std::string_view kAppCloseRequestedEvent = "app-close-requested";
inline constexpr std::string_view kResetPositionEvent = "reset-position";

/// What the setup hook needs besides the application: the composition root fills it from the
/// real runtime, tests from their own.
struct ShellServices {
  /// Starts a detached task on the asynchronous runtime. Must be set.
  std::function<void(std::function<void()>)> spawn;
  /// Starts the hotkey threads, after the two start-up lines; empty: no hotkeys.
  std::function<void(framework::App&)> spawn_hotkey_listeners;
  /// Opens the protected keys of keys.env. Must be set.
  std::shared_ptr<platform::Protector> protector;
  /// The update plugin's work, handed to the framework with the plugin; null: none.
  std::shared_ptr<framework::UpdaterBackend> updater = nullptr;
  /// Where the start-up's warn lines go (source, message); empty: standard error.
  std::function<void(std::string_view source, std::string_view message)> warn = nullptr;
};

/// "rewrite_key_source=env" when OPENAI_API_KEY is set, valid UTF-8 and not blank, else
/// "rewrite_key_source=missing".
std::string rewrite_key_source_message(const core::Env& env);
/// The start-up fingerprint line's message for `build_id`.
std::string startup_fingerprint_message(std::string_view build_id);

/// The page scripts of the three page test hooks; each dispatches its event after 1500 ms.
std::string qa_dialog_script(std::string_view detail);
std::string qa_settings_dialog_script(std::string_view detail);
std::string qa_update_panel_script();

/// The tray menu: "show", "hide", "quit" with their labels, enabled, no accelerators.
std::vector<framework::TrayMenuItem> tray_menu_items();

/// The `floating-bar` window, or nullptr.
std::shared_ptr<framework::Window> floating_bar_window(framework::App& app);

/// The setup hook: registers the updater, brings the API keys into the environment, writes the
/// two start-up lines, starts the hotkey threads, keeps the bar from being minimised, runs the
/// test hooks and builds the tray. Fails with the updater's or the tray's error; every other
/// step's failure is ignored. `app` must outlive every task it starts.
core::Result<void> setup_app(framework::App& app, const ShellServices& services);

/// Refuses a close request of the floating bar and tells the pages (`app-close-requested`);
/// every other event of every window takes its ordinary course.
void handle_window_event(framework::App& app, framework::WindowEvent& event);

/// A release of the left button on the icon shows and focuses the bar; nothing else acts.
void handle_tray_icon_event(framework::App& app, const framework::TrayIconEvent& event);

/// "show": show and focus the bar, then emit `reset-position`; "hide": close the dialog windows,
/// then hide the bar; "quit": close the dialog windows, then exit with code 0; any other id:
/// nothing.
void handle_tray_menu_event(framework::App& app, std::string_view id);

/// Opens the settings window with `kind` (no mode, 320 x 500, no tool slot); errors ignored.
void open_qa_dialog(framework::App& app, const std::string& kind);

}  // namespace quillorin::app
