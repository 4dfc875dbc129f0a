#include "platform/x11/input_x11.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/c_callback.h"
#include "core/c_handle.h"
#include "core/text.h"
#include "platform/x11/x_client.h"
#include "platform/x11/x_connection.h"
#include "platform/x11/x_handle.h"

// Xlib's macros come after every header that uses their names.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xproto.h>
#include <X11/Xutil.h>
#include <X11/extensions/XKB.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/record.h>
#include <X11/keysym.h>

namespace quillorin::platform::x11 {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long a spare keycode waits for the proof that the target read the keys typed with its
// last character before typing gives up (a target that hangs, or never takes a new map).
constexpr auto kConfirmLimit = 2s;
// A target that asked for the map is taken to have all its copies once it has not asked for
// this long.
constexpr auto kAskQuiet = 10ms;
// Without a target to ask (no focus window, no RECORD extension) reuse waits by time: clients
// fetch the new map when they next translate a key.
constexpr auto kRemapSettle = 50ms;
constexpr auto kRemapSettlePerKey = 1000us;
constexpr auto kRemapSettleMax = 250ms;
// How long a map change waits for the window manager to handle the one before, and a typed text
// for it to handle its last change.
constexpr auto kDesktopLimit = 2s;
constexpr auto kDesktopSettleLimit = 5s;
// Exiting does not wait longer than this for the last keys before the keycodes are emptied.
constexpr auto kEndLimit = 300ms;
// Keys sent in one go, between two checks of the focus.
constexpr std::size_t kChunkKeys = 48;
// What a typed key costs the target, and a keyboard-map change with its waits before the first
// ones were timed (the window manager takes 100-400 ms for one on a busy Xvfb).
constexpr auto kKeyCost = 1ms;
constexpr auto kFirstChangeCost = 300ms;

// The modifiers a held key may add to a typed character; Lock and Num Lock keys are left alone
// (releasing them could toggle the lock), their locked state is cleared instead.
constexpr unsigned kChordMods = ShiftMask | ControlMask | Mod1Mask | Mod3Mask | Mod4Mask | Mod5Mask;

std::vector<KeySym> keysyms_of(std::uint8_t vk) {
  switch (vk) {
    case kVkLWin: return {XK_Super_L};
    case kVkRWin: return {XK_Super_R};
    case kVkControl: return {XK_Control_L, XK_Control_R};
    case kVkShift: return {XK_Shift_L, XK_Shift_R};
    case kVkMenu: return {XK_Alt_L, XK_Alt_R, XK_Meta_L, XK_Meta_R};
    case kVkAltGr: return {XK_ISO_Level3_Shift};
    case kVkHyper: return {XK_Hyper_L, XK_Hyper_R};
    case kVkReturn: return {XK_Return};
    case kVkTab: return {XK_Tab};
    case kVkInsert: return {XK_Insert};
    default: return {};
  }
}

// The keysym of a character: Latin-1 keysyms are their code points, the rest of Unicode sits
// at 0x01000000 + the code point.
KeySym keysym_of(char32_t c) {
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return static_cast<KeySym>(c);
  return static_cast<KeySym>(0x01000000u + c);
}

// A borrowed keycode's characters: without Shift and with it (NoSymbol: none).
using Syms = std::array<KeySym, 2>;
constexpr Syms kNoSyms = {NoSymbol, NoSymbol};

// One character place on a borrowed keycode: its level 0 is typed alone, level 1 with Shift.
struct Slot {
  KeyCode code = 0;
  int level = 0;
  auto operator<=>(const Slot&) const = default;
};

std::string utf8_of(char32_t c) {
  std::string s;
  core::append_utf8(s, c);
  return s;
}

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
class Pacer {
 public:
  // Under the simulator connection's lock.
  void open(XConnection& x, Display* ctrl, int xkb_opcode) {
    x_ = &x;
    wm_protocols_ = x.atom(ctrl, "WM_PROTOCOLS");
    net_wm_ping_ = x.atom(ctrl, "_NET_WM_PING");
    xkb_opcode_ = xkb_opcode;
    mask_ = client_resource_mask(ctrl);
    processes_ = can_tell_processes(ctrl);
    int major = 0, minor = 0;
    if (XRecordQueryVersion(ctrl, &major, &minor) == 0) return;
    data_.reset(XOpenDisplay(DisplayString(ctrl)));
    if (data_ == nullptr) return;
    // A resource names our connection to the recorder.
    own_ = XCreatePixmap(ctrl, DefaultRootWindow(ctrl), 1, 1, 1);
    range_.reset(XRecordAllocRange());
    range_->core_requests.first = X_ChangeKeyboardMapping;
    range_->core_requests.last = X_GetKeyboardMapping;
    range_->ext_requests.ext_major.first = range_->ext_requests.ext_major.last = static_cast<unsigned char>(xkb_opcode);
    range_->ext_requests.ext_minor.first = X_kbGetMap;
    range_->ext_requests.ext_minor.last = X_kbSetMap;
    XRecordClientSpec clients = own_;
    XRecordRange* ranges[] = {range_.get()};
    ctx_ = XRecordCreateContext(ctrl, 0, &clients, 1, ranges, 1);
    XSync(ctrl, False);
    if (x.take_error() || ctx_ == 0 ||
        XRecordEnableContextAsync(data_.get(), ctx_, &Pacer::on_data, reinterpret_cast<XPointer>(this)) == 0) {
      close(ctrl);
    }
  }

  void close(Display* ctrl) {
    if (ctx_ != 0) {
      XRecordDisableContext(ctrl, ctx_);
      XRecordFreeContext(ctrl, ctx_);
      ctx_ = 0;
    }
    if (own_ != 0) XFreePixmap(ctrl, own_);
    own_ = 0;
    XSync(ctrl, False);
    data_.reset();
    range_.reset();
    recorded_.clear();
  }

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
  void set_target(Display* ctrl, Window focus) {
    if (!recorded_.empty()) {
      XRecordUnregisterClients(ctrl, ctx_, recorded_.data(), static_cast<int>(recorded_.size()));
      recorded_.clear();
    }
    if (client_ != 0 && !gone_) XSelectInput(ctrl, client_, NoEventMask);
    focus_ = focus;
    client_ = focus != 0 ? x_->client_of(ctrl, focus) : 0;
    if (client_ == 0) client_ = focus;
    ping_ = false;
    gone_ = false;
    if (client_ != 0) {
      // A new client may be given the ids of one that ended, the window the focus is in too.
      XSelectInput(ctrl, client_, StructureNotifyMask);
      Atom* protocols = nullptr;
      int n = 0;
      const int got = XGetWMProtocols(ctrl, client_, &protocols, &n);
      const XReply<Atom> owned(protocols);
      if (got != 0) ping_ = std::find(protocols, protocols + n, net_wm_ping_) != protocols + n;
      if (data_ != nullptr) {
        std::vector<XRecordClientSpec> clients = target_clients(ctrl);
        XRecordRange* ranges[] = {range_.get()};
        XRecordRegisterClients(ctrl, ctx_, 0, clients.data(), static_cast<int>(clients.size()), ranges, 1);
        recorded_ = std::move(clients);
      }
    }
    XSync(ctrl, False);
    if (x_->take_error()) {
      client_ = 0;
      recorded_.clear();
    }
    // Keys sent from now on under the current change are the new target's own.
    floor_ = sent_ > 0 ? sent_ - 1 : 0;
    taken_at_ = sent_;
    fetched_after_ = 0;
    receiver_fetched_ = false;
    others_.clear();
    pinged_ = 0;
  }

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
  bool wait(Display* ctrl, std::uint64_t change, Clock::time_point end, const std::function<void()>& probe) {
    if (read(change)) return true;
    const bool by_record = by_requests();
    if (by_record && sent_ <= change) probe();
    if (ping_ && pinged_ < change) {
      if (!ping(ctrl, end)) return false;
    }
    if (!by_record) return read(change);
    for (;;) {
      XRecordProcessReplies(data_.get());
      // Asked after a later change, and quiet since.
      if (fetched_after_ > change && Clock::now() - fetched_at_ >= kAskQuiet) return read(change);
      const auto now = Clock::now();
      if (now >= end) return false;
      pollfd fd{ConnectionNumber(data_.get()), POLLIN, 0};
      (void)poll(&fd, 1, 2);
    }
  }

