#include "platform/x11/desktop_x11.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include "core/c_callback.h"
#include "core/c_handle.h"
#include "platform/gdk/gdk_monitors.h"
#include "platform/x11/gtk_windows_x11.h"
#include "platform/x11/x_handle.h"
#include "platform/x11/x_property.h"

// Xlib's macros (None, True, False, Bool, Status) are in scope from here on.

namespace quillorin::platform::x11 {
namespace {

constexpr std::uint32_t kAllDesktops = 0xFFFFFFFFu;
// _NET_ACTIVE_WINDOW / _NET_WM_DESKTOP source indication of a pager: the request stands for a
// user action, so focus-stealing prevention does not drop it.
constexpr long kSourcePager = 2;
constexpr long kNetWmStateAdd = 1;

std::int32_t sat(std::int64_t v) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

DesktopId id_of_desktop(std::uint32_t index) {
  DesktopId id;
  for (int i = 0; i < 4; ++i) id.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(index >> (8 * i));
  return id;
}

std::uint32_t desktop_of_id(const DesktopId& id) {
  std::uint32_t index = 0;
  for (int i = 0; i < 4; ++i) index |= std::uint32_t{id.bytes[static_cast<std::size_t>(i)]} << (8 * i);
  return index;
}

class X11Desktop;

// Virtual desktops are EWMH desktop numbers; a DesktopId carries the number.
class X11VirtualDesktopManager final : public VirtualDesktopManager {
 public:
  explicit X11VirtualDesktopManager(X11Desktop& desktop) : d_(desktop) {}
  HResult is_window_on_current_virtual_desktop(WindowHandle window, bool& on_current) override;
  HResult get_window_desktop_id(WindowHandle window, DesktopId& id) override;
  HResult move_window_to_desktop(WindowHandle window, const DesktopId& id) override;

 private:
  X11Desktop& d_;
};

// Threads: bound to the thread that created it (GDK's main thread); calls from elsewhere
// answer failure values and change nothing. Ownership: holds a reference on the GdkDisplay.
// Our own windows' focus and keep-above go through `own`, so that their toolkit stays in step.
class X11Desktop final : public Desktop {
 public:
  X11Desktop(GdkDisplay* display, std::shared_ptr<OwnWindows> own)
      : own_(std::move(own)),
        gdk_owner_(GDK_DISPLAY(g_object_ref(display))),
        gdk_(gdk_owner_.get()),
        dpy_(gdk_x11_display_get_xdisplay(gdk_)),
        root_(DefaultRootWindow(dpy_)),
        owner_(std::this_thread::get_id()) {
    watch_root();
  }
  ~X11Desktop() override { gdk_window_remove_filter(nullptr, &X11Desktop::on_x_event, this); }
  X11Desktop(const X11Desktop&) = delete;
  X11Desktop& operator=(const X11Desktop&) = delete;

  MonitorHandle monitor_from_point(std::int32_t x, std::int32_t y) override {
    if (!bound()) return 0;
    std::vector<Rect> rects;
    for (const Monitor& m : gdk::read_monitors(gdk_)) rects.push_back(m.bounds());
    return nearest_monitor(rects, x, y);
  }

  std::optional<MonitorInfo> monitor_info(MonitorHandle monitor) override {
    if (!bound() || monitor == 0) return std::nullopt;
    const std::vector<Monitor> monitors = gdk::read_monitors(gdk_);
    if (monitor > monitors.size()) return std::nullopt;
    const Monitor& m = monitors[monitor - 1];
    // The work area of the window manager (_NET_WORKAREA) is one rectangle for the whole screen,
    // which GDK gives the primary monitor only, and some window managers publish none: each
    // monitor's own free area comes from the struts of the panels that reach into it.
    const std::vector<Strut> struts = panel_struts();
    if (struts.empty()) return MonitorInfo{m.bounds(), m.work_area()};
    XWindowAttributes root{};
    if (!window_attributes(root_, root)) return MonitorInfo{m.bounds(), m.work_area()};
    return MonitorInfo{m.bounds(), work_area_without_struts(m.bounds(), root.width, root.height, struts)};
  }

