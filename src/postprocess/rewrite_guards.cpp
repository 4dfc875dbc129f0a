/*
 * Compares a model's output with the raw transcript and names the first reason to refuse it.
 * guard_rewrite_output looks for suspicious shapes in the output first, and turns to the
 * transcript to see whether the speaker gave cause for them. Its last test compares vocabulary,
 * using the same normal forms as the local polish. Patterns are compiled once on first use, and
 * one that cannot be built makes its test find nothing.
 */
#include "postprocess/rewrite_guards.h"

#include <algorithm>
#include <array>
#include <string>
#include <unordered_set>

#include "core/regex.h"
#include "core/text.h"
#include "postprocess/local_polish.h"
#include "postprocess/text_units.h"

namespace quillorin::postprocess {
namespace {

// Searched as plain substrings of lower-cased text, so entries must be lower case.
constexpr std::array<std::string_view, 10> kListRequests{
    "start bullet list",    "bullet list",  "make a bullet list", "start numbered list", "numbered list",
    "make a numbered list", "bullet point", "end list",           "end of list",         "that's the list",
};
constexpr std::array<std::string_view, 5> kExplanatoryTerms{
    "supports", "used for", "standard for", "protocol", "communication",
};

constexpr std::size_t kMinMarkers = 3;
constexpr std::size_t kMinShortLines = 3;
constexpr std::size_t kShortLineWords = 7;
// This ratio and the two minimums below must all be met before an output is refused, so short
// outputs are not judged by the ratio alone.
constexpr float kMaxNovelRatio = 0.3f;
constexpr std::size_t kMinNovelWords = 3;
constexpr std::size_t kMinOutputWords = 7;

const core::Regex* list_item_re() {
  static const auto re = core::Regex::compile("^\\s*(?:[-*\u2022]\\s+|\\d+\\.\\s+)");
  return core::regex_or_null(re);
}
// Group 1 holds a number or number word, group 2 a single letter; has_enumeration relies on that
// numbering. The separators at both sides belong to the match.
const core::Regex* enumerator_re() {
  static const auto re = core::Regex::compile(
      R"((?i)(?:^|[\s,.;:])(?:([1-9]|10|one|two|three|four|five|six|seven|eight|nine|ten|first|second|third)|([a-z]))(?:[\s,.;:]|$))");
  return core::regex_or_null(re);
}
// The (?m) flag lets ^ match at every line start, so counting matches over the whole output counts
// labels such as "Speed: ".
const core::Regex* label_line_re() {
  static const auto re = core::Regex::compile("(?im)^\\s*[-*\u2022]?\\s*[A-Za-z0-9\\.\\- ]{2,40}:\\s+");
  return core::regex_or_null(re);
}

// Numbers and letters are counted apart, so two of one kind and one of the other are not enough.
// "one eggs two milk three bread" reaches three numbers. Only the letters a to h count, which
// leaves out the pronoun "i".
bool has_enumeration(const std::string& lowered) {
  const core::Regex* re = enumerator_re();
  if (re == nullptr) return false;
  std::size_t numbered = 0;
  std::size_t letters = 0;
  for (const auto& m : re->find_all(lowered)) {
    if (m.groups[1]) {
      ++numbered;
    } else if (auto letter = m.group(lowered, 2);
               letter && letter->size() == 1 && (*letter)[0] >= 'a' && (*letter)[0] <= 'h') {
      ++letters;
    }
  }
  return numbered >= kMinMarkers || letters >= kMinMarkers;
}

// Counts how many different terms occur; repeating one term does not raise the result.
std::size_t count_terms(const std::string& lowered) {
  return static_cast<std::size_t>(std::count_if(kExplanatoryTerms.begin(), kExplanatoryTerms.end(),
                                                [&](std::string_view t) { return lowered.find(t) != lowered.npos; }));
}

bool is_non_derivative(std::string_view raw, std::string_view output) {
  // A set of normal forms, so case and surrounding marks do not make a word new: "Eggs," in the
  // output matches "eggs" in the transcript.
  std::unordered_set<std::string> said;
  for (std::string_view word : split_words(raw)) {
    std::string normal = normalize_word(word);
    if (!normal.empty()) said.insert(std::move(normal));
  }
  std::size_t total = 0;
  std::size_t novel = 0;
  for (std::string_view word : split_words(output)) {
    std::string normal = normalize_word(word);
    if (normal.empty()) continue;
    ++total;
    if (!said.contains(normal)) ++novel;
  }
  // An output made only of marks has no words to compare, and this return also keeps the division
  // below from having a zero divisor.
  if (total == 0) return false;
  const float ratio = static_cast<float>(novel) / static_cast<float>(total);
  // With 3 new words out of 9 the ratio is about 0.33 and the output is refused. With 3 out of 6
  // it is higher, but six words are below the minimum and the output passes.
  return ratio > kMaxNovelRatio && novel >= kMinNovelWords && total >= kMinOutputWords;
}

}  // namespace

std::size_t count_list_item_lines(std::string_view text) {
  const core::Regex* re = list_item_re();
  if (re == nullptr) return 0;
  std::size_t n = 0;
  for (std::string_view line : core::split_lines(text)) {
    if (re->is_match(line)) ++n;
  }
  return n;
}

bool raw_has_list_intent(std::string_view raw) {
  const std::string lowered = core::full_lower(raw);
  if (std::any_of(kListRequests.begin(), kListRequests.end(),
                  [&](std::string_view p) { return lowered.find(p) != lowered.npos; })) {
    return true;
  }
  if (has_enumeration(lowered)) return true;
  if (count_list_item_lines(raw) >= 2) return true;
  std::size_t short_lines = 0;
  for (std::string_view line : core::split_lines(raw)) {
    // Empty lines have no words and are not counted; a line of one to six words is short.
    std::size_t words = split_words(line).size();
    if (words > 0 && words < kShortLineWords) ++short_lines;
  }
  return short_lines >= kMinShortLines;
}

std::optional<std::string_view> guard_rewrite_output(std::string_view raw, std::string_view output) {
  if (core::is_blank(output)) return kRejectedEmptyOutput;
  if (looks_like_assistant_reply(output)) return kRejectedAssistantReply;

  // The list intent of raw is needed by two tests; work it out once, and only when asked.
  std::optional<bool> intent;
  auto list_intent = [&] {
    if (!intent) intent = raw_has_list_intent(raw);
    return *intent;
  };

  // The output is tested first, so the transcript is searched for list intent only if there are at
  // least two list lines to justify.
  if (count_list_item_lines(output) >= 2 && !list_intent()) return kRejectedGeneratedList;

  const std::string lowered_output = core::full_lower(output);
  if (count_terms(lowered_output) >= 2) {
    const core::Regex* labels = label_line_re();
    // A single explanatory term in the transcript is enough to excuse the output, since the
    // speaker was then using such language too.
    if (labels != nullptr && labels->count(output) >= 2 && !list_intent() && count_terms(core::full_lower(raw)) == 0) {
      return kRejectedAssistantStructure;
    }
  }

  if (is_non_derivative(raw, output)) return kRejectedNonDerivative;
  return std::nullopt;
}

}  // namespace quillorin::postprocess
