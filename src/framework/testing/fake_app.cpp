#include "framework/testing/fake_app.h"

#include <iostream>

#include "core/paths.h"
#include "framework/capability.h"

namespace quillorin::framework::testing {
namespace {

Monitor default_monitor() {
  Monitor m;
  m.name = "FAKE-1";
  m.size = {1920, 1080};
  m.work_size = {1920, 1040};
  m.primary = true;
  return m;
}

core::Json filters_json(const std::vector<DialogFilter>& filters) {
  core::Json out = core::Json::array();
  for (const auto& f : filters) out.push_back({{"name", f.name}, {"extensions", f.extensions}});
  return out;
}

}  // namespace

FakeApp::FakeApp(core::Env& env) : FakeApp(env, AppConfig{}) {}

FakeApp::FakeApp(core::Env& env, AppConfig config)
    : env_(env), config_(std::move(config)), monitors_{default_monitor()}, plugins_(config_.plugins) {}

FakeApp::~FakeApp() {
  for (auto& w : created_) w->detach();
}

core::Result<std::filesystem::path> FakeApp::app_data_dir() const { return core::resolve_app_data_dir(env_); }

void FakeApp::record_emit(EmitRecord record) {
  std::lock_guard lock(mu_);
  emits_.push_back(std::move(record));
}

core::Result<void> FakeApp::emit(std::string_view event, const core::Json& payload) {
  std::vector<std::function<void(const core::Json&)>> to_call;
  {
    std::lock_guard lock(mu_);
    if (emit_failure_) return core::err(*emit_failure_);
    emits_.push_back({"", std::string(event), payload});
    for (auto& [id, l] : listeners_) {
      if (l.first == event) to_call.push_back(l.second);
    }
  }
  for (auto& fn : to_call) fn(payload);
  return core::ok();
}

core::Result<void> FakeApp::emit_to(std::string_view label, std::string_view event, const core::Json& payload) {
  std::lock_guard lock(mu_);
  if (emit_failure_) return core::err(*emit_failure_);
  emits_.push_back({std::string(label), std::string(event), payload});
  return core::ok();
}

void FakeApp::exit(int code) {
  std::lock_guard lock(mu_);
  if (!exit_code_) exit_code_ = code;
}

std::shared_ptr<Window> FakeApp::get_window(std::string_view label) { return fake_window(label); }

std::shared_ptr<FakeWindow> FakeApp::fake_window(std::string_view label) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Window>> FakeApp::windows() {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<Window>> out;
  for (auto& [label, w] : windows_) out.push_back(w);
  return out;
}

core::Result<std::shared_ptr<Window>> FakeApp::create_window(const WindowConfig& config) {
  std::shared_ptr<FakeWindow> window;
  std::shared_ptr<FakeWindow> unfocus;
  {
    std::lock_guard lock(mu_);
    if (window_failure_) return core::err(*window_failure_);
    if (windows_.count(config.label) != 0) {
      return core::err("a window with label `" + config.label + "` already exists");
    }
    FakeWindowState s;
    if (!monitors_.empty()) s.monitor = monitors_.front();
    s.scale_factor = s.monitor ? s.monitor->scale_factor : 1.0;
    if (config.position) {
      s.outer_position = {round_i32(config.position->x * s.scale_factor),
                          round_i32(config.position->y * s.scale_factor)};
    } else if (config.center && s.monitor) {
      s.outer_position = {
          s.monitor->position.x + round_i32((s.monitor->size.width - config.width * s.scale_factor) / 2),
          s.monitor->position.y + round_i32((s.monitor->size.height - config.height * s.scale_factor) / 2)};
    } else if (s.monitor) {
      s.outer_position = s.monitor->position;
    }
    s.inner_position = s.outer_position;
    s.inner_size = {round_u32(config.width * s.scale_factor), round_u32(config.height * s.scale_factor)};
    s.outer_size = s.inner_size;
    s.visible = config.visible;
    s.focused = config.visible && config.focus && config.focusable;
    s.always_on_top = config.always_on_top;
    s.minimizable = config.minimizable;
    s.focusable = config.focusable;
    window = std::make_shared<FakeWindow>(this, config, std::move(s), next_native_handle_++);
    windows_.emplace(config.label, window);
    created_.push_back(window);
  }
  if (window->state().focused) unfocus_others(config.label);
  return std::shared_ptr<Window>(window);
}

void FakeApp::unfocus_others(const std::string& label) {
  std::vector<std::shared_ptr<FakeWindow>> others;
  {
    std::lock_guard lock(mu_);
    for (auto& [l, w] : windows_) {
      if (l != label) others.push_back(w);
    }
  }
  for (auto& w : others) {
    bool lost = false;
    {
      std::lock_guard lock(w->mu_);
      lost = w->state_.focused;
      w->state_.focused = false;
    }
    if (lost) {
      WindowEvent e{WindowEventKind::Unfocused, w->label()};
      window_event(e);
    }
  }
}

void FakeApp::window_event(WindowEvent& event) {
  WindowEventHandler handler;
  {
    std::lock_guard lock(mu_);
    handler = window_event_handler_;
  }
  if (handler) handler(event);
}

void FakeApp::window_destroyed(const std::string& label) {
  {
    std::lock_guard lock(mu_);
    windows_.erase(label);
  }
  WindowEvent e{WindowEventKind::Destroyed, label};
  window_event(e);
}

core::Result<std::vector<Monitor>> FakeApp::monitors() {
  std::lock_guard lock(mu_);
  return monitors_;
}

core::Result<PhysicalPosition> FakeApp::cursor_position() {
  std::lock_guard lock(mu_);
  return cursor_;
}

std::uint64_t FakeApp::listen(std::string_view event, std::function<void(const core::Json&)> fn) {
  std::lock_guard lock(mu_);
  auto id = next_listener_++;
  listeners_.emplace(id, std::make_pair(std::string(event), std::move(fn)));
  return id;
}

void FakeApp::unlisten(std::uint64_t id) {
  std::lock_guard lock(mu_);
  listeners_.erase(id);
}

void FakeApp::set_command_handler(CommandHandler handler) {
  std::lock_guard lock(mu_);
  command_handler_ = std::move(handler);
}

void FakeApp::set_window_event_handler(WindowEventHandler handler) {
  std::lock_guard lock(mu_);
  window_event_handler_ = std::move(handler);
}

void FakeApp::set_setup_hook(SetupHook hook) {
  std::lock_guard lock(mu_);
  setup_hook_ = std::move(hook);
}

int FakeApp::run() {
  auto fail = [&](const std::string& text) {
    std::string line = "Failed to setup app: " + text;
    std::cerr << line << "\n";
    std::lock_guard lock(mu_);
    startup_failure_ = std::move(line);
    return kStartupFailureExitCode;
  };
  SetupHook hook;
  {
    std::lock_guard lock(mu_);
    hook = setup_hook_;
  }
  if (auto started = create_windows_and_run_setup(*this, config_.windows, hook); !started) {
    return fail(started.error());
  }
  std::lock_guard lock(mu_);
  return exit_code_.value_or(0);
}

core::Result<void> FakeApp::plugin_check(const std::string& op, core::Json detail) {
  std::lock_guard lock(mu_);
  if (auto it = plugin_failures_.find(op); it != plugin_failures_.end()) return core::err(it->second);
  plugin_requests_.push_back({op, std::move(detail)});
  return core::ok();
}

core::Result<void> FakeApp::register_plugin(Plugin plugin) {
  std::lock_guard lock(mu_);
  if (auto it = plugin_failures_.find("register_plugin"); it != plugin_failures_.end()) return core::err(it->second);
  return plugins_.add(plugin);
}

bool FakeApp::has_plugin(Plugin plugin) const {
  std::lock_guard lock(mu_);
  return plugins_.contains(plugin);
}

core::Result<std::shared_ptr<Tray>> FakeApp::create_tray(TrayConfig config) {
  std::lock_guard lock(mu_);
  if (tray_failure_) return core::err(*tray_failure_);
  auto tray = std::make_shared<FakeTray>(std::move(config));
  trays_.push_back(tray);
  return std::shared_ptr<Tray>(tray);
}

core::Result<void> FakeApp::open_url(std::string_view url) {
  if (!opener_scope_allows(config_.capability, url)) return core::err("Not allowed to open url " + std::string(url));
  return plugin_check("open_url", {{"url", opener_url(url)}});  // what the handler would get
}

void FakeApp::open_file_dialog(std::string_view parent_label, const OpenDialogOptions& options,
                               std::function<void(core::Result<std::vector<std::string>>)> done) {
  auto r = plugin_check("open_file_dialog", {{"parent", parent_label},
                                             {"title", options.title},
                                             {"defaultPath", options.default_path},
                                             {"filters", filters_json(options.filters)},
                                             {"multiple", options.multiple},
                                             {"directory", options.directory}});
  if (!r) return done(std::move(r).take_error());
  std::vector<std::string> answer;
  {
    std::lock_guard lock(mu_);
    answer = open_answer_;
  }
  done(std::move(answer));
}

void FakeApp::save_file_dialog(std::string_view parent_label, const SaveDialogOptions& options,
                               std::function<void(core::Result<std::optional<std::string>>)> done) {
  auto r = plugin_check("save_file_dialog", {{"parent", parent_label},
                                             {"title", options.title},
                                             {"defaultPath", options.default_path},
                                             {"filters", filters_json(options.filters)}});
  if (!r) return done(std::move(r).take_error());
  std::optional<std::string> answer;
  {
    std::lock_guard lock(mu_);
    answer = save_answer_;
  }
  done(std::move(answer));
}

void FakeApp::message_dialog(std::string_view parent_label, const MessageDialogOptions& options,
                             std::function<void(core::Result<std::string>)> done) {
  auto r = plugin_check("message_dialog", {{"parent", parent_label},
                                           {"message", options.message},
                                           {"title", options.title},
                                           {"kind", static_cast<int>(options.kind)},
                                           {"buttons", static_cast<int>(options.buttons)}});
  if (!r) return done(std::move(r).take_error());
  std::string answer;
  {
    std::lock_guard lock(mu_);
    answer = message_answer_;
  }
  done(std::move(answer));
}

core::Result<void> FakeApp::notify(const Notification& notification) {
  return plugin_check("notify", {{"title", notification.title}, {"body", notification.body}});
}

core::Result<void> FakeApp::relaunch() {
  Q_TRY_VOID(plugin_check("relaunch", nullptr));
  std::lock_guard lock(mu_);
  relaunch_ = true;
  if (!exit_code_) exit_code_ = 0;
  return core::ok();
}

std::vector<EmitRecord> FakeApp::emits() const {
  std::lock_guard lock(mu_);
  return emits_;
}

std::vector<EmitRecord> FakeApp::take_emits() {
  std::lock_guard lock(mu_);
  return std::exchange(emits_, {});
}

std::optional<int> FakeApp::exit_code() const {
  std::lock_guard lock(mu_);
  return exit_code_;
}

std::vector<std::shared_ptr<FakeWindow>> FakeApp::created_windows() const {
  std::lock_guard lock(mu_);
  return created_;
}

std::vector<std::shared_ptr<FakeTray>> FakeApp::trays() const {
  std::lock_guard lock(mu_);
  return trays_;
}

std::vector<PluginRecord> FakeApp::plugin_requests() const {
  std::lock_guard lock(mu_);
  return plugin_requests_;
}

std::optional<std::string> FakeApp::startup_failure() const {
  std::lock_guard lock(mu_);
  return startup_failure_;
}

bool FakeApp::relaunch_requested() const {
  std::lock_guard lock(mu_);
  return relaunch_;
}

void FakeApp::fail_emits_for_testing(std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  emit_failure_ = std::move(text);
}

void FakeApp::fail_window_creation_for_testing(std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  window_failure_ = std::move(text);
}

void FakeApp::fail_tray_creation_for_testing(std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  tray_failure_ = std::move(text);
}

void FakeApp::fail_plugin_for_testing(std::string op, std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  if (text) {
    plugin_failures_[std::move(op)] = std::move(*text);
  } else {
    plugin_failures_.erase(op);
  }
}

void FakeApp::set_monitors_for_testing(std::vector<Monitor> monitors) {
  std::lock_guard lock(mu_);
  monitors_ = std::move(monitors);
}

void FakeApp::set_cursor_position_for_testing(PhysicalPosition p) {
  std::lock_guard lock(mu_);
  cursor_ = p;
}

void FakeApp::set_open_dialog_answer_for_testing(std::vector<std::string> paths) {
  std::lock_guard lock(mu_);
  open_answer_ = std::move(paths);
}

void FakeApp::set_save_dialog_answer_for_testing(std::optional<std::string> path) {
  std::lock_guard lock(mu_);
  save_answer_ = std::move(path);
}

void FakeApp::set_message_dialog_answer_for_testing(std::string button) {
  std::lock_guard lock(mu_);
  message_answer_ = std::move(button);
}

bool FakeApp::invoke_for_testing(Invocation invocation) {
  CommandHandler handler;
  {
    std::lock_guard lock(mu_);
    handler = command_handler_;
  }
  if (!handler) return false;
  return handler(std::move(invocation));
}

WindowEvent FakeApp::send_window_event_for_testing(WindowEvent event) {
  window_event(event);
  return event;
}

}  // namespace quillorin::framework::testing
