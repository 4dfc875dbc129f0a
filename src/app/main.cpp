// The composition root: the only file that chooses implementations (GTK/WebKitGTK windows, the
// X11 desktop, the libsodium protector, the XDG autostart entry, the flock guard) and hands them
// to start-up.

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "activity_log/activity_log.h"
#include "app/own_windows.h"
#include "app/run.h"
#include "config/context.h"
#include "core/env.h"
#include "core/start_path.h"
#include "core/startup_trace.h"
#include "framework/assets.h"
#include "framework/gtk/gtk_app.h"
#include "hotkey/hotkey_runtime.h"
#include "insertion/context.h"
#include "insertion/target.h"
#include "platform/beast/beast_ws_client.h"
#include "platform/curl/curl_http_client.h"
#include "platform/posix/single_instance_flock.h"
#include "platform/pulse/pulse_audio_host.h"
#include "platform/sodium/sodium_protector.h"
#include "platform/x11/clipboard_x11.h"
#include "platform/x11/desktop_x11.h"
#include "platform/x11/focus_desktop_x11.h"
#include "platform/x11/input_hooks_x11.h"
#include "platform/x11/input_x11.h"
#include "platform/x11/system_tray_x11.h"
#include "platform/x11/window_shape_x11.h"
#include "platform/xdg/xdg_autostart.h"
#include "setup/keys_env.h"

int main(int argc, char** argv) {
  using namespace quillorin;
  // Before anything can replace the file: a relaunch and the start-at-login entry name it.
  (void)core::start_executable_path();
  core::Env& env = core::process_env();
  core::enable_startup_trace(env);
  core::startup_mark("main");
  std::vector<std::string> args(argv, argv + argc);

  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);

  app::Launch launch;
  launch.single_instance = platform::posix::make_single_instance(platform::posix::single_instance_lock_path(env));
  launch.dotenv_start = ec ? std::filesystem::path() : cwd;
  launch.build_app = [args](core::Env& e, framework::AppConfig config) {
    return framework::gtk::make_app(e, std::move(config), framework::ui_assets(), args,
                                    platform::x11::xembed_tray_present, platform::x11::shape_window);
  };
  launch.make_services = [](framework::App& app) {
    app::Services services;
    services.warn = [&app](std::string_view source, std::string_view message) {
      (void)activity_log::append_activity_log(app, "warn", std::string(source), std::string(message));
    };
    services.info = [&app](std::string_view source, std::string_view message) {
      (void)activity_log::append_activity_log(app, "info", std::string(source), std::string(message));
    };
    services.protector = platform::sodium::make_protector(
        app.env(), app.app_data_dir(), [warn = services.warn](std::string_view m) { warn("protector", m); },
        [&app] { return setup::sealed_credentials_stored(app.app_data_dir()); });
    services.autostart = platform::xdg::make_autostart(app.env());
    // GTK is up on this thread now, which the X11 desktop binds to; it changes the app's own
    // windows through the framework. The insertion's calls (from the hook thread and the
    // blocking pool) go through a connection of their own.
    services.desktop = platform::x11::make_focus_desktop(platform::x11::make_desktop(app::make_own_windows(app)));
    services.audio = platform::pulse::make_audio_host(app.env());
    services.http = platform::curl::make_http_client(app.env());
    services.ws = platform::beast::make_ws_client();
    services.input = platform::x11::make_input_simulator();
    services.clipboard = platform::x11::make_clipboard();
    services.input_hooks = platform::x11::make_input_hooks(app.env().get("DISPLAY"));
    hotkey::HotkeyServices hotkey_services;
    hotkey_services.env = &app.env();
    services.insertion = insertion::make_context(services.desktop, services.input, services.clipboard, app.env());
    // The hook thread remembers where the user was on every press.
    hotkey_services.capture_insert_target = [ctx = services.insertion] {
      (void)insertion::capture_insert_target(*ctx);
    };
    services.hotkeys = std::make_shared<hotkey::HotkeyRuntime>(std::move(hotkey_services));
    core::startup_mark("services built");
    return services;
  };
  launch.end_process_on_exit = true;
  launch.exit_signals = true;
  return app::run(env, std::move(launch));
}