  // Whether the target is known to hold the map as of change `change`: it has shown which of
  // its clients read the map, and each that reads it apart from its keys asked after that change
  // and has been quiet since. One reading on the keys' connection reads the map in their order.
  bool holds(std::uint64_t change) const {
    if (!shown()) return false;
    const auto now = Clock::now();
    return std::all_of(others_.begin(), others_.end(),
                       [&](const auto& o) { return o.second.after >= change && now - o.second.at >= kAskQuiet; });
  }

  // Waits until the target holds the map as of change `change`, at most until `end`. A target
  // that has shown nothing yet is sent a key (by `trigger`) to fetch the map at: toolkits that
  // read it with their keys fetch it only then. Without the recorder nothing can be shown.
  bool wait_holds(std::uint64_t change, Clock::time_point end, const std::function<bool()>& trigger) {
    if (!recording()) return true;
    XRecordProcessReplies(data_.get());
    if (holds(change)) return true;
    if (!shown() && !trigger()) return false;
    for (;;) {
      XRecordProcessReplies(data_.get());
      if (holds(change)) return true;
      if (Clock::now() >= end) return false;
      pollfd fd{ConnectionNumber(data_.get()), POLLIN, 0};
      (void)poll(&fd, 1, 2);
    }
  }

 private:
  // The clients of the target's process (the one its window came from first), where the
  // server names processes.
  std::vector<XRecordClientSpec> target_clients(Display* ctrl) const {
    std::vector<XRecordClientSpec> out{client_};
    if (!processes_) return out;
    if (const std::optional<pid_t> pid = client_process(ctrl, client_)) {
      for (XID c : clients_of_process(ctrl, *pid, 16)) {
        if (!same_client(mask_, c, client_)) out.push_back(c);
      }
    }
    return out;
  }

  // Whether the target's requests prove its keys read: they come on the keys' connection, or,
  // where they come on another, no ping answer does it instead.
  bool by_requests() const { return recording() && (receiver_fetched_ || others_.empty() || !ping_); }

  // What is known read: the change before the target's last request after a change of ours
  // (with the recorder), and what its last ping answer covers (for targets that answer pings);
  // everything before the target became the target.
  std::uint64_t proven() const {
    std::uint64_t p = std::numeric_limits<std::uint64_t>::max();
    bool known = false;
    if (by_requests()) {
      p = std::min(p, fetched_after_ > 0 ? fetched_after_ - 1 : 0);
      known = true;
    }
    if (ping_) {
      p = std::min(p, pinged_);
      known = true;
    }
    return std::max(known ? p : 0, floor_);
  }

  bool ping(Display* ctrl, Clock::time_point end) {
    // Answers to earlier pings that came too late are of no use now.
    XEvent ev;
    while (XCheckTypedEvent(ctrl, ClientMessage, &ev)) {
    }
    while (XCheckTypedEvent(ctrl, DestroyNotify, &ev)) note(ev);
    const std::uint64_t covers = sent_;
    const long stamp = static_cast<long>(++pings_);
    XEvent ping{};
    ping.xclient.type = ClientMessage;
    ping.xclient.window = client_;
    ping.xclient.message_type = wm_protocols_;
    ping.xclient.format = 32;
    ping.xclient.data.l[0] = static_cast<long>(net_wm_ping_);
    ping.xclient.data.l[1] = stamp;
    ping.xclient.data.l[2] = static_cast<long>(client_);
    // Ping answers go to the root window, whose structure events are taken in only while one is
    // awaited: every window of the desktop moving would otherwise queue its events here for good
    // (nothing reads this connection between insertions). Qt sends its answer to those who select
    // the root window's own structure events, the rest to those who select its children's.
    const Window root = DefaultRootWindow(ctrl);
    XSelectInput(ctrl, root, StructureNotifyMask | SubstructureNotifyMask);
    XSendEvent(ctrl, client_, False, NoEventMask, &ping);
    XFlush(ctrl);
    for (;;) {
      while (XPending(ctrl) > 0) {
        XNextEvent(ctrl, &ev);
        note(ev);
        if (ev.type == ClientMessage && ev.xclient.message_type == wm_protocols_ &&
            static_cast<Atom>(ev.xclient.data.l[0]) == net_wm_ping_ && ev.xclient.data.l[1] == stamp) {
          pinged_ = std::max(pinged_, covers);
          XSelectInput(ctrl, root, NoEventMask);
          return true;
        }
      }
      const auto now = Clock::now();
      if (now >= end) {
        XSelectInput(ctrl, root, NoEventMask);
        return false;
      }
      pollfd fd{ConnectionNumber(ctrl), POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
      (void)poll(&fd, 1, static_cast<int>(std::clamp<long long>(left, 1, 50)));
    }
  }

  static void on_data(XPointer closure, XRecordInterceptData* d) {
    const core::CHandle<XRecordInterceptData, XRecordFreeData> owned(d);
    core::guard_c_callback("the keyboard-map recorder", [&] {
      auto* self = reinterpret_cast<Pacer*>(closure);
      if (d->category == XRecordFromClient && d->data != nullptr && d->data_len > 0) {
        const unsigned major = d->data[0];
        const unsigned minor = d->data[1];
        const bool xkb = major == static_cast<unsigned>(self->xkb_opcode_);
        // A client's resource ids lie just above its id base.
        const auto owns = [&](XID id) { return id != 0 && id >= d->id_base && id - d->id_base < (XID{1} << 18); };
        const bool asks = (xkb && minor == X_kbGetMap) || major == X_GetKeyboardMapping;
        if (owns(self->own_)) {
          if (xkb && minor == X_kbSetMap) ++self->seen_;
        } else if (asks && owns(self->client_)) {
          self->fetched_after_ = self->seen_;
          self->fetched_at_ = Clock::now();
          // A program may read the map on this connection once (Chromium at its start) and take
          // it from another one later: the keys' connection reads it with them when it asks
          // after a change of ours.
          if (self->seen_ > self->taken_at_) self->receiver_fetched_ = true;
        } else if (asks) {
          for (XID c : self->recorded_) {
            if (owns(c)) self->others_[c] = Fetch{self->seen_, Clock::now()};
          }
        }
      }
    });
  }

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

// The window manager handles every keyboard-map change as well (it grabs its key bindings anew)
// and takes in no new window while it is behind. A change therefore waits until the window
// manager has handled the one before: after each change a frame-extents request
// (`_NET_REQUEST_FRAME_EXTENTS`) for a window of ours that is never shown goes to it, and it
// answers by setting the property once it has handled every event queued before the request.
class DesktopPace {
 public:
  // On a connection of its own, so that the answers wait there for `wait`.
  void open(XConnection& x, Display* ctrl) {
    const Atom supported = x.atom(ctrl, "_NET_SUPPORTED");
    const Atom request = x.atom(ctrl, "_NET_REQUEST_FRAME_EXTENTS");
    const auto atoms = x.cardinal_property(ctrl, DefaultRootWindow(ctrl), supported, XA_ATOM);
    if (!atoms || std::find(atoms->begin(), atoms->end(), request) == atoms->end()) return;
    d_.reset(XOpenDisplay(DisplayString(ctrl)));
    if (d_ == nullptr) return;
    Display* d = d_.get();
    request_ = XInternAtom(d, "_NET_REQUEST_FRAME_EXTENTS", False);
    extents_ = XInternAtom(d, "_NET_FRAME_EXTENTS", False);
    XSetWindowAttributes attrs{};
    attrs.event_mask = PropertyChangeMask;
    window_ = XCreateWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                            CWEventMask, &attrs);
    XSync(d, False);
  }
  void close(Display*) {
    d_.reset();
    window_ = 0;
  }

  // Asks the window manager for the round trip (nothing is awaited here).
  void ask() {
    if (d_ == nullptr) return;
    Display* d = d_.get();
    XDeleteProperty(d, window_, extents_);
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = window_;
    ev.xclient.message_type = request_;
    ev.xclient.format = 32;
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureNotifyMask | SubstructureRedirectMask, &ev);
    XFlush(d);
    asked_ = true;
  }

  // Waits for the answer to the last request (at most `limit`).
  void wait(std::chrono::milliseconds limit) {
    if (!asked_) return;
    Display* d = d_.get();
    asked_ = false;
    const auto end = Clock::now() + limit;
    for (;;) {
      XEvent ev;
      while (XCheckTypedWindowEvent(d, window_, PropertyNotify, &ev)) {
        if (ev.xproperty.atom == extents_ && ev.xproperty.state == PropertyNewValue) return;
      }
      const auto now = Clock::now();
      if (now >= end) return;
      pollfd fd{ConnectionNumber(d), POLLIN, 0};
      (void)poll(&fd, 1, 5);
      (void)XPending(d);
    }
  }