  void enum_windows(const std::function<bool(WindowHandle)>& visit) override {
    if (!bound()) return;
    std::vector<unsigned long> order;
    if (auto stacking = read_longs(root_, atom("_NET_CLIENT_LIST_STACKING"), XA_WINDOW)) {
      order = std::move(*stacking);
    } else {
      order = query_tree_children();
    }
    // Both lists run bottom to top; the enumeration goes top first.
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
      if (!visit(*it)) return;
    }
  }

  bool is_window_visible(WindowHandle window) override {
    if (!bound()) return false;
    XWindowAttributes attrs;
    return window_attributes(window, attrs) && attrs.map_state == IsViewable;
  }

  std::optional<std::string> class_name(WindowHandle window) override {
    if (!bound() || window == 0) return std::nullopt;
    // The taskbars of this desktop are the dock windows (panels) of the window manager.
    if (is_dock(window)) {
      const auto rect = window_rect(window);
      if (!rect) return std::string("Shell_SecondaryTrayWnd");
      const std::int64_t cx = (std::int64_t{rect->left} + rect->right) / 2;
      const std::int64_t cy = (std::int64_t{rect->top} + rect->bottom) / 2;
      const MonitorHandle m = monitor_from_point(sat(cx), sat(cy));
      return std::string(m == primary_monitor() ? "Shell_TrayWnd" : "Shell_SecondaryTrayWnd");
    }
    XClassHint hint{nullptr, nullptr};
    gdk_x11_display_error_trap_push(gdk_);
    const Status ok = XGetClassHint(dpy_, window, &hint);
    gdk_x11_display_error_trap_pop_ignored(gdk_);
    XReply<char> name(hint.res_name);
    XReply<char> cls(hint.res_class);
    if (ok == 0 || cls == nullptr || *cls == '\0') return std::nullopt;
    return std::string(cls.get());
  }

  std::optional<Rect> window_rect(WindowHandle window) override {
    if (!bound()) return std::nullopt;
    XWindowAttributes attrs;
    if (!window_attributes(window, attrs)) return std::nullopt;
    int x = 0;
    int y = 0;
    Window child = 0;
    gdk_x11_display_error_trap_push(gdk_);
    const Bool ok = XTranslateCoordinates(dpy_, window, root_, 0, 0, &x, &y, &child);
    if (gdk_x11_display_error_trap_pop(gdk_) != 0 || !ok) return std::nullopt;
    const std::int64_t b = attrs.border_width;
    std::int64_t left = x - b, top = y - b;
    std::int64_t right = std::int64_t{x} + attrs.width + b, bottom = std::int64_t{y} + attrs.height + b;
    // The outer rectangle includes the window manager's frame, as a window rectangle does.
    if (auto extents = read_longs(window, atom("_NET_FRAME_EXTENTS"), XA_CARDINAL); extents && extents->size() == 4) {
      left -= static_cast<std::int64_t>((*extents)[0]);
      right += static_cast<std::int64_t>((*extents)[1]);
      top -= static_cast<std::int64_t>((*extents)[2]);
      bottom += static_cast<std::int64_t>((*extents)[3]);
    }
    return Rect{sat(left), sat(top), sat(right), sat(bottom)};
  }

  bool is_window(WindowHandle window) override {
    if (!bound()) return false;
    XWindowAttributes attrs;
    return window_attributes(window, attrs);
  }

  std::uint32_t ex_style(WindowHandle window) override {
    if (!bound() || !is_window(window)) return 0;
    std::uint32_t style = 0;
    if (auto it = other_bits_.find(window); it != other_bits_.end()) style = it->second;
    if (!accepts_focus(window)) style |= kWsExNoActivate;
    if (has_net_wm_state(window, atom("_NET_WM_STATE_ABOVE"))) style |= kWsExTopmost;
    return style;
  }

