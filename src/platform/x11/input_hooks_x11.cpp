#include "platform/x11/input_hooks_x11.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "platform/virtual_keys.h"
#include "platform/x11/keysym_vk.h"
#include "platform/x11/x_connection.h"
#include "platform/x11/x_handle.h"

// X headers last: they define None, True and False as macros.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

namespace quillorin::platform::x11 {
namespace {

// Installation failures, in place of the Win32 error codes of the hook calls.
constexpr std::uint32_t kNoDisplay = 1;
constexpr std::uint32_t kNoXInput2 = 2;
constexpr std::uint32_t kSelectFailed = 3;

// The Win32 mouse message of a button number (1 left, 2 middle, 3 right, 4-7 wheel, 8 and 9 the
// extra buttons), with the extra button in mouseData's high word; message 0 for none.
struct MouseMessage {
  std::uint32_t message = 0;
  std::uint32_t mouse_data = 0;
};

MouseMessage mouse_message(int button, bool down) {
  switch (button) {
    case 1: return {down ? msg::kLButtonDown : msg::kLButtonUp, 0};
    case 2: return {down ? msg::kMButtonDown : msg::kMButtonUp, 0};
    case 3: return {down ? msg::kRButtonDown : msg::kRButtonUp, 0};
    case 4:
    case 5: return {down ? msg::kMouseWheel : 0u, 0};
    case 6:
    case 7: return {down ? msg::kMouseHWheel : 0u, 0};
    case 8: return {down ? msg::kXButtonDown : msg::kXButtonUp, std::uint32_t{msg::kXButton1} << 16};
    case 9: return {down ? msg::kXButtonDown : msg::kXButtonUp, std::uint32_t{msg::kXButton2} << 16};
    default: return {};
  }
}

// Threads: install() and run() on the hook thread, which alone touches the connection; quit()
// and set_keyboard_withheld() from any thread set a wish and wake the loop through an eventfd.
class X11InputHooks final : public InputHooks {
 public:
  explicit X11InputHooks(std::string display_name) : display_name_(std::move(display_name)) {
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~X11InputHooks() override {
    if (wake_fd_ >= 0) close(wake_fd_);
  }

  HookInstallReport install(InputSink& sink) override {
    sink_ = &sink;
    HookInstallReport report;
    auto fail_all = [&](std::uint32_t code) {
      report.keyboard_error = report.mouse_error = report.raw_input_error = code;
      return report;
    };
    dpy_.reset(XOpenDisplay(display_name_.c_str()));
    if (!dpy_) return fail_all(kNoDisplay);
    int event = 0, error = 0;
    if (!XQueryExtension(dpy_.get(), "XInputExtension", &xi_opcode_, &event, &error)) return fail_all(kNoXInput2);
    // 2.1 and later deliver raw events whatever other clients grab.
    int major = 2, minor = 2;
    if (XIQueryVersion(dpy_.get(), &major, &minor) != Success || (major == 2 && minor < 1)) return fail_all(kNoXInput2);
    root_ = DefaultRootWindow(dpy_.get());
    // The X server gives a grabbing client no raw events of the grabbed device, so the grabs
    // are held by a second connection of their own (whose refused grabs are trapped).
    grab_ = XConnection::open(display_name_.c_str());

    // Both keyboard paths of the hook logic are these raw key events.
    if (!select({XI_RawKeyPress, XI_RawKeyRelease, XI_RawButtonPress, XI_RawButtonRelease})) {
      report.mouse_error = kSelectFailed;
      if (!select({XI_RawKeyPress, XI_RawKeyRelease})) report.keyboard_error = report.raw_input_error = kSelectFailed;
    }
    XSync(dpy_.get(), False);
    return report;
  }

  void run() override {
    if (!dpy_ || wake_fd_ < 0) return;
    const int xfd = ConnectionNumber(dpy_.get());
    const int grab_fd = grab_ ? grab_->use([](Display* d) { return ConnectionNumber(d); }) : -1;
    while (!quit_.load()) {
      apply_keyboard_wish();
      apply_mouse_wish();
      while (XPending(dpy_.get()) > 0) {
        XEvent ev;
        XNextEvent(dpy_.get(), &ev);
        dispatch(ev);
      }
      // What the grabs take is only kept from the others, never read.
      if (grab_) {
        grab_->use([](Display* d) {
          while (XPending(d) > 0) {
            XEvent ev;
            XNextEvent(d, &ev);
          }
        });
      }
      if (quit_.load()) break;
      pollfd fds[3] = {{xfd, POLLIN, 0}, {wake_fd_, POLLIN, 0}, {grab_fd, POLLIN, 0}};
      // A grab refused while another client holds the keyboard is tried again every 100 ms.
      const int timeout = keyboard_wish_.load() && !grabbed_ ? 100 : -1;
      if (poll(fds, grab_fd >= 0 ? 3 : 2, timeout) < 0 && errno != EINTR) break;
      if (fds[1].revents & POLLIN) {
        std::uint64_t n = 0;
        (void)!read(wake_fd_, &n, sizeof n);
      }
    }
    grab_.reset();  // its grabs end with it
    dpy_.reset();
  }

  void quit() override {
    quit_.store(true);
    wake();
  }

  void set_keyboard_withheld(bool withheld) override {
    keyboard_wish_.store(withheld);
    wake();
  }

  void set_mouse_buttons_withheld(MouseButtonSet buttons) override {
    mouse_wish_.store((buttons.middle ? 1u : 0u) | (buttons.x1 ? 2u : 0u) | (buttons.x2 ? 4u : 0u));
    wake();
  }

 private:
  bool select(std::initializer_list<int> types) {
    unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
    for (int t : types) XISetMask(mask, t);
    XIEventMask em{XIAllMasterDevices, static_cast<int>(sizeof mask), mask};
    return XISelectEvents(dpy_.get(), root_, &em, 1) == Success;
  }

  void wake() {
    if (wake_fd_ < 0) return;
    const std::uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
  }

  // An active grab is the one way X11 keeps keys from other clients: while capturing, every key
  // goes to the grab connection, which discards them; the raw events still reach the other one.
  void apply_keyboard_wish() {
    const bool wish = keyboard_wish_.load();
    if (!grab_ || wish == grabbed_) return;
    grab_->use([&](Display* d) {
      if (wish) {
        grabbed_ =
            XGrabKeyboard(d, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess;
      } else {
        XUngrabKeyboard(d, CurrentTime);
        grabbed_ = false;
      }
      XFlush(d);
    });
  }

  // A hotkey's mouse button is kept from the applications by a passive grab on the root window:
  // a press anywhere makes the grab connection hold the pointer until the release, so no window
  // gets the click (X11 programs paste the primary selection on a middle click) while the raw
  // events still reach the other connection.
  void apply_mouse_wish() {
    const unsigned wish = mouse_wish_.load();
    if (!grab_ || wish == mouse_applied_) return;
    mouse_applied_ = wish;
    grab_->use([&](Display* d) {
      const Window root = DefaultRootWindow(d);
      for (auto [bit, button] : {std::pair{1u, 2u}, std::pair{2u, 8u}, std::pair{4u, 9u}}) {
        const bool want = (wish & bit) != 0;
        if (want == ((mouse_grabbed_ & bit) != 0)) continue;
        if (want) {
          XGrabButton(d, button, AnyModifier, root, False, ButtonPressMask | ButtonReleaseMask, GrabModeAsync,
                      GrabModeAsync, None, None);
          XSync(d, False);
          // Refused when another client grabs that button on the root: its clicks then pass.
          if (!grab_->take_error()) mouse_grabbed_ |= bit;
        } else {
          XUngrabButton(d, button, AnyModifier, root);
          mouse_grabbed_ &= ~bit;
        }
      }
      XFlush(d);
    });
  }

  void dispatch(XEvent& ev) {
    if (ev.type == MappingNotify) {
      XRefreshKeyboardMapping(&ev.xmapping);
      return;
    }
    if (ev.type != GenericEvent || ev.xcookie.extension != xi_opcode_) return;
    if (!XGetEventData(dpy_.get(), &ev.xcookie)) return;
    const auto* raw = static_cast<const XIRawEvent*>(ev.xcookie.data);
    switch (ev.xcookie.evtype) {
      case XI_RawKeyPress:
      case XI_RawKeyRelease: on_key(raw->detail, ev.xcookie.evtype == XI_RawKeyPress); break;
      case XI_RawButtonPress:
      case XI_RawButtonRelease: on_button(raw->detail, ev.xcookie.evtype == XI_RawButtonPress); break;
      default: break;
    }
    XFreeEventData(dpy_.get(), &ev.xcookie);
  }

  void on_key(int keycode, bool down) {
    // The unshifted symbol of the first layout that has one the logic knows (a Cyrillic first
    // layout still gives the Latin letters of its second).
    std::uint16_t code = 0;
    unsigned long syms[4] = {};
    int groups = 0;
    for (int group = 0; group < 4 && code == 0; ++group) {
      KeySym sym = XkbKeycodeToKeysym(dpy_.get(), static_cast<KeyCode>(keycode), group, 0);
      if (sym == NoSymbol && group > 0) break;
      syms[groups++] = sym;
      // With Num Lock on, a keypad key is its digit (as on Win32), not the navigation key.
      if (sym >= XK_KP_Home && sym <= XK_KP_Delete && num_lock_on()) {
        sym = XkbKeycodeToKeysym(dpy_.get(), static_cast<KeyCode>(keycode), group, 1);
      }
      code = keysym_to_vk(sym);
    }
    // A key of another script in every layout (Cyrillic without a Latin layout) is the key at
    // its position, as Win32 reports it. X keycodes are evdev codes plus 8.
    if (code == 0 && keycode >= 8 && read_by_position(syms, groups)) code = evdev_to_vk(keycode - 8);
    if (code == 0) return;
    // One X event feeds the hook path; its verdict is enacted by the grab, not per event.
    (void)sink_->on_keyboard_hook(KeyboardHookInput{.message = down ? msg::kKeyDown : msg::kKeyUp, .vk_code = code});
  }

  // Asked only for keypad keys: one round trip.
  bool num_lock_on() {
    XkbStateRec state{};
    if (XkbGetState(dpy_.get(), XkbUseCoreKbd, &state) != Success) return false;
    const unsigned int mask = XkbKeysymToModifiers(dpy_.get(), XK_Num_Lock);
    return mask != 0 && (state.mods & mask) != 0;
  }

  void on_button(int button, bool down) {
    const MouseMessage m = mouse_message(button, down);
    if (m.message == 0) return;
    MouseHookInput input{.message = m.message, .x = 0, .y = 0, .mouse_data = m.mouse_data};
    // Raw events carry no position: ask where the pointer is (root coordinates, physical pixels).
    Window root_ret = 0, child = 0;
    int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
    unsigned int state = 0;
    if (XQueryPointer(dpy_.get(), root_, &root_ret, &child, &root_x, &root_y, &win_x, &win_y, &state)) {
      input.x = root_x;
      input.y = root_y;
    }
    (void)sink_->on_mouse_hook(input);
  }

  std::string display_name_;
  int wake_fd_ = -1;
  std::atomic<bool> quit_{false};
  std::atomic<bool> keyboard_wish_{false};
  std::atomic<unsigned> mouse_wish_{0};
  // Hook thread only.
  DisplayHandle dpy_;
  std::shared_ptr<XConnection> grab_;
  InputSink* sink_ = nullptr;
  int xi_opcode_ = 0;
  Window root_ = 0;
  bool grabbed_ = false;
  unsigned mouse_applied_ = 0;
  unsigned mouse_grabbed_ = 0;
};

}  // namespace

std::shared_ptr<InputHooks> make_input_hooks(std::string display_name) {
  return std::make_shared<X11InputHooks>(std::move(display_name));
}

}  // namespace quillorin::platform::x11