 private:
  DisplayHandle d_;
  Window window_ = 0;
  Atom request_ = 0;
  Atom extents_ = 0;
  bool asked_ = false;
};

// The keycodes each running instance borrowed, on the root window, so that the next start
// empties those of an instance that ended without emptying them (SIGKILL, a crash). The property
// holds one record per instance: its owner window, the random token that window carries, the
// count of keycodes and each keycode with the two keysyms it was given. An owner window that is gone,
// or carries another token (its id was given to a new client), belongs to an instance that ended.
class BorrowMarks {
 public:
  void open(XConnection& x, Display* d) {
    x_ = &x;
    marks_ = x.atom(d, "_QUILLORIN_BORROWED_KEYCODES");
    token_atom_ = x.atom(d, "_QUILLORIN_KEYCODE_OWNER");
    std::random_device random;
    token_ = random() & 0xFFFFFFFFu;
    XSetWindowAttributes attrs{};
    owner_ =
        XCreateWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent, 0, &attrs);
    const unsigned long token = token_;
    XChangeProperty(d, owner_, token_atom_, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&token), 1);
    XSync(d, False);
    if (x.take_error()) owner_ = 0;
  }

  void close(Display* d) {
    if (owner_ == 0) return;
    write(d, {});
    XDestroyWindow(d, owner_);
    XSync(d, False);
    owner_ = 0;
  }

  // The keycodes, with their keysyms, of the instances that ended; their records are dropped.
  std::vector<std::pair<KeyCode, Syms>> take_orphans(Display* d) {
    std::vector<std::pair<KeyCode, Syms>> out;
    if (owner_ == 0) return out;
    update(d, [&](std::vector<Record>& records) {
      std::erase_if(records, [&](const Record& r) {
        if (alive(d, r)) return false;
        out.insert(out.end(), r.codes.begin(), r.codes.end());
        return true;
      });
    });
    return out;
  }

  // Our record says `codes`.
  void write(Display* d, const std::map<KeyCode, Syms>& codes) {
    if (owner_ == 0) return;
    update(d, [&](std::vector<Record>& records) {
      std::erase_if(records, [&](const Record& r) { return mine(r); });
      if (codes.empty()) return;
      records.push_back({owner_, token_, {codes.begin(), codes.end()}});
    });
  }

 private:
  struct Record {
    Window owner = 0;
    unsigned long token = 0;
    std::vector<std::pair<KeyCode, Syms>> codes;
  };

  // A new client may be given the ids of one that ended, our own window's included.
  bool mine(const Record& r) const { return r.owner == owner_ && r.token == token_; }

  bool alive(Display* d, const Record& r) {
    if (mine(r)) return true;
    const auto token = x_->cardinal_property(d, r.owner, token_atom_, XA_CARDINAL);
    XSync(d, False);
    const bool gone = x_->take_error();
    return !gone && token && token->size() == 1 && token->front() == r.token;
  }

  // Reads, changes and writes the records with the server grabbed, so that two instances never
  // write over each other's.
  template <class F>
  void update(Display* d, F change) {
    XGrabServer(d);
    std::vector<Record> records;
    if (auto items = x_->cardinal_property(d, DefaultRootWindow(d), marks_, XA_CARDINAL)) {
      for (std::size_t i = 0; i + 3 <= items->size();) {
        Record r{(*items)[i], (*items)[i + 1], {}};
        const std::size_t n = (*items)[i + 2];
        i += 3;
        for (std::size_t k = 0; k < n && i + 3 <= items->size(); ++k, i += 3) {
          r.codes.emplace_back(static_cast<KeyCode>((*items)[i]), Syms{(*items)[i + 1], (*items)[i + 2]});
        }
        records.push_back(std::move(r));
      }
    }
    change(records);
    std::vector<unsigned long> items;
    for (const Record& r : records) {
      items.insert(items.end(), {r.owner, r.token, r.codes.size()});
      for (const auto& [code, syms] : r.codes) items.insert(items.end(), {code, syms[0], syms[1]});
    }
    if (items.empty()) {
      XDeleteProperty(d, DefaultRootWindow(d), marks_);
    } else {
      XChangeProperty(d, DefaultRootWindow(d), marks_, XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(items.data()), static_cast<int>(items.size()));
    }
    XUngrabServer(d);
    XSync(d, False);
    (void)x_->take_error();
  }

  XConnection* x_ = nullptr;
  Atom marks_ = 0;
  Atom token_atom_ = 0;
  Window owner_ = 0;
  unsigned long token_ = 0;
};

class XTestInput;

// One simulator: the keys and the button it holds are released when it goes.
class XTestSession final : public Simulator {
 public:
  explicit XTestSession(std::shared_ptr<XTestInput> owner) : owner_(std::move(owner)) {}
  ~XTestSession() override;

  core::Result<void> move_mouse(std::int32_t x, std::int32_t y) override;
  core::Result<void> left_click() override;
  core::Result<void> key(std::uint8_t vk, KeyDirection direction) override;
  core::Result<void> layout_key(char32_t c, KeyDirection direction) override;
  core::Result<void> key_by_place(char32_t c, KeyDirection direction) override;
  core::Result<void> blank_key() override;
  core::Result<void> text(std::string_view text, const TypingBounds& bounds) override;
  core::Result<void> chord(const KeyChord& chord, std::uint64_t window) override;

 private:
  core::Result<void> send_key(Display* d, KeyCode code, KeyDirection direction);
  core::Result<KeyCode> letter_code(Display* d, char32_t c, KeyDirection direction);
  core::Result<KeyCode> chord_key_code(Display* d, ChordKey key, bool may_borrow);
  // Types `chars` chunk by chunk into `target`; `typed_any` tells whether keys went out.
  core::Result<void> type_chunks(Display* d, const std::vector<char32_t>& chars, Window target,
                                 const TypingBounds& bounds, bool& typed_any);

  std::shared_ptr<XTestInput> owner_;
  std::set<KeyCode> held_;
  bool button_held_ = false;
};

// The keyboard as the server has it, read again before every use (another client may have
// changed it: setxkbmap, a desktop re-applying the layout, a new keyboard), with the keycodes
// this facility borrowed for characters the layout lacks.
class XTestInput final : public InputSimulator, public std::enable_shared_from_this<XTestInput> {
 public:
  explicit XTestInput(std::shared_ptr<XConnection> x) : x_(std::move(x)) {
    x_->use([&](Display* d) {
      int event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
      has_xkb_ = XkbQueryExtension(d, &xkb_opcode_, &event, &error, &major, &minor) != 0;
      xkb_event_ = event;
      // The map read last is used until the server says it changed.
      constexpr unsigned kMapEvents = XkbMapNotifyMask | XkbNewKeyboardNotifyMask;
      if (has_xkb_) XkbSelectEvents(d, XkbUseCoreKbd, kMapEvents, kMapEvents);
      if (has_xkb_) pacer_.open(*x_, d, xkb_opcode_);
      desktop_.open(*x_, d);
      marks_.open(*x_, d);
      if (has_xkb_) reclaim(d);
      return 0;
    });
  }
  ~XTestInput() override {
    end();
    x_->use([&](Display* d) {
      marks_.close(d);
      pacer_.close(d);
      desktop_.close(d);
      if (xkb_ != nullptr) XkbFreeKeyboard(xkb_, 0, True);
      xkb_ = nullptr;
      return 0;
    });
  }

  core::Result<std::unique_ptr<Simulator>> create() override {
    if (ended_.load()) return core::err("input simulation has ended");
    return std::unique_ptr<Simulator>(std::make_unique<XTestSession>(shared_from_this()));
  }

  bool is_key_down(std::uint8_t vk) override {
    const std::uint8_t one[] = {vk};
    return !keys_down(one).empty();
  }

  // One look at the keys and one at the map for all of them.
  std::vector<std::uint8_t> keys_down(std::span<const std::uint8_t> vks) override {
    return x_->use([&](Display* d) {
      char keys[32] = {};
      XQueryKeymap(d, keys);
      take_events(d);
      const bool mapped = current_keyboard(d);
      std::vector<std::uint8_t> down;
      for (std::uint8_t vk : vks) {
        for (KeyCode code : mapped ? codes_in_map(vk) : codes_by_keysym(d, vk)) {
          if ((keys[code / 8] & (1 << (code % 8))) != 0) {
            down.push_back(vk);
            break;
          }
        }
      }
      return down;
    });
  }

