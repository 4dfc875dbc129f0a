#pragma once
// Keysyms to the virtual-key codes of the hotkey logic.

#include <cstdint>

namespace quillorin::platform::x11 {

/// The virtual-key code of an X keysym as the keyboard hook would report its key; 0 when the key
/// has none. Letters and digits give their upper-case ASCII code, both shifts and cases alike;
/// left and right modifiers stay apart; AltGr (ISO_Level3_Shift) is right Alt; the keypad keeps
/// its own codes, its navigation keysyms (Num Lock off) give the navigation keys.
std::uint16_t keysym_to_vk(unsigned long keysym);

/// The virtual-key code of a key by its position: the code of the US-layout key at evdev code
/// `evdev` (the letters, digits and punctuation of the main block), 0 elsewhere. Win32 layouts
/// without Latin letters keep these codes, so shortcuts read by position work in them.
std::uint16_t evdev_to_vk(unsigned evdev);

/// Whether a key whose groups give these keysyms is read by its position: none of them has a
/// virtual-key code and none is Latin-1 or a function keysym (the key types another script).
bool read_by_position(const unsigned long* keysyms, int count);

}  // namespace quillorin::platform::x11
