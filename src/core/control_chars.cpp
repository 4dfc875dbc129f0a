#include "core/control_chars.h"

#include "core/text.h"

namespace quillorin::core {
namespace {

// The length of the well-formed UTF-8 sequence at `i`, 0 when there is none.
std::size_t sequence_length(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  const std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 0 || i + len > s.size() || !is_valid_utf8(s.substr(i, len))) return 0;
  return len;
}

bool is_control(char32_t c) { return (c < 0x20 && c != U'\t' && c != U'\n') || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::string without_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = sequence_length(text, i);
    if (len == 0) {
      append_utf8(out, 0xFFFD);
      ++i;
      continue;
    }
    if (len == 1) {
      const char c = text[i++];
      if (c == '\r') {
        // CR LF is one line end; a lone CR is one too.
        if (i < text.size() && text[i] == '\n') continue;
        out.push_back('\n');
      } else if (!is_control(static_cast<unsigned char>(c))) {
        out.push_back(c);
      }
      continue;
    }
    std::size_t next = i;
    const char32_t c = next_scalar(text, next);
    if (!is_control(c)) out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

}  // namespace quillorin::core
