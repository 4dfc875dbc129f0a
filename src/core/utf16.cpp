/*
 * Converts between UTF-16 bytes, low byte first, and UTF-8, joining surrogate pairs one way and
 * splitting them the other.
 */
#include "core/utf16.h"

#include "core/text.h"

namespace quillorin::core {

std::string utf8_from_utf16le(std::span<const std::uint8_t> data) {
  std::string out;
  out.reserve(data.size() / 2);
  // Whole units only: an odd last byte is ignored, so 5 bytes give 2 units.
  std::size_t n = data.size() / 2;
  auto unit = [&](std::size_t k) { return static_cast<char32_t>(data[2 * k] | (data[2 * k + 1] << 8)); };
  for (std::size_t k = 0; k < n; ++k) {
    char32_t u = unit(k);
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < n) {
      char32_t low = unit(k + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++k;
        continue;
      }
    }
    // A surrogate without its partner becomes U+FFFD. Only that unit is used up, so the one after
    // it is still read.
    if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
    append_utf8(out, u);
  }
  return out;
}

std::vector<std::uint8_t> utf16le_from_utf8(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 2);
  auto unit = [&](char32_t u) {
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>((u >> 8) & 0xFF));
  };
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c = next_scalar(text, i);
    if (c >= 0x10000) {
      // U+1F600 becomes D83D DE00, written as the bytes 3D D8 00 DE.
      c -= 0x10000;
      unit(0xD800 + (c >> 10));
      unit(0xDC00 + (c & 0x3FF));
    } else {
      unit(c);
    }
  }
  return out;
}

}  // namespace quillorin::core
