#include "platform/x11/borrowed_keycodes.h"

#include <poll.h>

#include <algorithm>
#include <random>
#include <thread>
#include <type_traits>

// Xlib's macros come after every header that uses their names.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XKB.h>
#include <X11/extensions/XTest.h>

namespace quillorin::platform::x11 {

static_assert(std::is_same_v<KeySym, Keysym> && std::is_same_v<KeyCode, Keycode>);
static_assert(NoSymbol == kNoSyms[0]);

namespace {

using Clock = BorrowedKeycodes::Clock;
using namespace std::chrono_literals;

// How long a map change waits for the window manager to handle the one before, and a typed text
// for it to handle its last change.
constexpr auto kDesktopLimit = 2s;
constexpr auto kDesktopSettleLimit = 5s;
// Exiting does not wait longer than this for the last keys before the keycodes are emptied.
constexpr auto kEndLimit = 300ms;

}  // namespace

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

BorrowedKeycodes::BorrowedKeycodes(XConnection& x, const TypingPace& pace)
    : x_(x), pace_(pace), desktop_(std::make_unique<DesktopPace>()), marks_(std::make_unique<BorrowMarks>()) {}

BorrowedKeycodes::~BorrowedKeycodes() = default;

void BorrowedKeycodes::open(Display* d, int xkb_opcode) {
  if (xkb_opcode != 0) target_.open(x_, d, xkb_opcode);
  desktop_->open(x_, d);
  marks_->open(x_, d);
}

void BorrowedKeycodes::close(Display* d) {
  marks_->close(d);
  target_.close(d);
  desktop_->close(d);
  xkb_ = nullptr;
}

void BorrowedKeycodes::use_keyboard(XkbDescPtr xkb) {
  xkb_ = xkb;
  for (auto it = borrowed_.begin(); it != borrowed_.end();) {
    if (holds(it->first, it->second)) {
      ++it;
    } else {
      forget_uses(it->first);
      it = borrowed_.erase(it);
    }
  }
}

// Whether the keycode has exactly these two characters, as this facility gives them.
bool BorrowedKeycodes::holds(KeyCode code, const Syms& syms) const {
  if (code < xkb_->min_key_code || code > xkb_->max_key_code || XkbKeyNumGroups(xkb_, code) != 1 ||
      XkbKeyGroupWidth(xkb_, code, 0) != 2 || xkb_->map->modmap[code] != 0) {
    return false;
  }
  const KeySym* have = XkbKeySymsPtr(xkb_, code);
  return have[0] == syms[0] && have[1] == syms[1];
}

bool BorrowedKeycodes::is_empty(int code) const {
  return XkbKeyNumGroups(xkb_, code) == 0 && xkb_->map->modmap[code] == 0;
}

void BorrowedKeycodes::forget_uses(KeyCode code) {
  for (int level = 0; level < 2; ++level) {
    used_at_.erase(Slot{code, level});
    given_at_.erase(Slot{code, level});
  }
}

Syms BorrowedKeycodes::syms_of(KeyCode code) const {
  auto it = borrowed_.find(code);
  return it == borrowed_.end() ? kNoSyms : it->second;
}

Syms BorrowedKeycodes::with(Slot slot, KeySym sym) const {
  Syms syms = syms_of(slot.code);
  syms[slot.level] = sym;
  return syms;
}

KeySym BorrowedKeycodes::sym_at(Slot slot) const { return syms_of(slot.code)[slot.level]; }

std::uint64_t BorrowedKeycodes::used_at(Slot slot) const {
  auto it = used_at_.find(slot);
  return it == used_at_.end() ? 0 : it->second;
}

// Whether the slot may take another character now: it has none, or the keys typed with its last
// one were read.
bool BorrowedKeycodes::free_slot(Slot slot) const { return sym_at(slot) == NoSymbol || target_.read(used_at(slot)); }

std::vector<KeyCode> BorrowedKeycodes::spare_codes() const {
  std::vector<KeyCode> out;
  const KeyCode blank = blank_code();
  for (int code = xkb_->min_key_code; code <= xkb_->max_key_code; ++code) {
    const auto k = static_cast<KeyCode>(code);
    if (k != blank && (borrowed_.count(k) != 0 || is_empty(code))) out.push_back(k);
  }
  return out;
}

std::vector<Spare> BorrowedKeycodes::spares() const {
  std::vector<Spare> out;
  for (KeyCode code : spare_codes()) {
    Spare s{code, syms_of(code), {}, {}};
    for (int level = 0; level < 2; ++level) {
      s.free[level] = free_slot(Slot{code, level});
      s.used[level] = used_at(Slot{code, level});
    }
    out.push_back(s);
  }
  return out;
}

KeyCode BorrowedKeycodes::blank_code() const {
  for (int code = xkb_->max_key_code; code >= xkb_->min_key_code; --code) {
    if (borrowed_.count(static_cast<KeyCode>(code)) == 0 && is_empty(code)) return static_cast<KeyCode>(code);
  }
  return 0;
}

bool BorrowedKeycodes::change_map(Display* d, const std::vector<Change>& changes) {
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
  marks_->write(d, marked);
  desktop_->wait(pace_.within(kDesktopLimit));
  XkbMapChangesRec req{};
  req.changed = XkbKeySymsMask;
  req.first_key_sym = static_cast<KeyCode>(lo);
  req.num_key_syms = static_cast<unsigned char>(hi - lo + 1);
  const bool sent = XkbChangeMap(d, xkb_, &req) != 0;
  if (sent) {
    target_.changed();
    for (const Slot& slot : given) given_at_[slot] = target_.sent();
    // The request follows the change: the server has it once the sync returns.
    XSync(d, False);
    desktop_->ask();
  }
  keys_since_change_ = 0;
  return sent;
}

void BorrowedKeycodes::note_use(Slot slot) {
  if (borrowed_.count(slot.code) != 0) used_at_[slot] = std::max<std::uint64_t>(target_.sent(), 1);
}

void BorrowedKeycodes::note_keys(std::size_t keys) {
  keys_since_change_ += keys;
  last_keys_at_ = Clock::now();
}

std::uint64_t BorrowedKeycodes::last_use() const {
  std::uint64_t last = 0;
  for (const auto& [code, at] : used_at_) last = std::max(last, at);
  return last;
}

std::uint64_t BorrowedKeycodes::oldest_unread() const {
  std::uint64_t oldest = 0;
  for (const auto& [slot, at] : used_at_) {
    if (!target_.read(at) && (oldest == 0 || at < oldest)) oldest = at;
  }
  return oldest;
}

void BorrowedKeycodes::follow_focus(Display* d) {
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  if (focus == PointerRoot) focus = 0;
  if (focus == target_.focus() && focus != 0 && !target_.gone()) return;
  // Keys sent to the previous target are read by it first, unless it is gone: no key goes to it
  // now, so the proof may not come, and it is given the time a proof may take after its last key.
  const auto end = std::min(last_keys_at_ + kConfirmLimit, pace_.until(kConfirmLimit));
  if (!target_.gone() && Clock::now() < end) (void)wait_for_target(d, last_use(), end, [] { return false; });
  target_.set_target(d, focus);
  used_at_.clear();
}

bool BorrowedKeycodes::wait_for_target(Display* d, std::uint64_t change, Clock::time_point end,
                                       const std::function<bool()>& probe) {
  if (target_.read(change)) return true;
  if (target_.can_ask()) {
    bool probed = true;
    const bool read = target_.wait(d, change, end, [&] {
      probed = probe();
      return probed;
    });
    return read && probed;
  }
  std::this_thread::sleep_for(settle_time(keys_since_change_));
  target_.assume_read(target_.sent());
  return true;
}

bool BorrowedKeycodes::probe(Display* d, Window window) {
  const KeyCode blank = blank_code();
  if (blank == 0) return false;
  if (!change_map(d, {{blank, kNoSyms}})) return false;
  return send_to(x_, d, window, [&] {
    XTestFakeKeyEvent(d, blank, True, CurrentTime);
    XTestFakeKeyEvent(d, blank, False, CurrentTime);
  });
}

// The key the target is sent to show that it holds the map, when it has shown nothing yet, comes
// after a change, so that it fetches the map at it.
bool BorrowedKeycodes::await_map(Display* d, const std::set<Slot>& slots, Clock::time_point end, Window window) {
  std::uint64_t change = 0;
  for (const Slot& slot : slots) {
    if (auto it = given_at_.find(slot); it != given_at_.end()) change = std::max(change, it->second);
  }
  if (slots.empty() || !target_.can_ask()) return true;
  return target_.wait_holds(change, end, [&] {
    if (!target_.changed_since_taken()) return probe(d, window);
    const KeyCode blank = blank_code();
    return blank != 0 && send_to(x_, d, window, [&] {
             XTestFakeKeyEvent(d, blank, True, CurrentTime);
             XTestFakeKeyEvent(d, blank, False, CurrentTime);
           });
  });
}

void BorrowedKeycodes::settle_desktop() { desktop_->wait(pace_.within(kDesktopSettleLimit)); }

std::vector<BorrowedKeycodes::Change> BorrowedKeycodes::take_orphans(Display* d) { return marks_->take_orphans(d); }

void BorrowedKeycodes::empty_orphans(Display* d, const std::vector<Change>& orphans) {
  std::vector<Change> empty;
  for (const auto& [code, syms] : orphans) {
    if (holds(code, syms)) empty.emplace_back(code, kNoSyms);
  }
  (void)change_map(d, empty);
}

void BorrowedKeycodes::release_all(Display* d) {
  (void)wait_for_target(d, last_use(), Clock::now() + kEndLimit, [] { return false; });
  std::vector<Change> empty;
  for (const auto& [code, syms] : borrowed_) empty.emplace_back(code, kNoSyms);
  (void)change_map(d, empty);
  XSync(d, False);
  borrowed_.clear();
  used_at_.clear();
  marks_->write(d, borrowed_);
}

}  // namespace quillorin::platform::x11
