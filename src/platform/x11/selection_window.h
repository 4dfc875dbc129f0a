#pragma once
// What the selection owner and the selection reader share on the clipboard's thread: the
// connection, the input-only window that owns the selections and receives conversions, the atoms
// interned once, and the event loop that each of them waits in. Part of the clipboard
// (clipboard_x11.cpp), which alone uses it in src/.
//
// Threads: the selection thread's alone. It fills the window in before it makes the owner and the
// reader, and every call of `pump` runs on it.

#include <chrono>
#include <functional>

// Before the X headers, whose macros (None, Success) would break the platform's.
#include "platform/x11/clipboard_read.h"

#include <X11/Xlib.h>

namespace quillorin::platform::x11::selection {

using Clock = std::chrono::steady_clock;

/// The two selections, as indexes of the per-selection arrays.
enum Sel { kClipboard = 0, kPrimary = 1 };

/// The atoms both sides name, interned in one request.
struct Atoms {
  Atom selection[2] = {None, None};
  Atom targets = None, timestamp = None, multiple = None, atom_pair = None, incr = None, utf8 = None, text = None,
       compound = None, plain_utf8 = None, plain = None, hint = None, manager = None, save_targets = None,
       time_property = None, save_property = None, png = None;

  static Atoms intern(Display* d);
  /// kClipboard or kPrimary for a selection's atom; -1 for any other.
  int sel_of(Atom atom) const;
};

/// Handles the window's events, the owner's and the reader's alike, until `done()` holds or
/// `until` passes; answers `done()`.
using Pump = std::function<bool(const std::function<bool()>& done, Clock::time_point until)>;

struct SelectionWindow {
  Display* display = nullptr;
  Window window = None;
  Atoms atoms;
  Pump pump;
};

}  // namespace quillorin::platform::x11::selection
