#pragma once
// The desktop facilities that the floating bar's window functions use, in the vocabulary of the
// Win32 calls the logic is written in: monitors and work areas, top-level windows with class
// names, extended styles and positions, the foreground window and its owner process, system
// colours, and the COM virtual-desktop manager with HRESULT results. Implementations translate
// each call to their own system (platform/x11 for X11/EWMH, platform/testing for tests).

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/monitor.h"

namespace quillorin::platform {

/// A top-level window (an HWND on Win32, an X11 window id here); 0 is no window.
using WindowHandle = std::uint64_t;
/// A monitor (an HMONITOR on Win32); 0 is no monitor.
using MonitorHandle = std::uint64_t;
/// A COM result code.
using HResult = std::int32_t;

inline constexpr HResult kSOk = 0;
inline constexpr HResult kSFalse = 1;
inline constexpr HResult kEFail = static_cast<HResult>(0x80004005u);
inline constexpr HResult kENoInterface = static_cast<HResult>(0x80004002u);
inline constexpr HResult kRpcEChangedMode = static_cast<HResult>(0x80010106u);
inline constexpr HResult kRegdbEClassNotReg = static_cast<HResult>(0x80040154u);

/// Extended window styles (GWL_EXSTYLE bits).
inline constexpr std::uint32_t kWsExTopmost = 0x00000008u;
inline constexpr std::uint32_t kWsExNoActivate = 0x08000000u;

/// SetWindowPos flags.
inline constexpr std::uint32_t kSwpNoSize = 0x0001u;
inline constexpr std::uint32_t kSwpNoMove = 0x0002u;
inline constexpr std::uint32_t kSwpNoZOrder = 0x0004u;
inline constexpr std::uint32_t kSwpNoActivate = 0x0010u;
inline constexpr std::uint32_t kSwpFrameChanged = 0x0020u;

/// System colour index of the selection highlight (COLOR_HIGHLIGHT).
inline constexpr int kColorHighlight = 13;

/// A point in physical virtual-screen pixels (a POINT).
struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const Point&) const = default;
};

/// What GetGUIThreadInfo fills in that the insertion reads: the thread's focus window and its
/// caret window with the caret rectangle in that window's client coordinates; 0 is no window.
struct GuiThreadInfo {
  WindowHandle focus = 0;
  WindowHandle caret = 0;
  Rect caret_rect;
  bool operator==(const GuiThreadInfo&) const = default;
};

/// A window's class as applications name it (X11: WM_CLASS, its instance and class names;
/// Win32: the class name in `name`).
struct WindowClass {
  std::string instance;
  std::string name;
  bool operator==(const WindowClass&) const = default;
};

/// What is known of the program behind a window.
struct WindowProgram {
  /// Whether its process holds the master side of a pseudo-terminal, as every terminal emulator
  /// does; nullopt when the process is not known or its descriptors cannot be read (another
  /// user's, a program on another host).
  std::optional<bool> holds_terminal;
  /// The name of its executable (no folder); empty when not known.
  std::string executable;
  bool operator==(const WindowProgram&) const = default;
};

/// ShowWindow command SW_SHOW.
inline constexpr int kSwShow = 5;

/// What GetMonitorInfoW fills in: the whole monitor and its work area.
struct MonitorInfo {
  Rect monitor;
  Rect work;
  bool operator==(const MonitorInfo&) const = default;
};

/// Where SetWindowPos puts the window in the z-order.
enum class InsertAfter {
  /// No insert-after window (the z-order is left alone with kSwpNoZOrder).
  None,
  /// HWND_TOPMOST: at the top of the always-on-top band.
  Topmost,
};

/// A virtual desktop id (a GUID).
struct DesktopId {
  std::array<std::uint8_t, 16> bytes{};
  bool operator==(const DesktopId&) const = default;
};

/// The COM virtual-desktop manager (IVirtualDesktopManager). Destroying it releases it.
/// Threads: those of the Desktop that created it.
class VirtualDesktopManager {
 public:
  virtual ~VirtualDesktopManager() = default;
  /// IsWindowOnCurrentVirtualDesktop: fills `on_current` only when it answers kSOk.
  virtual HResult is_window_on_current_virtual_desktop(WindowHandle window, bool& on_current) = 0;
  /// GetWindowDesktopId: fills `id` only when it answers kSOk.
  virtual HResult get_window_desktop_id(WindowHandle window, DesktopId& id) = 0;
  /// MoveWindowToDesktop.
  virtual HResult move_window_to_desktop(WindowHandle window, const DesktopId& id) = 0;
};

/// The program's own windows, for a desktop whose changes to them must go through the toolkit
/// that owns them: a state set behind the toolkit's back falls out of step with it and is lost
/// when the window is hidden and shown again. The composition root builds it over the
/// application's windows. Threads: those of the desktop that uses it.
class OwnWindows {
 public:
  virtual ~OwnWindows() = default;
  /// Whether `window` takes the focus when clicked; nullopt when it is not one of ours.
  virtual std::optional<bool> accepts_focus(WindowHandle window) = 0;
  /// Lets `window` take the focus or not (no-activate); false when it is not one of ours (the
  /// desktop then changes it itself).
  virtual bool set_accepts_focus(WindowHandle window, bool accept) = 0;
  /// Keeps `window` above the others; false when it is not one of ours.
  virtual bool keep_above(WindowHandle window) = 0;
};

/// The desktop of the user's session.
/// Threads: the real implementation is bound to the main (GUI) thread and answers failure
/// values when called elsewhere, except the calls of the text insertion (foreground_window,
/// set_foreground_window, is_window, window_process_id, current_process_id and the input-focus
/// calls below), which answer on any thread: the insertion target is captured on the hook
/// thread and the text inserted on the blocking pool. The test double may be called from any
/// thread.
/// Ownership: the composition root creates it and hands shared ownership to the modules.
class Desktop {
 public:
  virtual ~Desktop() = default;

