#pragma once
// The only way the program reads or writes environment variables.

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quillorin::core {

/// A mutex-guarded copy of the environment. The process environment is copied once; set and
/// unset change only the copy, so no library thread races a setenv and child processes (the
/// webview's own) never inherit the API keys that the settings put here.
/// Thread-safe: every member may be called from any thread.
class Env {
 public:
  /// An empty environment (tests).
  Env() = default;
  /// A copy of the given variables.
  explicit Env(const std::map<std::string, std::string>& vars) : vars_(vars.begin(), vars.end()) {}
  /// A copy of the current process environment.
  static Env from_process();

  /// The value; a missing variable, or one that is not valid UTF-8, reads as the empty text.
  std::string get(std::string_view name) const;
  /// The value when the variable exists (even when empty); nullopt when it is missing.
  /// Invalid UTF-8 reads as missing, as for get().
  std::optional<std::string> lookup(std::string_view name) const;
  /// Whether the variable exists (its value may be empty or invalid UTF-8).
  bool contains(std::string_view name) const;
  void set(std::string_view name, std::string_view value);
  void unset(std::string_view name);
  /// Sets a value that serves this run only (a key a .env file supplied): nothing that persists
  /// values (keys.env) writes it. A later set() or unset() of the name ends the mark.
  void set_for_run(std::string_view name, std::string_view value);
  /// Whether the value was set by set_for_run (and not set or unset since).
  bool for_run_only(std::string_view name) const;
  /// Every variable, for diagnostics and tests.
  std::map<std::string, std::string> snapshot() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> vars_;
  std::set<std::string, std::less<>> for_run_;
};

/// The process-wide environment copy, taken from the process environment on first use.
/// Only the composition root and qcmd reach for it; modules receive an Env&.
Env& process_env();

/// Gives a library switch (a variable WebKit or GLib reads from the process environment) a
/// default: unless the user's environment names it already, it is set in the process
/// environment, which the webview's child processes inherit, and in `env`. Only for switches,
/// never for a secret. Call before any other thread runs: setenv races every getenv.
void set_library_default(Env& env, std::string_view name, std::string_view value);

}  // namespace quillorin::core
