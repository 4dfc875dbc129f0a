/*
 * Simulates a window system in memory: monitors, windows with a stacking order, a foreground
 * window, thread focus, virtual desktops and text fields. Tests arrange the state with setters,
 * the code under test calls the platform methods, and most of those add an entry to a shared call
 * journal even when they go on to fail. One lock guards everything. Listeners, effects and window
 * visitors are called after it is released, so they may use the desktop themselves.
 */
#include "platform/testing/sim_desktop.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace quillorin::platform::testing {
namespace {

std::string hex(std::uint32_t v) {
  // Large enough for any value: "0x", eight digits and the terminator take 11 characters.
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", v);
  return buf;
}

std::string handle_text(WindowHandle h) { return std::to_string(h); }

}  // namespace

// The manager sees the desktop's state through the desktop itself, under its lock.
class SimDesktop::Manager final : public VirtualDesktopManager {
 public:
  explicit Manager(SimDesktop& desktop) : d_(desktop) {}
  // Takes the desktop's lock through record(), so a manager must be destroyed before its desktop
  // and not by code holding that lock.
  ~Manager() override { d_.record("Release"); }

  HResult is_window_on_current_virtual_desktop(WindowHandle window, bool& on_current) override {
    std::lock_guard lock(d_.mu_);
    d_.calls_.push_back("IsWindowOnCurrentVirtualDesktop(" + handle_text(window) + ")");
    // A scripted failure comes before the window lookup, and on any failure the out parameter is
    // left untouched.
    if (d_.com_.is_on_current != kSOk) return d_.com_.is_on_current;
    const SimWindow* w = d_.find(window);
    if (w == nullptr) return kEFail;
    on_current = w->desktop == d_.current_desktop_;
    return kSOk;
  }

  HResult get_window_desktop_id(WindowHandle window, DesktopId& id) override {
    std::lock_guard lock(d_.mu_);
    d_.calls_.push_back("GetWindowDesktopId(" + handle_text(window) + ")");
    if (d_.com_.get_desktop_id != kSOk) return d_.com_.get_desktop_id;
    const SimWindow* w = d_.find(window);
    if (w == nullptr) return kEFail;
    id = w->desktop;
    return kSOk;
  }

  HResult move_window_to_desktop(WindowHandle window, const DesktopId& id) override {
    std::lock_guard lock(d_.mu_);
    // Only the first byte of the id is journaled, which is the one desktop_id() sets: moving
    // window 5 to desktop_id(2) gives "MoveWindowToDesktop(5,2)".
    d_.calls_.push_back("MoveWindowToDesktop(" + handle_text(window) + "," + std::to_string(id.bytes[0]) + ")");
    if (d_.com_.move_to_desktop != kSOk) return d_.com_.move_to_desktop;
    SimWindow* w = d_.find(window);
    if (w == nullptr) return kEFail;
    w->desktop = id;
    return kSOk;
  }

 private:
  SimDesktop& d_;
};

DesktopId SimDesktop::desktop_id(std::uint8_t n) {
  DesktopId id;
  id.bytes[0] = n;
  return id;
}

MonitorHandle SimDesktop::add_monitor(Rect monitor, Rect work) {
  std::lock_guard lock(mu_);
  monitors_.push_back({{monitor, work}, false});
  // The handle is the position counted from 1, so the first monitor is 1 and 0 never names one.
  // Lookups subtract 1 after a range check.
  return monitors_.size();
}

void SimDesktop::fail_monitor_info(MonitorHandle monitor, bool fail) {
  std::lock_guard lock(mu_);
  if (monitor >= 1 && monitor <= monitors_.size()) monitors_[monitor - 1].info_fails = fail;
}

void SimDesktop::add_window(WindowHandle handle, SimWindow window) {
  std::lock_guard lock(mu_);
  // A new window goes to the back of the stacking order, whose front is the top. Adding a known
  // handle replaces its state but keeps its place, so no handle is listed twice.
  if (windows_.insert_or_assign(handle, std::move(window)).second) z_order_.push_back(handle);
}

void SimDesktop::remove_window(WindowHandle handle) {
  std::lock_guard lock(mu_);
  windows_.erase(handle);
  // Both containers must lose the handle together, because top_level_window_from_point() looks up
  // each stacked handle with at(), which throws if it is absent.
  z_order_.erase(std::remove(z_order_.begin(), z_order_.end(), handle), z_order_.end());
  if (foreground_ == handle) foreground_ = 0;
}

