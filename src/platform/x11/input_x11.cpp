#include "platform/x11/input_x11.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/text.h"
#include "platform/x11/borrowed_keycodes.h"
#include "platform/x11/typing_pace.h"
#include "platform/x11/typing_plan.h"
#include "platform/x11/typing_target.h"
#include "platform/x11/x_connection.h"

// Xlib's macros come after every header that uses their names.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XKB.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace quillorin::platform::x11 {
namespace {

using Clock = std::chrono::steady_clock;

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

std::string utf8_of(char32_t c) {
  std::string s;
  core::append_utf8(s, c);
  return s;
}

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
  explicit XTestInput(std::shared_ptr<XConnection> x) : x_(std::move(x)), borrowed_(*x_, pace_) {
    x_->use([&](Display* d) {
      int event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
      has_xkb_ = XkbQueryExtension(d, &xkb_opcode_, &event, &error, &major, &minor) != 0;
      xkb_event_ = event;
      // The map read last is used until the server says it changed.
      constexpr unsigned kMapEvents = XkbMapNotifyMask | XkbNewKeyboardNotifyMask;
      if (has_xkb_) XkbSelectEvents(d, XkbUseCoreKbd, kMapEvents, kMapEvents);
      borrowed_.open(d, has_xkb_ ? xkb_opcode_ : 0);
      if (has_xkb_) {
        // The keycodes an instance that ended left borrowed are emptied, where they still carry
        // what it gave them.
        const std::vector<BorrowedKeycodes::Change> orphans = borrowed_.take_orphans(d);
        if (!orphans.empty() && read_keyboard(d)) borrowed_.empty_orphans(d, orphans);
      }
      return 0;
    });
  }
  ~XTestInput() override {
    end();
    x_->use([&](Display* d) {
      borrowed_.close(d);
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
      borrowed_.release_all(d);
      return 0;
    });
  }

  XConnection& x() { return *x_; }
  bool ended() const { return ended_.load(); }
  BorrowedKeycodes& borrowed() { return borrowed_; }
  TypingPace& pace() { return pace_; }

