#pragma once
// The window typed keys go to, and the proofs that it read them with the keyboard map they were
// sent under before a borrowed keycode gets another character.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "platform/x11/x_connection.h"
#include "platform/x11/x_handle.h"

// Xlib's macros come after every header that uses their names.
#include <X11/Xlib.h>
#include <X11/extensions/record.h>

namespace quillorin::platform::x11 {

/// The top-level window that holds the input focus now; without one the focus as it is (None,
/// or PointerRoot: the window under the pointer, as without a window manager). Under `x`'s lock.
Window focused_client(XConnection& x, Display* d);

/// Sends the keys to `window` only: with the server grabbed, the focus is checked and `keys`
/// go out before any other client can move it. False (nothing sent) when it is elsewhere.
bool send_to(XConnection& x, Display* d, Window window, const std::function<void()>& keys);

// Whether the target has read the keys sent with the keyboard map as it was, before a spare
// keycode gets another character. A toolkit reads a key with the map it holds when it handles
// the key; after the server's notification of a change, which the server queues behind the keys
// sent before that change, it fetches the new map when it next handles a key. So the proof that
// every key sent under change N has been read is the target's own request for the map after
// change N + 1, seen through the RECORD extension in the order the server handled it, once its
// requests have stopped for a moment (programs keep more than one copy and ask for each). When
// no later change is under way, a probe makes one: an unchanged key given its map again and a key
// without a symbol for the target to read after it. Targets that answer the window manager's ping
// (`_NET_WM_PING`: GTK, Qt, browsers) must also have answered one sent after the keys. Without the
// RECORD extension the ping alone tells, and without either the keys are given time.
//
// Some programs read the map on another connection than the one their keys arrive on (Chromium
// takes keys on its own connection and translates them with the map GTK holds on a second one).
// Every client of the target's process is recorded, so their requests are seen: such a reader's
// request follows the server's notification on its own connection, not the keys, so it proves no
// key read, and for them the ping answered on the keys' connection is the proof. It shows instead
// that the reader holds the new map: keys with a character a change just gave wait for that, or
// the reader could translate them with the map it had before.
//
// Threads: the simulator connection's; every call under its lock.
class TypingTarget {
 public:
  using Clock = std::chrono::steady_clock;

  void open(XConnection& x, Display* ctrl, int xkb_opcode);
  void close(Display* ctrl);

  Window focus() const { return focus_; }
  // Whether the target's window was destroyed since it became the target.
  bool gone() const { return gone_; }
  // Takes in an event of the connection that was not awaited.
  void note(const XEvent& ev) {
    if (ev.type == DestroyNotify && ev.xdestroywindow.window == client_ && client_ != 0) gone_ = true;
  }
  // The top-level window the keys go to (the focus window when it is in none).
  Window client() const { return client_; }
  // Whether there is a target whose reading can be proven.
  bool can_ask() const { return client_ != 0 && (ping_ || recording()); }
  // Whether the target's requests for the map are seen.
  bool recording() const { return !recorded_.empty(); }
  // Whether the target has shown which of its clients read the map.
  bool shown() const { return receiver_fetched_ || !others_.empty(); }
  // Whether a change was made since the target became the target.
  bool changed_since_taken() const { return sent_ > taken_at_; }

  // The target is the client owning the window with the input focus (0: none). It has read
  // nothing of what went before: the keys sent so far count as read.
  void set_target(Display* ctrl, Window focus);

  // Call after each map change of ours was sent.
  void changed() { ++sent_; }
  // Without a way to ask the target, the keys sent so far are taken as read once given time.
  void assume_read(std::uint64_t change) { floor_ = std::max(floor_, change); }
  std::uint64_t sent() const { return sent_; }
  // Whether the target has read every key sent under change `change` (0: before any change).
  bool read(std::uint64_t change) const { return change <= proven(); }

  // Waits until the target has read what was sent under change `change`, at most until `end`.
  // `probe` makes a change and sends a key for the target to read after it; it is called when
  // the proof needs one (no change since `change`).
  bool wait(Display* ctrl, std::uint64_t change, Clock::time_point end, const std::function<void()>& probe);

  // Whether the target is known to hold the map as of change `change`: it has shown which of
  // its clients read the map, and each that reads it apart from its keys asked after that change
  // and has been quiet since. One reading on the keys' connection reads the map in their order.
  bool holds(std::uint64_t change) const;

  // Waits until the target holds the map as of change `change`, at most until `end`. A target
  // that has shown nothing yet is sent a key (by `trigger`) to fetch the map at: toolkits that
  // read it with their keys fetch it only then. Without the recorder nothing can be shown.
  bool wait_holds(std::uint64_t change, Clock::time_point end, const std::function<bool()>& trigger);

 private:
  std::vector<XRecordClientSpec> target_clients(Display* ctrl) const;
  bool by_requests() const;
  std::uint64_t proven() const;
  bool ping(Display* ctrl, Clock::time_point end);
  static void on_data(XPointer closure, XRecordInterceptData* d);

  // A request for the map: after how many of our changes, and when.
  struct Fetch {
    std::uint64_t after = 0;
    Clock::time_point at{};
  };

  XConnection* x_ = nullptr;
  Atom wm_protocols_ = 0;
  Atom net_wm_ping_ = 0;
  int xkb_opcode_ = 0;
  unsigned long mask_ = 0;
  bool processes_ = false;
  DisplayHandle data_;
  XRecordContext ctx_ = 0;
  XReply<XRecordRange> range_;
  Pixmap own_ = 0;
  Window focus_ = 0;
  Window client_ = 0;
  // The target's clients whose requests are recorded: the keys' own first.
  std::vector<XRecordClientSpec> recorded_;
  // The map requests of the target's other clients, each its last.
  std::map<XID, Fetch> others_;
  bool receiver_fetched_ = false;
  bool ping_ = false;
  bool gone_ = false;
  std::uint64_t pings_ = 0;
  // Our changes sent, and seen in the recorded stream.
  std::uint64_t sent_ = 0;
  std::uint64_t seen_ = 0;
  // The changes before the target became the target.
  std::uint64_t floor_ = 0;
  std::uint64_t taken_at_ = 0;
  // The target's last request for the map: after how many of our changes, and when.
  std::uint64_t fetched_after_ = 0;
  Clock::time_point fetched_at_{};
  // The changes the target's last ping answer covers.
  std::uint64_t pinged_ = 0;
};

}  // namespace quillorin::platform::x11
