#include "app/run.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>

#include "app/capability_table.h"
#include "app/exit_signals.h"
#include "app/dotenv.h"
#include "app/manifest.h"
#include "app/page_recovery.h"
#include "app/shell.h"
#include "app/handlers.h"
#include "commands/dispatcher.h"
#include "core/fs.h"
#include "core/start_path.h"
#include "core/paths.h"
#include "core/runtime.h"
#include "core/startup_trace.h"
#include "core/thread_name.h"
#include "platform/clipboard.h"
#include "hotkey/hotkey_runtime.h"
#include "platform/input_simulator.h"
#include "state/app_state.h"
#include "updater/plugin.h"

namespace quillorin::app {
namespace {

constexpr std::size_t kRuntimeWorkers = 4;
constexpr std::size_t kBlockingThreads = 4;

void* thread_trampoline(void* arg) {
  // No exception may leave a thread: the caller's function catches its own.
  (*static_cast<const std::function<void()>*>(arg))();
  return nullptr;
}

int fail_startup(std::string_view text) {
  std::cerr << text << '\n' << std::flush;
  return framework::kStartupFailureExitCode;
}

int finish(int code, bool end_process_on_exit, int signal = 0) {
  if (!end_process_on_exit) return code;
  end_process(code, signal);
}

// `sole`: this start holds the instance lock, so no other instance's update can be under way.
std::shared_ptr<updater::UpdaterPlugin> make_updater_plugin(const core::Env& env, const UpdaterConfig& config,
                                                            const std::string& version, const Services& services,
                                                            bool sole) {
  if (!services.http) return nullptr;
  // Read at start, before an installation renames another file over it.
  const std::filesystem::path exe = core::start_executable_path();
  // This build has started: the one it replaced is no longer needed, nor what an interrupted
  // update left behind. Without the lock another instance may be downloading or staging one.
  if (!exe.empty()) updater::remove_previous(exe);
  // No folder another user may change: without one the update fails with the reason when it
  // is tried (the temporary folder is named then).
  updater::UpdaterSettings settings{config.endpoints, config.pubkey, version, exe,
                                    updater::choose_download_dir(env).value_or(std::filesystem::path())};
  if (sole) updater::remove_stale_update_files(exe, settings.download_dir);
  return std::make_shared<updater::UpdaterPlugin>(std::move(settings), *services.http);
}

}  // namespace

framework::AppConfig build_app_context(const core::Env& env) {
  Manifest manifest = build_manifest(env);
  framework::AppConfig config;
  config.product_name = manifest.package.product_name;
  config.identifier = manifest.package.identifier;
  config.version = manifest.package.version;
  // Only the bar sends usage events, so only its page learns where to; the pages may connect
  // to that one collector besides their own origin.
  const std::string telemetry = telemetry_origin(env);
  if (!telemetry.empty()) config.connect_origins.push_back(telemetry);
  for (const DeclaredWindow& window : manifest.windows) {
    if (!window.create) continue;
    config.windows.push_back(to_window_config(window));
    if (window.label == kFloatingBarLabel)
      config.windows.back().init_scripts.push_back(telemetry_init_script(telemetry));
  }
  config.default_window_icon = default_window_icon();
  config.capability = app_capability();
  return config;
}

core::Result<void> run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread{};
  const std::function<void()> named = [&fn] {
    core::name_this_thread("q-context");
    fn();
  };
  if (rc == 0) rc = pthread_create(&thread, &attr, thread_trampoline, const_cast<std::function<void()>*>(&named));
  pthread_attr_destroy(&attr);
  if (rc != 0) return core::err(std::string(kContextThreadText) + ": " + core::os_error_text(rc));
  pthread_join(thread, nullptr);
  return core::ok();
}