  void send_key_up(std::uint8_t vk) override {
    x_->use([&](Display* d) {
      char keys[32] = {};
      XQueryKeymap(d, keys);
      for (KeyCode code : codes_of(d, vk)) {
        if ((keys[code / 8] & (1 << (code % 8))) != 0) XTestFakeKeyEvent(d, code, False, CurrentTime);
      }
      XFlush(d);
      return 0;
    });
  }

  // Typing in progress stops at its next chunk; the borrowed keycodes are emptied (after the
  // target took the last keys, or a short wait) in one change.
  void end() override {
    ended_.store(true);
    x_->use([&](Display* d) {
      if (!has_xkb_ || borrowed_.empty() || !read_keyboard(d)) return 0;
      (void)wait_for_target(d, last_use(), Clock::now() + kEndLimit, [] { return false; });
      std::vector<std::pair<KeyCode, Syms>> empty;
      for (const auto& [code, syms] : borrowed_) empty.emplace_back(code, kNoSyms);
      (void)change_map(d, empty);
      XSync(d, False);
      borrowed_.clear();
      used_at_.clear();
      marks_.write(d, borrowed_);
      return 0;
    });
  }

  XConnection& x() { return *x_; }
  bool ended() const { return ended_.load(); }

  // Events of this connection that nothing awaits (the target's structure, a ping answer that
  // came late) are taken in and dropped: Xlib keeps every queued one until it is read.
  void take_events(Display* d) {
    XEvent ev;
    while (XPending(d) > 0) {
      XNextEvent(d, &ev);
      pacer_.note(ev);
      note_map_change(ev);
    }
  }

  // The keyboard map as the map-change events keep it: read again only after one came (or when
  // none was read yet). Take in the events first, after a round trip, for it to be current.
  bool current_keyboard(Display* d) {
    if (xkb_ != nullptr && !map_changed_) return true;
    return read_keyboard(d);
  }
  bool map_changed() const { return map_changed_; }

  void note_map_change(const XEvent& ev) {
    if (ev.type == MappingNotify) {
      if (ev.xmapping.request != MappingPointer) map_changed_ = true;
    } else if (has_xkb_ && ev.type == xkb_event_) {
      const int type = reinterpret_cast<const XkbAnyEvent&>(ev).xkb_type;
      if (type == XkbMapNotify || type == XkbNewKeyboardNotify) map_changed_ = true;
    }
  }

  // The rest runs under the connection's lock.

  bool read_keyboard(Display* d) {
    if (!has_xkb_) return false;
    map_changed_ = false;
    XkbDescPtr fresh =
        XkbGetMap(d, XkbKeyTypesMask | XkbKeySymsMask | XkbModifierMapMask | XkbVirtualModsMask, XkbUseCoreKbd);
    if (fresh == nullptr) return false;
    if (xkb_ != nullptr) XkbFreeKeyboard(xkb_, 0, True);
    xkb_ = fresh;
    // A borrowed keycode that no longer carries its characters was taken back by another client.
    for (auto it = borrowed_.begin(); it != borrowed_.end();) {
      if (holds(it->first, it->second)) {
        ++it;
      } else {
        forget_uses(it->first);
        it = borrowed_.erase(it);
      }
    }
    return true;
  }

  // Whether the keycode has exactly these two characters, as this facility gives them.
  bool holds(KeyCode code, const Syms& syms) const {
    if (code < xkb_->min_key_code || code > xkb_->max_key_code || XkbKeyNumGroups(xkb_, code) != 1 ||
        XkbKeyGroupWidth(xkb_, code, 0) != 2 || xkb_->map->modmap[code] != 0) {
      return false;
    }
    const KeySym* have = XkbKeySymsPtr(xkb_, code);
    return have[0] == syms[0] && have[1] == syms[1];
  }

  void forget_uses(KeyCode code) {
    for (int level = 0; level < 2; ++level) {
      used_at_.erase(Slot{code, level});
      given_at_.erase(Slot{code, level});
    }
  }

  // Every keycode with the keysym at any group and level; the layout's own keys first.
  std::vector<KeyCode> codes_with(KeySym sym) {
    std::vector<KeyCode> out;
    if (xkb_ == nullptr) return out;
    for (int code = xkb_->min_key_code; code <= xkb_->max_key_code; ++code) {
      const auto k = static_cast<KeyCode>(code);
      if (auto b = borrowed_.find(k); b != borrowed_.end()) {
        // A borrowed keycode gives its second character only with Shift.
        if (b->second[0] == sym) out.push_back(k);
        continue;
      }
      const int n = XkbKeyNumSyms(xkb_, code);
      const KeySym* syms = XkbKeySymsPtr(xkb_, code);
      if (std::find(syms, syms + n, sym) != syms + n) out.push_back(k);
    }
    std::stable_partition(out.begin(), out.end(), [&](KeyCode c) { return borrowed_.count(c) == 0; });
    return out;
  }

  std::vector<KeyCode> codes_of(Display* d, std::uint8_t vk) {
    return read_keyboard(d) ? codes_in_map(vk) : codes_by_keysym(d, vk);
  }

  // The virtual key's keycodes in the map read last.
  std::vector<KeyCode> codes_in_map(std::uint8_t vk) {
    std::vector<KeyCode> out;
    for (KeySym sym : keysyms_of(vk)) {
      for (KeyCode code : codes_with(sym)) {
        if (std::find(out.begin(), out.end(), code) == out.end()) out.push_back(code);
      }
    }
    return out;
  }

  // Without an XKB map: the core keyboard mapping's first keycode of each keysym.
  static std::vector<KeyCode> codes_by_keysym(Display* d, std::uint8_t vk) {
    std::vector<KeyCode> out;
    for (KeySym sym : keysyms_of(vk)) {
      if (KeyCode code = XKeysymToKeycode(d, sym); code != 0) out.push_back(code);
    }
    return out;
  }

  // The keycode and shift level that give `sym` in the first group without other modifiers.
  std::optional<std::pair<KeyCode, bool>> layout_stroke(KeySym sym) {
    for (int code = xkb_->min_key_code; code <= xkb_->max_key_code; ++code) {
      if (borrowed_.count(static_cast<KeyCode>(code)) != 0 || XkbKeyNumGroups(xkb_, code) == 0) continue;
      const int width = XkbKeyGroupWidth(xkb_, code, 0);
      const KeySym* syms = XkbKeySymsPtr(xkb_, code);
      if (width >= 1 && syms[0] == sym) return std::pair{static_cast<KeyCode>(code), false};
      if (width >= 2 && syms[1] == sym) {
        const XkbKeyTypePtr type = XkbKeyKeyType(xkb_, code, 0);
        for (int i = 0; i < type->map_count; ++i) {
          const XkbKTMapEntryRec& e = type->map[i];
          if (e.active && e.level == 1 && e.mods.mask == ShiftMask) return std::pair{static_cast<KeyCode>(code), true};
        }
      }
    }
    return std::nullopt;
  }

  // Keycodes the layout leaves empty, and those borrowed before; one empty keycode stays out of
  // them for the key without a symbol.
  std::vector<KeyCode> spare_codes() {
    std::vector<KeyCode> out;
    const KeyCode blank = blank_code();
    for (int code = xkb_->min_key_code; code <= xkb_->max_key_code; ++code) {
      const auto k = static_cast<KeyCode>(code);
      if (k != blank && (borrowed_.count(k) != 0 || is_empty(code))) out.push_back(k);
    }
    return out;
  }

  // The last empty keycode that is not borrowed (0: none).
  KeyCode blank_code() const {
    for (int code = xkb_->max_key_code; code >= xkb_->min_key_code; --code) {
      if (borrowed_.count(static_cast<KeyCode>(code)) == 0 && is_empty(code)) return static_cast<KeyCode>(code);
    }
    return 0;
  }

  bool is_empty(int code) const { return XkbKeyNumGroups(xkb_, code) == 0 && xkb_->map->modmap[code] == 0; }

  // The keycode of the key in the ASCII letter's place on a US keyboard, by the key's name
  // (AC01 is the A key); 0 when the keyboard names no such key.
  KeyCode place_code(Display* d, char32_t c) {
    static constexpr std::string_view kRows[] = {"qwertyuiop", "asdfghjkl", "zxcvbnm"};
    static constexpr std::string_view kRowNames[] = {"AD", "AC", "AB"};
    std::string name;
    for (int row = 0; row < 3 && name.empty(); ++row) {
      if (const auto at = kRows[row].find(static_cast<char>(c)); c < 0x80 && at != std::string_view::npos) {
        name = std::string(kRowNames[row]) + (at + 1 < 10 ? "0" : "") + std::to_string(at + 1);
      }
    }
    if (name.empty() || XkbGetNames(d, XkbKeyNamesMask, xkb_) != Success || xkb_->names == nullptr ||
        xkb_->names->keys == nullptr) {
      return 0;
    }
    for (int code = xkb_->min_key_code; code <= xkb_->max_key_code; ++code) {
      if (std::string_view(xkb_->names->keys[code].name, strnlen(xkb_->names->keys[code].name, XkbKeyNameLength)) ==
          name) {
        return static_cast<KeyCode>(code);
      }
    }
    return 0;
  }

