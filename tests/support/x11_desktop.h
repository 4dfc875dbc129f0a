#pragma once
// What the display tests read from and do on the desktop of a private Xvfb: the window manager's
// client list and active window, a window's place on the screen, the pointer and keyboard through
// XTest, and screenshots of the whole screen (kept as PNG files) or of a part of it (read as
// pixels).

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/env.h"
#include "support/eventually.h"

namespace quillorin::testing {

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  int cx() const { return x + w / 2; }
  int cy() const { return y + h / 2; }
  bool empty() const { return w <= 0 || h <= 0; }
  bool operator==(const Rect&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Rect& r) {
  return os << r.x << "," << r.y << " " << r.w << "x" << r.h;
}

/// 8-bit RGB pixels, row by row.
struct Pixels {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
  const std::uint8_t* at(int x, int y) const { return &rgb[(static_cast<std::size_t>(y) * width + x) * 3]; }
};

/// The root window's property `name` as a list of windows (empty when it is not set).
inline std::vector<Window> root_windows_property(Display* dpy, const char* name, long most = 4096) {
  std::vector<Window> out;
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, name, False), 0, most, False, XA_WINDOW, &type,
                         &format, &n, &after, &data) == Success &&
      data != nullptr) {
    auto* ws = reinterpret_cast<Window*>(data);
    out.assign(ws, ws + n);
  }
  if (data != nullptr) XFree(data);
  return out;
}

/// The windows the window manager lists (_NET_CLIENT_LIST), oldest first.
inline std::vector<Window> client_windows(Display* dpy) { return root_windows_property(dpy, "_NET_CLIENT_LIST"); }

/// The window the window manager names active (0 when none).
inline Window active_window(Display* dpy) {
  const auto w = root_windows_property(dpy, "_NET_ACTIVE_WINDOW", 1);
  return w.empty() ? 0 : w.front();
}

/// The listed client window (_NET_CLIENT_LIST) that holds the keyboard: found up from X's input
/// focus, since a toolkit focuses a window of its own inside its toplevel (0 when none holds it).
inline Window focused_client(Display* dpy) {
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(dpy, &focus, &revert);
  const std::vector<Window> clients = client_windows(dpy);
  for (Window w = focus; w != 0 && w != PointerRoot && w != DefaultRootWindow(dpy);) {
    if (std::find(clients.begin(), clients.end(), w) != clients.end()) return w;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(dpy, w, &root, &parent, &children, &n) == 0) return 0;
    if (children != nullptr) XFree(children);
    w = parent;
  }
  return 0;
}

/// Asks the window manager to activate `w`, as a task bar does when the user picks a window.
inline void activate(Display* dpy, Window w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = 2;  // from a pager: the user's own choice
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XSync(dpy, False);
}

/// A plain window that takes the keyboard (the ICCCM input hint), titled `title`: the user's own
/// application, which the app's windows open over. It goes with the connection.
inline Window open_plain_window(Display* dpy, const Rect& r, const std::string& title) {
  const Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), r.x, r.y, static_cast<unsigned>(r.w),
                                       static_cast<unsigned>(r.h), 0, 0, 0xffffff);
  XStoreName(dpy, w, title.c_str());
  XWMHints hints{};
  hints.flags = InputHint;
  hints.input = True;
  XSetWMHints(dpy, w, &hints);
  XMapWindow(dpy, w);
  XSync(dpy, False);
  return w;
}

inline bool viewable(Display* dpy, Window w) {
  XWindowAttributes a{};
  return XGetWindowAttributes(dpy, w, &a) != 0 && a.map_state == IsViewable;
}

/// The window's client area on the screen (all zero once it is gone).
inline Rect rect_of(Display* dpy, Window w) {
  XWindowAttributes a{};
  Rect r;
  if (XGetWindowAttributes(dpy, w, &a) == 0) return r;
  Window child = 0;
  XTranslateCoordinates(dpy, w, DefaultRootWindow(dpy), 0, 0, &r.x, &r.y, &child);
  r.w = a.width;
  r.h = a.height;
  return r;
}