  void set_ex_style(WindowHandle window, std::uint32_t style) override {
    if (!bound() || !is_window(window)) return;
    // Topmost is changed through the z-order (set_window_pos), as on Win32; the bits without an
    // X meaning are kept so that they read back unchanged.
    other_bits_[window] = style & ~(kWsExNoActivate | kWsExTopmost);
    set_accepts_focus(window, (style & kWsExNoActivate) == 0);
    XFlush(dpy_);
  }

  bool set_window_pos(WindowHandle window, InsertAfter insert_after, std::int32_t x, std::int32_t y, std::int32_t cx,
                      std::int32_t cy, std::uint32_t flags) override {
    if (!bound() || !is_window(window)) return false;
    gdk_x11_display_error_trap_push(gdk_);
    if ((flags & kSwpNoMove) == 0) XMoveWindow(dpy_, window, x, y);
    if ((flags & kSwpNoSize) == 0 && cx > 0 && cy > 0) {
      XResizeWindow(dpy_, window, static_cast<unsigned>(cx), static_cast<unsigned>(cy));
    }
    if ((flags & kSwpNoZOrder) == 0 && insert_after == InsertAfter::Topmost) make_keep_above(window);
    XFlush(dpy_);
    return gdk_x11_display_error_trap_pop(gdk_) == 0;
  }

  WindowHandle foreground_window() override {
    if (!bound()) return 0;
    if (auto active = read_longs(root_, atom("_NET_ACTIVE_WINDOW"), XA_WINDOW)) {
      // A destroyed window that the window manager still names is in front of nothing.
      if (active->empty() || (*active)[0] == 0 || !is_window((*active)[0])) return 0;
      return (*active)[0];
    }
    // Without a window manager that tells the active window, the input focus stands for it.
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(dpy_, &focus, &revert);
    if (focus == None || focus == PointerRoot) return 0;
    return top_level_of(focus);
  }

  bool set_foreground_window(WindowHandle window) override {
    if (!bound() || !is_window(window)) return false;
    gdk_x11_display_error_trap_push(gdk_);
    if (supports("_NET_ACTIVE_WINDOW")) {
      send_to_root(window, atom("_NET_ACTIVE_WINDOW"), {kSourcePager, CurrentTime, 0, 0, 0});
    } else {
      XRaiseWindow(dpy_, window);
      XSetInputFocus(dpy_, window, RevertToParent, CurrentTime);
    }
    XFlush(dpy_);
    return gdk_x11_display_error_trap_pop(gdk_) == 0;
  }

  std::uint32_t window_process_id(WindowHandle window) override {
    if (!bound() || window == 0) return 0;
    auto pid = read_longs(window, atom("_NET_WM_PID"), XA_CARDINAL);
    if (!pid || pid->empty()) return 0;
    return static_cast<std::uint32_t>((*pid)[0]);
  }

  std::uint32_t current_process_id() override { return static_cast<std::uint32_t>(::getpid()); }

  std::uint32_t sys_color(int index) override {
    if (!bound() || index != kColorHighlight) return 0;
    return theme_selected_background();
  }

  std::optional<std::uint64_t> layout_generation() override {
    if (!bound()) return std::nullopt;
    // Events read from the connection but not yet dispatched may be news: no answer is kept
    // until they have passed the filter.
    if (XEventsQueued(dpy_, QueuedAlready) > 0) return std::nullopt;
    return layout_generation_;
  }
  void set_layout_listener(std::function<void()> listener) override { layout_listener_ = std::move(listener); }

  HResult co_initialize_multithreaded() override { return kSOk; }
  void co_uninitialize() override {}

  HResult create_virtual_desktop_manager(std::unique_ptr<VirtualDesktopManager>& manager) override {
    if (!bound()) return kEFail;
    if (!supports("_NET_CURRENT_DESKTOP") || !supports("_NET_WM_DESKTOP")) return kRegdbEClassNotReg;
    manager = std::make_unique<X11VirtualDesktopManager>(*this);
    return kSOk;
  }