  // Gives each keycode its two characters (the second with Shift; no other modifier changes
  // them) or empties it (both NoSymbol), all in one request over the range they span; the keys
  // between are sent back as the server has them. The keycodes borrowed are marked on the root
  // window first.
  bool change_map(Display* d, const std::vector<std::pair<KeyCode, Syms>>& changes) {
    if (changes.empty()) return true;
    int lo = 255;
    int hi = 0;
    // Until the change is made, the mark also names the keycodes it empties.
    std::map<KeyCode, Syms> marked = borrowed_;
    std::vector<Slot> given;
    for (const auto& [code, syms] : changes) {
      const bool empty = syms == kNoSyms;
      for (int level = 0; level < 2; ++level) {
        if (!empty && syms[level] != NoSymbol && syms[level] != syms_of(code)[level]) given.push_back({code, level});
      }
      int types[XkbNumKbdGroups] = {XkbTwoLevelIndex};
      if (XkbChangeTypesOfKey(xkb_, code, empty ? 0 : 1, XkbGroup1Mask, types, nullptr) != Success) return false;
      if (!empty) {
        KeySym* have = XkbKeySymsPtr(xkb_, code);
        have[0] = syms[0];
        have[1] = syms[1];
        borrowed_[code] = syms;
        marked[code] = syms;
      } else {
        borrowed_.erase(code);
        forget_uses(code);
      }
      lo = std::min<int>(lo, code);
      hi = std::max<int>(hi, code);
    }
    marks_.write(d, marked);
    desktop_.wait(within(kDesktopLimit));
    XkbMapChangesRec req{};
    req.changed = XkbKeySymsMask;
    req.first_key_sym = static_cast<KeyCode>(lo);
    req.num_key_syms = static_cast<unsigned char>(hi - lo + 1);
    const bool sent = XkbChangeMap(d, xkb_, &req) != 0;
    if (sent) {
      pacer_.changed();
      for (const Slot& slot : given) given_at_[slot] = pacer_.sent();
      // The request follows the change: the server has it once the sync returns.
      XSync(d, False);
      desktop_.ask();
    }
    keys_since_change_ = 0;
    return sent;
  }

  // The keycodes an instance that ended left borrowed are emptied, where they still carry what
  // it gave them.
  void reclaim(Display* d) {
    const std::vector<std::pair<KeyCode, Syms>> orphans = marks_.take_orphans(d);
    if (orphans.empty() || !read_keyboard(d)) return;
    std::vector<std::pair<KeyCode, Syms>> empty;
    for (const auto& [code, syms] : orphans) {
      if (holds(code, syms)) empty.emplace_back(code, kNoSyms);
    }
    (void)change_map(d, empty);
  }

  // The client owning the input focus is the one our keys go to.
  void follow_focus(Display* d) {
    take_events(d);
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    if (focus == PointerRoot) focus = 0;
    if (focus == pacer_.focus() && focus != 0 && !pacer_.gone()) return;
    // Keys sent to the previous target are read by it first, unless it is gone: no key goes to it
    // now, so the proof may not come, and it is given the time a proof may take after its last key.
    const auto end = std::min(last_keys_at_ + kConfirmLimit, until(kConfirmLimit));
    if (!pacer_.gone() && Clock::now() < end) (void)wait_for_target(d, last_use(), end, [] { return false; });
    pacer_.set_target(d, focus);
    used_at_.clear();
  }

  // The top-level window that holds the input focus now; without one the focus as it is (None,
  // or PointerRoot: the window under the pointer, as without a window manager).
  Window focused_client(Display* d) {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    if (focus == None || focus == PointerRoot) return focus;
    const Window client = x_->client_of(d, focus);
    return client != 0 ? client : focus;
  }

  // Sends the keys to `window` only: with the server grabbed, the focus is checked and the keys
  // go out before any other client can move it. False (nothing sent) when it is elsewhere.
  bool send_to(Display* d, Window window, const std::function<void()>& keys) {
    XGrabServer(d);
    const bool there = focused_client(d) == window;
    if (there) keys();
    XUngrabServer(d);
    XSync(d, False);
    return there;
  }

  std::uint64_t last_use() const {
    std::uint64_t last = 0;
    for (const auto& [code, at] : used_at_) last = std::max(last, at);
    return last;
  }

  // Before a keycode gets another character: the keys sent with its last one under `change`
  // have been read. `probe` sends the key the proof may need after a change; without a way to
  // ask the target the keys are given time. False when the proof did not come by `end`.
  bool wait_for_target(Display* d, std::uint64_t change, Clock::time_point end, const std::function<bool()>& probe) {
    if (pacer_.read(change)) return true;
    if (pacer_.can_ask()) {
      bool probed = true;
      const bool read = pacer_.wait(d, change, end, [&] {
        probed = probe();
        return probed;
      });
      return read && probed;
    }
    std::this_thread::sleep_for(
        std::min<std::chrono::microseconds>(kRemapSettle + kRemapSettlePerKey * keys_since_change_, kRemapSettleMax));
    pacer_.assume_read(pacer_.sent());
    return true;
  }

  // A change that moves no character (the blank keycode is given its empty map again) and the
  // key without a symbol after it, for the target to read; sent only while `window` has the focus.
  bool probe(Display* d, Window window) {
    const KeyCode blank = blank_code();
    if (blank == 0) return false;
    if (!change_map(d, {{blank, kNoSyms}})) return false;
    return send_to(d, window, [&] {
      XTestFakeKeyEvent(d, blank, True, CurrentTime);
      XTestFakeKeyEvent(d, blank, False, CurrentTime);
    });
  }

  // Before keys with the characters of `slots` go to `window`: the target holds a map in which
  // they are what it reads, not the one it had before they were given (a target it takes anew may
  // still hold the map of an earlier one's typing). The key it is sent to show that, when it has
  // shown nothing yet, comes after a change, so that it fetches the map at it. False when that was
  // not shown by `end`.
  bool await_map(Display* d, const std::set<Slot>& slots, Clock::time_point end, Window window) {
    std::uint64_t change = 0;
    for (const Slot& slot : slots) {
      if (auto it = given_at_.find(slot); it != given_at_.end()) change = std::max(change, it->second);
    }
    if (slots.empty() || !pacer_.can_ask()) return true;
    return pacer_.wait_holds(change, end, [&] {
      if (!pacer_.changed_since_taken()) return probe(d, window);
      const KeyCode blank = blank_code();
      return blank != 0 && send_to(d, window, [&] {
               XTestFakeKeyEvent(d, blank, True, CurrentTime);
               XTestFakeKeyEvent(d, blank, False, CurrentTime);
             });
    });
  }

