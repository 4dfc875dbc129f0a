#include "setup/path_text.h"

#include "core/text.h"

namespace quillorin::setup {

std::string lossy_utf8(std::string_view bytes) {
  if (core::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto b = static_cast<unsigned char>(bytes[i]);
    std::size_t len = b < 0x80                   ? 1
                      : (b >= 0xC2 && b <= 0xDF) ? 2
                      : (b >= 0xE0 && b <= 0xEF) ? 3
                      : (b >= 0xF0 && b <= 0xF4) ? 4
                                                 : 0;
    if (len == 0) {
      core::append_utf8(out, 0xFFFD);
      ++i;
      continue;
    }
    // Take the longest prefix of this sequence that is valid so far; a shorter one is one U+FFFD.
    std::size_t good = 1;
    while (good < len && i + good < bytes.size()) {
      auto c = static_cast<unsigned char>(bytes[i + good]);
      if ((c & 0xC0) != 0x80) break;
      // The second byte of E0, ED, F0 and F4 sequences has a narrower range.
      if (good == 1) {
        if ((b == 0xE0 && c < 0xA0) || (b == 0xED && c > 0x9F) || (b == 0xF0 && c < 0x90) || (b == 0xF4 && c > 0x8F)) {
          break;
        }
      }
      ++good;
    }
    if (good == len) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      core::append_utf8(out, 0xFFFD);
      i += good;
    }
  }
  return out;
}

}  // namespace quillorin::setup
