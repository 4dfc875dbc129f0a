#include "platform/x11/focus_desktop_x11.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/x11/process_program.h"
#include "platform/x11/x_client.h"
#include "platform/x11/x_connection.h"
#include "platform/x11/x_handle.h"

// Xlib's macros come after every header that uses their names.
#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <xcb/xcb.h>

namespace quillorin::platform::x11 {
namespace {

// X has no GUI threads: a top-level window stands for the thread that owns it (its "thread
// id" is its own XID, which fits in 29 bits), and the calling thread's id is marked by the top
// bit so that it never equals a window's. Attaching thread input has nothing to do.
constexpr std::uint32_t kCallerThreadMark = 0x80000000u;

// A process known to hold a pseudo-terminal stays a terminal; one that held none may open one (an
// editor starting a shell), so that answer serves one insertion only.
constexpr auto kProgramAnswerLife = std::chrono::seconds(3);
constexpr std::size_t kProgramsKept = 64;

class FocusDesktop final : public Desktop {
 public:
  FocusDesktop(std::shared_ptr<Desktop> main, std::shared_ptr<XConnection> x)
      : main_(std::move(main)), x_(std::move(x)), main_thread_(std::this_thread::get_id()) {}

  // Passed to the main desktop.
  MonitorHandle monitor_from_point(std::int32_t x, std::int32_t y) override { return main_->monitor_from_point(x, y); }
  std::optional<MonitorInfo> monitor_info(MonitorHandle m) override { return main_->monitor_info(m); }
  void enum_windows(const std::function<bool(WindowHandle)>& visit) override { main_->enum_windows(visit); }
  bool is_window_visible(WindowHandle w) override { return main_->is_window_visible(w); }
  std::optional<std::string> class_name(WindowHandle w) override { return main_->class_name(w); }
  std::optional<Rect> window_rect(WindowHandle w) override { return main_->window_rect(w); }
  std::uint32_t ex_style(WindowHandle w) override { return main_->ex_style(w); }
  void set_ex_style(WindowHandle w, std::uint32_t s) override { main_->set_ex_style(w, s); }
  bool set_window_pos(WindowHandle w, InsertAfter a, std::int32_t x, std::int32_t y, std::int32_t cx, std::int32_t cy,
                      std::uint32_t f) override {
    return main_->set_window_pos(w, a, x, y, cx, cy, f);
  }
  std::optional<std::uint64_t> layout_generation() override { return main_->layout_generation(); }
  void set_layout_listener(std::function<void()> listener) override { main_->set_layout_listener(std::move(listener)); }
  std::uint32_t sys_color(int index) override { return main_->sys_color(index); }
  HResult co_initialize_multithreaded() override { return main_->co_initialize_multithreaded(); }
  void co_uninitialize() override { main_->co_uninitialize(); }
  HResult create_virtual_desktop_manager(std::unique_ptr<VirtualDesktopManager>& m) override {
    return main_->create_virtual_desktop_manager(m);
  }

  // Both: the main desktop on its thread, the own connection elsewhere.
  bool is_window(WindowHandle w) override {
    if (on_main()) return main_->is_window(w);
    return x_ && x_->use([&](Display* d) { return exists(d, w); });
  }
  WindowHandle foreground_window() override {
    if (on_main()) return main_->foreground_window();
    return x_ ? x_->use([&](Display* d) { return active_window(d); }) : 0;
  }
  bool set_foreground_window(WindowHandle w) override {
    if (on_main()) return main_->set_foreground_window(w);
    return x_ && x_->use([&](Display* d) { return activate(d, w); });
  }
  std::uint32_t window_process_id(WindowHandle w) override {
    if (on_main()) return main_->window_process_id(w);
    return x_ ? x_->use([&](Display* d) { return pid_of(d, w); }) : 0;
  }
  std::uint32_t current_process_id() override { return static_cast<std::uint32_t>(::getpid()); }