std::optional<SimDesktop::SimWindow> SimDesktop::window(WindowHandle handle) const {
  std::lock_guard lock(mu_);
  auto it = windows_.find(handle);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

// Sets the state directly: no journal entry, no activation effect and no check that the window
// exists, unlike set_foreground_window().
void SimDesktop::set_foreground(WindowHandle handle) {
  std::lock_guard lock(mu_);
  foreground_ = handle;
}

void SimDesktop::set_current_process_id(std::uint32_t pid) {
  std::lock_guard lock(mu_);
  pid_ = pid;
}

void SimDesktop::set_sys_color(int index, std::uint32_t colorref) {
  std::lock_guard lock(mu_);
  sys_colors_[index] = colorref;
}

void SimDesktop::set_layout_generation(std::optional<std::uint64_t> generation) {
  std::function<void()> listener;
  {
    std::lock_guard lock(mu_);
    // Only a change to a known generation notifies. Going from 3 to 4, or from nullopt to 4, calls
    // the listener; 3 to 3, or 3 to nullopt, does not. The new value is stored before the call, so
    // the listener reads it.
    if (generation && generation != layout_generation_) listener = layout_listener_;
    layout_generation_ = generation;
  }
  if (listener) listener();  // outside the lock: it may ask the desktop
}

void SimDesktop::set_layout_listener(std::function<void()> listener) {
  std::lock_guard lock(mu_);
  layout_listener_ = std::move(listener);
}

std::optional<std::uint64_t> SimDesktop::layout_generation() {
  std::lock_guard lock(mu_);
  return layout_generation_;
}

void SimDesktop::set_current_desktop(DesktopId id) {
  std::lock_guard lock(mu_);
  current_desktop_ = id;
}

void SimDesktop::set_com_results(ComResults results) {
  std::lock_guard lock(mu_);
  com_ = results;
}

std::vector<std::string> SimDesktop::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<std::string> SimDesktop::take_calls() {
  std::lock_guard lock(mu_);
  // Reads and empties the journal under one lock, so no call made by another thread falls between
  // the two.
  return std::exchange(calls_, {});
}

// Locks by itself, so methods that already hold the lock append to calls_ directly instead.
void SimDesktop::record(std::string call) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(call));
}

// The caller must hold the lock, and keep it for as long as it uses the returned pointer, since
// another thread could otherwise remove the window.
SimDesktop::SimWindow* SimDesktop::find(WindowHandle handle) {
  auto it = windows_.find(handle);
  return it == windows_.end() ? nullptr : &it->second;
}

MonitorHandle SimDesktop::monitor_from_point(std::int32_t x, std::int32_t y) {
  std::lock_guard lock(mu_);
  calls_.push_back("MonitorFromPoint(" + std::to_string(x) + "," + std::to_string(y) + ")");
  std::vector<Rect> rects;
  for (const auto& m : monitors_) rects.push_back(m.info.monitor);
  // The result is handed out as a monitor handle unchanged, so it has to follow the numbering of
  // add_monitor(), with the rectangles passed in that order.
  return nearest_monitor(rects, x, y);
}

std::optional<MonitorInfo> SimDesktop::monitor_info(MonitorHandle monitor) {
  std::lock_guard lock(mu_);
  calls_.push_back("GetMonitorInfo(" + std::to_string(monitor) + ")");
  if (monitor < 1 || monitor > monitors_.size() || monitors_[monitor - 1].info_fails) return std::nullopt;
  return monitors_[monitor - 1].info;
}

void SimDesktop::enum_windows(const std::function<bool(WindowHandle)>& visit) {
  std::vector<WindowHandle> order;
  {
    std::lock_guard lock(mu_);
    calls_.push_back("EnumWindows");
    // Walks a copy, so the visitor may add, remove or restack windows. A window removed on the way
    // is still visited, and one added is not.
    order = z_order_;
  }
  for (WindowHandle h : order) {
    if (!visit(h)) return;
  }
}

bool SimDesktop::is_window_visible(WindowHandle window) {
  std::lock_guard lock(mu_);
  calls_.push_back("IsWindowVisible(" + handle_text(window) + ")");
  const SimWindow* w = find(window);
  return w != nullptr && w->visible;
}

std::optional<std::string> SimDesktop::class_name(WindowHandle window) {
  std::lock_guard lock(mu_);
  calls_.push_back("GetClassName(" + handle_text(window) + ")");
  const SimWindow* w = find(window);
  if (w == nullptr || w->class_name.empty()) return std::nullopt;
  return w->class_name;
}

