/*
 * Simulates a window as a WindowState plus a journal of requests, both guarded by mu_. Getters
 * read the state through query, while most setters build a WindowRequest for apply, which changes
 * the state, journals the request and works out the events. Events go to the host only after the
 * lock is released, since handlers may call back into the window. Closing has its own path,
 * because the handler can prevent it; once the window is destroyed it drops its host, and later
 * requests fail.
 */
#include "framework/headless/headless_window.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace quillorin::framework::headless {
namespace {

std::string closed_text(const std::string& label) { return "the window `" + label + "` is closed"; }

}  // namespace

// lround rounds halves away from zero: 2.5 gives 3 and -2.5 gives -3.
std::int32_t round_i32(double v) { return static_cast<std::int32_t>(std::lround(v)); }
// Sizes cannot be negative, so zero and below give 0; casting -5 straight to unsigned would give
// 4294967291.
std::uint32_t round_u32(double v) { return v <= 0 ? 0u : static_cast<std::uint32_t>(std::lround(v)); }

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new WindowOp. The final return serves values outside the enum.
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
    case WindowOp::Reload: return "reload";
  }
  return "unknown";
}

// The host is a plain pointer that the window does not own; it is cleared when the window is
// destroyed or detached.
HeadlessWindow::HeadlessWindow(WindowHost* host, WindowConfig config, WindowState state, std::uint64_t native_handle)
    : config_(std::move(config)), native_handle_(native_handle), host_(host), state_(std::move(state)) {}

// The caller must hold mu_. The refusal is asked first, so its error wins over the closed error
// when both apply.
core::Result<void> HeadlessWindow::check_locked(WindowOp op) const {
  if (auto refused = refusal(op)) return core::err(std::move(*refused));
  if (state_.destroyed) return core::err(closed_text(config_.label));
  return core::ok();
}

// Copies one value out of the state under the lock. Queries can be refused and fail on a closed
// window, but they are not journaled.
template <class T, class Get>
core::Result<T> HeadlessWindow::query(WindowOp op, Get get) const {
  std::lock_guard lock(mu_);
  Q_TRY_VOID(check_locked(op));
  return T(get(state_));
}

core::Result<PhysicalPosition> HeadlessWindow::outer_position() const {
  return query<PhysicalPosition>(WindowOp::OuterPosition, [](const WindowState& s) { return s.outer_position; });
}
core::Result<PhysicalPosition> HeadlessWindow::inner_position() const {
  return query<PhysicalPosition>(WindowOp::InnerPosition, [](const WindowState& s) { return s.inner_position; });
}
core::Result<PhysicalSize> HeadlessWindow::outer_size() const {
  return query<PhysicalSize>(WindowOp::OuterSize, [](const WindowState& s) { return s.outer_size; });
}
core::Result<PhysicalSize> HeadlessWindow::inner_size() const {
  return query<PhysicalSize>(WindowOp::InnerSize, [](const WindowState& s) { return s.inner_size; });
}
core::Result<double> HeadlessWindow::scale_factor() const {
  return query<double>(WindowOp::ScaleFactor, [](const WindowState& s) { return s.scale_factor; });
}
// A window without a monitor is a successful answer holding an empty optional, not an error.
core::Result<std::optional<Monitor>> HeadlessWindow::current_monitor() const {
  return query<std::optional<Monitor>>(WindowOp::CurrentMonitor, [](const WindowState& s) { return s.monitor; });
}
core::Result<bool> HeadlessWindow::is_visible() const {
  return query<bool>(WindowOp::IsVisible, [](const WindowState& s) { return s.visible; });
}
core::Result<bool> HeadlessWindow::is_minimized() const {
  return query<bool>(WindowOp::IsMinimized, [](const WindowState& s) { return s.minimized; });
}
core::Result<bool> HeadlessWindow::is_focused() const {
  return query<bool>(WindowOp::IsFocused, [](const WindowState& s) { return s.focused; });
}
core::Result<bool> HeadlessWindow::is_focusable() const {
  return query<bool>(WindowOp::IsFocusable, [](const WindowState& s) { return s.focusable; });
}

