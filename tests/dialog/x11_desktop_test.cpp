// The X11 desktop on a private Xvfb display with openbox: the shared desktop contract, the
// taskbar and work-area mapping, no-activate against a real click, the foreground, virtual
// desktops, the accent colour; and the dialog operations on the framework's real application,
// placing a dialog window above a real bar window.

#include "platform/x11/desktop_x11.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/own_windows.h"
#include "core/env.h"
#include "desktop_contract.h"
#include "dialog/bar_window.h"
#include "dialog/dialog_layout.h"
#include "dialog/dialog_windows.h"
#include "dialog/placement.h"
#include "framework/gtk/gtk_app.h"
#include "state/app_state.h"

// Xlib's macros (None among them) come last, after everything that uses those names.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/Xatom.h>
#include <X11/extensions/XTest.h>

#include "x11_display.h"

namespace quillorin::platform::contract {
namespace {

using testing_x11::pump_for;
using testing_x11::pump_until;
using testing_x11::x_server;

// Real GTK top-level windows of this process on the test display.
class X11Harness {
 public:
  X11Harness() = default;
  ~X11Harness() {
    for (GtkWidget* w : windows_) gtk_widget_destroy(w);
    if (!windows_.empty()) pump_for(50);
  }
  X11Harness(const X11Harness&) = delete;
  X11Harness& operator=(const X11Harness&) = delete;

  bool available() const { return x_server().ok(); }
  Desktop& desktop() {
    if (!desktop_) desktop_ = x11::make_desktop();
    return *desktop_;
  }

  /// An undecorated window at `outer`; `type` as the window manager shall see it.
  WindowHandle create_window(Rect outer, GdkWindowTypeHint type = GDK_WINDOW_TYPE_HINT_NORMAL) {
    GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(w), FALSE);
    gtk_window_set_type_hint(GTK_WINDOW(w), type);
    gtk_window_set_default_size(GTK_WINDOW(w), outer.right - outer.left, outer.bottom - outer.top);
    gtk_window_move(GTK_WINDOW(w), outer.left, outer.top);
    gtk_widget_show_all(w);
    windows_.push_back(w);
    const WindowHandle h = gdk_x11_window_get_xid(gtk_widget_get_window(w));
    pump_until([&] { return desktop().is_window_visible(h) && desktop().window_rect(h) == outer; });
    return h;
  }

  GtkWidget* widget(WindowHandle h) {
    for (GtkWidget* w : windows_) {
      if (gdk_x11_window_get_xid(gtk_widget_get_window(w)) == h) return w;
    }
    return nullptr;
  }

  void destroy_window(WindowHandle h) {
    GtkWidget* w = widget(h);
    if (w == nullptr) return;
    windows_.erase(std::find(windows_.begin(), windows_.end(), w));
    gtk_widget_destroy(w);
    pump_until([&] { return !desktop().is_window(h); });
  }

  bool eventually(const std::function<bool()>& done) { return pump_until(done); }

 private:
  std::shared_ptr<Desktop> desktop_;
  std::vector<GtkWidget*> windows_;
};

using Harnesses = ::testing::Types<X11Harness>;
INSTANTIATE_TYPED_TEST_SUITE_P(X11, DesktopContract, Harnesses);

class X11Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!x_server().ok()) GTEST_SKIP() << x_server().why();
  }

  Display* xdisplay() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }

  // Sets _NET_WM_STRUT_PARTIAL on a window before it is mapped, reserving `bottom` pixels.
  WindowHandle create_reserving_dock(Rect outer, long bottom) {
    GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(w), FALSE);
    gtk_window_set_type_hint(GTK_WINDOW(w), GDK_WINDOW_TYPE_HINT_DOCK);
    gtk_window_set_default_size(GTK_WINDOW(w), outer.right - outer.left, outer.bottom - outer.top);
    gtk_window_move(GTK_WINDOW(w), outer.left, outer.top);
    gtk_widget_realize(w);
    const Window xid = gdk_x11_window_get_xid(gtk_widget_get_window(w));
    const long strut[12] = {0, 0, 0, bottom, 0, 0, 0, 0, 0, 0, outer.left, outer.right - 1};
    XChangeProperty(xdisplay(), xid, XInternAtom(xdisplay(), "_NET_WM_STRUT_PARTIAL", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(strut), 12);
    gtk_widget_show_all(w);
    extra_.push_back(w);
    pump_until([&] { return h_.desktop().is_window_visible(xid); });
    return xid;
  }

  void click(std::int32_t x, std::int32_t y) {
    XTestFakeMotionEvent(xdisplay(), -1, x, y, CurrentTime);
    XTestFakeButtonEvent(xdisplay(), 1, True, CurrentTime);
    XTestFakeButtonEvent(xdisplay(), 1, False, CurrentTime);
    XFlush(xdisplay());
    pump_for(200);
  }

  void TearDown() override {
    for (GtkWidget* w : extra_) gtk_widget_destroy(w);
    if (!extra_.empty()) pump_for(100);
  }

  X11Harness h_;
  std::vector<GtkWidget*> extra_;
};

