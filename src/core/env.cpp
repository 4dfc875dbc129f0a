/*
 * Copies the process environment into a map and serves reads and changes from that copy. One mutex
 * guards both the values and the run-only marks; it isn't recursive, so code holding it must not
 * call another member that locks. set_library_default also writes to the real environment, so the
 * two agree on that name.
 */
#include "core/env.h"

#include <cstdlib>

#include "core/text.h"

extern char** environ;  // NOLINT: POSIX provides it without a header declaration

namespace quillorin::core {

Env Env::from_process() {
  std::map<std::string, std::string> vars;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    // Only the first '=' splits, so "A=b=c" gives A the value "b=c"; emplace keeps the first entry
    // when a name comes twice.
    vars.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return Env(vars);
}

std::string Env::get(std::string_view name) const { return lookup(name).value_or(std::string()); }

std::optional<std::string> Env::lookup(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = vars_.find(name);
  // The bad bytes stay in the map, so contains() is true where this gives nullopt.
  if (it == vars_.end() || !is_valid_utf8(it->second)) return std::nullopt;
  return it->second;
}

bool Env::contains(std::string_view name) const {
  std::lock_guard lock(mu_);
  return vars_.find(name) != vars_.end();
}

void Env::set(std::string_view name, std::string_view value) {
  std::lock_guard lock(mu_);
  vars_.insert_or_assign(std::string(name), std::string(value));
  if (auto mark = for_run_.find(name); mark != for_run_.end()) for_run_.erase(mark);
}

void Env::unset(std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = vars_.find(name);
  if (it != vars_.end()) vars_.erase(it);
  if (auto mark = for_run_.find(name); mark != for_run_.end()) for_run_.erase(mark);
}

void Env::set_for_run(std::string_view name, std::string_view value) {
  std::lock_guard lock(mu_);
  vars_.insert_or_assign(std::string(name), std::string(value));
  for_run_.insert(std::string(name));
}

bool Env::for_run_only(std::string_view name) const {
  std::lock_guard lock(mu_);
  return for_run_.find(name) != for_run_.end();
}

std::map<std::string, std::string> Env::snapshot() const {
  std::lock_guard lock(mu_);
  // vars_ has a transparent comparator and so another map type, hence the copy by range.
  return {vars_.begin(), vars_.end()};
}

Env& process_env() {
  static Env env = Env::from_process();
  return env;
}

void set_library_default(Env& env, std::string_view name, std::string_view value) {
  const std::string n(name);
  // A variable set to empty text counts as present in both checks and keeps its value.
  if (std::getenv(n.c_str()) != nullptr || env.contains(name)) return;
  ::setenv(n.c_str(), std::string(value).c_str(), 0);
  env.set(name, value);
}

}  // namespace quillorin::core
