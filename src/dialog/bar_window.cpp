/*
 * Reads monitor, taskbar and foreground state through a Desktop and changes the bar's style,
 * stacking and virtual desktop. The usable bottom comes from the work area or from a taskbar found
 * by enumerating windows, and a cache keyed on the layout generation spares repeated searches. A
 * separate one-shot notice reports when answers the pages have kept go stale. Around the settings,
 * a slot is filled on opening and emptied on closing, so the foreground can return to the window
 * that had it. Failures end in a fallback value or in no change.
 */
#include "dialog/bar_window.h"

#include <cstdio>
#include <utility>

#include "dialog/labels.h"

namespace quillorin::dialog {
namespace {

using platform::Desktop;
using platform::WindowHandle;

constexpr std::string_view kPrimaryTaskbarClass = "Shell_TrayWnd";
constexpr std::string_view kSecondaryTaskbarClass = "Shell_SecondaryTrayWnd";

// The zeros are placeholders: the no-move and no-size flags make the call ignore them, so only the
// stacking order changes and the focus stays where it is.
void make_topmost(Desktop& desktop, WindowHandle window) {
  (void)desktop.set_window_pos(window, platform::InsertAfter::Topmost, 0, 0, 0, 0,
                               platform::kSwpNoSize | platform::kSwpNoMove | platform::kSwpNoActivate);
}

// Remembers the foreground window unless it is one of ours.
void remember_foreign_foreground(Desktop& desktop, SettingsReturnTarget& target) {
  const WindowHandle foreground = desktop.foreground_window();
  if (foreground == 0) return;
  // When the foreground is one of our own windows the slot keeps its earlier content, so moving
  // between our windows does not lose the window to return to.
  if (desktop.window_process_id(foreground) != desktop.current_process_id()) target.store(foreground);
}

}  // namespace

SettingsReturnTarget& settings_return_target() {
  static SettingsReturnTarget slot;
  return slot;
}

bool find_taskbar_window_proc(Desktop& desktop, WindowHandle window, TaskbarSearch& search) {
  // Guards against an enumeration that goes on after the hit: a later window must not replace the
  // first match.
  if (search.found) return false;
  if (!desktop.is_window_visible(window)) return true;
  const auto name = desktop.class_name(window);
  if (!name || (*name != kPrimaryTaskbarClass && *name != kSecondaryTaskbarClass)) return true;
  const auto rect = desktop.window_rect(window);
  if (!rect) return true;
  // Added in 64 bits, since two large 32-bit edges could overflow. Edges 1920 and 3840 give 2880.
  const std::int64_t centre = (std::int64_t{rect->left} + rect->right) / 2;
  // The centre range is half-open, so a bar centred on a shared edge counts for one monitor only:
  // with monitors 0 to 1920 and 1920 to 3840, a centre of 1920 belongs to the second.
  if (rect->bottom == search.monitor_bottom && rect->top < rect->bottom && rect->right > search.monitor_left &&
      rect->left < search.monitor_right && centre >= search.monitor_left && centre < search.monitor_right) {
    search.found = true;
    search.top = rect->top;
    return false;
  }
  return true;
}

std::int32_t get_effective_work_bottom(Desktop& desktop, std::int32_t x, std::int32_t y) {
  const auto info = desktop.monitor_info(desktop.monitor_from_point(x, y));
  if (!info) return -1;
  // A taskbar that reserves its space shows in the work area; no window needs looking at.
  if (info->work.bottom < info->monitor.bottom) return info->work.bottom;
  TaskbarSearch search;
  search.monitor_left = info->monitor.left;
  search.monitor_right = info->monitor.right;
  search.monitor_bottom = info->monitor.bottom;
  desktop.enum_windows([&](WindowHandle w) { return find_taskbar_window_proc(desktop, w, search); });
  // With a monitor bottom of 1080, an equal work area bottom and a taskbar spanning 1040 to 1080,
  // the answer is 1040; with no taskbar found it is 1080.
  return search.found ? search.top : info->monitor.bottom;
}

std::int32_t WorkBottomCache::get(Desktop& desktop, std::int32_t x, std::int32_t y) {
  // Read before the search, so that the check after it can detect a layout change in between.
  const std::optional<std::uint64_t> generation = desktop.layout_generation();
  if (generation) {
    std::lock_guard lock(mu_);
    if (last_ && last_->x == x && last_->y == y && last_->generation == *generation) return last_->bottom;
  }
  // The lock is not held during the search, so a slow enumeration does not block other callers;
  // two of them may do the same work.
  const std::int32_t bottom = get_effective_work_bottom(desktop, x, y);
  std::lock_guard lock(mu_);
  if (generation && desktop.layout_generation() == generation) {
    last_ = Entry{x, y, *generation, bottom};
  } else {
    last_.reset();  // something moved while the answer was read: it may be stale already
  }
  return bottom;
}

bool WorkBottomStaleNotice::arm(Desktop& desktop, std::optional<std::uint64_t> read_at, framework::App& app) {
  std::lock_guard lock(mu_);
  // Checked under the lock: a move after this check finds the notice armed and emits.
  if (!read_at || desktop.layout_generation() != read_at) return false;
  // There is one slot for all kept answers: arming again before a move just replaces the pointer,
  // and one event covers them all.
  armed_ = &app;
  return true;
}

void WorkBottomStaleNotice::layout_moved() {
  framework::App* app = nullptr;
  {
    std::lock_guard lock(mu_);
    // Taking the pointer under the lock disarms the notice, so concurrent moves emit once. The
    // event goes out after the lock is released, so a listener may arm the notice again without
    // deadlock.
    app = std::exchange(armed_, nullptr);
  }
  if (app != nullptr) (void)app->emit(framework::kRepliesStaleEvent, nullptr);
}

std::array<std::int32_t, 2> get_monitor_work_area(Desktop& desktop, std::int32_t x, std::int32_t y) {
  const auto info = desktop.monitor_info(desktop.monitor_from_point(x, y));
  if (!info) return {0, 0};
  return {info->work.bottom, info->monitor.bottom};
}

WindowHandle find_bar_window(framework::App& app) {
  // The bar's own window, not a title search: every dialog window carries the bar's title too.
  auto bar = app.get_window(kFloatingBarLabel);
  return bar ? bar->native_handle() : 0;
}

void set_no_activate(framework::App& app, Desktop& desktop, bool no_activate) {
  const WindowHandle bar = find_bar_window(app);
  if (bar == 0) return;
  std::uint32_t style = desktop.ex_style(bar);
  if (no_activate) {
    style |= platform::kWsExNoActivate;
  } else {
    style &= ~platform::kWsExNoActivate;
  }
  desktop.set_ex_style(bar, style);
  (void)desktop.set_window_pos(bar, platform::InsertAfter::None, 0, 0, 0, 0,
                               platform::kSwpFrameChanged | platform::kSwpNoActivate | platform::kSwpNoZOrder |
                                   platform::kSwpNoMove | platform::kSwpNoSize);
}

void ensure_on_current_desktop(framework::App& app, Desktop& desktop, const state::AppState& state) {
  // Read once, so both topmost decisions below follow the same mark even if it changes during the
  // call.
  const bool open = state.settings_open.load();
  const WindowHandle bar = find_bar_window(app);
  if (bar == 0) return;
  if (!open) make_topmost(desktop, bar);

  const platform::HResult init = desktop.co_initialize_multithreaded();
  std::unique_ptr<platform::VirtualDesktopManager> manager;
  if (desktop.create_virtual_desktop_manager(manager) == platform::kSOk && manager) {
    bool on_current = true;
    if (manager->is_window_on_current_virtual_desktop(bar, on_current) == platform::kSOk && !on_current) {
      const WindowHandle foreground = desktop.foreground_window();
      // The foreground window stands in for the current desktop; the bar itself cannot, as it was
      // just found to be elsewhere.
      if (foreground != 0 && foreground != bar) {
        platform::DesktopId id{};
        if (manager->get_window_desktop_id(foreground, id) == platform::kSOk) {
          (void)manager->move_window_to_desktop(bar, id);
          if (!open) make_topmost(desktop, bar);
        }
      }
    }
    // The COM object has to be released before the apartment is uninitialised below.
    manager.reset();
  }
  // Only an initialisation made by this call is undone; a thread already in another apartment
  // is left as it was.
  if (init == platform::kSOk || init == platform::kSFalse) desktop.co_uninitialize();
}

void set_settings_open(Desktop& desktop, state::AppState& state, SettingsReturnTarget& target, bool open) {
  // The exchange yields the previous mark atomically, so only a real change acts: a repeated open
  // does not replace the remembered window, and a repeated close does nothing.
  const bool was_open = state.settings_open.exchange(open);
  if (open) {
    if (!was_open) remember_foreign_foreground(desktop, target);
    return;
  }
  if (!was_open) return;
  // The slot is emptied even when the window turns out to be gone, so an old handle is not tried
  // at a later close.
  const WindowHandle remembered = target.take();
  if (remembered == 0 || !desktop.is_window(remembered)) return;
  // Hand the foreground back only while this application is in front: if the user went to
  // another application meanwhile, closing the settings takes nothing away from it.
  const WindowHandle foreground = desktop.foreground_window();
  // With no foreground window the id is 0, which does not match this process, so nothing is handed
  // back.
  const std::uint32_t foreground_pid = foreground == 0 ? 0 : desktop.window_process_id(foreground);
  if (foreground_pid == desktop.current_process_id()) (void)desktop.set_foreground_window(remembered);
}

void remember_settings_return_target(Desktop& desktop, SettingsReturnTarget& target) {
  remember_foreign_foreground(desktop, target);
}

std::optional<std::string> get_system_accent_color(Desktop& desktop) {
  const std::uint32_t c = desktop.sys_color(platform::kColorHighlight);
  if (c == 0) return std::nullopt;
  char buf[8];
  // The system colour holds red in its lowest byte, so the bytes are printed from low to high:
  // 0x00D47800 becomes "#0078d4". The buffer fits exactly: "#", six digits and the terminator.
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", c & 0xFFu, (c >> 8) & 0xFFu, (c >> 16) & 0xFFu);
  return std::string(buf);
}

}  // namespace quillorin::dialog