/// A PNG of `pixels`, deflated as stored blocks (no compression library needed).
inline void write_png(const std::filesystem::path& path, const Pixels& pixels) {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xedb88320U ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  auto crc = [&](const std::string& bytes) {
    std::uint32_t c = 0xffffffffU;
    for (unsigned char b : bytes) c = table[(c ^ b) & 0xff] ^ (c >> 8);
    return c ^ 0xffffffffU;
  };
  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  const int width = pixels.width, height = pixels.height;
  std::string raw;
  for (int y = 0; y < height; ++y) {
    raw.push_back('\0');
    raw.append(reinterpret_cast<const char*>(pixels.rgb.data()) + static_cast<std::size_t>(y) * width * 3,
               static_cast<std::size_t>(width) * 3);
  }
  std::string z = "\x78\x01";
  std::uint32_t a = 1, b = 0;
  for (unsigned char ch : raw) {
    a = (a + ch) % 65521;
    b = (b + a) % 65521;
  }
  for (std::size_t at = 0; at < raw.size(); at += 65535) {
    const std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
    z.push_back(at + n == raw.size() ? '\1' : '\0');
    z.push_back(static_cast<char>(n & 0xff));
    z.push_back(static_cast<char>(n >> 8));
    z.push_back(static_cast<char>(~n & 0xff));
    z.push_back(static_cast<char>((~n >> 8) & 0xff));
    z.append(raw, at, n);
  }
  z += be32((b << 16) | a);
  auto chunk = [&](const std::string& type, const std::string& data) {
    return be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(crc(type + data));
  };
  std::string ihdr = be32(width) + be32(height) + std::string("\x08\x02\x00\x00\x00", 5);
  std::ofstream out(path, std::ios::binary);
  out << "\x89PNG\r\n\x1a\n" << chunk("IHDR", ihdr) << chunk("IDAT", z) << chunk("IEND", "");
}

/// The pixels of `r` on the screen (the whole screen when empty); none when the area cannot be
/// read.
inline Pixels read_pixels(Display* dpy, Rect r = {}) {
  Pixels out;
  const Window root = DefaultRootWindow(dpy);
  if (r.empty()) {
    XWindowAttributes a{};
    XGetWindowAttributes(dpy, root, &a);
    r = {0, 0, a.width, a.height};
  }
  XImage* img = XGetImage(dpy, root, r.x, r.y, r.w, r.h, AllPlanes, ZPixmap);
  if (img == nullptr) return out;
  out.width = r.w;
  out.height = r.h;
  out.rgb.resize(static_cast<std::size_t>(r.w) * r.h * 3);
  for (int y = 0; y < r.h; ++y) {
    for (int x = 0; x < r.w; ++x) {
      const unsigned long p = XGetPixel(img, x, y);
      auto* o = &out.rgb[(static_cast<std::size_t>(y) * r.w + x) * 3];
      o[0] = static_cast<std::uint8_t>((p & img->red_mask) >> 16);
      o[1] = static_cast<std::uint8_t>((p & img->green_mask) >> 8);
      o[2] = static_cast<std::uint8_t>(p & img->blue_mask);
    }
  }
  XDestroyImage(img);
  return out;
}

/// The whole screen of `dpy` as a PNG at `path`; false when the image could not be read.
inline bool screenshot(Display* dpy, const std::filesystem::path& path) {
  const Pixels p = read_pixels(dpy);
  if (p.rgb.empty()) return false;
  write_png(path, p);
  return true;
}

/// The folder `name` under the build folder's test-artifacts, where a test keeps its screenshots
/// (made when missing).
inline std::filesystem::path screenshot_dir(const std::string& name) {
  const auto dir = std::filesystem::path(core::process_env().get("QUILLORIN_BINARY_DIR")) / "test-artifacts" / name;
  std::filesystem::create_directories(dir);
  return dir;
}

/// The pointer to (x, y) on the screen, as the user's hand moves it; the server has moved it when
/// this returns.
inline void move_pointer(Display* dpy, int x, int y) {
  XTestFakeMotionEvent(dpy, -1, x, y, CurrentTime);
  XSync(dpy, False);
}

/// A pointer button (the primary one unless told) down or up where the pointer is; the server has
/// taken it when this returns.
inline void press_button(Display* dpy, bool down, unsigned int which = 1) {
  XTestFakeButtonEvent(dpy, which, down ? True : False, CurrentTime);
  XSync(dpy, False);
}

/// A hand's rest between the pointer's arrival and the press, and between press and release: the
/// page's hover and the window manager's click-to-focus take the arrival before the press, and
/// neither tells when it has.
inline constexpr std::chrono::milliseconds kHandRest{150};
inline constexpr std::chrono::milliseconds kButtonHold{60};