  // The run's bound for a wait of at most `limit`.
  std::chrono::milliseconds within(std::chrono::milliseconds limit) const {
    if (!bound_) return limit;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*bound_ - Clock::now());
    return std::clamp(left, std::chrono::milliseconds(0), limit);
  }
  Clock::time_point until(std::chrono::milliseconds limit) const { return Clock::now() + within(limit); }
  // The time by which the typing in progress is to be over (none: no bound).
  void set_bound(std::optional<Clock::time_point> bound) { bound_ = bound; }

  // The change the keys sent now are read with.
  std::uint64_t current_change() const { return pacer_.sent(); }

  // Keys were sent with the slot's character under the current map.
  void note_use(Slot slot) {
    if (borrowed_.count(slot.code) != 0) used_at_[slot] = std::max<std::uint64_t>(current_change(), 1);
  }
  void note_keys(std::size_t keys) {
    keys_since_change_ += keys;
    last_keys_at_ = Clock::now();
  }
  std::uint64_t used_at(Slot slot) const {
    auto it = used_at_.find(slot);
    return it == used_at_.end() ? 0 : it->second;
  }
  Syms syms_of(KeyCode code) const {
    auto it = borrowed_.find(code);
    return it == borrowed_.end() ? kNoSyms : it->second;
  }
  // The keycode's characters with the slot's given `sym`.
  Syms with(Slot slot, KeySym sym) const {
    Syms syms = syms_of(slot.code);
    syms[slot.level] = sym;
    return syms;
  }
  KeySym sym_at(Slot slot) const {
    auto it = borrowed_.find(slot.code);
    return it == borrowed_.end() ? NoSymbol : it->second[slot.level];
  }
  bool carried(KeySym sym) const {
    return std::any_of(borrowed_.begin(), borrowed_.end(),
                       [&](const auto& b) { return b.second[0] == sym || b.second[1] == sym; });
  }
  XkbDescPtr keyboard() const { return xkb_; }

  // Whether the slot may take another character now: it has none, or the keys typed with its
  // last one were read.
  bool free_slot(Slot slot) const { return sym_at(slot) == NoSymbol || pacer_.read(used_at(slot)); }

  // A slot for `sym` among the spares': one that has it (at a level below `levels`: 1 for a
  // chord's letter, which may not need Shift), else one at level `turn` that may take another
  // character, the longest unused first. nullopt when none may.
  std::optional<Slot> spare_for(KeySym sym, const std::set<Slot>& keep, const std::vector<KeyCode>& spares, int levels,
                                int turn) {
    for (const auto& [code, syms] : borrowed_) {
      for (int level = 0; level < levels; ++level) {
        // A slot of this chunk's own has been given another character already.
        if (syms[level] == sym && keep.count(Slot{code, level}) == 0) return Slot{code, level};
      }
    }
    std::optional<Slot> best;
    std::uint64_t best_use = std::numeric_limits<std::uint64_t>::max();
    for (KeyCode code : spares) {
      const Slot slot{code, turn};
      if (keep.count(slot) != 0 || !free_slot(slot)) continue;
      const std::uint64_t use = sym_at(slot) == NoSymbol ? 0 : used_at(slot);
      if (use < best_use) {
        best = slot;
        best_use = use;
      }
    }
    return best;
  }

  // How many of the spares' slots at `level` may take another character now.
  std::size_t free_slots(const std::vector<KeyCode>& spares, int level) const {
    return static_cast<std::size_t>(std::count_if(spares.begin(), spares.end(), [&](KeyCode code) {
      return free_slot(Slot{code, level});
    }));
  }

  // The level new characters go to: it changes with every chunk that gave keycodes characters.
  int turn() const { return turn_; }
  void next_turn(bool with_shift) { turn_ = with_shift ? 1 - turn_ : 0; }

  // The oldest use of a slot that is not yet known read (0: every one is).
  std::uint64_t oldest_unread() const {
    std::uint64_t oldest = 0;
    for (const auto& [slot, at] : used_at_) {
      if (!pacer_.read(at) && (oldest == 0 || at < oldest)) oldest = at;
    }
    return oldest;
  }

  // What typing `chars` will take: its keys, and the keyboard-map changes the chunks will need
  // (with the probes that prove keys read when no change follows them), at the cost the last
  // changes had.
  std::chrono::milliseconds estimate(std::span<const char32_t> chars, std::size_t spares) {
    // Each character on a keycode, with the chunk it was last typed in; a keycode may take
    // another character once a change came after that chunk.
    std::map<KeySym, int> carried;
    for (const auto& [code, syms] : borrowed_) {
      for (KeySym sym : syms) {
        if (sym != NoSymbol) carried[sym] = -1;
      }
    }
    const std::size_t slots = spares * 2;
    std::size_t empties = slots > carried.size() ? slots - carried.size() : 0;
    int chunk = 0;
    int last_change = 0;
    std::size_t changes = 0;
    std::size_t keys = 0;
    for (std::size_t i = 0; i < chars.size();) {
      std::size_t strokes = 0;
      std::size_t added = 0;
      bool changed = false;
      for (; i < chars.size() && strokes < kChunkKeys; ++i, ++strokes) {
        const KeySym sym = keysym_of(chars[i]);
        if (chars[i] == U'\n' || chars[i] == U'\t' || layout_stroke(sym)) continue;
        if (auto it = carried.find(sym); it != carried.end()) {
          it->second = chunk;
          continue;
        }
        // A chunk gives new characters to one level of the spares.
        if (added == spares) break;
        if (empties > 0) {
          --empties;
        } else {
          auto victim = carried.end();
          for (auto it = carried.begin(); it != carried.end(); ++it) {
            if (it->second < last_change && (victim == carried.end() || it->second < victim->second)) victim = it;
          }
          if (victim == carried.end()) break;
          carried.erase(victim);
        }
        carried[sym] = chunk;
        ++added;
        changed = true;
      }
      if (strokes == 0) {
        // A probe proves the chunks before read.
        ++changes;
        last_change = chunk;
        continue;
      }
      if (changed) {
        ++changes;
        last_change = chunk;
      }
      keys += strokes;
      ++chunk;
    }
    const auto cost = change_cost() * changes + kKeyCost * keys;
    return std::chrono::duration_cast<std::chrono::milliseconds>(cost * 5 / 4);
  }

  // A change (with the waits before it) took `took`.
  void note_change_cost(std::chrono::microseconds took) {
    recent_costs_[next_cost_] = took;
    next_cost_ = (next_cost_ + 1) % recent_costs_.size();
  }
  // The median of the last changes' costs: a target that stalled once (a pause of its own) does
  // not make the rest of a text look too slow, one that stalls at every chunk does.
  std::chrono::microseconds change_cost() const {
    auto costs = recent_costs_;
    std::nth_element(costs.begin(), costs.begin() + costs.size() / 2, costs.end());
    return costs[costs.size() / 2];
  }

  void settle_desktop() { desktop_.wait(within(kDesktopSettleLimit)); }

 private:
  std::shared_ptr<XConnection> x_;
  std::atomic<bool> ended_{false};
  bool has_xkb_ = false;
  int xkb_event_ = 0;
  // A map-change event came since the map was read.
  bool map_changed_ = true;
  int xkb_opcode_ = 0;
  XkbDescPtr xkb_ = nullptr;
  Pacer pacer_;
  DesktopPace desktop_;
  BorrowMarks marks_;
  std::map<KeyCode, Syms> borrowed_;
  // The change each slot's last keys were sent under, and the one that gave it its character.
  std::map<Slot, std::uint64_t> used_at_;
  std::map<Slot, std::uint64_t> given_at_;
  std::optional<Clock::time_point> bound_;
  std::size_t keys_since_change_ = 0;
  Clock::time_point last_keys_at_{};
  // What the last keyboard-map changes cost, with their waits.
  std::array<std::chrono::microseconds, 5> recent_costs_ = {kFirstChangeCost, kFirstChangeCost, kFirstChangeCost,
                                                            kFirstChangeCost, kFirstChangeCost};
  std::size_t next_cost_ = 0;
  int turn_ = 0;
};

// While text is typed, no modifier of the user's reaches it: held modifier keys are released,
// latched modifiers cleared, locked ones (Caps Lock included) and the layout group put to the
// first for the typing and back afterwards.
class NeutralState {
 public:
  explicit NeutralState(Display* d) : d_(d) {
    XkbStateRec state{};
    if (XkbGetState(d, XkbUseCoreKbd, &state) != Success) return;
    saved_ = true;
    locked_mods_ = state.locked_mods;
    locked_group_ = state.locked_group;
    group_ = state.group;
    if (state.latched_mods != 0) XkbLatchModifiers(d, XkbUseCoreKbd, state.latched_mods, 0);
    if (state.locked_mods != 0) XkbLockModifiers(d, XkbUseCoreKbd, state.locked_mods, 0);
    if (state.latched_group != 0) XkbLatchGroup(d, XkbUseCoreKbd, 0);
    if (state.group != 0) XkbLockGroup(d, XkbUseCoreKbd, 0);
  }
  ~NeutralState() {
    if (!saved_) return;
    if (locked_mods_ != 0) XkbLockModifiers(d_, XkbUseCoreKbd, locked_mods_, locked_mods_);
    if (group_ != 0) XkbLockGroup(d_, XkbUseCoreKbd, locked_group_);
    XSync(d_, False);
  }
  NeutralState(const NeutralState&) = delete;
  NeutralState& operator=(const NeutralState&) = delete;

  // Releases the modifier keys that are down now (the user may press one between chunks).
  static void release_held(Display* d, const XkbDescPtr xkb) {
    char keys[32] = {};
    XQueryKeymap(d, keys);
    for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code) {
      if ((keys[code / 8] & (1 << (code % 8))) != 0 && (xkb->map->modmap[code] & kChordMods) != 0) {
        XTestFakeKeyEvent(d, static_cast<unsigned>(code), False, CurrentTime);
      }
    }
  }

 private:
  Display* d_;
  bool saved_ = false;
  unsigned locked_mods_ = 0;
  int locked_group_ = 0;
  int group_ = 0;
};

