#pragma once
// Text values written into scripts that the backend runs in a page.

#include <string>
#include <string_view>

namespace quillorin::core {

/// Appends `value` as a double-quoted script string literal that a page's script parser (strict
/// mode included) reads back to the same text. Inside the quotes: `\"` and `\\`; tab, carriage
/// return and line feed as \t, \r, \n; NUL as \u{0} (a bare \0 before a digit would read as a
/// legacy octal escape); every character that is not printable and every combining mark as
/// \u{hex} with lower-case digits; everything else, single quotes included, as itself.
/// Not printable: general categories Cc, Cf, Cs, Co, Cn, Zl, Zp and Zs other than U+0020.
/// Combining marks: general categories Mn, Mc and Me. An ill-formed UTF-8 sequence is written
/// as \u{fffd}, the replacement character.
void append_js_quoted_literal(std::string& out, std::string_view value);

/// The quoted literal of `value` as a new text.
std::string js_quoted_literal(std::string_view value);

}  // namespace quillorin::core
