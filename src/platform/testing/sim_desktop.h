#pragma once
// A simulated desktop for tests: monitors with work areas, top-level windows in z-order with
// class names, rectangles, extended styles, owner processes and virtual desktops, a foreground
// window, system colours, and HRESULT injection for COM; for the text insertion, GUI threads
// with focus and caret, the pointer, a foreground policy, click effects and the text that
// reaches each control. Every call is written to a journal.
//
// Threads: any; one mutex guards the state (enum_windows calls its visitor without holding it).
// Ownership: tests own it, usually through a shared_ptr handed to the code under test.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.h"

namespace quillorin::platform::testing {

class SimDesktop final : public Desktop {
 public:
  /// One simulated top-level window.
  struct SimWindow {
    /// Empty: GetClassNameW reads no name (and the window class is not read).
    std::string class_name;
    /// The instance name of its window class (X11's WM_CLASS has both).
    std::string instance_name = {};
    Rect rect;
    bool visible = true;
    /// GetWindowRect fails for it.
    bool rect_fails = false;
    std::uint32_t ex_style = 0;
    std::uint32_t process_id = 0;
    /// The virtual desktop the window is on.
    DesktopId desktop{};
    /// The GUI thread that owns it (0: GetWindowThreadProcessId answers no thread).
    std::uint32_t thread_id = 0;
    /// ClientToScreen fails for it; otherwise the client origin is the rectangle's top-left.
    bool client_to_screen_fails = false;
    /// What window_program answers: by default a known program that is no terminal.
    WindowProgram program = {false, {}};
  };

  /// Which foreground requests succeed.
  struct ForegroundPolicy {
    bool set_foreground_succeeds = true;
    bool bring_to_top_succeeds = true;
    /// A successful BringWindowToTop also makes the window the foreground window.
    bool bring_to_top_activates = true;
    bool attach_succeeds = true;
  };

  /// A desktop id whose first byte is `n` (the default desktop is 0).
  static DesktopId desktop_id(std::uint8_t n);

  /// Adds a monitor; the first one added is the primary monitor.
  MonitorHandle add_monitor(Rect monitor, Rect work);
  /// Makes GetMonitorInfoW fail for the monitor while set.
  void fail_monitor_info(MonitorHandle monitor, bool fail);

  /// Adds a window below the existing ones in z-order under the given handle (non-zero).
  void add_window(WindowHandle handle, SimWindow window);
  /// Removes a window: it then fails IsWindow.
  void remove_window(WindowHandle handle);
  /// The window's current state, nullopt when it does not exist.
  std::optional<SimWindow> window(WindowHandle handle) const;

  void set_foreground(WindowHandle handle);
  void set_current_process_id(std::uint32_t pid);
  void set_sys_color(int index, std::uint32_t colorref);
  /// What layout_generation answers (nullopt, the default: it cannot tell). The tests move it
  /// themselves; the simulated changes above do not. A move to another number calls the layout
  /// listener.
  void set_layout_generation(std::optional<std::uint64_t> generation);
  void set_current_desktop(DesktopId id);

  /// What GetGUIThreadInfo reports for a thread (nullopt: the call fails).
  void set_gui_thread(std::uint32_t thread, std::optional<GuiThreadInfo> info);
  /// The focus window of a thread, keeping its caret.
  void set_thread_focus(std::uint32_t thread, WindowHandle focus);
  /// The pointer; nullopt makes GetCursorPos fail.
  void set_cursor(std::optional<Point> point);
  void set_current_thread_id(std::uint32_t thread);
  void set_foreground_policy(ForegroundPolicy policy);
  /// Runs after the pointer moved to a clicked point (without the desktop's lock held), e.g. to
  /// change the foreground window or a thread's focus the way the click would.
  void set_click_effect(std::function<void(Point)> effect);
  /// Runs after a window became the foreground window through SetForegroundWindow or
  /// BringWindowToTop (without the desktop's lock held), e.g. to move its thread's focus.
  void set_activation_effect(std::function<void(WindowHandle)> effect);
  /// A left click at the pointer's position, as the simulated input sends it.
  void simulate_click();
  /// Text that reaches the focused control: the focus window of the foreground window's thread,
  /// else the foreground window itself; nothing when there is no foreground window.
  void deliver_text(std::string_view text);
  /// The foreground window, which simulated keys reach, without a journal entry.
  WindowHandle foreground() const;
  /// Everything that reached the control so far.
  std::string field_text(WindowHandle control) const;
  /// Adds an entry to the journal (the simulated input and the tests' clock write there too).
  void note(std::string entry);