TEST_F(X11Desktop, WorkBottomIsTheMonitorBottomWhenNothingReservesSpace) {
  Desktop& d = h_.desktop();
  EXPECT_EQ(dialog::get_effective_work_bottom(d, 10, 10), 800);
  EXPECT_EQ(dialog::get_effective_work_bottom(d, 5000, 5000), 800);
  EXPECT_EQ(dialog::get_monitor_work_area(d, 10, 10), (std::array<std::int32_t, 2>{800, 800}));
}

// The generation stays while nothing happens on the desktop and moves when a window appears or
// a root property (the work area, the client lists) changes, so the bar's cached work bottom
// follows both.
TEST_F(X11Desktop, TheLayoutGenerationMovesWithTheDesktopOnly) {
  Desktop& d = h_.desktop();
  pump_for(100);
  const auto quiet = d.layout_generation();
  ASSERT_TRUE(quiet.has_value());
  pump_for(200);
  EXPECT_EQ(d.layout_generation(), quiet);

  h_.create_window({0, 760, 1280, 800}, GDK_WINDOW_TYPE_HINT_DOCK);
  pump_for(100);
  const auto mapped = d.layout_generation();
  ASSERT_TRUE(mapped.has_value());
  EXPECT_NE(mapped, quiet);

  // A property of the root window (a private one here, so that the window manager's own stay).
  const Atom mark = XInternAtom(xdisplay(), "_QUILLORIN_TEST_MARK", False);
  long value = 1;
  XChangeProperty(xdisplay(), DefaultRootWindow(xdisplay()), mark, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&value), 1);
  XFlush(xdisplay());
  EXPECT_TRUE(pump_until([&] { return d.layout_generation().value_or(0) > *mapped; }));
  XDeleteProperty(xdisplay(), DefaultRootWindow(xdisplay()), mark);
  XFlush(xdisplay());
}

// The bar's desktop guard asks every few seconds: a window kept above that another one covers
// is raised back over it, and one already at the top is left alone, with no restack to wake
// every client on the display.
TEST_F(X11Desktop, TopmostRaisesOnlyAWindowThatIsNotOnTop) {
  Desktop& d = h_.desktop();
  const WindowHandle bar = h_.create_window({100, 100, 300, 130});
  const WindowHandle other = h_.create_window({150, 90, 450, 200});
  auto topmost = [&](WindowHandle w) {
    return d.set_window_pos(w, InsertAfter::Topmost, 0, 0, 0, 0, kSwpNoSize | kSwpNoMove | kSwpNoActivate);
  };
  auto on_top = [&](WindowHandle w) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* raw = nullptr;
    XGetWindowProperty(xdisplay(), DefaultRootWindow(xdisplay()),
                       XInternAtom(xdisplay(), "_NET_CLIENT_LIST_STACKING", False), 0, 4096, False, XA_WINDOW, &type,
                       &format, &count, &after, &raw);
    const bool top = raw != nullptr && count > 0 && reinterpret_cast<unsigned long*>(raw)[count - 1] == w;
    if (raw != nullptr) XFree(raw);
    return top;
  };
  ASSERT_TRUE(topmost(bar));
  ASSERT_TRUE(pump_until([&] { return (d.ex_style(bar) & kWsExTopmost) != 0 && on_top(bar); }));
  ASSERT_TRUE(topmost(other));
  ASSERT_TRUE(pump_until([&] { return (d.ex_style(other) & kWsExTopmost) != 0 && on_top(other); }));

  ASSERT_TRUE(topmost(bar));
  EXPECT_TRUE(pump_until([&] { return on_top(bar); }));
  pump_for(200);
  const auto settled = d.layout_generation();
  ASSERT_TRUE(settled.has_value());
  ASSERT_TRUE(topmost(bar));
  pump_for(300);
  EXPECT_EQ(d.layout_generation(), settled);
  EXPECT_TRUE(on_top(bar));
}