  /// MonitorFromPoint with MONITOR_DEFAULTTONEAREST: the monitor holding the point, else the
  /// nearest one; 0 only when there is no monitor at all.
  virtual MonitorHandle monitor_from_point(std::int32_t x, std::int32_t y) = 0;
  /// GetMonitorInfoW; nullopt when it fails.
  virtual std::optional<MonitorInfo> monitor_info(MonitorHandle monitor) = 0;

  /// EnumWindows: calls `visit` for each top-level window, topmost first, until it answers false.
  virtual void enum_windows(const std::function<bool(WindowHandle)>& visit) = 0;
  /// IsWindowVisible.
  virtual bool is_window_visible(WindowHandle window) = 0;
  /// GetClassNameW; nullopt when no name is read. Taskbar windows answer "Shell_TrayWnd" (on the
  /// primary monitor) or "Shell_SecondaryTrayWnd".
  virtual std::optional<std::string> class_name(WindowHandle window) = 0;
  /// GetWindowRect: the outer rectangle; nullopt when it fails.
  virtual std::optional<Rect> window_rect(WindowHandle window) = 0;
  /// IsWindow: whether the handle names an existing window.
  virtual bool is_window(WindowHandle window) = 0;

  /// GetWindowLongW(GWL_EXSTYLE); 0 when it fails.
  virtual std::uint32_t ex_style(WindowHandle window) = 0;
  /// SetWindowLongW(GWL_EXSTYLE).
  virtual void set_ex_style(WindowHandle window, std::uint32_t style) = 0;
  /// SetWindowPos; whether it succeeded.
  virtual bool set_window_pos(WindowHandle window, InsertAfter insert_after, std::int32_t x, std::int32_t y,
                              std::int32_t cx, std::int32_t cy, std::uint32_t flags) = 0;

  /// GetForegroundWindow; 0 when there is none.
  virtual WindowHandle foreground_window() = 0;
  /// SetForegroundWindow; whether it succeeded.
  virtual bool set_foreground_window(WindowHandle window) = 0;
  /// GetWindowThreadProcessId: the owning process id; 0 when unknown.
  virtual std::uint32_t window_process_id(WindowHandle window) = 0;
  /// GetCurrentProcessId.
  virtual std::uint32_t current_process_id() = 0;

  // The input-focus calls of the text insertion. Each answers its failure value unless an
  // implementation provides it.

  /// GetWindowThreadProcessId: the thread that owns the window (its GUI thread); 0 when unknown.
  virtual std::uint32_t window_thread_id(WindowHandle window);
  /// GetCurrentThreadId.
  virtual std::uint32_t current_thread_id();
  /// GetGUIThreadInfo of a thread; nullopt when it fails.
  virtual std::optional<GuiThreadInfo> gui_thread_info(std::uint32_t thread);
  /// ClientToScreen: a point of the window's client area in screen coordinates; nullopt when it
  /// fails.
  virtual std::optional<Point> client_to_screen(WindowHandle window, Point client);
  /// GetCursorPos; nullopt when it fails.
  virtual std::optional<Point> cursor_pos();
  /// GetAncestor(WindowFromPoint(point), GA_ROOT): the top-level window under the point; 0 when
  /// there is none.
  virtual WindowHandle top_level_window_from_point(Point point);
  /// The window's class, which the paste chord is chosen by; nullopt when it is not read.
  virtual std::optional<WindowClass> window_class(WindowHandle window);
  /// The program of the window's process; nothing known unless an implementation provides it.
  virtual WindowProgram window_program(WindowHandle window);
  /// AttachThreadInput; whether it succeeded.
  virtual bool attach_thread_input(std::uint32_t attach, std::uint32_t attach_to, bool on);
  /// AllowSetForegroundWindow(ASFW_ANY); whether it succeeded.
  virtual bool allow_set_foreground_window_any();
  /// ShowWindow; whether the window was visible before.
  virtual bool show_window(WindowHandle window, int command);
  /// BringWindowToTop; whether it succeeded.
  virtual bool bring_window_to_top(WindowHandle window);

  /// A number that moves on whenever what the calls above answer about monitors, work areas and
  /// top-level windows (their list, places, visibility and classes) may have changed; nullopt
  /// when the desktop cannot tell, and then nothing computed from those answers may be kept.
  /// Lets a caller that asks the same questions several times a second keep its answer.
  virtual std::optional<std::uint64_t> layout_generation() = 0;
  /// Calls `listener` (on the main thread, null to stop) each time layout_generation moves on.
  /// A desktop that cannot tell its generation never calls it.
  virtual void set_layout_listener(std::function<void()> listener) { (void)listener; }

  /// GetSysColor: a COLORREF (red in the low byte, then green, then blue); 0 when unknown.
  virtual std::uint32_t sys_color(int index) = 0;

  /// CoInitializeEx(COINIT_MULTITHREADED) on the calling thread.
  virtual HResult co_initialize_multithreaded() = 0;
  /// CoUninitialize on the calling thread.
  virtual void co_uninitialize() = 0;
  /// CoCreateInstance of the virtual-desktop manager; `manager` is set only with kSOk.
  virtual HResult create_virtual_desktop_manager(std::unique_ptr<VirtualDesktopManager>& manager) = 0;
};

/// A desktop with no monitors and no windows, for runs without a display: every query answers
/// its failure value, every change does nothing.
std::shared_ptr<Desktop> make_null_desktop();

}  // namespace quillorin::platform
