/*
 * Holds the state of a running application that threads share: its windows, listeners, plugins,
 * trays and exit code, guarded by one mutex. Listeners, the window event handler and the setup
 * hook are copied under the lock and called after it is released, so they may call back into this
 * object. start creates the configured windows and then runs the hook; exit records a code and
 * asks end_loop to stop the loop.
 */
#include "framework/app_core.h"

#include <algorithm>
#include <iostream>

#include "core/paths.h"

namespace quillorin::framework {

// plugins_ is copied from config_, not from the moved parameter, so config_ must be declared
// before it in the class. Later registrations extend the copy and leave the manifest's list
// unchanged.
AppCore::AppCore(core::Env& env, AppConfig config) : env_(env), config_(std::move(config)), plugins_(config_.plugins) {}

core::Result<std::filesystem::path> AppCore::app_data_dir() const { return core::resolve_app_data_dir(env_); }

std::shared_ptr<Window> AppCore::get_window(std::string_view label) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Window>> AppCore::windows() {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<Window>> out;
  out.reserve(windows_.size());
  for (auto& [label, w] : windows_) out.push_back(w);
  return out;
}

// The caller must hold mu_. This lets add_window check and insert under one lock, so two threads
// cannot both claim a label.
core::Result<void> AppCore::check_label_locked(const std::string& label) const {
  if (windows_.count(label) != 0) return core::err("a window with label `" + label + "` already exists");
  if (label.empty()) return core::err("a window needs a label");
  return core::ok();
}

// The answer can be outdated once the lock is released, which is why add_window checks again.
core::Result<void> AppCore::check_label(const std::string& label) const {
  std::lock_guard lock(mu_);
  return check_label_locked(label);
}

core::Result<void> AppCore::add_window(std::shared_ptr<Window> window) {
  std::lock_guard lock(mu_);
  Q_TRY_VOID(check_label_locked(window->label()));
  // Copied first, because the window pointer is moved away in the next call.
  const std::string label = window->label();
  windows_.emplace(label, std::move(window));
  return core::ok();
}

void AppCore::remove_window(const Window& window) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(window.label());
  // Comparing the object as well as the label keeps a late removal from dropping a newer window
  // that has taken over the same label.
  if (it != windows_.end() && it->second.get() == &window) windows_.erase(it);
}

std::vector<std::shared_ptr<Window>> AppCore::take_windows() {
  std::vector<std::shared_ptr<Window>> out;
  std::lock_guard lock(mu_);
  // Moving leaves null pointers in the table, so it is cleared under the same lock before
  // get_window could hand one out.
  for (auto& [label, w] : windows_) out.push_back(std::move(w));
  windows_.clear();
  return out;
}

std::uint64_t AppCore::listen(std::string_view event, std::function<void(const core::Json&)> fn) {
  std::lock_guard lock(mu_);
  auto id = next_listener_++;
  listeners_.emplace(id, std::make_pair(std::string(event), std::move(fn)));
  return id;
}

void AppCore::unlisten(std::uint64_t id) {
  std::lock_guard lock(mu_);
  listeners_.erase(id);
}

void AppCore::tell_listeners(std::string_view event, const core::Json& payload) {
  // Listeners run on the calling thread. One removed after this copy is made can still be called
  // for the current event.
  std::vector<std::function<void(const core::Json&)>> to_call;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, l] : listeners_) {
      if (l.first == event) to_call.push_back(l.second);
    }
  }
  for (auto& fn : to_call) fn(payload);
}

void AppCore::exit(int code) {
  {
    std::lock_guard lock(mu_);
    // The first code wins: exit(3) followed by exit(0) still answers 3, though end_loop is called
    // both times.
    if (!exit_code_) exit_code_ = code;
  }
  end_loop();
}

std::optional<int> AppCore::exit_code() const {
  std::lock_guard lock(mu_);
  return exit_code_;
}

void AppCore::ask_relaunch() {
  {
    std::lock_guard lock(mu_);
    // Set before exit, so that whoever sees the loop end already finds the flag. If an exit code
    // was recorded earlier, that code stays and the relaunch is still noted.
    relaunch_ = true;
  }
  exit(0);
}

bool AppCore::relaunch_asked() const {
  std::lock_guard lock(mu_);
  return relaunch_;
}

void AppCore::set_window_event_handler(WindowEventHandler handler) {
  std::lock_guard lock(mu_);
  window_event_handler_ = std::move(handler);
}

void AppCore::call_window_event_handler(WindowEvent& event) {
  WindowEventHandler handler;
  {
    std::lock_guard lock(mu_);
    handler = window_event_handler_;
  }
  if (handler) handler(event);
}

void AppCore::set_setup_hook(SetupHook hook) {
  std::lock_guard lock(mu_);
  setup_hook_ = std::move(hook);
}

bool AppCore::start() {
  SetupHook hook;
  {
    std::lock_guard lock(mu_);
    hook = setup_hook_;
  }
  // Run on the spot, so that a window failure and a hook failure end in the same reporting below.
  // The first window that fails stops the remaining ones and the hook; windows created before it
  // are not removed here.
  auto started = [&]() -> core::Result<void> {
    for (const auto& w : config_.windows) {
      auto created = create_window(w);
      if (!created) return core::err(created.error());
    }
    if (!hook) return core::ok();
    auto r = hook(*this);
    if (!r) return core::err("error encountered during setup hook: " + r.error());
    return core::ok();
  }();
  if (started) return true;
  std::string line = "Failed to setup app: " + started.error();
  std::cerr << line << std::endl;
  std::lock_guard lock(mu_);
  // Kept so that startup_failure can return the same text that was printed.
  startup_failure_ = std::move(line);
  return false;
}

std::optional<std::string> AppCore::startup_failure() const {
  std::lock_guard lock(mu_);
  return startup_failure_;
}

core::Result<void> AppCore::register_plugin(Plugin plugin) {
  std::lock_guard lock(mu_);
  // The search and the insertion share one lock, so of two simultaneous registrations of a plugin
  // exactly one succeeds.
  if (std::find(plugins_.begin(), plugins_.end(), plugin) != plugins_.end()) {
    return core::err("the plugin is already registered");
  }
  plugins_.push_back(plugin);
  return core::ok();
}

bool AppCore::has_plugin(Plugin plugin) const {
  std::lock_guard lock(mu_);
  return std::find(plugins_.begin(), plugins_.end(), plugin) != plugins_.end();
}

void AppCore::set_updater(std::shared_ptr<UpdaterBackend> backend) {
  std::lock_guard lock(mu_);
  updater_ = std::move(backend);
}

std::shared_ptr<UpdaterBackend> AppCore::updater() const {
  std::lock_guard lock(mu_);
  return updater_;
}

std::shared_ptr<Tray> AppCore::keep_tray(std::shared_ptr<Tray> tray) {
  std::lock_guard lock(mu_);
  // The stored pointer keeps the tray alive even when the caller drops the returned one.
  trays_.push_back(tray);
  return tray;
}

std::vector<std::shared_ptr<Tray>> AppCore::kept_trays() const {
  std::lock_guard lock(mu_);
  return trays_;
}

// Only gives the verdict of the manifest's capability; opening the address is left to the caller.
core::Result<void> AppCore::check_opener(std::string_view url) const {
  if (!opener_scope_allows(config_.capability, url)) return core::err("Not allowed to open url " + std::string(url));
  return core::ok();
}

}  // namespace quillorin::framework