  // Events of this connection that nothing awaits (the target's structure, a ping answer that
  // came late) are taken in and dropped: Xlib keeps every queued one until it is read.
  void take_events(Display* d) {
    XEvent ev;
    while (XPending(d) > 0) {
      XNextEvent(d, &ev);
      borrowed_.note(ev);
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
    borrowed_.use_keyboard(xkb_);
    return true;
  }

  // Every keycode with the keysym at any group and level; the layout's own keys first.
  std::vector<KeyCode> codes_with(KeySym sym) {
    std::vector<KeyCode> out;
    if (xkb_ == nullptr) return out;
    for (int code = xkb_->min_key_code; code <= xkb_->max_key_code; ++code) {
      const auto k = static_cast<KeyCode>(code);
      if (borrowed_.is_borrowed(k)) {
        // A borrowed keycode gives its second character only with Shift.
        if (borrowed_.syms_of(k)[0] == sym) out.push_back(k);
        continue;
      }
      const int n = XkbKeyNumSyms(xkb_, code);
      const KeySym* syms = XkbKeySymsPtr(xkb_, code);
      if (std::find(syms, syms + n, sym) != syms + n) out.push_back(k);
    }
    std::stable_partition(out.begin(), out.end(), [&](KeyCode c) { return !borrowed_.is_borrowed(c); });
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
  std::optional<Stroke> layout_stroke(KeySym sym) {
    for (int code = xkb_->min_key_code; code <= xkb_->max_key_code; ++code) {
      if (borrowed_.is_borrowed(static_cast<KeyCode>(code)) || XkbKeyNumGroups(xkb_, code) == 0) continue;
      const int width = XkbKeyGroupWidth(xkb_, code, 0);
      const KeySym* syms = XkbKeySymsPtr(xkb_, code);
      if (width >= 1 && syms[0] == sym) return Stroke{static_cast<KeyCode>(code), false};
      if (width >= 2 && syms[1] == sym) {
        const XkbKeyTypePtr type = XkbKeyKeyType(xkb_, code, 0);
        for (int i = 0; i < type->map_count; ++i) {
          const XkbKTMapEntryRec& e = type->map[i];
          if (e.active && e.level == 1 && e.mods.mask == ShiftMask) return Stroke{static_cast<KeyCode>(code), true};
        }
      }
    }
    return std::nullopt;
  }

  // The keyboard as the chunks of `chars` see it: the layout's keys for their characters, a
  // Shift key and the spare keycodes.
  KeyboardView view(std::span<const char32_t> chars) {
    KeyboardView out;
    for (char32_t c : chars) {
      if (out.layout.count(c) != 0) continue;
      const KeySym sym = c == U'\n' ? XK_Return : c == U'\t' ? XK_Tab : keysym_of(c);
      if (const std::optional<Stroke> own = layout_stroke(sym)) out.layout.emplace(c, *own);
    }
    const std::vector<KeyCode> shifts = codes_with(XK_Shift_L);
    out.shift = shifts.empty() ? 0 : shifts.front();
    out.spares = borrowed_.spares();
    return out;
  }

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

  // The client owning the input focus is the one our keys go to.
  void follow_focus(Display* d) {
    take_events(d);
    borrowed_.follow_focus(d);
  }
  Window focused_client(Display* d) { return x11::focused_client(*x_, d); }

  XkbDescPtr keyboard() const { return xkb_; }

 private:
  std::shared_ptr<XConnection> x_;
  std::atomic<bool> ended_{false};
  bool has_xkb_ = false;
  int xkb_event_ = 0;
  // A map-change event came since the map was read.
  bool map_changed_ = true;
  int xkb_opcode_ = 0;
  XkbDescPtr xkb_ = nullptr;
  TypingPace pace_;
  BorrowedKeycodes borrowed_;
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
  BorrowedKeycodes& borrowed = in.borrowed();
  if (const std::vector<KeyCode> codes = in.codes_with(sym); !codes.empty()) {
    if (direction != KeyDirection::Release) {
      borrowed.note_use(Slot{codes.front(), 0});
      borrowed.note_keys(1);
    }
    return codes.front();
  }
  if (direction == KeyDirection::Release || in.ended()) {
    return core::err("no key of the active keyboard layout produces " + utf8_of(c));
  }
  in.follow_focus(d);
  const Window target = in.focused_client(d);
  // The letter goes where no Shift is needed: Shift would make it another shortcut.
  std::optional<Slot> slot = find_slot(sym, {}, borrowed.spares(), 1, 0);
  if (!slot) {
    (void)borrowed.wait_for_target(d, borrowed.oldest_unread(), Clock::now() + BorrowedKeycodes::kConfirmLimit,
                                   [&] { return borrowed.probe(d, target); });
    slot = find_slot(sym, {}, borrowed.spares(), 1, 0);
  }
  if (!slot) return core::err("no key of the active keyboard layout produces " + utf8_of(c));
  if (!borrowed.change_map(d, {{slot->code, borrowed.with(*slot, sym)}})) {
    return core::err("the X server refused a keyboard-map change");
  }
  XSync(d, False);
  borrowed.note_use(*slot);
  borrowed.note_keys(1);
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
    const KeyCode blank = in.borrowed().blank_code();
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
      in.borrowed().note_use(Slot{codes.front(), 0});
      in.borrowed().note_keys(1);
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
    in.pace().set_deadline(bounds.deadline);
    struct Unbound {
      XTestInput& in;
      ~Unbound() { in.pace().set_deadline(std::nullopt); }
    } unbound{in};
    in.follow_focus(d);
    const Window target = bounds.window != 0 ? static_cast<Window>(bounds.window) : in.focused_client(d);
    bool typed_any = false;
    core::Result<void> typed = type_chunks(d, chars, target, bounds, typed_any);
    // Keys went to the target already: the caller must not insert the text another way on top.
    if (!typed && typed_any && typed.error() != kFocusMovedText) return core::err(std::string(kTypingCutShortText));
    if (!typed) return typed;
    // A window opened next is taken in at once: the window manager is not left behind.
    in.borrowed().settle_desktop();
    return core::ok();
  });
}

