#pragma once
// One qcmd session: the real command table with every subsystem's handlers, on the headless
// application handle. Requests are JSON lines {"cmd": NAME, "args": {...}}; each answers the
// events emitted while it ran, then one reply line.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/services.h"
#include "commands/dispatcher.h"
#include "commands/registry.h"
#include "core/env.h"
#include "core/result.h"
#include "core/runtime.h"
#include "framework/headless/headless_app.h"
#include "state/app_state.h"

namespace quillorin::qcmd {

/// Runs requests one after the other; an asynchronous command is awaited before handle_line
/// returns. Threads: handle_line is called from one thread at a time, which stands in for the main
/// thread. Ownership: owns the app, state, registry, runtime and dispatcher; the runtime stops
/// before the things its tasks use.
class Session {
 public:
  /// A session on its own environment made of `vars`, with qcmd's own services.
  explicit Session(std::map<std::string, std::string> vars);
  /// A session on `env`, which must outlive it, with qcmd's own services.
  explicit Session(core::Env& env);
  /// A session on `env` with the services `make` builds for its application.
  Session(core::Env& env, const std::function<app::Services(framework::App&)>& make);
  ~Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  /// The output lines of one request, in order: {"event": NAME, ["target": LABEL,] "payload": ...}
  /// for each event emitted while it ran, then {"ok": VALUE} or {"err": TEXT}. A line that is not a
  /// JSON object with a string "cmd" gives one {"err": ...} line. Compact JSON; byte lists print as
  /// arrays of numbers.
  std::vector<std::string> handle_line(std::string_view line);

  core::Env& env() { return env_; }
  framework::headless::HeadlessApp& app() { return app_; }
  const std::shared_ptr<state::AppState>& state() const { return state_; }
  /// The application directory the commands use ($XDG_DATA_HOME/com.quillorin.app).
  core::Result<std::filesystem::path> app_data_dir() const { return app_.app_data_dir(); }
  /// The command table the requests run on.
  commands::Registry& registry() { return registry_; }

 private:
  std::optional<core::Env> owned_env_;
  core::Env& env_;
  framework::headless::HeadlessApp app_;
  std::shared_ptr<state::AppState> state_ = state::AppState::create();
  app::Services services_;
  commands::Registry registry_;
  // Declared after everything its tasks use, so it stops before they go.
  core::Runtime runtime_{2, 2};
  commands::Dispatcher dispatcher_;
};

/// qcmd's services: the real ones that need no display (the libsodium protector over the
/// application directory, the XDG autostart entry), the window-less desktop for the rest.
app::Services qcmd_services(framework::App& app);

/// The JSON text a reply or event shows in qcmd's output: binary values (byte lists) become arrays
/// of numbers, everything else is written compact.
std::string output_json(const core::Json& value);

}  // namespace quillorin::qcmd
