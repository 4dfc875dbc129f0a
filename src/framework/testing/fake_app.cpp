#include "framework/testing/fake_app.h"

#include <cmath>
#include <iostream>

#include "core/paths.h"
#include "framework/capability.h"

namespace quillorin::framework::testing {
namespace {

std::int32_t round_i32(double v) { return static_cast<std::int32_t>(std::lround(v)); }
std::uint32_t round_u32(double v) { return v <= 0 ? 0u : static_cast<std::uint32_t>(std::lround(v)); }

std::string closed_text(const std::string& label) { return "the window `" + label + "` is closed"; }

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

std::string_view window_op_name(WindowOp op) {
  switch (op) {
    case WindowOp::OuterPosition: return "outer_position";
    case WindowOp::InnerPosition: return "inner_position";
    case WindowOp::OuterSize: return "outer_size";
    case WindowOp::InnerSize: return "inner_size";
    case WindowOp::ScaleFactor: return "scale_factor";
    case WindowOp::CurrentMonitor: return "current_monitor";
    case WindowOp::IsVisible: return "is_visible";
    case WindowOp::IsMinimized: return "is_minimized";
    case WindowOp::IsFocused: return "is_focused";
    case WindowOp::IsFocusable: return "is_focusable";
    case WindowOp::Show: return "show";
    case WindowOp::Hide: return "hide";
    case WindowOp::Close: return "close";
    case WindowOp::Destroy: return "destroy";
    case WindowOp::SetFocus: return "set_focus";
    case WindowOp::Unminimize: return "unminimize";
    case WindowOp::SetPosition: return "set_position";
    case WindowOp::SetPositionLogical: return "set_position_logical";
    case WindowOp::SetSize: return "set_size";
    case WindowOp::SetSizeLogical: return "set_size_logical";
    case WindowOp::SetAlwaysOnTop: return "set_always_on_top";
    case WindowOp::SetMinimizable: return "set_minimizable";
    case WindowOp::SetFocusable: return "set_focusable";
    case WindowOp::StartDragging: return "start_dragging";
    case WindowOp::Eval: return "eval";
    case WindowOp::Emit: return "emit";
  }
  return "unknown";
}

// --- FakeWindow ------------------------------------------------------------------------------

FakeWindow::FakeWindow(FakeApp* app, WindowConfig config, FakeWindowState state, std::uint64_t native_handle)
    : config_(std::move(config)), native_handle_(native_handle), app_(app), state_(std::move(state)) {}

core::Result<void> FakeWindow::check_locked(WindowOp op) const {
  if (auto it = failures_.find(op); it != failures_.end()) return core::err(it->second);
  if (state_.destroyed) return core::err(closed_text(config_.label));
  return core::ok();
}

template <class T, class Get>
core::Result<T> FakeWindow::query(WindowOp op, Get get) const {
  std::lock_guard lock(mu_);
  Q_TRY_VOID(check_locked(op));
  return T(get(state_));
}

core::Result<PhysicalPosition> FakeWindow::outer_position() const {
  return query<PhysicalPosition>(WindowOp::OuterPosition, [](const FakeWindowState& s) { return s.outer_position; });
}
core::Result<PhysicalPosition> FakeWindow::inner_position() const {
  return query<PhysicalPosition>(WindowOp::InnerPosition, [](const FakeWindowState& s) { return s.inner_position; });
}
core::Result<PhysicalSize> FakeWindow::outer_size() const {
  return query<PhysicalSize>(WindowOp::OuterSize, [](const FakeWindowState& s) { return s.outer_size; });
}
core::Result<PhysicalSize> FakeWindow::inner_size() const {
  return query<PhysicalSize>(WindowOp::InnerSize, [](const FakeWindowState& s) { return s.inner_size; });
}
core::Result<double> FakeWindow::scale_factor() const {
  return query<double>(WindowOp::ScaleFactor, [](const FakeWindowState& s) { return s.scale_factor; });
}
core::Result<std::optional<Monitor>> FakeWindow::current_monitor() const {
  return query<std::optional<Monitor>>(WindowOp::CurrentMonitor, [](const FakeWindowState& s) { return s.monitor; });
}
core::Result<bool> FakeWindow::is_visible() const {
  return query<bool>(WindowOp::IsVisible, [](const FakeWindowState& s) { return s.visible; });
}
core::Result<bool> FakeWindow::is_minimized() const {
  return query<bool>(WindowOp::IsMinimized, [](const FakeWindowState& s) { return s.minimized; });
}
core::Result<bool> FakeWindow::is_focused() const {
  return query<bool>(WindowOp::IsFocused, [](const FakeWindowState& s) { return s.focused; });
}
core::Result<bool> FakeWindow::is_focusable() const {
  return query<bool>(WindowOp::IsFocusable, [](const FakeWindowState& s) { return s.focusable; });
}

core::Result<void> FakeWindow::apply(WindowRequest request) {
  std::vector<WindowEvent> events;
  FakeApp* app = nullptr;
  bool took_focus = false;
  {
    std::lock_guard lock(mu_);
    Q_TRY_VOID(check_locked(request.op));
    auto& s = state_;
    const auto old_pos = s.outer_position;
    const auto old_size = s.inner_size;
    const bool old_focus = s.focused;
    const bool old_minimized = s.minimized;
    auto move_to = [&](PhysicalPosition p) {
      s.inner_position.x += p.x - s.outer_position.x;
      s.inner_position.y += p.y - s.outer_position.y;
      s.outer_position = p;
    };
    auto resize_to = [&](PhysicalSize z) {
      const auto dw = static_cast<std::int64_t>(s.outer_size.width) - s.inner_size.width;
      const auto dh = static_cast<std::int64_t>(s.outer_size.height) - s.inner_size.height;
      s.inner_size = z;
      s.outer_size = {static_cast<std::uint32_t>(std::max<std::int64_t>(0, z.width + dw)),
                      static_cast<std::uint32_t>(std::max<std::int64_t>(0, z.height + dh))};
    };
    switch (request.op) {
      case WindowOp::Show: s.visible = true; break;
      case WindowOp::Hide:
        s.visible = false;
        s.focused = false;
        break;
      case WindowOp::SetFocus:
        s.focused = true;
        s.minimized = false;
        took_focus = true;
        break;
      case WindowOp::Unminimize: s.minimized = false; break;
      case WindowOp::SetPosition: move_to(*request.position); break;
      case WindowOp::SetPositionLogical:
        move_to({round_i32(request.logical_position->x * s.scale_factor),
                 round_i32(request.logical_position->y * s.scale_factor)});
        break;
      case WindowOp::SetSize: resize_to(*request.size); break;
      case WindowOp::SetSizeLogical:
        resize_to({round_u32(request.logical_size->width * s.scale_factor),
                   round_u32(request.logical_size->height * s.scale_factor)});
        break;
      case WindowOp::SetAlwaysOnTop: s.always_on_top = *request.flag; break;
      case WindowOp::SetMinimizable: s.minimizable = *request.flag; break;
      case WindowOp::SetFocusable: s.focusable = *request.flag; break;
      case WindowOp::StartDragging:
      case WindowOp::Eval:
      case WindowOp::Emit:
      case WindowOp::Close:
      case WindowOp::Destroy:
      case WindowOp::OuterPosition:
      case WindowOp::InnerPosition:
      case WindowOp::OuterSize:
      case WindowOp::InnerSize:
      case WindowOp::ScaleFactor:
      case WindowOp::CurrentMonitor:
      case WindowOp::IsVisible:
      case WindowOp::IsMinimized:
      case WindowOp::IsFocused:
      case WindowOp::IsFocusable: break;
    }
    if (!(s.outer_position == old_pos)) {
      WindowEvent e{WindowEventKind::Moved, config_.label};
      e.position = s.outer_position;
      events.push_back(std::move(e));
    }
    if (!(s.inner_size == old_size)) {
      WindowEvent e{WindowEventKind::Resized, config_.label};
      e.size = s.inner_size;
      events.push_back(std::move(e));
    }
    if (s.focused != old_focus)
      events.push_back({s.focused ? WindowEventKind::Focused : WindowEventKind::Unfocused, config_.label});
    if (s.minimized != old_minimized) {
      WindowEvent e{WindowEventKind::MinimizedChanged, config_.label};
      e.minimized = s.minimized;
      events.push_back(std::move(e));
    }
    requests_.push_back(std::move(request));
    app = app_;
  }
  if (app == nullptr) return core::ok();
  if (took_focus) app->unfocus_others(config_.label);
  for (auto& e : events) app->window_event(e);
  return core::ok();
}

core::Result<void> FakeWindow::show() { return apply({WindowOp::Show}); }
core::Result<void> FakeWindow::hide() { return apply({WindowOp::Hide}); }
core::Result<void> FakeWindow::set_focus() { return apply({WindowOp::SetFocus}); }
core::Result<void> FakeWindow::unminimize() { return apply({WindowOp::Unminimize}); }
core::Result<void> FakeWindow::set_position(PhysicalPosition p) {
  WindowRequest r{WindowOp::SetPosition};
  r.position = p;
  return apply(std::move(r));
}
core::Result<void> FakeWindow::set_position_logical(LogicalPosition p) {
  WindowRequest r{WindowOp::SetPositionLogical};
  r.logical_position = p;
  return apply(std::move(r));
}
core::Result<void> FakeWindow::set_size(PhysicalSize s) {
  WindowRequest r{WindowOp::SetSize};
  r.size = s;
  return apply(std::move(r));
}
core::Result<void> FakeWindow::set_size_logical(LogicalSize s) {
  WindowRequest r{WindowOp::SetSizeLogical};
  r.logical_size = s;
  return apply(std::move(r));
}
core::Result<void> FakeWindow::set_always_on_top(bool on) {
  WindowRequest r{WindowOp::SetAlwaysOnTop};
  r.flag = on;
  return apply(std::move(r));
}
core::Result<void> FakeWindow::set_minimizable(bool on) {
  WindowRequest r{WindowOp::SetMinimizable};
  r.flag = on;
  return apply(std::move(r));
}
core::Result<void> FakeWindow::set_focusable(bool on) {
  WindowRequest r{WindowOp::SetFocusable};
  r.flag = on;
  return apply(std::move(r));
}
core::Result<void> FakeWindow::start_dragging() { return apply({WindowOp::StartDragging}); }
core::Result<void> FakeWindow::eval(std::string_view script) {
  WindowRequest r{WindowOp::Eval};
  r.text = std::string(script);
  return apply(std::move(r));
}

core::Result<void> FakeWindow::emit(std::string_view event, const core::Json& payload) {
  WindowRequest r{WindowOp::Emit};
  r.text = std::string(event);
  r.payload = payload;
  FakeApp* app = nullptr;
  {
    std::lock_guard lock(mu_);
    app = app_;
    if (app != nullptr && !state_.destroyed) {
      std::lock_guard app_lock(app->mu_);
      if (app->emit_failure_) return core::err(*app->emit_failure_);
    }
  }
  Q_TRY_VOID(apply(std::move(r)));
  if (app != nullptr) app->record_emit({config_.label, std::string(event), payload});
  return core::ok();
}

bool FakeWindow::close_flow(bool journal) {
  FakeApp* app = nullptr;
  {
    std::lock_guard lock(mu_);
    if (journal) requests_.push_back({WindowOp::Close});
    app = app_;
  }
  WindowEvent ask{WindowEventKind::CloseRequested, config_.label};
  if (app != nullptr) app->window_event(ask);
  if (ask.prevent_close) return false;
  {
    std::lock_guard lock(mu_);
    if (state_.destroyed) return true;
    state_.destroyed = true;
    state_.visible = false;
    state_.focused = false;
    app = app_;
    app_ = nullptr;
  }
  if (app != nullptr) app->window_destroyed(config_.label);
  return true;
}

core::Result<void> FakeWindow::close() {
  {
    std::lock_guard lock(mu_);
    Q_TRY_VOID(check_locked(WindowOp::Close));
  }
  close_flow(true);
  return core::ok();
}

bool FakeWindow::request_close_for_testing() {
  {
    std::lock_guard lock(mu_);
    if (state_.destroyed) return true;
  }
  return close_flow(false);
}

core::Result<void> FakeWindow::destroy() {
  FakeApp* app = nullptr;
  {
    std::lock_guard lock(mu_);
    Q_TRY_VOID(check_locked(WindowOp::Destroy));
    requests_.push_back({WindowOp::Destroy});
    state_.destroyed = true;
    state_.visible = false;
    state_.focused = false;
    app = app_;
    app_ = nullptr;
  }
  if (app != nullptr) app->window_destroyed(config_.label);
  return core::ok();
}

FakeWindowState FakeWindow::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

void FakeWindow::set_state_for_testing(FakeWindowState state) {
  std::lock_guard lock(mu_);
  state_ = std::move(state);
}

void FakeWindow::set_minimized_for_testing(bool minimized) {
  FakeApp* app = nullptr;
  {
    std::lock_guard lock(mu_);
    if (state_.minimized == minimized) return;
    state_.minimized = minimized;
    app = app_;
  }
  if (app == nullptr) return;
  WindowEvent e{WindowEventKind::MinimizedChanged, config_.label};
  e.minimized = minimized;
  app->window_event(e);
}

std::vector<WindowRequest> FakeWindow::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<WindowRequest> FakeWindow::take_requests() {
  std::lock_guard lock(mu_);
  return std::exchange(requests_, {});
}

std::vector<WindowOp> FakeWindow::ops() const {
  std::lock_guard lock(mu_);
  std::vector<WindowOp> out;
  for (const auto& r : requests_) out.push_back(r.op);
  return out;
}

std::vector<std::string> FakeWindow::evals() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& r : requests_) {
    if (r.op == WindowOp::Eval) out.push_back(r.text);
  }
  return out;
}