TEST_F(X11Desktop, DockWindowsAreTheTaskbars) {
  Desktop& d = h_.desktop();
  const WindowHandle top_panel = h_.create_window({0, 0, 1280, 30}, GDK_WINDOW_TYPE_HINT_DOCK);
  EXPECT_EQ(d.class_name(top_panel), "Shell_TrayWnd");
  EXPECT_EQ(dialog::get_effective_work_bottom(d, 10, 10), 800);  // a top panel never counts

  const WindowHandle bottom_dock = h_.create_window({0, 760, 1280, 800}, GDK_WINDOW_TYPE_HINT_DOCK);
  EXPECT_EQ(d.class_name(bottom_dock), "Shell_TrayWnd");
  EXPECT_EQ(dialog::get_effective_work_bottom(d, 10, 10), 760);

  const WindowHandle normal = h_.create_window({0, 700, 1280, 800});
  EXPECT_NE(d.class_name(normal), "Shell_TrayWnd");
}

TEST_F(X11Desktop, ReservedPanelShowsInTheWorkArea) {
  Desktop& d = h_.desktop();
  create_reserving_dock({0, 750, 1280, 800}, 50);
  ASSERT_TRUE(pump_until([&] { return dialog::get_monitor_work_area(d, 10, 10)[0] == 750; }))
      << dialog::get_monitor_work_area(d, 10, 10)[0];
  EXPECT_EQ(dialog::get_effective_work_bottom(d, 10, 10), 750);
}

TEST_F(X11Desktop, NoActivateLeavesTheFocusWhereItWasOnClick) {
  Desktop& d = h_.desktop();
  const WindowHandle editor = h_.create_window({100, 100, 500, 400});
  const WindowHandle bar = h_.create_window({560, 774, 720, 800});
  ASSERT_TRUE(d.set_foreground_window(editor));
  ASSERT_TRUE(pump_until([&] { return d.foreground_window() == editor; }));

  // Without the style a click on the bar takes the focus...
  click(640, 787);
  ASSERT_TRUE(pump_until([&] { return d.foreground_window() == bar; }));
  ASSERT_TRUE(d.set_foreground_window(editor));
  ASSERT_TRUE(pump_until([&] { return d.foreground_window() == editor; }));

  // ...with it the focus stays with the editor.
  d.set_ex_style(bar, d.ex_style(bar) | kWsExNoActivate);
  EXPECT_FALSE(gtk_window_get_accept_focus(GTK_WINDOW(h_.widget(bar))));
  click(640, 787);
  EXPECT_EQ(d.foreground_window(), editor);
  EXPECT_EQ(d.window_process_id(d.foreground_window()), d.current_process_id());
}

