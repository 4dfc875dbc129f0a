#include "core/js_literal.h"

#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace quillorin::core {
namespace {

bool needs_escape(UChar32 c) {
  // U+0020 is itself in category Zs, so it has to leave before the switch.
  if (c == U' ') return false;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:            // Cc
    case U_FORMAT_CHAR:             // Cf
    case U_SURROGATE:               // Cs
    case U_PRIVATE_USE_CHAR:        // Co
    case U_UNASSIGNED:              // Cn
    case U_LINE_SEPARATOR:          // Zl
    case U_PARAGRAPH_SEPARATOR:     // Zp
    case U_SPACE_SEPARATOR:         // Zs
    case U_NON_SPACING_MARK:        // Mn
    case U_COMBINING_SPACING_MARK:  // Mc
    case U_ENCLOSING_MARK:          // Me
      return true;
    default: return false;
  }
}

void append_code_point_escape(std::string& out, UChar32 c) {
  static constexpr char kHex[] = "0123456789abcdef";
  char digits[8];
  int n = 0;
  auto v = static_cast<std::uint32_t>(c);
  // Digits come out lowest first and are written back in reverse. Testing at the end gives NUL its
  // one digit, and eight places hold any 32-bit value.
  do {
    digits[n++] = kHex[v & 0xF];
    v >>= 4;
  } while (v != 0);
  out += "\\u{";
  while (n > 0) out += digits[--n];
  out += '}';
}

}  // namespace

void append_js_quoted_literal(std::string& out, std::string_view value) {
  out += '"';
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(value.data());
  const auto length = static_cast<std::int32_t>(value.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    // U8_NEXT has already moved `i` past the ill-formed bytes, so `continue` cannot loop forever.
    if (c < 0) {
      append_code_point_escape(out, 0xFFFD);
      continue;
    }
    switch (c) {
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      default: break;
    }
    if (needs_escape(c)) {
      append_code_point_escape(out, c);
    } else {
      out.append(value.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  out += '"';
}

std::string js_quoted_literal(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  append_js_quoted_literal(out, value);
  return out;
}

}  // namespace quillorin::core
