/*
 * Supplies the answers of a desktop with nothing to show. The Desktop members defined first are
 * the base-class defaults, so an implementation that overrides none of them reports failure
 * through ordinary return values. NullDesktop fills in the pure virtual calls in the same spirit
 * and inherits those defaults. No state is kept, so the calls need no order and no particular
 * thread.
 */
#include "platform/desktop.h"

#include <unistd.h>

namespace quillorin::platform {

std::uint32_t Desktop::window_thread_id(WindowHandle) { return 0; }
std::uint32_t Desktop::current_thread_id() { return 0; }
std::optional<GuiThreadInfo> Desktop::gui_thread_info(std::uint32_t) { return std::nullopt; }
std::optional<Point> Desktop::client_to_screen(WindowHandle, Point) { return std::nullopt; }
std::optional<Point> Desktop::cursor_pos() { return std::nullopt; }
WindowHandle Desktop::top_level_window_from_point(Point) { return 0; }
std::optional<WindowClass> Desktop::window_class(WindowHandle) { return std::nullopt; }
// The empty value leaves holds_terminal at nullopt, "not known"; false would claim that the
// process was looked at and holds no terminal.
WindowProgram Desktop::window_program(WindowHandle) { return {}; }
bool Desktop::attach_thread_input(std::uint32_t, std::uint32_t, bool) { return false; }
bool Desktop::allow_set_foreground_window_any() { return false; }
bool Desktop::show_window(WindowHandle, int) { return false; }
bool Desktop::bring_window_to_top(WindowHandle) { return false; }

namespace {

class NullDesktop final : public Desktop {
 public:
  MonitorHandle monitor_from_point(std::int32_t, std::int32_t) override { return 0; }
  std::optional<MonitorInfo> monitor_info(MonitorHandle) override { return std::nullopt; }
  // `visit` is never called, so a caller's search ends with whatever result it started from.
  void enum_windows(const std::function<bool(WindowHandle)>&) override {}
  bool is_window_visible(WindowHandle) override { return false; }
  std::optional<std::string> class_name(WindowHandle) override { return std::nullopt; }
  std::optional<Rect> window_rect(WindowHandle) override { return std::nullopt; }
  bool is_window(WindowHandle) override { return false; }
  std::uint32_t ex_style(WindowHandle) override { return 0; }
  void set_ex_style(WindowHandle, std::uint32_t) override {}
  bool set_window_pos(WindowHandle, InsertAfter, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                      std::uint32_t) override {
    return false;
  }
  WindowHandle foreground_window() override { return 0; }
  bool set_foreground_window(WindowHandle) override { return false; }
  std::uint32_t window_process_id(WindowHandle) override { return 0; }
  // Needs no display, so the real id is given; window_process_id answers 0, so no window compares
  // as this process's own.
  std::uint32_t current_process_id() override { return static_cast<std::uint32_t>(::getpid()); }
  std::optional<std::uint64_t> layout_generation() override { return std::nullopt; }
  std::uint32_t sys_color(int) override { return 0; }
  // Success lets a caller go on to create_virtual_desktop_manager, whose failure code then reports
  // that there is no manager; `manager` stays untouched there.
  HResult co_initialize_multithreaded() override { return kSOk; }
  void co_uninitialize() override {}
  HResult create_virtual_desktop_manager(std::unique_ptr<VirtualDesktopManager>&) override {
    return kRegdbEClassNotReg;
  }
};

}  // namespace

std::shared_ptr<Desktop> make_null_desktop() { return std::make_shared<NullDesktop>(); }

}  // namespace quillorin::platform