  // The input-focus calls, on any thread.
  std::uint32_t window_thread_id(WindowHandle w) override {
    if (!x_ || w == 0 || w > 0x1FFFFFFFu) return 0;
    return x_->use([&](Display* d) { return exists(d, w); }) ? static_cast<std::uint32_t>(w) : 0;
  }
  std::uint32_t current_thread_id() override {
    return kCallerThreadMark | (static_cast<std::uint32_t>(::syscall(SYS_gettid)) & ~kCallerThreadMark);
  }
  std::optional<GuiThreadInfo> gui_thread_info(std::uint32_t thread) override {
    if (!x_ || thread == 0 || (thread & kCallerThreadMark) != 0) return std::nullopt;
    return x_->use([&](Display* d) -> std::optional<GuiThreadInfo> {
      Window focus = 0;
      int revert = 0;
      XGetInputFocus(d, &focus, &revert);
      GuiThreadInfo info;
      // X knows no controls: toolkits draw them inside one window and move the input focus
      // between that window and helpers of their own (GTK's focus proxy child), so the focus is
      // the top-level window while the X focus lies inside it. X knows no caret either.
      if (focus != None && focus != PointerRoot && x_->client_of(d, focus) == thread) info.focus = thread;
      if (x_->take_error()) return std::nullopt;
      return info;
    });
  }
  std::optional<Point> client_to_screen(WindowHandle w, Point p) override {
    if (!x_) return std::nullopt;
    return x_->use([&](Display* d) -> std::optional<Point> {
      int rx = 0;
      int ry = 0;
      Window child = 0;
      const Bool ok = XTranslateCoordinates(d, w, DefaultRootWindow(d), p.x, p.y, &rx, &ry, &child);
      XSync(d, False);
      if (x_->take_error() || !ok) return std::nullopt;
      return Point{rx, ry};
    });
  }
  std::optional<Point> cursor_pos() override {
    if (!x_) return std::nullopt;
    return x_->use([&](Display* d) -> std::optional<Point> {
      Window root = 0;
      Window child = 0;
      int rx = 0, ry = 0, wx = 0, wy = 0;
      unsigned int mask = 0;
      if (!XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask)) return std::nullopt;
      return Point{rx, ry};
    });
  }
  WindowHandle top_level_window_from_point(Point p) override {
    if (!x_) return 0;
    return x_->use([&](Display* d) -> WindowHandle {
      const Window root = DefaultRootWindow(d);
      int rx = 0;
      int ry = 0;
      Window child = 0;
      // The root's child under the point, in stacking order: a frame, or a window of no client.
      if (!XTranslateCoordinates(d, root, root, p.x, p.y, &rx, &ry, &child) || child == None) return 0;
      const Window client = x_->client_of(d, child);
      XSync(d, False);
      if (x_->take_error()) return 0;
      return client != 0 ? client : child;
    });
  }
  std::optional<WindowClass> window_class(WindowHandle w) override {
    if (!x_ || w == 0) return std::nullopt;
    return x_->use([&](Display* d) -> std::optional<WindowClass> {
      XClassHint hint{nullptr, nullptr};
      // A property request: its error, if any, has come with its answer.
      const Status ok = XGetClassHint(d, w, &hint);
      const XReply<char> name(hint.res_name);
      const XReply<char> cls(hint.res_class);
      WindowClass out;
      if (name != nullptr) out.instance = name.get();
      if (cls != nullptr) out.name = cls.get();
      if (x_->take_error() || ok == 0) return std::nullopt;
      return out;
    });
  }
  WindowProgram window_program(WindowHandle w) override {
    if (!x_ || w == 0) return {};
    const pid_t pid = x_->use([&](Display* d) { return local_process_of(d, w); });
    if (pid <= 0) return {};
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(programs_mu_);
    const auto key = std::pair(w, pid);
    if (auto it = programs_.find(key); it != programs_.end()) {
      if (it->second.program.holds_terminal.value_or(false) || now - it->second.at < kProgramAnswerLife) {
        return it->second.program;
      }
    }
    if (programs_.size() >= kProgramsKept) programs_.clear();
    const WindowProgram program = process_program(pid);
    programs_[key] = {program, now};
    return program;
  }
  bool attach_thread_input(std::uint32_t, std::uint32_t, bool) override { return true; }
  bool allow_set_foreground_window_any() override { return true; }
  bool show_window(WindowHandle w, int) override {
    // The activation request that follows maps an iconified window; a withdrawn one stays so.
    if (!x_) return false;
    return x_->use([&](Display* d) {
      XWindowAttributes a;
      const bool ok = XGetWindowAttributes(d, w, &a) != 0;
      XSync(d, False);
      return !x_->take_error() && ok && a.map_state == IsViewable;
    });
  }
  bool bring_window_to_top(WindowHandle w) override {
    if (!x_) return false;
    return x_->use([&](Display* d) {
      XRaiseWindow(d, w);
      XSync(d, False);
      return !x_->take_error();
    });
  }

 private:
  bool on_main() const { return std::this_thread::get_id() == main_thread_; }

  // One request, answered or refused at once (a window's attributes would take two, and a sync
  // a third): the insertion asks this several times on its way to the keys.
  bool exists(Display* d, WindowHandle w) {
    if (w == 0) return false;
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const int rc = XGetWindowProperty(d, static_cast<Window>(w), XA_WM_NAME, 0, 0, False, AnyPropertyType, &type,
                                      &format, &count, &after, &data);
    const XReply<unsigned char> owned(data);
    return !x_->take_error() && rc == Success;
  }

