#pragma once
// The Win32 input vocabulary that the hotkey and insertion logic is written in: virtual-key
// codes, the keyboard and mouse message codes of the low-level hooks and raw input, and their
// flag bits. Implementations of the input interfaces translate their system's keys and buttons
// into these values (platform/x11: keysyms and button numbers).

#include <cstdint>

namespace quillorin::platform::vk {

inline constexpr std::uint16_t kBack = 0x08;
inline constexpr std::uint16_t kTab = 0x09;
inline constexpr std::uint16_t kReturn = 0x0D;
inline constexpr std::uint16_t kShift = 0x10;
inline constexpr std::uint16_t kControl = 0x11;
inline constexpr std::uint16_t kMenu = 0x12;
inline constexpr std::uint16_t kPause = 0x13;
inline constexpr std::uint16_t kCapital = 0x14;
inline constexpr std::uint16_t kEscape = 0x1B;
inline constexpr std::uint16_t kSpace = 0x20;
inline constexpr std::uint16_t kPrior = 0x21;
inline constexpr std::uint16_t kNext = 0x22;
inline constexpr std::uint16_t kEnd = 0x23;
inline constexpr std::uint16_t kHome = 0x24;
inline constexpr std::uint16_t kLeft = 0x25;
inline constexpr std::uint16_t kUp = 0x26;
inline constexpr std::uint16_t kRight = 0x27;
inline constexpr std::uint16_t kDown = 0x28;
inline constexpr std::uint16_t kSnapshot = 0x2C;
inline constexpr std::uint16_t kInsert = 0x2D;
inline constexpr std::uint16_t kDelete = 0x2E;
/// '0'..'9' and 'A'..'Z' are their ASCII codes.
inline constexpr std::uint16_t k0 = 0x30;
inline constexpr std::uint16_t kA = 0x41;
inline constexpr std::uint16_t kLWin = 0x5B;
inline constexpr std::uint16_t kRWin = 0x5C;
inline constexpr std::uint16_t kApps = 0x5D;
inline constexpr std::uint16_t kNumpad0 = 0x60;
inline constexpr std::uint16_t kMultiply = 0x6A;
inline constexpr std::uint16_t kAdd = 0x6B;
inline constexpr std::uint16_t kSeparator = 0x6C;
inline constexpr std::uint16_t kSubtract = 0x6D;
inline constexpr std::uint16_t kDecimal = 0x6E;
inline constexpr std::uint16_t kDivide = 0x6F;
inline constexpr std::uint16_t kF1 = 0x70;
inline constexpr std::uint16_t kF24 = 0x87;
inline constexpr std::uint16_t kNumLock = 0x90;
inline constexpr std::uint16_t kScroll = 0x91;
inline constexpr std::uint16_t kLShift = 0xA0;
inline constexpr std::uint16_t kRShift = 0xA1;
inline constexpr std::uint16_t kLControl = 0xA2;
inline constexpr std::uint16_t kRControl = 0xA3;
inline constexpr std::uint16_t kLMenu = 0xA4;
inline constexpr std::uint16_t kRMenu = 0xA5;
inline constexpr std::uint16_t kOem1 = 0xBA;       // ;:
inline constexpr std::uint16_t kOemPlus = 0xBB;    // =+
inline constexpr std::uint16_t kOemComma = 0xBC;   // ,<
inline constexpr std::uint16_t kOemMinus = 0xBD;   // -_
inline constexpr std::uint16_t kOemPeriod = 0xBE;  // .>
inline constexpr std::uint16_t kOem2 = 0xBF;       // /?
inline constexpr std::uint16_t kOem3 = 0xC0;       // `~
inline constexpr std::uint16_t kOem4 = 0xDB;       // [{
inline constexpr std::uint16_t kOem5 = 0xDC;       // \|
inline constexpr std::uint16_t kOem6 = 0xDD;       // ]}
inline constexpr std::uint16_t kOem7 = 0xDE;       // '"
inline constexpr std::uint16_t kOem102 = 0xE2;     // the extra key beside left Shift

}  // namespace quillorin::platform::vk

namespace quillorin::platform::msg {

inline constexpr std::uint32_t kKeyDown = 0x0100;     // WM_KEYDOWN
inline constexpr std::uint32_t kKeyUp = 0x0101;       // WM_KEYUP
inline constexpr std::uint32_t kSysKeyDown = 0x0104;  // WM_SYSKEYDOWN
inline constexpr std::uint32_t kSysKeyUp = 0x0105;    // WM_SYSKEYUP
inline constexpr std::uint32_t kMouseMove = 0x0200;
inline constexpr std::uint32_t kLButtonDown = 0x0201;
inline constexpr std::uint32_t kLButtonUp = 0x0202;
inline constexpr std::uint32_t kLButtonDblClk = 0x0203;
inline constexpr std::uint32_t kRButtonDown = 0x0204;
inline constexpr std::uint32_t kRButtonUp = 0x0205;
inline constexpr std::uint32_t kMButtonDown = 0x0207;
inline constexpr std::uint32_t kMButtonUp = 0x0208;
inline constexpr std::uint32_t kMouseWheel = 0x020A;
inline constexpr std::uint32_t kXButtonDown = 0x020B;
inline constexpr std::uint32_t kXButtonUp = 0x020C;
inline constexpr std::uint32_t kMouseHWheel = 0x020E;

/// High word of mouseData for the two extra buttons.
inline constexpr std::uint16_t kXButton1 = 1;
inline constexpr std::uint16_t kXButton2 = 2;

/// RAWKEYBOARD.Flags bit of the extended (E0-prefixed) keys: right Ctrl and right Alt.
inline constexpr std::uint16_t kRiKeyE0 = 2;
/// RAWKEYBOARD.MakeCode of the right Shift key.
inline constexpr std::uint16_t kRightShiftMakeCode = 0x36;

}  // namespace quillorin::platform::msg