TEST_F(X11Desktop, VirtualDesktopsAreTheWindowManagersDesktops) {
  Desktop& d = h_.desktop();
  const WindowHandle editor = h_.create_window({100, 100, 500, 400});
  const WindowHandle bar = h_.create_window({560, 774, 720, 800});
  std::unique_ptr<VirtualDesktopManager> manager;
  ASSERT_EQ(d.create_virtual_desktop_manager(manager), kSOk);
  ASSERT_TRUE(manager);

  DesktopId editor_desktop;
  ASSERT_EQ(manager->get_window_desktop_id(editor, editor_desktop), kSOk);
  DesktopId second;
  second.bytes[0] = 1;
  ASSERT_EQ(manager->move_window_to_desktop(bar, second), kSOk);
  bool on_current = true;
  ASSERT_TRUE(pump_until([&] {
    return manager->is_window_on_current_virtual_desktop(bar, on_current) == kSOk && !on_current;
  })) << "the window manager did not move the bar";

  ASSERT_EQ(manager->move_window_to_desktop(bar, editor_desktop), kSOk);
  EXPECT_TRUE(
      pump_until([&] { return manager->is_window_on_current_virtual_desktop(bar, on_current) == kSOk && on_current; }));
}

TEST_F(X11Desktop, AccentColourIsTheThemesSelectionBackground) {
  // Adwaita's selected background.
  EXPECT_EQ(dialog::get_system_accent_color(h_.desktop()), "#3584e4");
}

TEST_F(X11Desktop, CallsFromAnotherThreadAnswerFailureValues) {
  Desktop& d = h_.desktop();
  const WindowHandle w = h_.create_window({10, 10, 170, 36});
  bool is_window = true;
  std::optional<MonitorInfo> info;
  std::thread([&] {
    is_window = d.is_window(w);
    info = d.monitor_info(d.monitor_from_point(0, 0));
  }).join();
  EXPECT_FALSE(is_window);
  EXPECT_FALSE(info);
}

// The framework's real application on the same display: the dialog commands' own window
// requests, the bar found by its label, the X11 desktop acting on its native handle.
class RealApp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!x_server().ok()) return;
    auto made = framework::gtk::make_app(env(), framework::AppConfig{}, framework::AssetTable{}, {"dialog_x11_test"});
    if (made.ok()) app_ = std::move(made).value();
  }
  static void TearDownTestSuite() {
    if (!app_) return;
    for (auto& w : app_->windows()) (void)w->destroy();
    pump_for(100);
    app_.reset();
  }
  void SetUp() override {
    if (!x_server().ok()) GTEST_SKIP() << x_server().why();
    ASSERT_TRUE(app_) << "the framework's application did not start";
    desktop_ = x11::make_desktop();
  }
  void TearDown() override {
    if (!app_) return;
    for (auto& w : app_->windows()) (void)w->destroy();
    pump_for(50);
  }

  static core::Env& env() {
    static core::Env e;  // no application directory: the webview keeps its data in memory
    return e;
  }

  std::shared_ptr<framework::Window> make_bar(framework::PhysicalPosition at) {
    framework::WindowConfig c;
    c.label = "floating-bar";
    c.width = 160;
    c.height = 26;
    c.position = framework::LogicalPosition{static_cast<double>(at.x), static_cast<double>(at.y)};
    c.decorations = false;
    c.resizable = false;
    c.always_on_top = true;
    c.skip_taskbar = true;
    c.focus = false;
    auto bar = app_->create_window(c);
    EXPECT_TRUE(bar.ok()) << bar.error();
    if (!bar.ok()) return nullptr;
    auto w = bar.value();
    pump_until([&] {
      return desktop_->window_rect(w->native_handle()) == Rect{at.x, at.y, at.x + 160, at.y + 26} &&
             w->outer_position().value() == at;
    });
    return w;
  }

  static std::unique_ptr<framework::App> app_;
  std::shared_ptr<Desktop> desktop_;
};

std::unique_ptr<framework::App> RealApp::app_;

