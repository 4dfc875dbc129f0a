#pragma once
// Text from peers (the speech service, the language model) on its way into another
// application: only printable characters, line feeds and tabs, so that no control reaches a
// terminal as a key (Ctrl+C, Enter) or as an escape sequence (the end of a bracketed paste).

#include <string>
#include <string_view>

namespace quillorin::core {

/// The text without C0 controls other than tab and line feed, without U+007F and without the C1
/// controls U+0080 to U+009F; a carriage return before a line feed is dropped and a lone one
/// becomes a line feed. Ill-formed UTF-8 bytes become U+FFFD (a stray byte such as 0x9B is a
/// control to an 8-bit terminal).
std::string without_control_characters(std::string_view text);

}  // namespace quillorin::core
