/*
 * Decodes, classifies, trims, splits and lower-cases UTF-8 text. Trimming and lower-casing of
 * non-ASCII text rest on next_scalar, which does not check continuation bytes; is_valid_utf8 does
 * that. The character tests answer ASCII by comparison and ask ICU about the rest.
 * Case-insensitive search lower-cases the text with lower_with_map, which records where each
 * lower-case form came from, and find_in_lower_map turns a match back into original offsets. The
 * views returned by trimming and splitting point into the caller's text, which must outlive them.
 */
#include "core/text.h"

#include <algorithm>

#include <unicode/uchar.h>
#include <unicode/ustring.h>

namespace quillorin::core {

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    // The smallest value that needs this many bytes, which exposes overlong forms: C0 80 decodes
    // to 0, below 0x80, and is refused.
    char32_t min;
    char32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, min = 0x10000, cp = c & 0x07;
    } else {
      // A continuation byte with no lead before it, or a byte from F8 up, cannot start a sequence.
      return false;
    }
    // Must come before the continuation bytes are read, or a sequence cut off at the end would be
    // read past the text.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// `i` must be below s.size(), since the first byte is read without a test.
char32_t next_scalar(std::string_view s, std::size_t& i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  unsigned char c = p[i];
  if (c < 0x80) {
    ++i;
    return c;
  }
  std::size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
  // A bad lead byte or a sequence cut off by the end gives U+FFFD and advances one byte, so loops
  // over the text still move forward.
  if (len == 1 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (p[i + k] & 0x3F);
  i += len;
  return cp;
}

// The lead byte holds the top bits and each later byte six more: U+20AC becomes E2 82 AC. `c` is
// not checked, so a surrogate would come out as three bytes that is_valid_utf8 refuses.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0;
}

bool is_alphabetic(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0;
}

bool is_numeric(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  // Counts more than decimal digits: U+2167 (a Roman numeral) and U+00BD (one half) are numeric
  // too.
  auto t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Decodes from a copy, so `i` still stands at the first scalar that is kept.
    std::size_t next = i;
    if (!is_white_space(next_scalar(s, next))) break;
    i = next;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  // Walks back scalar by scalar, so a long text with a clean end costs nothing.
  std::size_t end = s.size();
  while (end > 0) {
    // Goes back from the last byte to the lead byte, over at most three continuation bytes. For
    // U+3000 (E3 80 80) at the end, start stops at E3, three bytes before end.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    std::size_t i = start;
    if (!is_white_space(next_scalar(s, i))) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // After a final "\n" start equals the size and the loop ends, which is why no empty line
  // follows. "a\n\nb" gives "a", "" and "b".
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = nl + 1;
  }
  return lines;
}

std::optional<std::array<std::string_view, 4>> split_four_fields(std::string_view line, char sep) {
  std::size_t a = line.find(sep);
  if (a == std::string_view::npos) return std::nullopt;
  std::size_t b = line.find(sep, a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  std::size_t c = line.find(sep, b + 1);
  if (c == std::string_view::npos) return std::nullopt;
  // With sep '|', "a|b|c|d|e" gives "a", "b", "c" and "d|e"; neighbouring separators give empty
  // fields.
  return std::array<std::string_view, 4>{line.substr(0, a), line.substr(a + 1, b - a - 1),
                                         line.substr(b + 1, c - b - 1), line.substr(c + 1)};
}

bool is_blank(std::string_view s) { return trim_start(s).empty(); }

// Looks at the bytes only, not at the length or where "=" stands, so an empty text passes and a
// decoder still has to check the form.
bool is_base64_text(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
  });
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  // Folding ASCII letters never changes the length, so texts of different sizes cannot be equal.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

