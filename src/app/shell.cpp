/*
 * Connects the application to the framework at start-up and afterwards answers its tray and window
 * events. setup_app brings the keys into the environment before it logs or starts anything that
 * might read them, runs the test hooks and registers the tray last, with closures that pass later
 * events to the handlers below. The floating bar is looked up by label at each use and no pointer
 * to it is kept, so a step that finds no bar is skipped rather than failing the start.
 */
#include "app/shell.h"

#include "activity_log/activity_log.h"
#include "app/manifest.h"
#include "core/app_identity.h"
#include "core/build_info.h"
#include "core/js_literal.h"
#include "core/startup_trace.h"
#include "core/text.h"
#include "dialog/dialog_layout.h"
#include "dialog/dialog_windows.h"
#include "dialog/labels.h"
#include "setup/keys_env.h"

namespace quillorin::app {

// The message goes to the activity log, so it tells only whether a usable key exists and never
// carries any part of its value.
std::string rewrite_key_source_message(const core::Env& env) {
  auto key = env.lookup("OPENAI_API_KEY");
  bool present = key && !core::is_blank(*key);
  return std::string("rewrite_key_source=") + (present ? "env" : "missing");
}

std::string startup_fingerprint_message(std::string_view build_id) {
  // Fixed text but for the build id: the line names this build, not the user's settings.
  std::string message = "startup_fingerprint version=";
  message.append(core::app_version()).append(" build_id=").append(build_id);
  // The leading space ends the build id; without it the id would run into the next field.
  message += " rewrite_timeout_mode=backend_only rewrite_effective_model=gpt-6-luna";
  return message;
}

namespace {

// `event` is placed between single quotes as it stands, so it must be a fixed name without quotes;
// `detail` comes from an environment variable and is written as a whole literal. dispatchEvent
// reaches only listeners already added: a page that adds its own later than 1500 ms after the
// script runs misses the event.
std::string dispatch_with_detail(std::string_view event, std::string_view detail) {
  std::string script = "setTimeout(() => window.dispatchEvent(new CustomEvent('";
  script.append(event);
  script += "', { detail: ";
  core::append_js_quoted_literal(script, detail);
  script += " })), 1500);";
  return script;
}

}  // namespace

std::string qa_dialog_script(std::string_view detail) { return dispatch_with_detail("quillorin-qa-dialog", detail); }

std::string qa_settings_dialog_script(std::string_view detail) {
  return dispatch_with_detail("quillorin-qa-settings-dialog", detail);
}

std::string qa_update_panel_script() {
  return "setTimeout(() => window.dispatchEvent(new CustomEvent('quillorin-qa-update-panel')), 1500);";
}

// handle_tray_menu_event compares these ids as text, so an id changed here alone gives an entry
// that does nothing.
std::vector<framework::TrayMenuItem> tray_menu_items() {
  return {
      {.id = "show", .label = "Show Quillorin", .enabled = true, .accelerator = ""},
      {.id = "hide", .label = "Hide Quillorin", .enabled = true, .accelerator = ""},
      {.id = "quit", .label = "Quit Quillorin", .enabled = true, .accelerator = ""},
  };
}

std::shared_ptr<framework::Window> floating_bar_window(framework::App& app) {
  return app.get_window(dialog::kFloatingBarLabel);
}

core::Result<void> setup_app(framework::App& app, const ShellServices& services) {
  // Comes first, so a failure here returns before any key is loaded, any thread started or any
  // tray built.
  Q_TRY_VOID(app.register_plugin(framework::Plugin::Updater));
  if (services.updater) app.set_updater(services.updater);
  // Saves that a kill interrupted leave their temporaries; nothing else ever removes them.
  activity_log::remove_stale_temporaries_with_info(app);

  core::startup_mark("setup hook");
  // Must precede the rewrite_key_source line, which would otherwise report "missing" for a key
  // held only in keys.env.
  setup::load_api_keys_into_env(app, *services.protector, services.warn);
  (void)setup::merge_api_keys_with_env(app, *services.protector);

  core::startup_mark("keys loaded");
  core::Env& env = app.env();
  (void)activity_log::append_activity_log(app, "info", "runtime", rewrite_key_source_message(env));
  (void)activity_log::append_activity_log(app, "info", "runtime", startup_fingerprint_message(core::build_id()));

  if (services.spawn_hotkey_listeners) services.spawn_hotkey_listeners(app);

  core::startup_mark("hotkeys spawned");
  if (auto bar = floating_bar_window(app)) (void)bar->set_minimizable(false);

  // Each variable is read once; lookup() reads a value that is not valid UTF-8 as unset.
  if (auto kind = env.lookup(kOpenDialogVar)) {
    // The task may run after setup_app has returned, so it owns a copy of `kind`; `app` is only
    // referenced.
    services.spawn([&app, kind = *kind] { open_qa_dialog(app, kind); });
  }
  if (auto detail = env.lookup(kOpenDialogFromUiVar)) {
    if (auto bar = floating_bar_window(app)) (void)bar->eval(qa_dialog_script(*detail));
  }
  if (auto detail = env.lookup(kOpenSettingsAndDialogVar)) {
    if (auto bar = floating_bar_window(app)) (void)bar->eval(qa_settings_dialog_script(*detail));
  }
  // Only presence counts: the variable set to "0" opens the panel too.
  if (env.lookup(kOpenUpdatePanelVar)) {
    if (auto bar = floating_bar_window(app)) (void)bar->eval(qa_update_panel_script());
  }

  framework::TrayConfig tray;
  tray.icon = default_window_icon();
  tray.tooltip = std::string(core::kProductName);
  tray.menu = tray_menu_items();
  tray.menu_on_left_click = true;
  tray.on_menu = [&app](std::string_view id) { handle_tray_menu_event(app, id); };
  tray.on_icon = [&app](const framework::TrayIconEvent& event) { handle_tray_icon_event(app, event); };
  // The tray stays registered with the application; the handle is not needed.
  Q_TRY_VOID(app.create_tray(std::move(tray)));
  core::startup_mark("tray");
  return core::ok();
}

void handle_window_event(framework::App& app, framework::WindowEvent& event) {
  if (event.label != dialog::kFloatingBarLabel || event.kind != framework::WindowEventKind::CloseRequested) return;
  // Set before the emit and independent of it: when the emit fails, the bar still stays open.
  event.prevent_close = true;
  (void)app.emit(kAppCloseRequestedEvent, nullptr);
}

// One click arrives as a press and a release; acting on the release alone shows the bar once per
// click.
void handle_tray_icon_event(framework::App& app, const framework::TrayIconEvent& event) {
  if (event.kind != framework::TrayIconEventKind::Click || event.button != framework::MouseButton::Left ||
      event.state != framework::MouseButtonState::Up) {
    return;
  }
  if (auto bar = floating_bar_window(app)) {
    (void)bar->show();
    (void)bar->set_focus();
  }
}

void handle_tray_menu_event(framework::App& app, std::string_view id) {
  if (id == "show") {
    auto bar = floating_bar_window(app);
    // Without a bar there is nothing to place, so `reset-position` is not emitted either.
    if (!bar) return;
    (void)bar->show();
    (void)bar->set_focus();
    (void)app.emit(kResetPositionEvent, nullptr);
  } else if (id == "hide") {
    dialog::close_all_settings_dialogs(app);
    if (auto bar = floating_bar_window(app)) (void)bar->hide();
  } else if (id == "quit") {
    dialog::close_all_settings_dialogs(app);
    // Exits directly, because a close request of the bar would be refused by handle_window_event.
    app.exit(0);
  }
}

void open_qa_dialog(framework::App& app, const std::string& kind) {
  (void)dialog::open_or_focus_dialog(app, dialog::kSettingsDialogLabel, kind, std::nullopt, 320, 500, std::nullopt);
}

}  // namespace quillorin::app
