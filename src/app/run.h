#pragma once
// Process start-up: one instance per session, .env, the application built from the manifest,
// the managed state, the hooks, the command handler, then the event loop.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/services.h"
#include "core/env.h"
#include "core/result.h"
#include "framework/app.h"
#include "platform/single_instance.h"

namespace quillorin::app {

/// "[startup] Another instance is already running. Exiting."
inline constexpr std::string_view kAnotherInstanceText = "[startup] Another instance is already running. Exiting.";
/// Written before the framework's description when the application cannot be built or started.
inline constexpr std::string_view kRunFailureText = "error while running Quillorin";
/// Written when the context thread cannot be started, before the system's description.
inline constexpr std::string_view kContextThreadText = "unable to create thread with 8MiB stack";
/// Written when building the application context ends abnormally.
inline constexpr std::string_view kContextFailureText = "failed to create the generated application context";
/// The stack of the context-creation thread.
inline constexpr std::size_t kContextThreadStack = 8u * 1024u * 1024u;

/// What the composition root chooses. Everything is used on the calling (main) thread.
struct Launch {
  /// The single-instance guard; null runs unguarded. Only a start that holds the lock removes
  /// what an interrupted update left behind: another instance may be downloading one.
  std::unique_ptr<platform::SingleInstance> single_instance;
  /// Builds the application from its manifest; the framework's description on failure.
  std::function<core::Result<std::unique_ptr<framework::App>>(core::Env&, framework::AppConfig)> build_app;
  /// Builds the platform services once the application exists (GTK is up on this thread then);
  /// empty gives none, which only a program that runs no command may do.
  std::function<Services(framework::App&)> make_services;
  /// Starts the hotkey threads; when empty, the services' hotkey runtime starts them over the
  /// services' input hooks (when both are there).
  std::function<void(framework::App&)> spawn_hotkey_listeners;
  /// Where the .env search starts (the working directory).
  std::filesystem::path dotenv_start;
  /// Runs after the application is built and before its loop, with what start-up made
  /// (the composition root hands the app to facilities that need it).
  std::function<void(framework::App&)> before_loop;
  /// Ends the process with the exit code as soon as the loop is over, without unwinding (the
  /// real program: detached threads may still run). Tests leave it off and get the code back.
  bool end_process_on_exit = false;
  /// SIGTERM, SIGINT and SIGHUP end the loop through the quit path (ExitSignals); the process
  /// then ends by that signal. Off in tests that run in the test's own process.
  bool exit_signals = false;
};

/// The application context: the manifest as the framework takes it (identity, the declared
/// windows, the default icon). Changes nothing outside the value.
framework::AppConfig build_app_context(const core::Env& env);

/// Runs `fn` on a new thread with an explicit stack of `stack_bytes` and waits for it. Fails
/// with kContextThreadText, ": " and the system's description when the thread cannot start.
core::Result<void> run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& fn);

/// The whole start-up; answers the process's exit code: 0 for a second instance (after writing
/// kAnotherInstanceText), 101 for a start-up failure (after writing its text to standard
/// error), else the code the application asked to exit with. After the loop the services'
/// input facility is ended (the keycodes it borrowed are emptied).
int run(core::Env& env, Launch launch);

}  // namespace quillorin::app