void FakeWindow::fail_for_testing(WindowOp op, std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  if (text) {
    failures_[op] = std::move(*text);
  } else {
    failures_.erase(op);
  }
}

void FakeWindow::detach() {
  std::lock_guard lock(mu_);
  app_ = nullptr;
}

// --- FakeTray --------------------------------------------------------------------------------

core::Result<void> FakeTray::set_icon(const Image& icon) {
  std::lock_guard lock(mu_);
  if (failure_) return core::err(*failure_);
  config_.icon = icon;
  return core::ok();
}

core::Result<void> FakeTray::set_tooltip(std::string_view tooltip) {
  std::lock_guard lock(mu_);
  if (failure_) return core::err(*failure_);
  config_.tooltip = std::string(tooltip);
  return core::ok();
}

core::Result<void> FakeTray::set_menu(const std::vector<TrayMenuItem>& items) {
  std::lock_guard lock(mu_);
  if (failure_) return core::err(*failure_);
  config_.menu = items;
  return core::ok();
}

core::Result<void> FakeTray::set_visible(bool visible) {
  std::lock_guard lock(mu_);
  if (failure_) return core::err(*failure_);
  visible_ = visible;
  return core::ok();
}

Image FakeTray::icon() const {
  std::lock_guard lock(mu_);
  return config_.icon;
}
std::string FakeTray::tooltip() const {
  std::lock_guard lock(mu_);
  return config_.tooltip;
}
std::vector<TrayMenuItem> FakeTray::menu() const {
  std::lock_guard lock(mu_);
  return config_.menu;
}
bool FakeTray::visible() const {
  std::lock_guard lock(mu_);
  return visible_;
}
bool FakeTray::menu_on_left_click() const {
  std::lock_guard lock(mu_);
  return config_.menu_on_left_click;
}

bool FakeTray::choose_menu_item_for_testing(std::string_view id) {
  std::function<void(std::string_view)> fn;
  {
    std::lock_guard lock(mu_);
    fn = config_.on_menu;
  }
  if (!fn) return false;
  fn(id);
  return true;
}

bool FakeTray::icon_event_for_testing(const TrayIconEvent& event) {
  std::function<void(const TrayIconEvent&)> fn;
  {
    std::lock_guard lock(mu_);
    fn = config_.on_icon;
  }
  if (!fn) return false;
  fn(event);
  return true;
}

void FakeTray::fail_for_testing(std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  failure_ = std::move(text);
}

// --- FakeApp ---------------------------------------------------------------------------------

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