std::optional<Rect> SimDesktop::window_rect(WindowHandle window) {
  std::lock_guard lock(mu_);
  calls_.push_back("GetWindowRect(" + handle_text(window) + ")");
  const SimWindow* w = find(window);
  if (w == nullptr || w->rect_fails) return std::nullopt;
  return w->rect;
}

bool SimDesktop::is_window(WindowHandle window) {
  std::lock_guard lock(mu_);
  calls_.push_back("IsWindow(" + handle_text(window) + ")");
  return find(window) != nullptr;
}

std::uint32_t SimDesktop::ex_style(WindowHandle window) {
  std::lock_guard lock(mu_);
  calls_.push_back("GetWindowLong(" + handle_text(window) + ")");
  const SimWindow* w = find(window);
  return w == nullptr ? 0 : w->ex_style;
}

void SimDesktop::set_ex_style(WindowHandle window, std::uint32_t style) {
  std::lock_guard lock(mu_);
  calls_.push_back("SetWindowLong(" + handle_text(window) + "," + hex(style) + ")");
  // An unknown window is ignored, and only the journal shows the attempt.
  if (SimWindow* w = find(window)) w->ex_style = style;
}

bool SimDesktop::set_window_pos(WindowHandle window, InsertAfter insert_after, std::int32_t x, std::int32_t y,
                                std::int32_t cx, std::int32_t cy, std::uint32_t flags) {
  std::lock_guard lock(mu_);
  calls_.push_back("SetWindowPos(" + handle_text(window) + "," +
                   (insert_after == InsertAfter::Topmost ? "Topmost" : "None") + "," + std::to_string(x) + "," +
                   std::to_string(y) + "," + std::to_string(cx) + "," + std::to_string(cy) + "," + hex(flags) + ")");
  SimWindow* w = find(window);
  if (w == nullptr) return false;
  // Moving keeps the size and resizing keeps the top-left corner, so the move has to come first.
  // With flags 0, a window at {0,0,100,50} given position 10,20 and size 30,40 becomes
  // {10,20,110,70} and then {10,20,40,60}.
  if ((flags & kSwpNoMove) == 0) {
    const std::int32_t width = w->rect.right - w->rect.left;
    const std::int32_t height = w->rect.bottom - w->rect.top;
    w->rect = {x, y, x + width, y + height};
  }
  if ((flags & kSwpNoSize) == 0) {
    w->rect.right = w->rect.left + cx;
    w->rect.bottom = w->rect.top + cy;
  }
  if ((flags & kSwpNoZOrder) == 0 && insert_after == InsertAfter::Topmost) {
    // Sets the style bit and moves the window to the front once. The bit does not hold it there: a
    // window raised later goes above it.
    w->ex_style |= kWsExTopmost;
    z_order_.erase(std::remove(z_order_.begin(), z_order_.end(), window), z_order_.end());
    z_order_.insert(z_order_.begin(), window);
  }
  return true;
}

WindowHandle SimDesktop::foreground_window() {
  std::lock_guard lock(mu_);
  calls_.push_back("GetForegroundWindow");
  return foreground_;
}

bool SimDesktop::set_foreground_window(WindowHandle window) {
  std::function<void(WindowHandle)> effect;
  {
    std::lock_guard lock(mu_);
    calls_.push_back("SetForegroundWindow(" + handle_text(window) + ")");
    // An unknown window and a refusing policy give the same answer, and neither changes the
    // foreground nor runs the effect.
    if (find(window) == nullptr || !policy_.set_foreground_succeeds) return false;
    foreground_ = window;
    // Copied under the lock, so the call below stays valid even if the effect is replaced
    // meanwhile. It runs with the new foreground already in place.
    effect = activation_effect_;
  }
  if (effect) effect(window);
  return true;
}

std::uint32_t SimDesktop::window_process_id(WindowHandle window) {
  std::lock_guard lock(mu_);
  calls_.push_back("GetWindowThreadProcessId(" + handle_text(window) + ")");
  const SimWindow* w = find(window);
  return w == nullptr ? 0 : w->process_id;
}

std::uint32_t SimDesktop::current_process_id() {
  std::lock_guard lock(mu_);
  return pid_;
}

void SimDesktop::set_gui_thread(std::uint32_t thread, std::optional<GuiThreadInfo> info) {
  std::lock_guard lock(mu_);
  // Storing nullopt makes gui_thread_info() fail for this thread, while a thread that was never
  // set answers with an empty record.
  threads_[thread] = info;
}

