#pragma once
// The keycodes typing borrows for characters the layout lacks: the spare keycodes, the characters
// given them in keyboard-map changes, the proofs that the target read a character's keys before
// its keycode gets another one, and their marks on the root window, emptied when the facility
// ends or at the next start after an instance that could not.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "platform/x11/typing_pace.h"
#include "platform/x11/typing_plan.h"
#include "platform/x11/typing_target.h"
#include "platform/x11/x_connection.h"

// Xlib's macros come after every header that uses their names.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>

namespace quillorin::platform::x11 {

class DesktopPace;
class BorrowMarks;

/// Threads: the simulator connection's; every call under its lock.
class BorrowedKeycodes {
 public:
  using Clock = std::chrono::steady_clock;
  using Change = std::pair<KeyCode, Syms>;

  // How long a spare keycode waits for the proof that the target read the keys typed with its
  // last character before typing gives up (a target that hangs, or never takes a new map).
  static constexpr std::chrono::milliseconds kConfirmLimit{2000};

  // Every wait ends by `pace`'s deadline.
  BorrowedKeycodes(XConnection& x, const TypingPace& pace);
  ~BorrowedKeycodes();
  BorrowedKeycodes(const BorrowedKeycodes&) = delete;
  BorrowedKeycodes& operator=(const BorrowedKeycodes&) = delete;

  // The recorder of the target's map requests (with XKB: `xkb_opcode` non-zero), the window
  // manager's round trip and the marks.
  void open(Display* d, int xkb_opcode);
  void close(Display* d);

  // The keyboard map just read (owned by the caller, kept until the next call): a borrowed
  // keycode that no longer carries its characters was taken back by another client.
  void use_keyboard(XkbDescPtr xkb);

  bool empty() const { return borrowed_.empty(); }
  bool is_borrowed(KeyCode code) const { return borrowed_.count(code) != 0; }
  // The keycode's characters (none when it is not borrowed).
  Syms syms_of(KeyCode code) const;
  // The keycode's characters with the slot's given `sym`.
  Syms with(Slot slot, KeySym sym) const;

  // Keycodes the layout leaves empty, and those borrowed before; one empty keycode stays out of
  // them for the key without a symbol.
  std::vector<KeyCode> spare_codes() const;
  // The spares with what each slot carries and whether it may take another character now.
  std::vector<Spare> spares() const;
  // The last empty keycode that is not borrowed (0: none).
  KeyCode blank_code() const;

  // Gives each keycode its two characters (the second with Shift; no other modifier changes
  // them) or empties it (both NoSymbol), all in one request over the range they span; the keys
  // between are sent back as the server has them. The keycodes borrowed are marked on the root
  // window first, and the change waits until the window manager has handled the one before.
  bool change_map(Display* d, const std::vector<Change>& changes);

  // Keys were sent with the slot's character under the current map.
  void note_use(Slot slot);
  void note_keys(std::size_t keys);
  // The oldest use of a slot that is not yet known read (0: every one is).
  std::uint64_t oldest_unread() const;
  // The level new characters go to: it changes with every chunk that gave keycodes characters.
  int turn() const { return turn_; }
  void next_turn(bool with_shift) { turn_ = with_shift ? 1 - turn_ : 0; }

  // Takes in an event of the connection that nothing awaited.
  void note(const XEvent& ev) { target_.note(ev); }
  // The client owning the input focus is the one our keys go to. Call with the connection's
  // events taken in.
  void follow_focus(Display* d);
  // Before a keycode gets another character: the keys sent with its last one under `change`
  // have been read. `probe` sends the key the proof may need after a change; without a way to
  // ask the target the keys are given time. False when the proof did not come by `end`.
  bool wait_for_target(Display* d, std::uint64_t change, Clock::time_point end, const std::function<bool()>& probe);
  // A change that moves no character (the blank keycode is given its empty map again) and the
  // key without a symbol after it, for the target to read; sent only while `window` has the focus.
  bool probe(Display* d, Window window);
  // Before keys with the characters of `slots` go to `window`: the target holds a map in which
  // they are what it reads, not the one it had before they were given (a target it takes anew may
  // still hold the map of an earlier one's typing). False when that was not shown by `end`.
  bool await_map(Display* d, const std::set<Slot>& slots, Clock::time_point end, Window window);
  // Waits (within the deadline) until the window manager has handled the last change: a window
  // opened next is taken in at once.
  void settle_desktop();

  // The keycodes instances that ended left borrowed, with what they gave them; their marks are
  // dropped.
  std::vector<Change> take_orphans(Display* d);
  // Empties those of `orphans` that still carry what they were given.
  void empty_orphans(Display* d, const std::vector<Change>& orphans);
  // Empties every borrowed keycode in one change, after the target read the last keys (a short
  // wait at most).
  void release_all(Display* d);

 private:
  bool holds(KeyCode code, const Syms& syms) const;
  bool is_empty(int code) const;
  void forget_uses(KeyCode code);
  std::uint64_t used_at(Slot slot) const;
  KeySym sym_at(Slot slot) const;
  bool free_slot(Slot slot) const;
  std::uint64_t last_use() const;

  XConnection& x_;
  const TypingPace& pace_;
  XkbDescPtr xkb_ = nullptr;
  TypingTarget target_;
  std::unique_ptr<DesktopPace> desktop_;
  std::unique_ptr<BorrowMarks> marks_;
  std::map<KeyCode, Syms> borrowed_;
  // The change each slot's last keys were sent under, and the one that gave it its character.
  std::map<Slot, std::uint64_t> used_at_;
  std::map<Slot, std::uint64_t> given_at_;
  std::size_t keys_since_change_ = 0;
  Clock::time_point last_keys_at_{};
  int turn_ = 0;
};

}  // namespace quillorin::platform::x11
