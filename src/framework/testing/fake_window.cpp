#include "framework/testing/fake_window.h"

#include <cmath>

#include "framework/testing/fake_app.h"

namespace quillorin::framework::testing {
namespace {

std::string closed_text(const std::string& label) { return "the window `" + label + "` is closed"; }

}  // namespace

std::int32_t round_i32(double v) { return static_cast<std::int32_t>(std::lround(v)); }
std::uint32_t round_u32(double v) { return v <= 0 ? 0u : static_cast<std::uint32_t>(std::lround(v)); }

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
}  // namespace quillorin::framework::testing