TEST_F(RealApp, DialogOpensAboveTheBarAtTheComputedPhysicalPositionAndDocks) {
  auto bar = make_bar({560, 774});
  ASSERT_TRUE(bar);
  ASSERT_TRUE(dialog::open_or_focus_dialog(*app_, "settings-dialog-tool-1", "history", std::nullopt, 260, 280, 1).ok());
  auto tool = app_->get_window("settings-dialog-tool-1");
  ASSERT_TRUE(tool);
  // 260 x 280 centred on the bar (560 + (160 - 260) / 2) and one gap above it (774 - 6 - 280).
  // The X server has it first; the framework's view follows once GTK has seen the configure event.
  EXPECT_TRUE(pump_until([&] {
    return desktop_->window_rect(tool->native_handle()) == Rect{510, 488, 770, 768} &&
           tool->outer_position().value() == framework::PhysicalPosition{510, 488};
  })) << desktop_->window_rect(tool->native_handle())->left
      << "," << desktop_->window_rect(tool->native_handle())->top << " / " << tool->outer_position().value().x << ","
      << tool->outer_position().value().y;

  // The bar moves to the top edge; docking puts the tool one gap under it.
  ASSERT_TRUE(bar->set_position({560, 0}).ok());
  ASSERT_TRUE(pump_until([&] { return bar->outer_position().value() == framework::PhysicalPosition{560, 0}; }));
  ASSERT_TRUE(dialog::dock_tool_dialog_to_bar(*app_, "settings-dialog-tool-1").ok());
  EXPECT_TRUE(pump_until([&] { return desktop_->window_rect(tool->native_handle()) == Rect{510, 32, 770, 312}; }));

  dialog::close_all_settings_dialogs(*app_);
  EXPECT_TRUE(pump_until([&] { return !app_->get_window("settings-dialog-tool-1"); }));
}

TEST_F(RealApp, BarWindowFunctionsActOnTheBarNotOnADialogWithTheSameTitle) {
  auto bar = make_bar({560, 774});
  ASSERT_TRUE(bar);
  ASSERT_TRUE(
      dialog::open_or_focus_dialog(*app_, "settings-dialog", "main", std::nullopt, 260, 440, std::nullopt).ok());
  auto settings = app_->get_window("settings-dialog");
  ASSERT_TRUE(settings);
  pump_for(100);

  dialog::set_no_activate(*app_, *desktop_, true);
  EXPECT_NE(desktop_->ex_style(bar->native_handle()) & kWsExNoActivate, 0u);
  EXPECT_EQ(desktop_->ex_style(settings->native_handle()) & kWsExNoActivate, 0u);
  dialog::set_no_activate(*app_, *desktop_, false);
  EXPECT_EQ(desktop_->ex_style(bar->native_handle()) & kWsExNoActivate, 0u);

  auto state = state::AppState::create();
  dialog::ensure_on_current_desktop(*app_, *desktop_, *state);
  EXPECT_TRUE(pump_until([&] { return (desktop_->ex_style(bar->native_handle()) & kWsExTopmost) != 0; }));
}

// The application's wiring: a desktop given the framework's windows changes the bar through the
// framework's window interface, and the state holds across hide and show.
TEST_F(RealApp, DesktopGivenTheFrameworksWindowsChangesTheBarThroughThem) {
  desktop_ = x11::make_desktop(app::make_own_windows(*app_));
  auto bar = make_bar({560, 774});
  ASSERT_TRUE(bar);
  const WindowHandle h = bar->native_handle();

  dialog::set_no_activate(*app_, *desktop_, true);
  EXPECT_EQ(bar->is_focusable().value(), false);
  ASSERT_TRUE(bar->hide().ok());
  ASSERT_TRUE(bar->show().ok());
  ASSERT_TRUE(pump_until([&] { return desktop_->is_window_visible(h); }));
  EXPECT_NE(desktop_->ex_style(h) & kWsExNoActivate, 0u);
  dialog::set_no_activate(*app_, *desktop_, false);
  EXPECT_EQ(bar->is_focusable().value(), true);
  EXPECT_EQ(desktop_->ex_style(h) & kWsExNoActivate, 0u);

  ASSERT_TRUE(bar->set_always_on_top(false).ok());
  ASSERT_TRUE(pump_until([&] { return (desktop_->ex_style(h) & kWsExTopmost) == 0; }));
  auto state = state::AppState::create();
  dialog::ensure_on_current_desktop(*app_, *desktop_, *state);
  EXPECT_TRUE(pump_until([&] { return (desktop_->ex_style(h) & kWsExTopmost) != 0; }));
}

}  // namespace
}  // namespace quillorin::platform::contract
