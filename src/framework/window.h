#pragma once
// Windows by label, as the shell and the commands see them. Geometry is in physical pixels
// unless a name says logical.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_identity.h"
#include "core/json.h"
#include "core/result.h"
#include "platform/monitor.h"

namespace quillorin::framework {

// Physical geometry and the monitor model are the platform's, shared with the desktop functions.
using PhysicalPosition = platform::PhysicalPosition;
using PhysicalSize = platform::PhysicalSize;

struct LogicalPosition {
  double x = 0;
  double y = 0;
};
struct LogicalSize {
  double width = 0;
  double height = 0;
};

/// A monitor: its rectangle and work area in physical pixels and its scale factor.
using Monitor = platform::Monitor;

/// How a window is created (sizes logical, position logical when given).
struct WindowConfig {
  std::string label;
  std::string url = "index.html";
  std::string title = std::string(core::kProductName);
  double width = 800;
  double height = 600;
  std::optional<LogicalPosition> position;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool transparent = false;
  bool decorations = true;
  bool shadow = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  /// Keeps the window below others (the bar never asks for it).
  bool always_on_bottom = false;
  /// Centres the window on its monitor when no position is given.
  bool center = false;
  /// Scripts run in the main frame on every load, before the page's own scripts.
  std::vector<std::string> init_scripts;
};

/// What a window reports to the application's window-event handler.
enum class WindowEventKind {
  CloseRequested,
  Moved,
  Resized,
  ScaleChanged,
  Focused,
  Unfocused,
  MinimizedChanged,
  Destroyed,
  /// The process that ran the window's page ended without being asked (a crash, the kernel's
  /// out-of-memory killer): the page is gone until the window loads it again (Window::reload).
  PageProcessEnded
};

struct WindowEvent {
  WindowEventKind kind;
  std::string label;
  /// Set by the handler on CloseRequested to keep the window open.
  bool prevent_close = false;
  /// Moved: the new outer position. Resized: the new inner size. ScaleChanged: the new scale
  /// factor and the inner size at it.
  std::optional<PhysicalPosition> position = std::nullopt;
  std::optional<PhysicalSize> size = std::nullopt;
  std::optional<double> scale_factor = std::nullopt;
  /// MinimizedChanged: whether the window is minimised now.
  std::optional<bool> minimized = std::nullopt;
  /// PageProcessEnded: why, in words ("crashed", "exceeded memory limit", "terminated by API").
  std::string reason = {};
};

/// A window created by the app. Every member may be called from any thread; the real
/// implementation runs the work on the main thread (inline when already there).
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;

  virtual core::Result<PhysicalPosition> outer_position() const = 0;
  virtual core::Result<PhysicalPosition> inner_position() const = 0;
  virtual core::Result<PhysicalSize> outer_size() const = 0;
  virtual core::Result<PhysicalSize> inner_size() const = 0;
  virtual core::Result<double> scale_factor() const = 0;
  /// The monitor the window is on; nullopt when none can be found.
  virtual core::Result<std::optional<Monitor>> current_monitor() const = 0;
  virtual core::Result<bool> is_visible() const = 0;
  virtual core::Result<bool> is_minimized() const = 0;
  virtual core::Result<bool> is_focused() const = 0;
  /// Whether the window takes the keyboard focus when clicked or shown (see set_focusable).
  virtual core::Result<bool> is_focusable() const = 0;

  virtual core::Result<void> show() = 0;
  virtual core::Result<void> hide() = 0;
  /// Asks to close: the window-event handler may refuse (CloseRequested).
  virtual core::Result<void> close() = 0;
  /// Closes without asking the handler.
  virtual core::Result<void> destroy() = 0;
  virtual core::Result<void> set_focus() = 0;
  virtual core::Result<void> unminimize() = 0;
  virtual core::Result<void> set_position(PhysicalPosition p) = 0;
  virtual core::Result<void> set_position_logical(LogicalPosition p) = 0;
  virtual core::Result<void> set_size(PhysicalSize s) = 0;
  virtual core::Result<void> set_size_logical(LogicalSize s) = 0;
  virtual core::Result<void> set_always_on_top(bool on) = 0;
  /// A window that is not focusable is never given the focus by a click (no-activate); it
  /// keeps that through hide and show.
  virtual core::Result<void> set_focusable(bool on) = 0;
  virtual core::Result<void> set_minimizable(bool on) = 0;
  virtual core::Result<void> start_dragging() = 0;

  /// Runs `script` in the window's page (once the page has loaded, when it is loading).
  virtual core::Result<void> eval(std::string_view script) = 0;
  /// Loads the window's own page again, as when the window was created; scripts asked for
  /// meanwhile wait for it.
  virtual core::Result<void> reload() = 0;
  /// Emits to this window only.
  virtual core::Result<void> emit(std::string_view event, const core::Json& payload) = 0;

  /// The platform window id (an X11 window id here) for the desktop functions; 0 when none.
  virtual std::uint64_t native_handle() const = 0;
};

}  // namespace quillorin::framework