namespace {

bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Lower-cases UTF-16 text with ICU's root locale (full mappings, contextual final sigma).
std::string icu_lower(std::string_view s) {
  std::u16string src;
  src.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c = next_scalar(s, i);
    // Above U+FFFF a scalar takes two units: U+1F600 less 0x10000 is F600, giving D83D and DE00.
    if (c >= 0x10000) {
      src.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      src.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      src.push_back(static_cast<char16_t>(c));
    }
  }
  // Lower-casing can lengthen a text (U+0130 becomes two units), hence the spare room.
  std::u16string dst(src.size() + 16, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = u_strToLower(reinterpret_cast<UChar*>(dst.data()), static_cast<int32_t>(dst.size()),
                           reinterpret_cast<const UChar*>(src.data()), static_cast<int32_t>(src.size()), "", &status);
  // ICU has returned the length it needs in `n`, so the second call gets exactly that. The status
  // must be cleared first, because ICU calls do nothing when handed a failure.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    dst.assign(static_cast<std::size_t>(n), u'\0');
    status = U_ZERO_ERROR;
    n = u_strToLower(reinterpret_cast<UChar*>(dst.data()), n, reinterpret_cast<const UChar*>(src.data()),
                     static_cast<int32_t>(src.size()), "", &status);
  }
  // If ICU fails, the text comes back unchanged rather than empty.
  if (U_FAILURE(status)) return std::string(s);
  dst.resize(static_cast<std::size_t>(n));
  std::string out;
  out.reserve(dst.size());
  for (std::size_t k = 0; k < dst.size(); ++k) {
    char32_t c = dst[k];
    if (c >= 0xD800 && c <= 0xDBFF && k + 1 < dst.size()) {
      c = 0x10000 + ((c - 0xD800) << 10) + (dst[k + 1] - 0xDC00);
      ++k;
    }
    append_utf8(out, c);
  }
  return out;
}

}  // namespace

std::string full_lower(std::string_view s) {
  if (is_ascii(s)) return ascii_lower(s);
  return icu_lower(s);
}

std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) {
    // Counts the bytes that are not continuation bytes: 61 E2 82 AC gives 2. This equals the
    // number of scalars only in valid UTF-8.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// For "A", U+0130, "B" (bytes 41 C4 B0 42) the lower-case bytes are 61 69 CC 87 62 and to_original
// is 0, 1, npos, npos, 3, 4.
LowerMap lower_with_map(std::string_view s) {
  LowerMap m;
  m.lower.reserve(s.size());
  m.to_original.reserve(s.size() + 1);
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    char32_t c = next_scalar(s, i);
    std::size_t before = m.lower.size();
    if (c < 0x80) {
      m.lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    } else {
      m.lower += icu_lower(s.substr(start, i - start));
    }
    m.to_original.push_back(start);
    for (std::size_t k = before + 1; k < m.lower.size(); ++k) m.to_original.push_back(std::string_view::npos);
  }
  m.to_original.push_back(s.size());
  return m;
}

std::optional<Span> find_in_lower_map(const LowerMap& map, std::string_view needle_lower, std::size_t from_lower,
                                      std::size_t* match_lower_begin) {
  if (needle_lower.empty()) return std::nullopt;
  std::size_t pos = from_lower;
  while (true) {
    pos = map.lower.find(needle_lower, pos);
    if (pos == std::string::npos) return std::nullopt;
    std::size_t end = pos + needle_lower.size();
    // to_original has one entry more than lower has bytes, so `end` is a valid index even at the
    // very end. Searching "i" in the form of U+0130 hits its first byte, but the match ends inside
    // the mapping and is passed over.
    if (map.to_original[pos] != std::string_view::npos && map.to_original[end] != std::string_view::npos) {
      if (match_lower_begin != nullptr) *match_lower_begin = pos;
      return Span{map.to_original[pos], map.to_original[end]};
    }
    ++pos;
  }
}

std::optional<Span> find_case_insensitive(std::string_view haystack, std::string_view needle_lower, std::size_t from) {
  // `from` must be a scalar boundary within the haystack; substr throws when it lies past the end.
  // The map counts from there, so `from` is added back to both ends of the match.
  LowerMap map = lower_with_map(haystack.substr(from));
  auto span = find_in_lower_map(map, needle_lower);
  if (!span) return std::nullopt;
  return Span{span->begin + from, span->end + from};
}

}  // namespace quillorin::core