void SimDesktop::set_thread_focus(std::uint32_t thread, WindowHandle focus) {
  std::lock_guard lock(mu_);
  std::optional<GuiThreadInfo>& info = threads_[thread];
  // Covers both a new thread and one set to fail; either way the thread answers from now on. An
  // existing record keeps its other fields.
  if (!info) info.emplace();
  info->focus = focus;
}

void SimDesktop::set_cursor(std::optional<Point> point) {
  std::lock_guard lock(mu_);
  cursor_ = point;
}

void SimDesktop::set_current_thread_id(std::uint32_t thread) {
  std::lock_guard lock(mu_);
  current_thread_ = thread;
}

void SimDesktop::set_foreground_policy(ForegroundPolicy policy) {
  std::lock_guard lock(mu_);
  policy_ = policy;
}

void SimDesktop::set_click_effect(std::function<void(Point)> effect) {
  std::lock_guard lock(mu_);
  click_effect_ = std::move(effect);
}

void SimDesktop::set_activation_effect(std::function<void(WindowHandle)> effect) {
  std::lock_guard lock(mu_);
  activation_effect_ = std::move(effect);
}

void SimDesktop::simulate_click() {
  std::function<void(Point)> effect;
  Point at;
  {
    std::lock_guard lock(mu_);
    // With no cursor position set, the click lands at a default Point. The click itself changes no
    // window; any change of foreground or focus is up to the effect.
    at = cursor_.value_or(Point{});
    calls_.push_back("Click(" + std::to_string(at.x) + "," + std::to_string(at.y) + ")");
    effect = click_effect_;
  }
  if (effect) effect(at);
}

WindowHandle SimDesktop::foreground() const {
  std::lock_guard lock(mu_);
  return foreground_;
}

// Text goes to the focused control of the foreground window's thread, or to the foreground window
// itself if that thread has no record or no focus. With window 5 in front on thread 7, whose focus
// is 9, the text is appended to field 9. With no foreground window it is dropped.
void SimDesktop::deliver_text(std::string_view text) {
  std::lock_guard lock(mu_);
  if (foreground_ == 0) return;
  WindowHandle control = foreground_;
  if (const SimWindow* w = find(foreground_)) {
    auto t = threads_.find(w->thread_id);
    if (t != threads_.end() && t->second && t->second->focus != 0) control = t->second->focus;
  }
  fields_[control].append(text);
}

std::string SimDesktop::field_text(WindowHandle control) const {
  std::lock_guard lock(mu_);
  auto it = fields_.find(control);
  return it == fields_.end() ? std::string() : it->second;
}

void SimDesktop::note(std::string entry) { record(std::move(entry)); }

std::uint32_t SimDesktop::window_thread_id(WindowHandle window) {
  std::lock_guard lock(mu_);
  calls_.push_back("GetWindowThreadId(" + handle_text(window) + ")");
  const SimWindow* w = find(window);
  return w == nullptr ? 0 : w->thread_id;
}

std::uint32_t SimDesktop::current_thread_id() {
  std::lock_guard lock(mu_);
  return current_thread_;
}

std::optional<GuiThreadInfo> SimDesktop::gui_thread_info(std::uint32_t thread) {
  std::lock_guard lock(mu_);
  calls_.push_back("GetGUIThreadInfo(" + std::to_string(thread) + ")");
  auto it = threads_.find(thread);
  if (it == threads_.end()) return GuiThreadInfo{};
  return it->second;
}

std::optional<Point> SimDesktop::client_to_screen(WindowHandle window, Point client) {
  std::lock_guard lock(mu_);
  calls_.push_back("ClientToScreen(" + handle_text(window) + ")");
  const SimWindow* w = find(window);
  if (w == nullptr || w->client_to_screen_fails) return std::nullopt;
  // The client area is taken to start at the window's own corner, without a frame: client point
  // 3,4 in a window at 100,50 gives 103,54.
  return Point{w->rect.left + client.x, w->rect.top + client.y};
}

std::optional<Point> SimDesktop::cursor_pos() {
  std::lock_guard lock(mu_);
  calls_.push_back("GetCursorPos");
  return cursor_;
}