XTestSession::~XTestSession() {
  owner_->x().use([&](Display* d) {
    for (KeyCode code : held_) XTestFakeKeyEvent(d, code, False, CurrentTime);
    if (button_held_) XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XSync(d, False);
    owner_->take_events(d);
    return 0;
  });
}

core::Result<void> XTestSession::send_key(Display* d, KeyCode code, KeyDirection direction) {
  if (direction != KeyDirection::Release) {
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    held_.insert(code);
  }
  if (direction != KeyDirection::Press) {
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    held_.erase(code);
  }
  XSync(d, False);
  if (owner_->x().take_error()) return core::err("the X server refused a synthetic key event");
  return core::ok();
}

core::Result<void> XTestSession::move_mouse(std::int32_t x, std::int32_t y) {
  return owner_->x().use([&](Display* d) -> core::Result<void> {
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    XSync(d, False);
    if (owner_->x().take_error()) return core::err("the X server refused to move the pointer");
    return core::ok();
  });
}

core::Result<void> XTestSession::left_click() {
  return owner_->x().use([&](Display* d) -> core::Result<void> {
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    button_held_ = true;
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    button_held_ = false;
    XSync(d, False);
    if (owner_->x().take_error()) return core::err("the X server refused a synthetic click");
    return core::ok();
  });
}

core::Result<void> XTestSession::key(std::uint8_t vk, KeyDirection direction) {
  return owner_->x().use([&](Display* d) -> core::Result<void> {
    const std::vector<KeyCode> codes = owner_->codes_of(d, vk);
    if (codes.empty()) return core::err("no key of the keyboard sends virtual key " + std::to_string(vk));
    return send_key(d, codes.front(), direction);
  });
}

core::Result<void> XTestSession::layout_key(char32_t c, KeyDirection direction) {
  return owner_->x().use([&](Display* d) -> core::Result<void> {
    Q_TRY_ASSIGN(code, letter_code(d, c, direction));
    return send_key(d, code, direction);
  });
}

// A chord's letter the layout lacks (a Cyrillic layout has no "v") goes on a spare keycode:
// programs match shortcuts by the keysym, which no key of such a layout gives. A release finds
// the key only.
core::Result<KeyCode> XTestSession::letter_code(Display* d, char32_t c, KeyDirection direction) {
  XTestInput& in = *owner_;
  if (!in.read_keyboard(d)) {
    const KeyCode code = XKeysymToKeycode(d, keysym_of(c));
    if (code == 0) return core::err("no key of the active keyboard layout produces " + utf8_of(c));
    return code;
  }
  const KeySym sym = keysym_of(c);
  if (const std::vector<KeyCode> codes = in.codes_with(sym); !codes.empty()) {
    if (direction != KeyDirection::Release) {
      in.note_use(Slot{codes.front(), 0});
      in.note_keys(1);
    }
    return codes.front();
  }
  if (direction == KeyDirection::Release || in.ended()) {
    return core::err("no key of the active keyboard layout produces " + utf8_of(c));
  }
  in.follow_focus(d);
  const Window target = in.focused_client(d);
  // The letter goes where no Shift is needed: Shift would make it another shortcut.
  std::optional<Slot> slot = in.spare_for(sym, {}, in.spare_codes(), 1, 0);
  if (!slot) {
    (void)in.wait_for_target(d, in.oldest_unread(), Clock::now() + kConfirmLimit, [&] { return in.probe(d, target); });
    slot = in.spare_for(sym, {}, in.spare_codes(), 1, 0);
  }
  if (!slot) return core::err("no key of the active keyboard layout produces " + utf8_of(c));
  if (!in.change_map(d, {{slot->code, in.with(*slot, sym)}})) {
    return core::err("the X server refused a keyboard-map change");
  }
  XSync(d, False);
  in.note_use(*slot);
  in.note_keys(1);
  return slot->code;
}

// Programs that read a shortcut's letter by the key's place (Chromium) take the key in its US
// place under a layout without the letter; a spare keycode given the letter has no place.
core::Result<void> XTestSession::key_by_place(char32_t c, KeyDirection direction) {
  const std::optional<KeyCode> placed = owner_->x().use([&](Display* d) -> std::optional<KeyCode> {
    XTestInput& in = *owner_;
    if (!in.read_keyboard(d) || !in.codes_with(keysym_of(c)).empty()) return std::nullopt;
    const KeyCode code = in.place_code(d, c);
    return code != 0 ? std::optional<KeyCode>(code) : std::nullopt;
  });
  if (!placed) return layout_key(c, direction);
  return owner_->x().use([&](Display* d) { return send_key(d, *placed, direction); });
}

core::Result<void> XTestSession::blank_key() {
  return owner_->x().use([&](Display* d) -> core::Result<void> {
    XTestInput& in = *owner_;
    if (!in.read_keyboard(d)) return core::err("the X server has no XKB keyboard");
    const KeyCode blank = in.blank_code();
    if (blank == 0) return core::err("no keycode of the keyboard is free");
    return send_key(d, blank, KeyDirection::Click);
  });
}

// The chord's key in the map as it is now: the layout's own key for the letter, else (by place)
// the key in its US place; with `may_borrow`, a spare keycode given the letter.
core::Result<KeyCode> XTestSession::chord_key_code(Display* d, ChordKey key, bool may_borrow) {
  XTestInput& in = *owner_;
  if (key == ChordKey::Insert) {
    const std::vector<KeyCode> codes = in.codes_in_map(kVkInsert);
    if (codes.empty()) return core::err("no key of the keyboard sends virtual key " + std::to_string(kVkInsert));
    return codes.front();
  }
  const KeySym v = keysym_of(U'v');
  if (const std::vector<KeyCode> codes = in.codes_with(v); !codes.empty()) {
    if (may_borrow) {
      in.note_use(Slot{codes.front(), 0});
      in.note_keys(1);
    }
    return codes.front();
  }
  if (key == ChordKey::LetterVByPlace) {
    if (const KeyCode placed = in.place_code(d, U'v'); placed != 0) return placed;
  }
  if (!may_borrow) return core::err("no key of the active keyboard layout produces v");
  return letter_code(d, U'v', KeyDirection::Press);
}

// The chord's keys go out in one batch with one sync, under a server grab and only while the
// focus is in `window`: no other client's key (the user's, a hook's) and no fetch of the keyboard
// map comes between them, so the target translates the letter with the modifiers pressed for it.
// Under the same grab the modifier keys the user holds are released and latched modifiers
// cleared: Shift, Alt or Control pressed meanwhile would make it another chord.
core::Result<void> XTestSession::chord(const KeyChord& chord, std::uint64_t window) {
  const bool mapped = owner_->x().use([&](Display* d) {
    owner_->take_events(d);
    return owner_->current_keyboard(d);
  });
  if (!mapped) return Simulator::chord(chord, window);
  return owner_->x().use([&](Display* d) -> core::Result<void> {
    XTestInput& in = *owner_;
    // A letter on a spare keycode is given it first: the map change waits for the window manager,
    // which cannot answer under the grab.
    Q_TRY_ASSIGN(prepared, chord_key_code(d, chord.key, true));
    KeyCode key = prepared;
    core::Result<void> out = core::ok();
    XGrabServer(d);
    // A round trip: the map-change events sent before it are in the queue after it.
    if (window != 0 && in.focused_client(d) != static_cast<Window>(window)) {
      out = core::err(std::string(kFocusMovedText));
    } else {
      in.take_events(d);
      if (in.map_changed()) {
        // Another client changed the map since: the chord's keys as it is now.
        if (!in.read_keyboard(d)) {
          out = core::err("the keyboard map could not be read");
        } else if (auto again = chord_key_code(d, chord.key, false)) {
          key = *again;
        } else {
          out = std::move(again).take_error();
        }
      }
      std::vector<KeyCode> modifiers;
      for (std::uint8_t vk : chord.modifiers) {
        if (!out) break;
        const std::vector<KeyCode> codes = in.codes_in_map(vk);
        if (codes.empty()) out = core::err("no key of the keyboard sends virtual key " + std::to_string(vk));
        if (out) modifiers.push_back(codes.front());
      }
      if (out) {
        NeutralState::release_held(d, in.keyboard());
        XkbStateRec state{};
        if (XkbGetState(d, XkbUseCoreKbd, &state) == Success && state.latched_mods != 0) {
          XkbLatchModifiers(d, XkbUseCoreKbd, state.latched_mods, 0);
        }
        for (KeyCode code : modifiers) XTestFakeKeyEvent(d, code, True, CurrentTime);
        XTestFakeKeyEvent(d, key, True, CurrentTime);
        XTestFakeKeyEvent(d, key, False, CurrentTime);
        for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) XTestFakeKeyEvent(d, *it, False, CurrentTime);
      }
    }
    XUngrabServer(d);
    XSync(d, False);
    if (in.x().take_error()) return core::err("the X server refused a synthetic key event");
    return out;
  });
}

