#include "platform/x11/input_x11.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/text.h"
#include "platform/x11/x_connection.h"

// Xlib's macros come after every header that uses their names.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace quillorin::platform::x11 {
namespace {

// Clients refetch the keyboard mapping lazily, after they see it changed: before a spare
// keycode gets its next character, the keys typed with its last one must have been read. The
// pause grows with the keys of the chunk before (a busy client reads them later).
constexpr auto kRemapSettle = std::chrono::milliseconds(50);
constexpr auto kRemapSettlePerKey = std::chrono::microseconds(1000);
constexpr auto kRemapSettleMax = std::chrono::milliseconds(250);

std::vector<KeySym> keysyms_of(std::uint8_t vk) {
  switch (vk) {
    case kVkLWin: return {XK_Super_L};
    case kVkRWin: return {XK_Super_R};
    case kVkControl: return {XK_Control_L, XK_Control_R};
    case kVkShift: return {XK_Shift_L, XK_Shift_R};
    case kVkMenu: return {XK_Alt_L, XK_Alt_R};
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
  core::Result<void> text(std::string_view text) override;

 private:
  core::Result<void> send_key(Display* d, KeyCode code, KeyDirection direction);

  std::shared_ptr<XTestInput> owner_;
  std::set<KeyCode> held_;
  bool button_held_ = false;
};

class XTestInput final : public InputSimulator, public std::enable_shared_from_this<XTestInput> {
 public:
  explicit XTestInput(std::shared_ptr<XConnection> x) : x_(std::move(x)) {}
  ~XTestInput() override {
    // Hands the borrowed keycodes back empty.
    x_->use([&](Display* d) {
      KeySym none[2] = {NoSymbol, NoSymbol};
      for (const auto& [code, sym] : mapped_) XChangeKeyboardMapping(d, code, 2, none, 1);
      XSync(d, False);
      return 0;
    });
  }

  core::Result<std::unique_ptr<Simulator>> create() override {
    return std::unique_ptr<Simulator>(std::make_unique<XTestSession>(shared_from_this()));
  }

  bool is_key_down(std::uint8_t vk) override {
    return x_->use([&](Display* d) {
      char keys[32] = {};
      XQueryKeymap(d, keys);
      for (KeyCode code : codes_of(d, vk)) {
        if ((keys[code / 8] & (1 << (code % 8))) != 0) return true;
      }
      return false;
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

  XConnection& x() { return *x_; }

  std::vector<KeyCode> codes_of(Display* d, std::uint8_t vk) {
    std::vector<KeyCode> out;
    for (KeySym sym : keysyms_of(vk)) {
      if (KeyCode code = XKeysymToKeycode(d, sym); code != 0) out.push_back(code);
    }
    return out;
  }

  // The keycodes no key of the layout uses, and those borrowed earlier; under the lock.
  std::vector<KeyCode> spare_codes(Display* d) {
    int min = 0;
    int max = 0;
    XDisplayKeycodes(d, &min, &max);
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
    std::vector<KeyCode> out;
    if (syms == nullptr) return out;
    for (int code = min; code <= max; ++code) {
      const KeySym* row = syms + static_cast<std::size_t>(code - min) * per;
      const bool empty = std::all_of(row, row + per, [](KeySym s) { return s == NoSymbol; });
      if (empty || mapped_.count(static_cast<KeyCode>(code)) != 0) out.push_back(static_cast<KeyCode>(code));
    }
    XFree(syms);
    return out;
  }

  // Where the layout already has a keysym: its keycode and whether Shift is needed. Only the
  // first group's two plain levels count, and only while the first group is the active one;
  // with Caps Lock on, letters go through spare keycodes (Lock would change their case).
  std::map<KeySym, std::pair<KeyCode, bool>> layout_keys(Display* d) {
    std::map<KeySym, std::pair<KeyCode, bool>> out;
    XkbStateRec state{};
    if (XkbGetState(d, XkbUseCoreKbd, &state) != Success || state.group != 0) return out;
    const bool caps = (state.locked_mods & LockMask) != 0;
    int min = 0;
    int max = 0;
    XDisplayKeycodes(d, &min, &max);
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
    if (syms == nullptr) return out;
    for (int code = max; code >= min; --code) {  // downwards, so the lowest keycode wins
      if (mapped_.count(static_cast<KeyCode>(code)) != 0) continue;
      const KeySym* row = syms + static_cast<std::size_t>(code - min) * per;
      for (int level = std::min(per, 2) - 1; level >= 0; --level) {
        const KeySym sym = row[level];
        if (sym == NoSymbol) continue;
        KeySym lower = 0;
        KeySym upper = 0;
        XConvertCase(sym, &lower, &upper);
        if (caps && lower != upper) continue;
        out[sym] = {static_cast<KeyCode>(code), level == 1};
      }
    }
    XFree(syms);
    return out;
  }

  // Gives `code` the character's keysym on both shift levels, so that no modifier changes it.
  void map_code(Display* d, KeyCode code, KeySym sym) {
    auto it = mapped_.find(code);
    if (it != mapped_.end() && it->second == sym) return;
    KeySym both[2] = {sym, sym};
    XChangeKeyboardMapping(d, code, 2, both, 1);
    mapped_[code] = sym;
  }

 private:
  std::shared_ptr<XConnection> x_;
  std::map<KeyCode, KeySym> mapped_;
};

XTestSession::~XTestSession() {
  owner_->x().use([&](Display* d) {
    for (KeyCode code : held_) XTestFakeKeyEvent(d, code, False, CurrentTime);
    if (button_held_) XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XSync(d, False);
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
    const KeyCode code = XKeysymToKeycode(d, keysym_of(c));
    if (code == 0) return core::err("no key of the active keyboard layout produces " + utf8_of(c));
    return send_key(d, code, direction);
  });
}

core::Result<void> XTestSession::text(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return core::err("the text holds a NUL character");
  if (!core::is_valid_utf8(text)) return core::err("the text is not valid UTF-8");
  std::vector<char32_t> chars;
  for (std::size_t i = 0; i < text.size();) chars.push_back(core::next_scalar(text, i));
  if (chars.empty()) return core::ok();

  return owner_->x().use([&](Display* d) -> core::Result<void> {
    const KeyCode enter = XKeysymToKeycode(d, XK_Return);
    const KeyCode tab = XKeysymToKeycode(d, XK_Tab);
    const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
    const std::map<KeySym, std::pair<KeyCode, bool>> layout = owner_->layout_keys(d);
    const std::vector<KeyCode> spares = owner_->spare_codes(d);
    struct Stroke {
      KeyCode code;
      bool shift;
    };
    std::size_t i = 0;
    std::size_t previous_strokes = 0;
    while (i < chars.size()) {
      // One chunk: characters of the layout as they are, the others on spare keycodes, as many
      // distinct ones as there are spares.
      std::map<char32_t, KeyCode> assigned;
      std::vector<Stroke> strokes;
      for (; i < chars.size(); ++i) {
        const char32_t c = chars[i];
        if (c == U'\n' || c == U'\t') {
          const KeyCode code = c == U'\n' ? enter : tab;
          if (code == 0) return core::err("no key of the keyboard types " + utf8_of(c));
          strokes.push_back({code, false});
          continue;
        }
        if (auto it = layout.find(keysym_of(c)); it != layout.end() && (!it->second.second || shift != 0)) {
          strokes.push_back({it->second.first, it->second.second});
          continue;
        }
        auto it = assigned.find(c);
        if (it == assigned.end()) {
          if (assigned.size() == spares.size()) break;
          it = assigned.emplace(c, spares[assigned.size()]).first;
        }
        strokes.push_back({it->second, false});
      }
      if (strokes.empty()) return core::err("no spare keycode to type with");
      if (previous_strokes != 0) {
        std::this_thread::sleep_for(
            std::min<std::chrono::microseconds>(kRemapSettle + kRemapSettlePerKey * previous_strokes, kRemapSettleMax));
      }
      previous_strokes = strokes.size();
      for (const auto& [c, code] : assigned) owner_->map_code(d, code, keysym_of(c));
      XSync(d, False);
      for (const Stroke& s : strokes) {
        if (s.shift) XTestFakeKeyEvent(d, shift, True, CurrentTime);
        XTestFakeKeyEvent(d, s.code, True, CurrentTime);
        XTestFakeKeyEvent(d, s.code, False, CurrentTime);
        if (s.shift) XTestFakeKeyEvent(d, shift, False, CurrentTime);
      }
      XSync(d, False);
      if (owner_->x().take_error()) return core::err("the X server refused a synthetic key event");
    }
    return core::ok();
  });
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
