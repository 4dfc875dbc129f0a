/*
 * Translates X keysyms and evdev key codes into virtual-key codes, with 0 meaning that there is
 * none. A key can be looked up by the symbol it types or by its place on a US keyboard, and both
 * ways give the same codes for the same US key. The last function tells when the place should
 * decide, and it relies on the symbol lookup returning 0 for other scripts. Nothing here keeps
 * state or talks to the display.
 */
#include "platform/x11/keysym_vk.h"

#include <X11/keysym.h>

#include "platform/virtual_keys.h"

namespace quillorin::platform::x11 {

std::uint16_t keysym_to_vk(unsigned long keysym) {
  // Works by offset, so both runs of codes must be contiguous: XK_c is 2 past XK_a and gives kA +
  // 2, the same as XK_C does below.
  if (keysym >= XK_a && keysym <= XK_z) return static_cast<std::uint16_t>(vk::kA + (keysym - XK_a));
  if (keysym >= XK_A && keysym <= XK_Z) return static_cast<std::uint16_t>(vk::kA + (keysym - XK_A));
  if (keysym >= XK_0 && keysym <= XK_9) return static_cast<std::uint16_t>(vk::k0 + (keysym - XK_0));
  if (keysym >= XK_F1 && keysym <= XK_F24) return static_cast<std::uint16_t>(vk::kF1 + (keysym - XK_F1));
  if (keysym >= XK_KP_0 && keysym <= XK_KP_9) return static_cast<std::uint16_t>(vk::kNumpad0 + (keysym - XK_KP_0));
  switch (keysym) {
    case XK_BackSpace: return vk::kBack;
    case XK_Tab:
    // Shift+Tab commonly arrives as ISO_Left_Tab, so it must map to the same key.
    case XK_ISO_Left_Tab: return vk::kTab;
    case XK_Return:
    case XK_KP_Enter: return vk::kReturn;
    case XK_Pause: return vk::kPause;
    case XK_Caps_Lock: return vk::kCapital;
    case XK_Escape: return vk::kEscape;
    case XK_space: return vk::kSpace;
    case XK_Prior:
    case XK_KP_Prior: return vk::kPrior;
    case XK_Next:
    case XK_KP_Next: return vk::kNext;
    case XK_End:
    case XK_KP_End: return vk::kEnd;
    case XK_Home:
    case XK_KP_Home: return vk::kHome;
    case XK_Left:
    case XK_KP_Left: return vk::kLeft;
    case XK_Up:
    case XK_KP_Up: return vk::kUp;
    case XK_Right:
    case XK_KP_Right: return vk::kRight;
    case XK_Down:
    case XK_KP_Down: return vk::kDown;
    case XK_Print: return vk::kSnapshot;
    case XK_Insert:
    case XK_KP_Insert: return vk::kInsert;
    case XK_Delete:
    case XK_KP_Delete: return vk::kDelete;
    case XK_Super_L: return vk::kLWin;
    case XK_Super_R: return vk::kRWin;
    case XK_Menu: return vk::kApps;
    case XK_KP_Multiply: return vk::kMultiply;
    case XK_KP_Add: return vk::kAdd;
    case XK_KP_Separator: return vk::kSeparator;
    case XK_KP_Subtract: return vk::kSubtract;
    case XK_KP_Decimal: return vk::kDecimal;
    case XK_KP_Divide: return vk::kDivide;
    case XK_Num_Lock: return vk::kNumLock;
    case XK_Scroll_Lock: return vk::kScroll;
    case XK_Shift_L: return vk::kLShift;
    case XK_Shift_R: return vk::kRShift;
    case XK_Control_L: return vk::kLControl;
    case XK_Control_R: return vk::kRControl;
    case XK_Alt_L:
    case XK_Meta_L: return vk::kLMenu;
    case XK_Alt_R:
    case XK_Meta_R:
    case XK_ISO_Level3_Shift: return vk::kRMenu;
    case XK_semicolon: return vk::kOem1;
    case XK_equal: return vk::kOemPlus;
    case XK_comma: return vk::kOemComma;
    case XK_minus: return vk::kOemMinus;
    case XK_period: return vk::kOemPeriod;
    case XK_slash: return vk::kOem2;
    case XK_grave: return vk::kOem3;
    case XK_bracketleft: return vk::kOem4;
    case XK_backslash: return vk::kOem5;
    case XK_bracketright: return vk::kOem6;
    case XK_apostrophe: return vk::kOem7;
    case XK_less: return vk::kOem102;
    default: return 0;
  }
}

std::uint16_t evdev_to_vk(unsigned evdev) {
  // KEY_1..KEY_0, then the rows from KEY_Q, KEY_A and KEY_Z (linux/input-event-codes.h).
  static constexpr char kRows[] = "1234567890\0\0\0\0QWERTYUIOP\0\0\0\0ASDFGHJKL\0\0\0\0\0ZXCVBNM";
  // The table starts at evdev 2, and testing that first keeps the unsigned subtraction from
  // wrapping. Code 16 reads index 14, 'Q'. A NUL marks a gap and falls through to the switch, as
  // code 12 does at index 10.
  if (evdev >= 2 && evdev - 2 < sizeof kRows - 1 && kRows[evdev - 2] != '\0') {
    return static_cast<std::uint16_t>(kRows[evdev - 2]);
  }
  switch (evdev) {
    case 12: return vk::kOemMinus;
    case 13: return vk::kOemPlus;
    case 26: return vk::kOem4;
    case 27: return vk::kOem6;
    case 39: return vk::kOem1;
    case 40: return vk::kOem7;
    case 41: return vk::kOem3;
    case 43: return vk::kOem5;
    case 51: return vk::kOemComma;
    case 52: return vk::kOemPeriod;
    case 53: return vk::kOem2;
    case 86: return vk::kOem102;
    default: return 0;
  }
}

bool read_by_position(const unsigned long* keysyms, int count) {
  bool other_script = false;
  for (int i = 0; i < count; ++i) {
    const unsigned long sym = keysyms[i];
    // An empty slot says nothing about the script, so it neither rejects the key nor counts
    // towards it.
    if (sym == 0) continue;
    // One such keysym in any group settles it: Cyrillic 0x6C6 alone passes, but paired with XK_a
    // it gives false. Unicode keysyms, from 0x1000000 up, stay below the last bound and count as
    // another script.
    if (keysym_to_vk(sym) != 0 || sym < 0x100 || (sym >= 0xFE00 && sym <= 0xFFFF) || sym >= 0x10000000) return false;
    other_script = true;
  }
  // Still false when count is 0 or the slots were all empty.
  return other_script;
}

}  // namespace quillorin::platform::x11
