// The keysym table of the X11 input hooks: each keysym gives the code the keyboard hook reports.

#include <gtest/gtest.h>

#include <X11/keysym.h>

#include "platform/virtual_keys.h"
#include "platform/x11/keysym_vk.h"

namespace quillorin::platform::x11 {
namespace {

// Checks the two lookups that turn an X11 key into a virtual-key code, and the rule that picks
// between them. keysym_to_vk goes by the symbol and evdev_to_vk by the key's place on the board;
// in both, 0 means there is no code. read_by_position takes a list of keysyms with its length and
// tells whether the place decides. Each is called directly on constants, so no display is needed.
TEST(KeysymToVk, Table) {
  struct Case {
    unsigned long keysym;
    std::uint16_t vk;
  };
  // Different keysyms may share a code: XK_Delete and XK_KP_Delete both give 0x2E. XK_F25 pins the
  // end of the function-key range, where plain counting on from kF24 would give a code instead of
  // 0.
  const Case cases[] = {
      {XK_a, 'A'},
      {XK_z, 'Z'},
      {XK_Q, 'Q'},
      {XK_0, '0'},
      {XK_9, '9'},
      {XK_F1, vk::kF1},
      {XK_F24, vk::kF24},
      {XK_KP_0, vk::kNumpad0},
      {XK_KP_9, 0x69},
      {XK_BackSpace, 0x08},
      {XK_Tab, 0x09},
      {XK_ISO_Left_Tab, 0x09},
      {XK_Return, 0x0D},
      {XK_KP_Enter, 0x0D},
      {XK_Escape, 0x1B},
      {XK_space, 0x20},
      {XK_Prior, 0x21},
      {XK_KP_Next, 0x22},
      {XK_End, 0x23},
      {XK_KP_Home, 0x24},
      {XK_Left, 0x25},
      {XK_Up, 0x26},
      {XK_Right, 0x27},
      {XK_KP_Down, 0x28},
      {XK_Insert, 0x2D},
      {XK_Delete, 0x2E},
      {XK_KP_Delete, 0x2E},
      {XK_Super_L, vk::kLWin},
      {XK_Super_R, vk::kRWin},
      {XK_Shift_L, vk::kLShift},
      {XK_Shift_R, vk::kRShift},
      {XK_Control_L, vk::kLControl},
      {XK_Control_R, vk::kRControl},
      {XK_Alt_L, vk::kLMenu},
      {XK_Meta_L, vk::kLMenu},
      {XK_Alt_R, vk::kRMenu},
      {XK_ISO_Level3_Shift, vk::kRMenu},
      {XK_KP_Add, 0x6B},
      {XK_KP_Divide, 0x6F},
      {XK_semicolon, 0xBA},
      {XK_apostrophe, 0xDE},
      {XK_Menu, 0x5D},
      {XK_Caps_Lock, 0x14},
      {XK_Num_Lock, 0x90},
      {XK_Print, 0x2C},
      // Symbols the logic has no key for.
      {XK_exclam, 0},
      {XK_udiaeresis, 0},
      {XK_Cyrillic_a, 0},
      {0, 0},
      {XK_F25, 0},
      {0x1008FF14, 0},  // XF86AudioPlay
  };
  for (const Case& c : cases) EXPECT_EQ(keysym_to_vk(c.keysym), c.vk) << "keysym 0x" << std::hex << c.keysym;
}

// Keys of another script are read by position: the US key at the evdev code.
TEST(KeysymToVk, ByPosition) {
  // Positions follow the rows of the board, not the alphabet. The digit row ends in 0, so 11 gives
  // '0', where counting up from '1' at 2 would reach ':'.
  EXPECT_EQ(evdev_to_vk(2), '1');
  EXPECT_EQ(evdev_to_vk(11), '0');
  EXPECT_EQ(evdev_to_vk(16), 'Q');
  EXPECT_EQ(evdev_to_vk(25), 'P');
  EXPECT_EQ(evdev_to_vk(30), 'A');
  EXPECT_EQ(evdev_to_vk(37), 'K');
  EXPECT_EQ(evdev_to_vk(38), 'L');
  EXPECT_EQ(evdev_to_vk(44), 'Z');
  EXPECT_EQ(evdev_to_vk(50), 'M');
  EXPECT_EQ(evdev_to_vk(39), vk::kOem1);
  EXPECT_EQ(evdev_to_vk(86), vk::kOem102);
  // Backspace (14), Tab (15) and the other keys here type no character of a script, so they have
  // no answer by position.
  for (unsigned none : {0u, 1u, 14u, 15u, 28u, 29u, 42u, 54u, 57u, 300u}) EXPECT_EQ(evdev_to_vk(none), 0) << none;

  // One Latin symbol anywhere in the list is enough to rule the position out, as with kappa
  // followed by k. A Latin letter without a code, a dead key and an empty entry do not fall back
  // to it either.
  const unsigned long cyrillic[] = {XK_Cyrillic_el};
  const unsigned long greek_then_latin[] = {XK_Greek_kappa, XK_k};
  const unsigned long german_u[] = {XK_udiaeresis};
  const unsigned long dead[] = {XK_dead_acute};
  const unsigned long nothing[] = {0};
  EXPECT_TRUE(read_by_position(cyrillic, 1));
  EXPECT_FALSE(read_by_position(greek_then_latin, 2));
  EXPECT_FALSE(read_by_position(german_u, 1));
  EXPECT_FALSE(read_by_position(dead, 1));
  EXPECT_FALSE(read_by_position(nothing, 1));
}

}  // namespace
}  // namespace quillorin::platform::x11
