#pragma once
// What the display tests read from the desktop: the window manager's client list, a window's
// place on the screen, and screenshots (the root window as a PNG of 8-bit RGB rows, deflated as
// stored blocks: no compression library needed).

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

namespace quillorin::testing {

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

inline std::ostream& operator<<(std::ostream& os, const Rect& r) {
  return os << r.x << "," << r.y << " " << r.w << "x" << r.h;
}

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

inline bool viewable(Display* dpy, Window w) {
  XWindowAttributes a{};
  return XGetWindowAttributes(dpy, w, &a) != 0 && a.map_state == IsViewable;
}

/// The window's place on the screen (all zero once it is gone).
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

inline void write_png(const std::filesystem::path& path, int width, int height, const std::vector<std::uint8_t>& rgb) {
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
  std::string raw;
  for (int y = 0; y < height; ++y) {
    raw.push_back('\0');
    raw.append(reinterpret_cast<const char*>(rgb.data()) + static_cast<std::size_t>(y) * width * 3,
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

/// The pointer to (x, y) on the screen, as the user's hand moves it.
inline void move_pointer(Display* dpy, int x, int y) {
  XTestFakeMotionEvent(dpy, -1, x, y, CurrentTime);
  XFlush(dpy);
}

/// The primary button down or up where the pointer is.
inline void press_button(Display* dpy, bool down) {
  XTestFakeButtonEvent(dpy, 1, down ? True : False, CurrentTime);
  XFlush(dpy);
}

/// The whole screen of `dpy` as a PNG at `path`; false when the image could not be read.
inline bool screenshot(Display* dpy, const std::filesystem::path& path) {
  const Window root = DefaultRootWindow(dpy);
  XWindowAttributes a{};
  XGetWindowAttributes(dpy, root, &a);
  XImage* img = XGetImage(dpy, root, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (img == nullptr) return false;
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(a.width) * a.height * 3);
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      const unsigned long p = XGetPixel(img, x, y);
      auto* o = &rgb[(static_cast<std::size_t>(y) * a.width + x) * 3];
      o[0] = static_cast<std::uint8_t>((p & img->red_mask) >> 16);
      o[1] = static_cast<std::uint8_t>((p & img->green_mask) >> 8);
      o[2] = static_cast<std::uint8_t>(p & img->blue_mask);
    }
  }
  XDestroyImage(img);
  write_png(path, a.width, a.height, rgb);
  return true;
}

}  // namespace quillorin::testing
