#pragma once
// An Xlib connection of the platform's own, for the threads that are not GTK's (the hotkey
// hook thread, the insertion's blocking-pool thread). Every use holds its lock, and the X
// errors of its requests are trapped instead of ending the process.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <X11/Xlib.h>

#include "platform/x11/x_handle.h"

namespace quillorin::platform::x11 {

/// Threads: any; `use` serialises them.
class XConnection {
 public:
  /// The connection to `name` ($DISPLAY when null); nullptr when none opens.
  static std::shared_ptr<XConnection> open(const char* name = nullptr);
  ~XConnection();
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  /// Runs `fn(display)` under the connection's lock.
  template <class F>
  auto use(F fn) {
    std::lock_guard lock(mu_);
    return fn(display_.get());
  }

  /// Whether a request since the last call failed; call under `use` after an XSync.
  bool take_error() { return error_.exchange(false); }

  /// An atom, interned once (call under `use`).
  Atom atom(Display* d, const char* name);
  /// A window property of 32-bit items (call under `use`); nullopt when it is absent or another
  /// type or format.
  std::optional<std::vector<unsigned long>> cardinal_property(Display* d, Window w, Atom property, Atom type);
  /// The client window (the one with WM_STATE) that holds `w`, walking up to the root and then
  /// down through a window manager's frame; 0 when there is none (call under `use`).
  Window client_of(Display* d, Window w);

 private:
  explicit XConnection(DisplayHandle display) : display_(std::move(display)) {}
  static int on_error(Display* display, XErrorEvent* event);

  std::mutex mu_;
  DisplayHandle display_;
  std::atomic<bool> error_{false};
};

}  // namespace quillorin::platform::x11