int run(core::Env& env, Launch launch) {
  const platform::InstanceLock lock =
      launch.single_instance ? launch.single_instance->acquire() : platform::InstanceLock::Unavailable;
  if (lock == platform::InstanceLock::AlreadyRunning) {
    std::cerr << kAnotherInstanceText << '\n' << std::flush;
    return finish(0, launch.end_process_on_exit);
  }
  // Unavailable: no usable lock file; start-up goes on without the guard.

  load_dotenv(env, launch.dotenv_start);
  core::startup_mark("dotenv");
  // The user's records are theirs alone, also those an older version left readable to others,
  // before anything (the web view's storage among them) is made inside.
  if (auto dir = core::resolve_app_data_dir(env); dir && core::create_private_dir(*dir)) {
    (void)core::narrow_private_dir(*dir);
  } else if (!dir && dir.error() != core::kUnknownPathText) {
    // Nothing is recorded there, so the settings cannot be read and the bar keeps dictation off.
    std::cerr << "records not kept: " << dir.error() << '\n' << std::flush;
  }

  std::shared_ptr<state::AppState> state = state::AppState::create();

  std::optional<framework::AppConfig> context;
  UpdaterConfig updater_config;
  std::string running_version;
  auto started = run_on_thread_with_stack(kContextThreadStack, [&] {
    try {
      context = build_app_context(env);
      Manifest manifest = build_manifest(env);
      updater_config = manifest.updater;
      running_version = manifest.package.version;
    } catch (...) {
      context.reset();
    }
  });
  if (!started) return finish(fail_startup(started.error()), launch.end_process_on_exit);
  if (!context) return finish(fail_startup(kContextFailureText), launch.end_process_on_exit);

  core::Result<std::unique_ptr<framework::App>> built = core::err("the framework is not available");
  try {
    if (launch.build_app) built = launch.build_app(env, std::move(*context));
  } catch (const std::exception& e) {
    built = core::err(e.what());
  } catch (...) {
    built = core::err("unknown failure");
  }
  if (!built) {
    return finish(fail_startup(std::string(kRunFailureText) + ": " + built.error()), launch.end_process_on_exit);
  }
  std::unique_ptr<framework::App> app = std::move(built).value();

  Services platform_services = launch.make_services ? launch.make_services(*app) : Services{};

  // Destroyed in reverse: the runtime stops its workers before the registry and the app go.
  commands::Registry registry;
  attach_all_handlers(registry, platform_services);
  if (!registry.refusals().empty()) {
    // A body whose parameters do not match its row: a build that must not start.
    return finish(fail_startup(std::string(kRunFailureText) + ": " + registry.refusals().front()),
                  launch.end_process_on_exit);
  }
  core::startup_mark("registry");
  core::Runtime runtime(kRuntimeWorkers, kBlockingThreads);
  commands::Dispatcher dispatcher(registry, *app, state, runtime);

  framework::App& app_ref = *app;
  PageRecovery recovery(*app, platform_services.clipboard,
                        [&runtime](std::function<void()> task) { runtime.spawn(std::move(task)); });
  app->set_window_event_handler([&app_ref, &recovery](framework::WindowEvent& event) {
    handle_window_event(app_ref, event);
    recovery.on_window_event(event);
  });
  std::function<void(framework::App&)> spawn_hotkeys = launch.spawn_hotkey_listeners;
  if (!spawn_hotkeys && platform_services.hotkeys && platform_services.input_hooks) {
    // Not owned here: the services go before the app does, so the hotkey threads stop while the
    // app they emit to is still whole.
    spawn_hotkeys = [hotkeys = platform_services.hotkeys.get(), hooks = platform_services.input_hooks](
                        framework::App& a) { hotkeys->spawn_hotkey_listeners(a, hooks); };
  }
  // Goes before the HTTP client it uses (the app lets go of it once the loop has ended).
  std::shared_ptr<updater::UpdaterPlugin> updater_plugin = make_updater_plugin(
      env, updater_config, running_version, platform_services, lock == platform::InstanceLock::Acquired);
  ShellServices services{
      .spawn = [&runtime](std::function<void()> task) { runtime.spawn(std::move(task)); },
      .spawn_hotkey_listeners = spawn_hotkeys,
      .protector = platform_services.protector,
      .updater = updater_plugin,
      .warn = platform_services.warn,
  };
  app->set_setup_hook([services](framework::App& a) { return setup_app(a, services); });
  app->set_command_handler(recovery.track(dispatcher.handler()));
  // What the platform changed for the session goes back on every way out: the quit path below,
  // the exit signals through the quit path (or their watcher when the loop does not end).
  auto end_services = [input = platform_services.input] {
    if (input) input->end();
  };
  std::optional<ExitSignals> signals;
  if (launch.exit_signals) signals.emplace([&app_ref] { app_ref.exit(0); }, end_services);
  if (launch.before_loop) launch.before_loop(*app);

  int code = app->run();
  // The loop has ended on this (the main) thread: the user's clipboard that a paste put back is
  // held by this process and would end with it.
  if (platform_services.clipboard) platform_services.clipboard->keep_after_exit();
  app->set_updater(nullptr);
  updater_plugin.reset();
  end_services();
  const int signal = signals ? signals->received() : 0;
  signals.reset();
  return finish(code, launch.end_process_on_exit, signal);
}

}  // namespace quillorin::app