  // The window in front, in one trip to the display while it stays the same: the window last
  // found in front is asked about beside the property that names it (the insertion asks for
  // the window in front several times on its way to the keys, each a trip for a processor that
  // may be busy).
  WindowHandle active_window(Display* d) {
    const Window root = DefaultRootWindow(d);
    const Atom net_active = x_->atom(d, "_NET_ACTIVE_WINDOW");
    xcb_connection_t* c = XGetXCBConnection(d);
    const Window guess = last_active_.load(std::memory_order_relaxed);
    const xcb_get_property_cookie_t named = xcb_get_property(c, 0, root, net_active, XCB_ATOM_WINDOW, 0, 1024);
    xcb_get_property_cookie_t guessed{};
    if (guess != 0) guessed = xcb_get_property(c, 0, guess, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 0);
    xcb_generic_error_t* error = nullptr;
    xcb_get_property_reply_t* reply = xcb_get_property_reply(c, named, &error);
    bool guess_exists = false;
    if (guess != 0) {
      xcb_generic_error_t* guess_error = nullptr;
      xcb_get_property_reply_t* guess_reply = xcb_get_property_reply(c, guessed, &guess_error);
      guess_exists = guess_reply != nullptr && guess_error == nullptr;
      std::free(guess_reply);
      std::free(guess_error);
    }
    std::optional<Window> active;
    if (reply != nullptr && error == nullptr && reply->type == XCB_ATOM_WINDOW && reply->format == 32) {
      const auto* items = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
      active = xcb_get_property_value_length(reply) >= 4 ? Window{items[0]} : Window{0};
    }
    std::free(reply);
    std::free(error);
    if (active) {
      // A window manager may go on naming a window that was destroyed (openbox does when the
      // last window closes): a window that is gone is in front of nothing.
      if (*active == 0) return 0;  // a window manager that says: none is active
      const bool exists_now = *active == guess ? guess_exists : exists(d, *active);
      last_active_.store(exists_now ? *active : 0, std::memory_order_relaxed);
      return exists_now ? *active : 0;
    }
    // No EWMH window manager: the top-level window that holds the input focus.
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    if (focus == None || focus == PointerRoot) return 0;
    const Window client = x_->client_of(d, focus);
    XSync(d, False);
    return x_->take_error() ? 0 : client;
  }
  bool activate(Display* d, WindowHandle w) {
    if (!exists(d, w)) return false;
    const Window root = DefaultRootWindow(d);
    if (!x_->cardinal_property(d, root, x_->atom(d, "_NET_ACTIVE_WINDOW"), XA_WINDOW)) {
      // No EWMH window manager: raise it and give it the input focus ourselves.
      XRaiseWindow(d, w);
      XSetInputFocus(d, w, RevertToParent, CurrentTime);
      XSync(d, False);
      return !x_->take_error();
    }
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = x_->atom(d, "_NET_ACTIVE_WINDOW");
    e.xclient.format = 32;
    // Source 2, a pager: this stands for the user's own return to the window, which window
    // managers with focus-stealing prevention honour.
    e.xclient.data.l[0] = 2;
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XSync(d, False);
    return !x_->take_error();
  }

  std::uint32_t pid_of(Display* d, WindowHandle w) {
    auto pid = x_->cardinal_property(d, w, x_->atom(d, "_NET_WM_PID"), XA_CARDINAL);
    XSync(d, False);
    if (x_->take_error() || !pid || pid->empty()) return 0;
    return static_cast<std::uint32_t>(pid->front());
  }

  // The local process of the window: the one the server names for its client, else the one the
  // window names itself when it runs on this host (a pid of another host names nothing here).
  pid_t local_process_of(Display* d, WindowHandle w) {
    if (tells_processes_ < 0) tells_processes_ = can_tell_processes(d) ? 1 : 0;
    if (tells_processes_ == 1) {
      const std::optional<pid_t> pid = client_process(d, static_cast<XID>(w));
      XSync(d, False);
      if (!x_->take_error() && pid) return *pid;
    }
    XTextProperty machine{};
    const Status got = XGetWMClientMachine(d, static_cast<Window>(w), &machine);
    const XReply<unsigned char> owned(machine.value);
    if (x_->take_error()) return 0;
    if (got != 0 && machine.value != nullptr) {
      char host[256] = {};
      if (::gethostname(host, sizeof host - 1) != 0 ||
          std::string_view(reinterpret_cast<const char*>(machine.value), machine.nitems) != host) {
        return 0;
      }
    }
    return static_cast<pid_t>(pid_of(d, w));
  }

  struct ProgramAnswer {
    WindowProgram program;
    std::chrono::steady_clock::time_point at;
  };

  std::shared_ptr<Desktop> main_;
  std::shared_ptr<XConnection> x_;
  std::thread::id main_thread_;
  // Under the connection's lock.
  int tells_processes_ = -1;
  std::mutex programs_mu_;
  std::map<std::pair<WindowHandle, pid_t>, ProgramAnswer> programs_;
  std::atomic<Window> last_active_{0};  // the window last found in front (0: none)
};

}  // namespace

std::shared_ptr<Desktop> make_focus_desktop(std::shared_ptr<Desktop> main_desktop) {
  return std::make_shared<FocusDesktop>(std::move(main_desktop), XConnection::open());
}

}  // namespace quillorin::platform::x11
