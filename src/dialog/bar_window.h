#pragma once
// The floating bar's own window functions that the page cannot reach through the framework:
// the usable bottom of a monitor above its taskbar, the no-activate style, topmost on the
// current virtual desktop, the foreground hand-back around the settings, the accent colour.
// They run on the thread that dispatches synchronous commands (the main thread) and never fail.

#include <array>
#include <atomic>
#include <mutex>
#include <cstdint>
#include <optional>
#include <string>

#include "framework/app.h"
#include "platform/desktop.h"
#include "state/app_state.h"

namespace quillorin::dialog {

/// A slot for one window of another process that gets the foreground back when the settings
/// close. Threads: any; stores and the final take are atomic, so a handle is given back at most
/// once.
class SettingsReturnTarget {
 public:
  void store(platform::WindowHandle window) { slot_.store(window); }
  /// Empties the slot and returns what it held (0 for nothing).
  platform::WindowHandle take() { return slot_.exchange(0); }
  platform::WindowHandle peek() const { return slot_.load(); }

 private:
  std::atomic<platform::WindowHandle> slot_{0};
};

/// The process-wide slot the commands use; it lives until the process ends.
SettingsReturnTarget& settings_return_target();

/// What the taskbar search carries through the window enumeration.
struct TaskbarSearch {
  bool found = false;
  std::int32_t top = 0;
  std::int32_t monitor_left = 0;
  std::int32_t monitor_right = 0;
  std::int32_t monitor_bottom = 0;
};

/// Looks at one top-level window for the taskbar of the searched monitor: a visible window of a
/// taskbar class whose bottom is the monitor's bottom, whose height is positive and whose
/// horizontal centre lies on the monitor. Returns whether the enumeration goes on.
bool find_taskbar_window_proc(platform::Desktop& desktop, platform::WindowHandle window, TaskbarSearch& search);

/// The usable bottom edge of the monitor nearest (x, y): the work area's bottom when it lies
/// above the monitor's bottom, else the top of that monitor's bottom taskbar, else the
/// monitor's bottom; -1 when the monitor information cannot be read.
std::int32_t get_effective_work_bottom(platform::Desktop& desktop, std::int32_t x, std::int32_t y);

/// get_effective_work_bottom answered again without asking the desktop while its layout
/// generation stays where it was (the bar asks about three times a second). A desktop that
/// cannot tell its generation is asked every time. Thread-safe.
class WorkBottomCache {
 public:
  std::int32_t get(platform::Desktop& desktop, std::int32_t x, std::int32_t y);

 private:
  struct Entry {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint64_t generation = 0;
    std::int32_t bottom = 0;
  };
  std::mutex mu_;
  std::optional<Entry> last_;
};

/// Lets the pages keep the answers of get_effective_work_bottom and ensure_on_current_desktop
/// and tells them when those went stale. A kept answer arms it; the next move of the desktop's layout generation emits
/// framework::kRepliesStaleEvent once and disarms it, so a busy desktop does not flood the
/// pages. Thread-safe.
class WorkBottomStaleNotice {
 public:
  /// Whether an answer read while the desktop's generation was `read_at` may be kept: the
  /// desktop still tells that generation. Arms the notice to emit through `app`, which must
  /// outlive it.
  bool arm(platform::Desktop& desktop, std::optional<std::uint64_t> read_at, framework::App& app);
  /// The layout generation moved (the desktop's listener): emits once when armed.
  void layout_moved();

 private:
  std::mutex mu_;
  framework::App* armed_ = nullptr;
};

/// [work area bottom, monitor bottom] of the monitor nearest (x, y); [0, 0] on failure.
std::array<std::int32_t, 2> get_monitor_work_area(platform::Desktop& desktop, std::int32_t x, std::int32_t y);

/// The bar's own window: the native handle of the `floating-bar` window; 0 when there is none.
platform::WindowHandle find_bar_window(framework::App& app);

/// Sets or clears WS_EX_NOACTIVATE on the bar, keeping the other bits, and refreshes its frame.
void set_no_activate(framework::App& app, platform::Desktop& desktop, bool no_activate);

/// Unless the settings are marked open, puts the bar at the top of the always-on-top band; when
/// it is not on the current virtual desktop, moves it to the foreground window's desktop.
void ensure_on_current_desktop(framework::App& app, platform::Desktop& desktop, const state::AppState& state);

/// Marks the settings open or closed. Opening remembers the foreground window of another
/// process; closing after open gives the remembered window the foreground back when it still
/// exists and this process is in front.
void set_settings_open(platform::Desktop& desktop, state::AppState& state, SettingsReturnTarget& target, bool open);

/// Remembers the foreground window when it belongs to another process.
void remember_settings_return_target(platform::Desktop& desktop, SettingsReturnTarget& target);

/// The highlight colour as "#rrggbb" (lower-case), or nullopt when it reads as 0.
std::optional<std::string> get_system_accent_color(platform::Desktop& desktop);

}  // namespace quillorin::dialog