// Carries out one request in two parts: under the lock it checks, changes the state, collects the
// events and journals; after the lock it tells the host. A request that fails the check changes
// nothing and is not journaled.
core::Result<void> HeadlessWindow::apply(WindowRequest request) {
  std::vector<WindowEvent> events;
  WindowHost* host = nullptr;
  bool took_focus = false;
  {
    std::lock_guard lock(mu_);
    Q_TRY_VOID(check_locked(request.op));
    auto& s = state_;
    // Kept to compare with the state after the switch; the events come from what really changed,
    // not from the op.
    const auto old_pos = s.outer_position;
    const auto old_size = s.inner_size;
    const bool old_focus = s.focused;
    const bool old_minimized = s.minimized;
    // Moves the inner position by the same distance, which keeps the frame's offset. With outer
    // (100, 100) and inner (110, 130), a move to (300, 200) puts inner at (310, 230). The outer
    // position must be set last, as the distance is measured from its old value.
    auto move_to = [&](PhysicalPosition p) {
      s.inner_position.x += p.x - s.outer_position.x;
      s.inner_position.y += p.y - s.outer_position.y;
      s.outer_position = p;
    };
    // The requested size is the inner one; the outer size keeps its difference from it. With outer
    // 816 x 639 and inner 800 x 600, a resize to 400 x 300 gives outer 416 x 339. The difference
    // is signed 64-bit because an outer size smaller than the inner one would wrap in unsigned
    // arithmetic, and the result is held at 0 or above.
    auto resize_to = [&](PhysicalSize z) {
      const auto dw = static_cast<std::int64_t>(s.outer_size.width) - s.inner_size.width;
      const auto dh = static_cast<std::int64_t>(s.outer_size.height) - s.inner_size.height;
      s.inner_size = z;
      s.outer_size = {static_cast<std::uint32_t>(std::max<std::int64_t>(0, z.width + dw)),
                      static_cast<std::uint32_t>(std::max<std::int64_t>(0, z.height + dh))};
    };
    switch (request.op) {
      case WindowOp::Show: s.visible = true; break;
      // Hiding also drops the focus, which adds an Unfocused event if the window had it. Show does
      // not give it back.
      case WindowOp::Hide:
        s.visible = false;
        s.focused = false;
        break;
      // Focusing restores a minimized window but leaves its visibility alone.
      case WindowOp::SetFocus:
        s.focused = true;
        s.minimized = false;
        took_focus = true;
        break;
      case WindowOp::Unminimize: s.minimized = false; break;
      // The optional field is read without a test, so whoever builds a request must fill the one
      // that its op uses.
      case WindowOp::SetPosition: move_to(*request.position); break;
      case WindowOp::SetPositionLogical:
        // Uses the window's own scale: logical (10.4, 20) at 1.5 is 15.6 and 30, so the window
        // moves to (16, 30).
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
      // No state changes for these. Dragging, eval, emit and reload pass through only to be
      // checked and journaled; the close, destroy and query ops are handled by other methods and
      // are listed to keep the switch complete.
      case WindowOp::StartDragging:
      case WindowOp::Eval:
      case WindowOp::Emit:
      case WindowOp::Reload:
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
    // Setting the position the window already has is journaled below but sends no Moved event; the
    // other comparisons work alike.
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
    // The request is moved away only here, after the switch has finished reading it.
    requests_.push_back(std::move(request));
    host = host_;
  }
  // A detached window still changes its state and journal; there is just nobody to tell.
  if (host == nullptr) return core::ok();
  // The previously focused window loses its focus first, so its Unfocused event comes before this
  // window's Focused.
  if (took_focus) host->window_focused(config_.label);
  for (auto& e : events) host->window_event(e);
  return core::ok();
}

core::Result<void> HeadlessWindow::show() { return apply({WindowOp::Show}); }
core::Result<void> HeadlessWindow::hide() { return apply({WindowOp::Hide}); }
core::Result<void> HeadlessWindow::set_focus() { return apply({WindowOp::SetFocus}); }
core::Result<void> HeadlessWindow::unminimize() { return apply({WindowOp::Unminimize}); }
core::Result<void> HeadlessWindow::set_position(PhysicalPosition p) {
  WindowRequest r{WindowOp::SetPosition};
  r.position = p;
  return apply(std::move(r));
}
// The value is passed on unscaled, so the journal shows the logical position as asked and apply
// scales it with the scale current at that moment.
core::Result<void> HeadlessWindow::set_position_logical(LogicalPosition p) {
  WindowRequest r{WindowOp::SetPositionLogical};
  r.logical_position = p;
  return apply(std::move(r));
}
core::Result<void> HeadlessWindow::set_size(PhysicalSize s) {
  WindowRequest r{WindowOp::SetSize};
  r.size = s;
  return apply(std::move(r));
}
core::Result<void> HeadlessWindow::set_size_logical(LogicalSize s) {
  WindowRequest r{WindowOp::SetSizeLogical};
  r.logical_size = s;
  return apply(std::move(r));
}
core::Result<void> HeadlessWindow::set_always_on_top(bool on) {
  WindowRequest r{WindowOp::SetAlwaysOnTop};
  r.flag = on;
  return apply(std::move(r));
}
core::Result<void> HeadlessWindow::set_minimizable(bool on) {
  WindowRequest r{WindowOp::SetMinimizable};
  r.flag = on;
  return apply(std::move(r));
}
core::Result<void> HeadlessWindow::set_focusable(bool on) {
  WindowRequest r{WindowOp::SetFocusable};
  r.flag = on;
  return apply(std::move(r));
}
core::Result<void> HeadlessWindow::start_dragging() { return apply({WindowOp::StartDragging}); }
// The script is not run, only copied into the journal, where evals() finds it.
core::Result<void> HeadlessWindow::eval(std::string_view script) {
  WindowRequest r{WindowOp::Eval};
  r.text = std::string(script);
  return apply(std::move(r));
}

core::Result<void> HeadlessWindow::reload() { return apply({WindowOp::Reload}); }

// An emit is recorded twice: as a request in this window's journal and, through the host, in the
// app's list of emits.
core::Result<void> HeadlessWindow::emit(std::string_view event, const core::Json& payload) {
  WindowRequest r{WindowOp::Emit};
  r.text = std::string(event);
  r.payload = payload;
  WindowHost* host = nullptr;
  {
    std::lock_guard lock(mu_);
    host = host_;
    // The app's refusal is asked before apply, so a refused emit reaches neither journal. A
    // destroyed window skips this question and gets its error from apply.
    if (host != nullptr && !state_.destroyed) {
      if (auto refused = host->emit_refusal()) return core::err(std::move(*refused));
    }
  }
  Q_TRY_VOID(apply(std::move(r)));
  // Called without mu_ held and only after apply succeeded. The label tells the app which window
  // the emit came from.
  if (host != nullptr) host->window_emitted({config_.label, std::string(event), payload});
  return core::ok();
}

// Asks the handler first and destroys the window only if it did not object. Returns whether the
// window is closed in the end. The caller must not hold mu_.
bool HeadlessWindow::close_flow(bool journal) {
  WindowHost* host = nullptr;
  {
    std::lock_guard lock(mu_);
    // Journaled before the question, so a close that the handler prevents still shows up in the
    // requests.
    if (journal) requests_.push_back({WindowOp::Close});
    host = host_;
  }
  WindowEvent ask{WindowEventKind::CloseRequested, config_.label};
  // The event is passed by reference: the handler answers by setting prevent_close on it.
  if (host != nullptr) host->window_event(ask);
  if (ask.prevent_close) return false;
  {
    std::lock_guard lock(mu_);
    // The lock was free while the handler ran, so the handler or another thread may have destroyed
    // the window already. Returning here avoids a second Destroyed event.
    if (state_.destroyed) return true;
    state_.destroyed = true;
    state_.visible = false;
    state_.focused = false;
    // Read again, since detach may have cleared it in the meantime. Taking the pointer out also
    // ends the window's contact with the app.
    host = host_;
    host_ = nullptr;
  }
  if (host != nullptr) host->window_destroyed(*this);
  return true;
}

// Succeeds even when the handler prevents the close; state().destroyed tells what happened.
core::Result<void> HeadlessWindow::close() {
  {
    // The block ends the lock before close_flow, which takes it again.
    std::lock_guard lock(mu_);
    Q_TRY_VOID(check_locked(WindowOp::Close));
  }
  close_flow(true);
  return core::ok();
}

// Stands for the user's click on the close button: it is neither journaled nor subject to refusal,
// but the handler can still prevent it. A window already closed returns true without a new event.
bool HeadlessWindow::closed_by_user() {
  {
    std::lock_guard lock(mu_);
    if (state_.destroyed) return true;
  }
  return close_flow(false);
}

// Unlike close, sends no CloseRequested, so the handler cannot prevent it. A second call fails
// with the closed error.
core::Result<void> HeadlessWindow::destroy() {
  WindowHost* host = nullptr;
  {
    std::lock_guard lock(mu_);
    Q_TRY_VOID(check_locked(WindowOp::Destroy));
    requests_.push_back({WindowOp::Destroy});
    state_.destroyed = true;
    state_.visible = false;
    state_.focused = false;
    host = host_;
    host_ = nullptr;
  }
  if (host != nullptr) host->window_destroyed(*this);
  return core::ok();
}

WindowState HeadlessWindow::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

// Replaces everything at once, the destroyed flag included, without events or a journal entry.
void HeadlessWindow::replace_state(WindowState state) {
  std::lock_guard lock(mu_);
  state_ = std::move(state);
}

std::vector<WindowRequest> HeadlessWindow::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// Empties the journal in the same locked step, so that successive calls do not return a request
// twice.
std::vector<WindowRequest> HeadlessWindow::take_requests() {
  std::lock_guard lock(mu_);
  return std::exchange(requests_, {});
}

std::vector<WindowOp> HeadlessWindow::ops() const {
  std::lock_guard lock(mu_);
  std::vector<WindowOp> out;
  for (const auto& r : requests_) out.push_back(r.op);
  return out;
}

std::vector<std::string> HeadlessWindow::evals() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& r : requests_) {
    if (r.op == WindowOp::Eval) out.push_back(r.text);
  }
  return out;
}

// Returns the old value, so the app knows whether to send Unfocused. It sends nothing itself and
// leaves the journal alone.
bool HeadlessWindow::lose_focus() {
  std::lock_guard lock(mu_);
  return std::exchange(state_.focused, false);
}

// For the app's destructor. The window stays usable, but its later changes are no longer reported.
void HeadlessWindow::detach() {
  std::lock_guard lock(mu_);
  host_ = nullptr;
}
}  // namespace quillorin::framework::headless