  // For the manager.
  bool bound() const { return std::this_thread::get_id() == owner_; }
  std::optional<std::uint32_t> cardinal(Window w, const char* property) {
    auto v = read_longs(w, atom(property), XA_CARDINAL);
    if (!v || v->empty()) return std::nullopt;
    return static_cast<std::uint32_t>((*v)[0]);
  }
  std::optional<std::uint32_t> current_desktop_number() { return cardinal(root_, "_NET_CURRENT_DESKTOP"); }
  bool move_to_desktop(WindowHandle window, std::uint32_t index) {
    if (!is_window(window)) return false;
    gdk_x11_display_error_trap_push(gdk_);
    send_to_root(window, atom("_NET_WM_DESKTOP"), {static_cast<long>(index), kSourcePager, 0, 0, 0});
    XFlush(dpy_);
    return gdk_x11_display_error_trap_pop(gdk_) == 0;
  }

 private:
  Atom atom(const char* name) const { return gdk_x11_get_xatom_by_name_for_display(gdk_, name); }

  // Every change to the root window's properties (work area, client lists, current desktop,
  // the monitors through RandR) and to its children (top-level windows and frames created,
  // mapped, moved, restacked or gone) reaches the root, where the filter counts it; nothing
  // else can change what the monitor and window queries answer, short of a dock changing its
  // type or its strut after it was mapped (which a window manager that keeps a work area tells
  // through the root's _NET_WORKAREA).
  void watch_root() {
    GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(gdk_));
    gdk_window_set_events(root, static_cast<GdkEventMask>(gdk_window_get_events(root) | GDK_PROPERTY_CHANGE_MASK |
                                                          GDK_SUBSTRUCTURE_MASK | GDK_STRUCTURE_MASK));
    gdk_window_add_filter(nullptr, &X11Desktop::on_x_event, this);
  }

  static GdkFilterReturn on_x_event(GdkXEvent* native, GdkEvent*, gpointer self) {
    auto* d = static_cast<X11Desktop*>(self);
    if (static_cast<XEvent*>(native)->xany.window == d->root_) {
      ++d->layout_generation_;
      core::guard_c_callback("desktop layout filter", [&] {
        if (d->layout_listener_) d->layout_listener_();
      });
    }
    return GDK_FILTER_CONTINUE;
  }

  bool supports(const char* name) const {
    return gdk_x11_screen_supports_net_wm_hint(gdk_display_get_default_screen(gdk_),
                                               gdk_atom_intern_static_string(name)) != FALSE;
  }

  MonitorHandle primary_monitor() const {
    const std::vector<Monitor> monitors = gdk::read_monitors(gdk_);
    for (std::size_t i = 0; i < monitors.size(); ++i) {
      if (monitors[i].primary) return static_cast<MonitorHandle>(i) + 1;
    }
    return monitors.empty() ? 0 : 1;  // no primary set: the first monitor stands for it
  }

  // A 32-bit-format property of the given type, as the longs Xlib hands back.
  std::optional<std::vector<unsigned long>> read_longs(Window w, Atom property, Atom type) const {
    if (w == 0) return std::nullopt;
    PropertyReply reply;
    unsigned long after = 0;
    unsigned char* raw = nullptr;
    gdk_x11_display_error_trap_push(gdk_);
    reply.status = XGetWindowProperty(dpy_, w, property, 0, 4096, False, type, &reply.actual_type, &reply.actual_format,
                                      &reply.count, &after, &raw);
    const int error = gdk_x11_display_error_trap_pop(gdk_);
    XReply<unsigned char> data(raw);
    reply.data = data.get();
    if (error != 0) return std::nullopt;
    return decode_longs(reply, type, true);
  }

  std::vector<unsigned long> query_tree_children() const { return children_of(root_); }

  // The child of the root window that holds `w` (the client itself without a reparenting
  // window manager).
  WindowHandle top_level_of(Window w) const {
    for (int depth = 0; depth < 64; ++depth) {
      const auto node = query_tree(w);
      if (!node) return 0;
      if (node->parent == node->root || node->parent == 0) return w;
      w = node->parent;
    }
    return 0;
  }