core::Result<void> XTestSession::type_chunks(Display* d, const std::vector<char32_t>& chars, Window target,
                                             const TypingBounds& bounds, bool& typed_any) {
  XTestInput& in = *owner_;
  BorrowedKeycodes& borrowed = in.borrowed();
  const TypingPace& pace = in.pace();
  const NeutralState neutral(d);
  std::size_t i = 0;
  while (i < chars.size()) {
    if (in.ended()) return core::err("input simulation has ended");
    // The keyboard as it is now: another client may have changed it since the last chunk.
    if (!in.read_keyboard(d)) return core::err("the keyboard map could not be read");
    const std::span<const char32_t> rest = std::span(chars).subspan(i);
    KeyboardView keyboard = in.view(rest);
    // Planned before each chunk, at what the chunks so far cost: a text that would outlast its
    // bound is not begun, and one that fell behind (a target that stalls) stops.
    if (bounds.deadline && !pace.in_time(plan_text(rest, keyboard), Clock::now())) {
      return core::err(std::string(kTypingTooSlowText));
    }
    NeutralState::release_held(d, in.keyboard());
    // Most slots still wait for the proof that their keys were read: it comes first, so that
    // each change gives a whole chunk its characters. The slots typed with Shift and those typed
    // without take turns, so that the change for one chunk is the later change that proves the
    // chunk before it read, and no probe is needed.
    const int turn = borrowed.turn();
    if (needs_new_character(rest, keyboard) && borrowed.oldest_unread() != 0 &&
        free_slots(keyboard.spares, turn) * 2 < std::max<std::size_t>(keyboard.spares.size(), 1)) {
      const auto before = Clock::now();
      if (!borrowed.wait_for_target(d, borrowed.oldest_unread(), pace.until(BorrowedKeycodes::kConfirmLimit),
                                    [&] { return borrowed.probe(d, target); })) {
        if (in.focused_client(d) != target) return core::err(std::string(kFocusMovedText));
        if (pace.past_deadline()) return core::err(std::string(kTypingTooSlowText));
        return core::err("the target did not read the typed keys in time");
      }
      in.pace().note_change(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - before));
      // The proof frees slots.
      keyboard.spares = borrowed.spares();
    }

    const ChunkPlan chunk = plan_chunk(rest, keyboard, turn);
    if (chunk.untypable) return core::err("no key of the keyboard types " + utf8_of(*chunk.untypable));
    if (chunk.strokes.empty()) return core::err("no spare keycode to type with");
    if (!chunk.changes.empty()) {
      const auto before = Clock::now();
      if (!borrowed.change_map(d, {chunk.changes.begin(), chunk.changes.end()})) {
        return core::err("the X server refused a keyboard-map change");
      }
      XSync(d, False);
      in.pace().note_change(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - before));
      borrowed.next_turn(keyboard.shift != 0);
    }
    if (!borrowed.await_map(d, chunk.slots, pace.until(BorrowedKeycodes::kConfirmLimit), target)) {
      if (in.focused_client(d) != target) return core::err(std::string(kFocusMovedText));
      if (pace.past_deadline()) return core::err(std::string(kTypingTooSlowText));
      return core::err("the target did not take the keyboard map in time");
    }
    // The waits above may have used the time left.
    if (pace.past_deadline()) return core::err(std::string(kTypingTooSlowText));
    const KeyCode shift = keyboard.shift;
    const bool sent = send_to(in.x(), d, target, [&] {
      for (const Stroke& s : chunk.strokes) {
        if (s.shift) XTestFakeKeyEvent(d, shift, True, CurrentTime);
        XTestFakeKeyEvent(d, s.code, True, CurrentTime);
        XTestFakeKeyEvent(d, s.code, False, CurrentTime);
        if (s.shift) XTestFakeKeyEvent(d, shift, False, CurrentTime);
      }
    });
    if (in.x().take_error()) return core::err("the X server refused a synthetic key event");
    if (!sent) return core::err(std::string(kFocusMovedText));
    typed_any = true;
    for (const Slot& slot : chunk.slots) borrowed.note_use(slot);
    borrowed.note_keys(chunk.strokes.size());
    i += chunk.chars;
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