core::Result<void> XTestSession::text(std::string_view text, const TypingBounds& bounds) {
  if (text.find('\0') != std::string_view::npos) return core::err("the text holds a NUL character");
  if (!core::is_valid_utf8(text)) return core::err("the text is not valid UTF-8");
  std::vector<char32_t> chars;
  for (std::size_t i = 0; i < text.size();) chars.push_back(core::next_scalar(text, i));
  if (chars.empty()) return core::ok();

  return owner_->x().use([&](Display* d) -> core::Result<void> {
    XTestInput& in = *owner_;
    if (!in.read_keyboard(d)) return core::err("the X server has no XKB keyboard to type with");
    // Every wait of the run ends by its deadline.
    in.set_bound(bounds.deadline);
    struct Unbound {
      XTestInput& in;
      ~Unbound() { in.set_bound(std::nullopt); }
    } unbound{in};
    in.follow_focus(d);
    const Window target = bounds.window != 0 ? static_cast<Window>(bounds.window) : in.focused_client(d);
    bool typed_any = false;
    core::Result<void> typed = type_chunks(d, chars, target, bounds, typed_any);
    // Keys went to the target already: the caller must not insert the text another way on top.
    if (!typed && typed_any && typed.error() != kFocusMovedText) return core::err(std::string(kTypingCutShortText));
    if (!typed) return typed;
    // A window opened next is taken in at once: the window manager is not left behind.
    in.settle_desktop();
    return core::ok();
  });
}

core::Result<void> XTestSession::type_chunks(Display* d, const std::vector<char32_t>& chars, Window target,
                                             const TypingBounds& bounds, bool& typed_any) {
  XTestInput& in = *owner_;
  const auto past_deadline = [&] { return bounds.deadline && Clock::now() > *bounds.deadline; };
  const NeutralState neutral(d);
  struct Stroke {
    KeyCode code;
    bool shift;
  };
  std::size_t i = 0;
  while (i < chars.size()) {
    if (in.ended()) return core::err("input simulation has ended");
    // The keyboard as it is now: another client may have changed it since the last chunk.
    if (!in.read_keyboard(d)) return core::err("the keyboard map could not be read");
    const std::vector<KeyCode> spares = in.spare_codes();
    // Planned before each chunk, at what the chunks so far cost: a text that would outlast its
    // bound is not begun, and one that fell behind (a target that stalls) stops.
    if (bounds.deadline && Clock::now() + in.estimate(std::span(chars).subspan(i), spares.size()) > *bounds.deadline) {
      return core::err(std::string(kTypingTooSlowText));
    }
    NeutralState::release_held(d, in.keyboard());
    const std::optional<std::pair<KeyCode, bool>> enter = in.layout_stroke(XK_Return);
    const std::optional<std::pair<KeyCode, bool>> tab = in.layout_stroke(XK_Tab);
    const std::vector<KeyCode> shifts = in.codes_with(XK_Shift_L);
    const KeyCode shift = shifts.empty() ? 0 : shifts.front();
    // Most slots still wait for the proof that their keys were read: it comes first, so that
    // each change gives a whole chunk its characters. The slots typed with Shift and those typed
    // without take turns, so that the change for one chunk is the later change that proves the
    // chunk before it read, and no probe is needed.
    const auto lacking = [&](char32_t c) {
      const KeySym sym = keysym_of(c);
      return c != U'\n' && c != U'\t' && !in.layout_stroke(sym) && !in.carried(sym);
    };
    const auto next = chars.begin() + static_cast<std::ptrdiff_t>(i);
    const bool needs_spare =
        std::any_of(next, next + static_cast<std::ptrdiff_t>(std::min(kChunkKeys, chars.size() - i)), lacking);
    const int levels = shift != 0 ? 2 : 1;
    const int turn = in.turn();
    if (needs_spare && in.oldest_unread() != 0 &&
        in.free_slots(spares, turn) * 2 < std::max<std::size_t>(spares.size(), 1)) {
      const auto before = Clock::now();
      if (!in.wait_for_target(d, in.oldest_unread(), in.until(kConfirmLimit), [&] { return in.probe(d, target); })) {
        if (in.focused_client(d) != target) return core::err(std::string(kFocusMovedText));
        if (past_deadline()) return core::err(std::string(kTypingTooSlowText));
        return core::err("the target did not read the typed keys in time");
      }
      in.note_change_cost(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - before));
    }

    // One chunk: characters of the layout as they are, the others on spare keycodes, as many
    // distinct ones as there are spares that may take them; the keycodes that get a new
    // character change in one request.
    std::map<KeySym, Slot> assigned;
    std::set<Slot> keep;
    std::map<KeyCode, Syms> changes;
    std::vector<Stroke> strokes;
    std::size_t j = i;
    for (; j < chars.size() && strokes.size() < kChunkKeys; ++j) {
      const char32_t c = chars[j];
      if (c == U'\n' || c == U'\t') {
        const auto& key = c == U'\n' ? enter : tab;
        if (!key || key->second) return core::err("no key of the keyboard types " + utf8_of(c));
        strokes.push_back({key->first, false});
        continue;
      }
      const KeySym sym = keysym_of(c);
      if (auto own = in.layout_stroke(sym); own && (!own->second || shift != 0)) {
        strokes.push_back({own->first, own->second});
        continue;
      }
      auto it = assigned.find(sym);
      if (it == assigned.end()) {
        // The second character of a keycode is typed with Shift.
        const std::optional<Slot> slot = in.spare_for(sym, keep, spares, levels, turn);
        if (!slot) break;
        if (in.sym_at(*slot) != sym) {
          auto [change, added] = changes.try_emplace(slot->code, in.syms_of(slot->code));
          change->second[slot->level] = sym;
        }
        it = assigned.emplace(sym, *slot).first;
        keep.insert(*slot);
      }
      strokes.push_back({it->second.code, it->second.level == 1});
    }
    if (strokes.empty()) return core::err("no spare keycode to type with");
    if (!changes.empty()) {
      const auto before = Clock::now();
      if (!in.change_map(d, {changes.begin(), changes.end()})) {
        return core::err("the X server refused a keyboard-map change");
      }
      XSync(d, False);
      in.note_change_cost(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - before));
      in.next_turn(shift != 0);
    }
    if (!in.await_map(d, keep, in.until(kConfirmLimit), target)) {
      if (in.focused_client(d) != target) return core::err(std::string(kFocusMovedText));
      if (past_deadline()) return core::err(std::string(kTypingTooSlowText));
      return core::err("the target did not take the keyboard map in time");
    }
    // The waits above may have used the time left.
    if (past_deadline()) return core::err(std::string(kTypingTooSlowText));
    const bool sent = in.send_to(d, target, [&] {
      for (const Stroke& s : strokes) {
        if (s.shift) XTestFakeKeyEvent(d, shift, True, CurrentTime);
        XTestFakeKeyEvent(d, s.code, True, CurrentTime);
        XTestFakeKeyEvent(d, s.code, False, CurrentTime);
        if (s.shift) XTestFakeKeyEvent(d, shift, False, CurrentTime);
      }
    });
    if (owner_->x().take_error()) return core::err("the X server refused a synthetic key event");
    if (!sent) return core::err(std::string(kFocusMovedText));
    typed_any = true;
    for (const Slot& slot : keep) in.note_use(slot);
    in.note_keys(strokes.size());
    i = j;
  }
  return core::ok();
}

}  // namespace

std::shared_ptr<InputSimulator> make_input_simulator() {
  std::shared_ptr<XConnection> x = XConnection::open();
  if (!x) return make_null_input_simulator();
  const bool has_xtest = x->use([](Display* d) {
    int event = 0, error = 0, major = 0, minor = 0;
    return XTestQueryExtension(d, &event, &error, &major, &minor) != 0;
  });
  if (!has_xtest) return make_null_input_simulator();
  return std::make_shared<XTestInput>(std::move(x));
}

}  // namespace quillorin::platform::x11