  struct TreeNode {
    Window root = 0;
    Window parent = 0;
    std::vector<unsigned long> children;
  };
  // One XQueryTree under the error trap; none when the window is gone.
  std::optional<TreeNode> query_tree(Window w) const {
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    gdk_x11_display_error_trap_push(gdk_);
    const Status ok = XQueryTree(dpy_, w, &root, &parent, &children, &n);
    const int error = gdk_x11_display_error_trap_pop(gdk_);
    XReply<Window> owned(children);
    if (ok == 0 || error != 0) return std::nullopt;
    TreeNode node{root, parent, {}};
    if (children != nullptr) node.children.assign(children, children + n);
    return node;
  }

  bool window_attributes(WindowHandle window, XWindowAttributes& attrs) const {
    if (window == 0) return false;
    gdk_x11_display_error_trap_push(gdk_);
    const Status ok = XGetWindowAttributes(dpy_, window, &attrs);
    return gdk_x11_display_error_trap_pop(gdk_) == 0 && ok != 0;
  }

  bool is_dock(WindowHandle window) const {
    auto types = read_longs(window, atom("_NET_WM_WINDOW_TYPE"), XA_ATOM);
    if (!types) return false;
    const Atom dock = atom("_NET_WM_WINDOW_TYPE_DOCK");
    return std::find(types->begin(), types->end(), dock) != types->end();
  }

  // The struts of the shown windows: the children of the root and, below a window manager's
  // frame, the clients in it.
  std::vector<Strut> panel_struts() const {
    XWindowAttributes root{};
    if (!window_attributes(root_, root)) return {};
    std::vector<Strut> out;
    const std::function<void(Window, int)> visit = [&](Window w, int depth) {
      std::optional<std::vector<unsigned long>> values = read_longs(w, atom("_NET_WM_STRUT_PARTIAL"), XA_CARDINAL);
      if (!values || values->size() < 12) values = read_longs(w, atom("_NET_WM_STRUT"), XA_CARDINAL);
      if (values && values->size() > 12) values->resize(12);
      if (values && (values->size() == 12 || values->size() == 4)) {
        XWindowAttributes attrs{};
        if (window_attributes(w, attrs) && attrs.map_state == IsViewable) {
          if (auto strut = strut_of(*values, root.width, root.height)) out.push_back(*strut);
        }
        return;
      }
      if (depth == 0) return;
      for (Window child : children_of(w)) visit(child, depth - 1);
    };
    for (Window top : query_tree_children()) visit(top, 2);
    return out;
  }

  std::vector<unsigned long> children_of(Window w) const {
    auto node = query_tree(w);
    return node ? std::move(node->children) : std::vector<unsigned long>{};
  }

  bool has_net_wm_state(WindowHandle window, Atom state) const {
    auto states = read_longs(window, atom("_NET_WM_STATE"), XA_ATOM);
    return states && std::find(states->begin(), states->end(), state) != states->end();
  }

  bool accepts_focus(WindowHandle window) const {
    if (auto own = own_->accepts_focus(window)) return *own;
    gdk_x11_display_error_trap_push(gdk_);
    XReply<XWMHints> hints(XGetWMHints(dpy_, window));
    gdk_x11_display_error_trap_pop_ignored(gdk_);
    if (!hints || (hints->flags & InputHint) == 0) return true;
    return hints->input != False;
  }

  // No-activate is the ICCCM input hint: a window that does not accept the focus is not given
  // it when clicked.
  void set_accepts_focus(WindowHandle window, bool accept) {
    if (own_->set_accepts_focus(window, accept)) return;
    gdk_x11_display_error_trap_push(gdk_);
    XReply<XWMHints> hints(XGetWMHints(dpy_, window));
    if (!hints) hints.reset(XAllocWMHints());
    if (hints) {
      hints->flags |= InputHint;
      hints->input = accept ? True : False;
      XSetWMHints(dpy_, window, hints.get());
    }
    gdk_x11_display_error_trap_pop_ignored(gdk_);
  }