WindowHandle SimDesktop::top_level_window_from_point(Point point) {
  std::lock_guard lock(mu_);
  calls_.push_back("WindowFromPoint(" + std::to_string(point.x) + "," + std::to_string(point.y) + ")");
  // Searches from the top down, so the first hit is the window that covers the others. Hidden
  // windows are skipped, but the virtual desktop a window is on plays no part.
  for (WindowHandle h : z_order_) {
    const SimWindow& w = windows_.at(h);
    // Left and top edges belong to the window, right and bottom do not, so windows placed side by
    // side never both claim a point. In {0,0,100,50} the point 99,49 hits and 100,49 misses.
    if (w.visible && point.x >= w.rect.left && point.x < w.rect.right && point.y >= w.rect.top &&
        point.y < w.rect.bottom) {
      return h;
    }
  }
  return 0;
}

std::optional<WindowClass> SimDesktop::window_class(WindowHandle window) {
  std::lock_guard lock(mu_);
  calls_.push_back("GetWindowClass(" + handle_text(window) + ")");
  const SimWindow* w = find(window);
  if (w == nullptr || w->class_name.empty()) return std::nullopt;
  return WindowClass{w->instance_name, w->class_name};
}

// Not journaled, like the queries for the current process and thread ids, so call sequences a test
// compares do not contain it.
WindowProgram SimDesktop::window_program(WindowHandle window) {
  std::lock_guard lock(mu_);
  const SimWindow* w = find(window);
  return w == nullptr ? WindowProgram{} : w->program;
}

bool SimDesktop::attach_thread_input(std::uint32_t attach, std::uint32_t attach_to, bool on) {
  std::lock_guard lock(mu_);
  calls_.push_back("AttachThreadInput(" + std::to_string(attach) + "," + std::to_string(attach_to) + "," +
                   (on ? "1" : "0") + ")");
  // Attaching is journaled and answered by policy but joins nothing, so it has no influence on
  // whether later foreground calls succeed.
  return policy_.attach_succeeds;
}

bool SimDesktop::allow_set_foreground_window_any() {
  record("AllowSetForegroundWindow(ASFW_ANY)");
  return true;
}

bool SimDesktop::show_window(WindowHandle window, int command) {
  std::lock_guard lock(mu_);
  calls_.push_back("ShowWindow(" + handle_text(window) + "," + std::to_string(command) + ")");
  SimWindow* w = find(window);
  if (w == nullptr) return false;
  // The answer is the earlier visibility, not success: showing a hidden window returns false and
  // still makes it visible. Commands other than kSwShow are journaled without changing the window.
  const bool was_visible = w->visible;
  if (command == kSwShow) w->visible = true;
  return was_visible;
}

bool SimDesktop::bring_window_to_top(WindowHandle window) {
  std::function<void(WindowHandle)> effect;
  {
    std::lock_guard lock(mu_);
    calls_.push_back("BringWindowToTop(" + handle_text(window) + ")");
    if (find(window) == nullptr || !policy_.bring_to_top_succeeds) return false;
    z_order_.erase(std::remove(z_order_.begin(), z_order_.end(), window), z_order_.end());
    z_order_.insert(z_order_.begin(), window);
    // Raising and activating are separate policies. Without activation the window is already at
    // the front of the stacking order, but the foreground stays as it was and no effect runs.
    if (!policy_.bring_to_top_activates) return true;
    foreground_ = window;
    effect = activation_effect_;
  }
  if (effect) effect(window);
  return true;
}

std::uint32_t SimDesktop::sys_color(int index) {
  std::lock_guard lock(mu_);
  calls_.push_back("GetSysColor(" + std::to_string(index) + ")");
  auto it = sys_colors_.find(index);
  return it == sys_colors_.end() ? 0 : it->second;
}

HResult SimDesktop::co_initialize_multithreaded() {
  std::lock_guard lock(mu_);
  calls_.push_back("CoInitializeEx");
  return com_.co_initialize;
}

void SimDesktop::co_uninitialize() { record("CoUninitialize"); }

HResult SimDesktop::create_virtual_desktop_manager(std::unique_ptr<VirtualDesktopManager>& manager) {
  HResult hr = kSOk;
  {
    std::lock_guard lock(mu_);
    calls_.push_back("CoCreateInstance");
    hr = com_.create_manager;
  }
  // Done after the lock is released, because the assignment may destroy an earlier manager, whose
  // destructor locks to journal its release. On failure the caller's pointer keeps its value.
  if (hr == kSOk) manager = std::make_unique<Manager>(*this);
  return hr;
}

}  // namespace quillorin::platform::testing