/// A click at (x, y) (of the left button unless told), with the pauses of a hand: the pointer
/// settles, then the button.
inline void click(Display* dpy, int x, int y, unsigned int which = 1) {
  move_pointer(dpy, x, y);
  std::this_thread::sleep_for(kHandRest);
  press_button(dpy, true, which);
  std::this_thread::sleep_for(kButtonHold);
  press_button(dpy, false, which);
}

/// Watches for the window manager being asked to move a window interactively: a client asks with
/// a _NET_WM_MOVERESIZE message to the root window, which every client listening there sees.
class MoveRequestWatch {
 public:
  explicit MoveRequestWatch(Display* dpy) : dpy_(XOpenDisplay(DisplayString(dpy))) {
    if (dpy_ == nullptr) return;
    moveresize_ = XInternAtom(dpy_, "_NET_WM_MOVERESIZE", False);
    XSelectInput(dpy_, DefaultRootWindow(dpy_), SubstructureNotifyMask);
    XSync(dpy_, False);
  }
  ~MoveRequestWatch() {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }
  MoveRequestWatch(const MoveRequestWatch&) = delete;
  MoveRequestWatch& operator=(const MoveRequestWatch&) = delete;

  /// Whether a move of `w` has been asked for since the watch began.
  bool asked(Window w) {
    while (dpy_ != nullptr && !asked_ && XPending(dpy_) > 0) {
      XEvent e;
      XNextEvent(dpy_, &e);
      asked_ = e.type == ClientMessage && e.xclient.message_type == moveresize_ && e.xclient.window == w &&
               e.xclient.data.l[2] == 8;  // _NET_WM_MOVERESIZE_MOVE
    }
    return asked_;
  }

 private:
  Display* dpy_;
  Atom moveresize_ = 0;
  bool asked_ = false;
};

/// How a drag of a window went.
enum class Drag {
  Followed,  // the window went where the pointer took it, step by step
  NotAsked,  // no move of the window was asked for after the press: the page did not take it
  Lost,      // the move was asked for, but the window stopped following the pointer
};

/// Presses at (fx, fy), moves in 20 steps to (tx, ty) and releases there. With `moving`, that
/// window is dragged: after the press the pointer holds still until the page has asked the window
/// manager for the native move (it does after its pointerdown), and after each step the helper
/// waits until the window manager has put the window where the pointer took it. The button comes
/// up only then: a move asked for after the release would follow the pointer afterwards. Each
/// wait ends at `limit` (the button is released then too); `seen` then says where it stopped.
inline Drag drag(Display* dpy, int fx, int fy, int tx, int ty, Window moving = 0,
                 std::chrono::milliseconds limit = std::chrono::seconds(10), std::string* seen = nullptr) {
  constexpr int kSteps = 20;
  // The test desktop's window manager has no edge resistance: the window follows to the pixel,
  // give or take the nudge below.
  constexpr int kSlack = 2;
  MoveRequestWatch watch(dpy);
  move_pointer(dpy, fx, fy);
  std::this_thread::sleep_for(kHandRest);
  press_button(dpy, true);
  const Rect origin = moving != 0 ? rect_of(dpy, moving) : Rect{};
  if (moving != 0 && !testing::eventually([&] { return watch.asked(moving); }, limit)) {
    press_button(dpy, false);
    if (seen != nullptr) *seen = "no move of the window was asked for after the press";
    return Drag::NotAsked;
  }
  bool followed = true;
  for (int i = 1; i <= kSteps && followed; ++i) {
    const int px = fx + (tx - fx) * i / kSteps, py = fy + (ty - fy) * i / kSteps;
    move_pointer(dpy, px, py);
    if (moving == 0) continue;
    const int wx = origin.x + px - fx, wy = origin.y + py - fy;
    Rect now;
    int nudge = 0;
    followed = testing::eventually(
        [&] {
          now = rect_of(dpy, moving);
          if (std::abs(now.x - wx) <= kSlack && std::abs(now.y - wy) <= kSlack) return true;
          // The window manager may take the request only after the first step's motion: the
          // pointer stirs a pixel every 100 ms or so until the window follows.
          if (i == 1 && ++nudge % 5 == 0) move_pointer(dpy, px + (nudge / 5) % 2, py);
          return false;
        },
        limit);
    if (i == 1 && followed) move_pointer(dpy, px, py);
    if (!followed && seen != nullptr) {
      std::ostringstream out;
      out << "step " << i << ": window at " << now << ", the pointer took it to " << wx << "," << wy << " (from "
          << origin << ")";
      *seen = out.str();
    }
  }
  press_button(dpy, false);
  return followed ? Drag::Followed : Drag::Lost;
}

