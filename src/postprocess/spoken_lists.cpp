/*
 * Recognises counting in speech and writes it as "N. text". detect_spoken_list cuts the text into
 * tokens, marks those that are numbers, and takes the tokens between successive markers as items,
 * which format_list_items turns into lines. number_first_item is a separate route for one leading
 * number: it works with patterns and does nothing unless the environment variable switches it on.
 * Both routes read numbers through parse_number_word.
 */
#include "postprocess/spoken_lists.h"

#include <array>
#include <charconv>
#include <limits>

#include "core/regex.h"
#include "core/text.h"

namespace quillorin::postprocess {
namespace {

// A word's position gives its value, so "three" at index 2 means 3 and the order must not change.
constexpr std::array<std::string_view, 18> kNumberWords{
    "one", "two",    "three",  "four",     "five",     "six",     "seven",   "eight",     "nine",
    "ten", "eleven", "twelve", "thirteen", "fourteen", "fifteen", "sixteen", "seventeen", "eighteen",
};

// Larger numbers are treated as ordinary words of an item.
constexpr std::uint32_t kMaxMarker = 20;
// The smallest list has three items, each a marker and one word, which makes six tokens.
constexpr std::size_t kMinTokens = 6;
constexpr std::size_t kMinItems = 3;
constexpr std::size_t kMaxItemWords = 4;

bool is_token_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '\'';
}

// The runs of [A-Za-z0-9']; bytes of multi-byte UTF-8 scalars are never ASCII, so they separate.
std::vector<std::string_view> tokens_of(std::string_view text) {
  // The views point into `text`, which must outlive them.
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_token_byte(text[i])) {
      ++i;
      continue;
    }
    std::size_t begin = i;
    while (i < text.size() && is_token_byte(text[i])) ++i;
    out.push_back(text.substr(begin, i - begin));
  }
  return out;
}

bool is_filler(std::string_view token) {
  return core::ascii_iequals(token, "then") || core::ascii_iequals(token, "next") || core::ascii_iequals(token, "and");
}

// Leading ASCII digits with an optional "+", the whole token, below 2^bits.
template <class T>
std::optional<T> parse_unsigned(std::string_view s) {
  // Only one sign is taken off; "+" alone is then empty and is refused.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, 10);
  // The first test catches overflow, such as "256" for 8 bits; the second catches trailing
  // characters, such as "3rd", where parsing stops after the digit.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

const core::Regex* glued_number_re() {
  static const auto re = core::Regex::compile(R"(^\s*(\d{1,2})([A-Za-z]))");
  return core::regex_or_null(re);
}
const core::Regex* item_re() {
  static const auto re = core::Regex::compile(R"(^\s*([A-Za-z0-9]+)\s*(?:[,:;\.\-]\s*)?(.*)$)");
  return core::regex_or_null(re);
}
const core::Regex* numbered_start_re() {
  static const auto re = core::Regex::compile(R"(^\s*\d+\.\s+)");
  return core::regex_or_null(re);
}

std::string numbered(std::uint32_t n, std::string_view text) { return std::to_string(n) + ". " + std::string(text); }

}  // namespace

std::optional<std::uint32_t> parse_number_word(std::string_view token) {
  // Every token of a text passes through here: compare only words of the same length.
  for (std::size_t i = 0; i < kNumberWords.size(); ++i) {
    if (token.size() == kNumberWords[i].size() && core::ascii_iequals(token, kNumberWords[i])) {
      return static_cast<std::uint32_t>(i + 1);
    }
  }
  // from_chars takes no sign and only ASCII digits, so "-3" and " 3" fail as they should.
  return parse_unsigned<std::uint32_t>(token);
}