  /// HRESULT injection for the COM calls (kSOk by default).
  struct ComResults {
    HResult co_initialize = kSOk;
    HResult create_manager = kSOk;
    HResult is_on_current = kSOk;
    HResult get_desktop_id = kSOk;
    HResult move_to_desktop = kSOk;
  };
  void set_com_results(ComResults results);

  /// Every call in order, as "Name(args)" texts, e.g. "SetWindowPos(7,Topmost,0,0,0,0,0x13)".
  std::vector<std::string> calls() const;
  /// Removes and returns the calls recorded so far.
  std::vector<std::string> take_calls();

  MonitorHandle monitor_from_point(std::int32_t x, std::int32_t y) override;
  std::optional<MonitorInfo> monitor_info(MonitorHandle monitor) override;
  void enum_windows(const std::function<bool(WindowHandle)>& visit) override;
  bool is_window_visible(WindowHandle window) override;
  std::optional<std::string> class_name(WindowHandle window) override;
  std::optional<Rect> window_rect(WindowHandle window) override;
  bool is_window(WindowHandle window) override;
  std::uint32_t ex_style(WindowHandle window) override;
  void set_ex_style(WindowHandle window, std::uint32_t style) override;
  bool set_window_pos(WindowHandle window, InsertAfter insert_after, std::int32_t x, std::int32_t y, std::int32_t cx,
                      std::int32_t cy, std::uint32_t flags) override;
  WindowHandle foreground_window() override;
  bool set_foreground_window(WindowHandle window) override;
  std::uint32_t window_process_id(WindowHandle window) override;
  std::uint32_t current_process_id() override;
  std::uint32_t window_thread_id(WindowHandle window) override;
  std::uint32_t current_thread_id() override;
  std::optional<GuiThreadInfo> gui_thread_info(std::uint32_t thread) override;
  std::optional<Point> client_to_screen(WindowHandle window, Point client) override;
  std::optional<Point> cursor_pos() override;
  WindowHandle top_level_window_from_point(Point point) override;
  std::optional<WindowClass> window_class(WindowHandle window) override;
  WindowProgram window_program(WindowHandle window) override;
  bool attach_thread_input(std::uint32_t attach, std::uint32_t attach_to, bool on) override;
  bool allow_set_foreground_window_any() override;
  bool show_window(WindowHandle window, int command) override;
  bool bring_window_to_top(WindowHandle window) override;
  std::uint32_t sys_color(int index) override;
  std::optional<std::uint64_t> layout_generation() override;
  void set_layout_listener(std::function<void()> listener) override;
  HResult co_initialize_multithreaded() override;
  void co_uninitialize() override;
  HResult create_virtual_desktop_manager(std::unique_ptr<VirtualDesktopManager>& manager) override;

 private:
  class Manager;
  struct SimMonitor {
    MonitorInfo info;
    bool info_fails = false;
  };

  void record(std::string call);
  SimWindow* find(WindowHandle handle);

  mutable std::mutex mu_;
  std::vector<SimMonitor> monitors_;
  std::vector<WindowHandle> z_order_;
  std::map<WindowHandle, SimWindow> windows_;
  WindowHandle foreground_ = 0;
  std::uint32_t pid_ = 4242;
  std::map<int, std::uint32_t> sys_colors_;
  std::optional<std::uint64_t> layout_generation_;
  std::function<void()> layout_listener_;
  DesktopId current_desktop_{};
  ComResults com_;
  std::vector<std::string> calls_;
  std::map<std::uint32_t, std::optional<GuiThreadInfo>> threads_;
  std::optional<Point> cursor_;
  std::uint32_t current_thread_ = 1;
  ForegroundPolicy policy_;
  std::function<void(Point)> click_effect_;
  std::function<void(WindowHandle)> activation_effect_;
  std::map<WindowHandle, std::string> fields_;
};

}  // namespace quillorin::platform::testing