  void make_keep_above(WindowHandle window) {
    // The bar's desktop guard asks for this every few seconds. A request the window manager
    // already fulfils is not sent: each one makes it restack and rewrite its stacking list,
    // which every client on the display is woken for (the bar's margin poll among them).
    if (!has_net_wm_state(window, atom("_NET_WM_STATE_ABOVE"))) {
      // Our own windows through their toolkit, so that the state survives hide and show.
      if (!own_->keep_above(window)) {
        send_to_root(window, atom("_NET_WM_STATE"),
                     {kNetWmStateAdd, static_cast<long>(atom("_NET_WM_STATE_ABOVE")), 0, kSourcePager, 0});
      }
    }
    if (!top_of_stack(window)) XRaiseWindow(dpy_, window);
  }

  // Whether the window manager's stacking list ends with the window (without one, nothing says so).
  bool top_of_stack(WindowHandle window) const {
    auto stack = read_longs(root_, atom("_NET_CLIENT_LIST_STACKING"), XA_WINDOW);
    return stack && !stack->empty() && stack->back() == window;
  }

  void send_to_root(WindowHandle window, Atom type, std::array<long, 5> data) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.send_event = True;
    ev.xclient.display = dpy_;
    ev.xclient.window = window;
    ev.xclient.message_type = type;
    ev.xclient.format = 32;
    for (std::size_t i = 0; i < data.size(); ++i) ev.xclient.data.l[i] = data[i];
    XSendEvent(dpy_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  }

  // The theme's selection background, as a COLORREF; 0 when the theme defines none.
  std::uint32_t theme_selected_background() const {
    core::CHandle<GtkStyleContext, g_object_unref> context(gtk_style_context_new());
    GtkWidgetPath* path = gtk_widget_path_new();
    gtk_widget_path_append_type(path, GTK_TYPE_WINDOW);
    gtk_style_context_set_path(context.get(), path);
    gtk_widget_path_unref(path);
    gtk_style_context_set_screen(context.get(), gdk_display_get_default_screen(gdk_));
    GdkRGBA c{};
    if (!gtk_style_context_lookup_color(context.get(), "theme_selected_bg_color", &c)) return 0;
    const auto channel = [](double v) {
      return static_cast<std::uint32_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0));
    };
    return channel(c.red) | (channel(c.green) << 8) | (channel(c.blue) << 16);
  }

  std::shared_ptr<OwnWindows> own_;
  core::CHandle<GdkDisplay, g_object_unref> gdk_owner_;
  GdkDisplay* gdk_;
  Display* dpy_;
  Window root_;
  std::thread::id owner_;
  // Main thread only (the filter runs there, as do the queries).
  std::uint64_t layout_generation_ = 1;
  std::function<void()> layout_listener_;  // main thread only, as the filter
  std::map<WindowHandle, std::uint32_t> other_bits_;
};

HResult X11VirtualDesktopManager::is_window_on_current_virtual_desktop(WindowHandle window, bool& on_current) {
  if (!d_.bound()) return kEFail;
  const auto desk = d_.cardinal(window, "_NET_WM_DESKTOP");
  const auto current = d_.current_desktop_number();
  if (!desk || !current) return kEFail;
  on_current = *desk == kAllDesktops || *desk == *current;
  return kSOk;
}

HResult X11VirtualDesktopManager::get_window_desktop_id(WindowHandle window, DesktopId& id) {
  if (!d_.bound()) return kEFail;
  auto desk = d_.cardinal(window, "_NET_WM_DESKTOP");
  if (!desk) return kEFail;
  // A window on every desktop stands for the one being looked at.
  if (*desk == kAllDesktops) desk = d_.current_desktop_number();
  if (!desk) return kEFail;
  id = id_of_desktop(*desk);
  return kSOk;
}

HResult X11VirtualDesktopManager::move_window_to_desktop(WindowHandle window, const DesktopId& id) {
  if (!d_.bound()) return kEFail;
  return d_.move_to_desktop(window, desktop_of_id(id)) ? kSOk : kEFail;
}

}  // namespace

std::shared_ptr<Desktop> make_desktop(std::shared_ptr<OwnWindows> own_windows) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return make_null_desktop();
  if (!own_windows) own_windows = make_gtk_own_windows(display);
  return std::make_shared<X11Desktop>(display, std::move(own_windows));
}

}  // namespace quillorin::platform::x11