std::optional<std::vector<ListItem>> detect_spoken_list(std::string_view text) {
  const std::vector<std::string_view> tokens = tokens_of(text);
  if (tokens.size() < kMinTokens) return std::nullopt;

  // Runs parallel to `tokens`: an entry is set only where the token is a number from 1 to 20.
  std::vector<std::optional<std::uint32_t>> marker(tokens.size());
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    auto v = parse_number_word(tokens[i]);
    if (v && *v >= 1 && *v <= kMaxMarker) marker[i] = v;
  }

  // The earliest token at which the next attempt may start. It grows after each failed attempt, so
  // the loop ends once no "one" is left.
  std::size_t search = 0;
  while (true) {
    std::size_t start = search;
    while (start < tokens.size() && marker[start] != 1u) ++start;
    if (start >= tokens.size()) return std::nullopt;

    std::vector<ListItem> items;
    std::uint32_t expected = 1;
    std::size_t current = start;
    while (marker[current] == expected) {
      // The item runs up to the next expected number, or to one that is not above the current
      // number. A higher number stays in the text, so "one buy 5 eggs two milk" keeps the 5 in the
      // first item.
      std::size_t end = current + 1;
      while (end < tokens.size() && !(marker[end] && (*marker[end] == expected + 1 || *marker[end] <= expected))) ++end;
      const bool has_end = end < tokens.size();

      std::size_t first = current + 1;
      std::size_t last = end;  // one past the item's words
      while (first < last && is_filler(tokens[first])) ++first;
      while (last > first && is_filler(tokens[last - 1])) --last;
      // Counted after fillers are dropped from both ends, so "one eggs and then two milk" has a
      // first item of one word.
      const std::size_t words = last - first;
      // An empty or overlong item ends this attempt, but the items already collected still count.
      if (words == 0 || words > kMaxItemWords) break;

      std::string item_text;
      for (std::size_t k = first; k < last; ++k) {
        if (!item_text.empty()) item_text += ' ';
        item_text += tokens[k];
      }
      if (item_text[0] >= 'a' && item_text[0] <= 'z') item_text[0] = static_cast<char>(item_text[0] - 'a' + 'A');
      items.push_back(ListItem{expected, std::move(item_text)});
      ++expected;
      if (!has_end) break;
      // When the marker here repeats or goes back instead of continuing the count, the loop
      // condition ends the attempt.
      current = end;
    }
    if (items.size() >= kMinItems) return items;
    // The real list may begin later: in "one more thing one eggs two milk three bread" the first
    // attempt yields a single item, and the second, from the next "one", yields three.
    search = start + 1;
  }
}

std::vector<std::string> format_list_items(const std::vector<ListItem>& items) {
  std::vector<std::string> lines;
  lines.reserve(items.size());
  for (const ListItem& item : items) lines.push_back(numbered(item.number, item.text));
  return lines;
}

std::uint8_t parse_lang_patch_level(const std::optional<std::string>& value) {
  if (!value) return 0;
  return parse_unsigned<std::uint8_t>(core::trim(*value)).value_or(0);
}

std::uint8_t lang_patch_level(const core::Env& env) { return parse_lang_patch_level(env.lookup(kLangPatchLevelVar)); }

std::string number_first_item(std::string_view reference, std::string text, const core::Env& env) {
  if (lang_patch_level(env) == 0) return text;
  const core::Regex* glued = glued_number_re();
  const core::Regex* item = item_re();
  const core::Regex* numbered_start = numbered_start_re();
  if (glued == nullptr || item == nullptr || numbered_start == nullptr) return text;

  // Separates a number glued to a word, so "2eggs" is read as "2 eggs" and the first token is a
  // plain number.
  const std::string ref = glued->replace_first(reference, "$1 $2");
  auto ref_match = item->find(ref);
  // A number with nothing after it is not an item, so a reference of just "3" leaves the text
  // alone.
  if (!ref_match || core::trim(ref_match->group(ref, 2).value_or("")).empty()) return text;
  auto n = parse_number_word(ref_match->group(ref, 1).value_or(""));
  if (!n || *n < 1 || *n > 99) return text;

  if (numbered_start->is_match(text)) return text;
  auto text_match = item->find(text);
  if (!text_match) return text;
  std::string_view rest = core::trim(text_match->group(text, 2).value_or(""));
  // A text of a single word comes back unchanged.
  if (rest.empty()) return text;
  // For the reference "two eggs", the text "Two eggs" becomes "2. eggs", while "Eggs and milk"
  // does not start with that number and becomes "2. Eggs and milk".
  if (parse_number_word(text_match->group(text, 1).value_or("")) == n) return numbered(*n, rest);
  return numbered(*n, core::trim(text));
}

}  // namespace quillorin::postprocess
