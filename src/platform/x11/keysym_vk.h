#pragma once
// Keysyms to the virtual-key codes of the hotkey logic.

#include <cstdint>

namespace quillorin::platform::x11 {

/// The virtual-key code of an X keysym as the keyboard hook would report its key; 0 when the key
/// has none. Letters and digits give their upper-case ASCII code, both shifts and cases alike;
/// left and right modifiers stay apart; AltGr (ISO_Level3_Shift) is right Alt; the keypad keeps
/// its own codes, its navigation keysyms (Num Lock off) give the navigation keys.
std::uint16_t keysym_to_vk(unsigned long keysym);

}  // namespace quillorin::platform::x11