/// Drags the window `w` by the point (fx, fy) to (tx, ty) as a user does: when the window did not
/// take the press (no move was asked for), the user presses and drags again, up to `attempts`
/// times. True once a drag followed; `seen` tells how the last one ended otherwise.
inline bool drag_window(Display* dpy, Window w, int fx, int fy, int tx, int ty, std::string* seen = nullptr,
                        int attempts = 3) {
  for (int i = 0; i < attempts; ++i) {
    const Drag d = drag(dpy, fx, fy, tx, ty, w, std::chrono::seconds(10), seen);
    if (d != Drag::NotAsked) return d == Drag::Followed;
  }
  return false;
}

inline void key(Display* dpy, KeySym sym, bool down) {
  XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, sym), down ? True : False, CurrentTime);
  XSync(dpy, False);
}

/// A key down and up, apart in time as a hand's are (the hotkey hooks take a second press of the
/// same key within 35 ms for a repeat).
inline void tap(Display* dpy, KeySym sym) {
  key(dpy, sym, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  key(dpy, sym, false);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
}

/// Types `text` key by key: letters, digits and '-' (capitals with Shift).
inline void type(Display* dpy, const std::string& text) {
  for (char c : text) {
    const bool upper = c >= 'A' && c <= 'Z';
    const std::string name = c == '-' ? "minus" : std::string(1, upper ? static_cast<char>(c - 'A' + 'a') : c);
    const KeySym sym = XStringToKeysym(name.c_str());
    if (upper) key(dpy, XK_Shift_L, true);
    tap(dpy, sym);
    if (upper) key(dpy, XK_Shift_L, false);
  }
}

/// One connection to the private display. Not copyable; closes the display when it goes.
class XSession {
 public:
  /// Opens `display`; `ok()` tells whether that worked.
  explicit XSession(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    if (dpy_ == nullptr) return;
    // A window listed a moment ago may be gone when it is asked about: that is no failure.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~XSession() {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  bool ok() const { return dpy_ != nullptr; }
  Display* display() const { return dpy_; }
  Window root() const { return DefaultRootWindow(dpy_); }

  std::vector<Window> clients() const { return client_windows(dpy_); }
  Window active() const { return active_window(dpy_); }
  Window focused_client() const { return testing::focused_client(dpy_); }
  void activate(Window w) const { testing::activate(dpy_, w); }
  Window open_plain_window(const Rect& r, const std::string& title) const {
    return testing::open_plain_window(dpy_, r, title);
  }
  bool viewable(Window w) const { return testing::viewable(dpy_, w); }
  Rect rect_of(Window w) const { return testing::rect_of(dpy_, w); }

  void move_pointer(int x, int y) const { testing::move_pointer(dpy_, x, y); }
  void button(bool down, unsigned int which = 1) const { press_button(dpy_, down, which); }
  void click(int x, int y) const { testing::click(dpy_, x, y); }
  void click(const Rect& r) const { click(r.cx(), r.cy()); }
  bool drag_window(Window w, int fx, int fy, int tx, int ty, std::string* seen = nullptr) const {
    return testing::drag_window(dpy_, w, fx, fy, tx, ty, seen);
  }
  void key(KeySym sym, bool down) const { testing::key(dpy_, sym, down); }
  void tap(KeySym sym) const { testing::tap(dpy_, sym); }
  void type(const std::string& text) const { testing::type(dpy_, text); }

  /// The pixels of `r` (the whole screen when empty); none when the area cannot be read.
  Pixels pixels(Rect r = {}) const { return read_pixels(dpy_, r); }
  /// The whole screen as a PNG at `path`; false when the image could not be read.
  bool screenshot(const std::filesystem::path& path) const { return testing::screenshot(dpy_, path); }

 private:
  Display* dpy_ = nullptr;
};

}  // namespace quillorin::testing
