#pragma once
// Unicode text helpers over ICU. Texts are UTF-8 std::strings; offsets are byte offsets.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillorin::core {

/// Whether `s` is well-formed UTF-8 (no surrogates, no overlongs, nothing past U+10FFFF).
bool is_valid_utf8(std::string_view s);

/// Decodes the scalar at byte offset `i` of valid UTF-8 and advances `i` past it.
char32_t next_scalar(std::string_view s, std::size_t& i);
/// Appends the UTF-8 encoding of `c`.
void append_utf8(std::string& out, char32_t c);

/// Unicode properties (ICU).
bool is_white_space(char32_t c);  // White_Space
bool is_alphabetic(char32_t c);   // Alphabetic
bool is_numeric(char32_t c);      // general category Nd, Nl or No
bool is_alphanumeric(char32_t c);

/// Removes White_Space at both ends (U+0085, U+00A0, U+3000 go; U+200B stays).
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
/// The lines of a text: split at "\n", with one "\r" before it removed; a last line without
/// "\n" is kept as it stands (a trailing "\r" included); no empty line after a final "\n".
std::vector<std::string_view> split_lines(std::string_view text);

/// Splits `line` at its first three `sep`; the last field keeps any further ones. Nothing when
/// the line has fewer than three.
std::optional<std::array<std::string_view, 4>> split_four_fields(std::string_view line, char sep);

/// Whether `s` is empty after trimming.
bool is_blank(std::string_view s);

/// Whether every byte of `s` is of the standard Base64 alphabet or its "=" padding. libsodium's
/// decoder reads any byte from 0x80 up as a digit, so it is handed only such text.
bool is_base64_text(std::string_view s);

/// Lower-cases the ASCII letters only.
std::string ascii_lower(std::string_view s);
/// Whether `a` and `b` are equal ignoring ASCII letter case.
bool ascii_iequals(std::string_view a, std::string_view b);
/// Full Unicode lower-case mapping of the root locale (U+0130 becomes "i̇"; a final capital
/// sigma becomes "ς").
std::string full_lower(std::string_view s);
/// Number of Unicode scalar values.
std::size_t scalar_count(std::string_view s);

/// A byte span [begin, end) of the original text.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

/// The lower-case mapping of a text, scalar by scalar (so without the contextual final sigma),
/// with the way back to the original:
/// `to_original[i]` is the original byte offset where lower-case byte `i` begins a scalar's
/// mapping, or npos inside a mapping; `to_original[lower.size()]` is the original size.
struct LowerMap {
  std::string lower;
  std::vector<std::size_t> to_original;
};
LowerMap lower_with_map(std::string_view s);

/// Finds `needle_lower` (already lower-cased) in `map` from lower-case byte offset `from_lower`;
/// the match must start and end on scalar-mapping boundaries. Returns the original span.
std::optional<Span> find_in_lower_map(const LowerMap& map, std::string_view needle_lower, std::size_t from_lower = 0,
                                      std::size_t* match_lower_begin = nullptr);

/// Finds `needle_lower` (already fully lower-cased) in the full lower-case mapping of
/// `haystack`, starting at byte offset `from` of `haystack`, and maps the match back to the
/// span of whole original scalars whose lower-case forms it covers. A match must start and end
/// on the boundaries of original scalars' lower-case forms.
std::optional<Span> find_case_insensitive(std::string_view haystack, std::string_view needle_lower,
                                          std::size_t from = 0);

}  // namespace quillorin::core
