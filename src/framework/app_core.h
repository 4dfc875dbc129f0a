#pragma once
// What the applications of every engine share (framework/gtk, framework/headless): the manifest
// and the environment, the windows by label and the rules a new one meets, the backend's own
// listeners, the window-event handler and the setup hook, the exit code and the relaunch asked
// for, the plugins and the updater, the trays kept until exit, the opener's scope and the start
// that creates the manifest's windows and runs the hook. An engine adds what its platform does:
// building windows, reaching the pages, the loop, the dialogs. Thread-safe; no handler or
// listener is called with the core's lock held, so they may call back into the app.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/env.h"
#include "core/json.h"
#include "core/result.h"
#include "framework/app.h"

namespace quillorin::framework {

class AppCore : public App {
 public:
  core::Env& env() override { return env_; }
  core::Result<std::filesystem::path> app_data_dir() const override;
  const AppConfig& config() const override { return config_; }

  std::shared_ptr<Window> get_window(std::string_view label) override;
  std::vector<std::shared_ptr<Window>> windows() override;
  std::uint64_t listen(std::string_view event, std::function<void(const core::Json&)> fn) override;
  void unlisten(std::uint64_t id) override;
  /// Keeps the first code asked, then ends the loop (end_loop).
  void exit(int code) override;
  void set_window_event_handler(WindowEventHandler handler) override;
  void set_setup_hook(SetupHook hook) override;
  core::Result<void> register_plugin(Plugin plugin) override;
  bool has_plugin(Plugin plugin) const override;
  void set_updater(std::shared_ptr<UpdaterBackend> backend) override;
  std::shared_ptr<UpdaterBackend> updater() const override;

  /// The exit code asked so far.
  std::optional<int> exit_code() const;
  /// The line start() wrote when start-up failed ("Failed to setup app: ..."); nullopt otherwise.
  std::optional<std::string> startup_failure() const;

 protected:
  /// `env` must outlive the app.
  AppCore(core::Env& env, AppConfig config);

  /// What exit() does once the code is kept, e.g. quit the loop; any thread.
  virtual void end_loop() {}

  /// The rules a new window's label meets: not in use ("a window with label `L` already
  /// exists"), not empty ("a window needs a label").
  core::Result<void> check_label(const std::string& label) const;
  /// Takes `window` into the table under its label, when check_label lets it.
  core::Result<void> add_window(std::shared_ptr<Window> window);
  /// Takes `window` out of the table, when it is still the one under its label.
  void remove_window(const Window& window);
  /// Empties the table, answering what it held.
  std::vector<std::shared_ptr<Window>> take_windows();
  /// The engine's own windows: the table holds only what the engine added.
  template <class W>
  std::shared_ptr<W> window_as(std::string_view label) {
    return std::static_pointer_cast<W>(get_window(label));
  }
  template <class W>
  std::vector<std::shared_ptr<W>> windows_as() {
    std::vector<std::shared_ptr<W>> out;
    for (auto& w : windows()) out.push_back(std::static_pointer_cast<W>(w));
    return out;
  }

  /// Calls the backend's listeners of `event`.
  void tell_listeners(std::string_view event, const core::Json& payload);
  /// Sends `event` to the window-event handler, when there is one.
  void call_window_event_handler(WindowEvent& event);
  /// Keeps `tray` until the app goes; answers it.
  std::shared_ptr<Tray> keep_tray(std::shared_ptr<Tray> tray);
  std::vector<std::shared_ptr<Tray>> kept_trays() const;
  /// Fails with "Not allowed to open url URL" unless the capability's opener scope allows it.
  core::Result<void> check_opener(std::string_view url) const;
  /// Asks for a relaunch: the loop ends with 0 and the engine starts the program again.
  void ask_relaunch();
  bool relaunch_asked() const;
  /// Creates the manifest's windows, then runs the setup hook. On failure writes
  /// "Failed to setup app: " and the reason to standard error, keeps that line
  /// (startup_failure) and answers false.
  bool start();

 private:
  core::Result<void> check_label_locked(const std::string& label) const;

  core::Env& env_;
  const AppConfig config_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Window>, std::less<>> windows_;
  std::map<std::uint64_t, std::pair<std::string, std::function<void(const core::Json&)>>> listeners_;
  std::uint64_t next_listener_ = 1;
  WindowEventHandler window_event_handler_;
  SetupHook setup_hook_;
  std::optional<int> exit_code_;
  bool relaunch_ = false;
  std::optional<std::string> startup_failure_;
  std::vector<std::shared_ptr<Tray>> trays_;
  std::vector<Plugin> plugins_;
  std::shared_ptr<UpdaterBackend> updater_;
};

}  // namespace quillorin::framework
