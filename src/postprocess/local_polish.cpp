/*
 * Polishes a candidate text by sending one string through a fixed chain of passes in
 * apply_local_polish, each reading what the one before it left. The reference is consulted along
 * the way: it replaces a candidate that reads like a reply, sets how often a word may repeat, and
 * can supply a list or a leading number that the candidate lost. local_polish_transcript enters
 * the same chain with the transcript as both texts, after replacing its spoken commands. The
 * compiled cleanup patterns are kept between calls.
 */
#include "postprocess/local_polish.h"

#include <algorithm>
#include <iostream>
#include <array>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/regex.h"
#include "core/text.h"
#include "postprocess/period_words.h"
#include "postprocess/spoken_commands.h"
#include "postprocess/spoken_lists.h"
#include "postprocess/text_units.h"

namespace quillorin::postprocess {
namespace {

// Compared with text that is already lower-cased, so entries must be lower case. These count only
// at the very start, while kReplyPhrases may stand anywhere.
constexpr std::array<std::string_view, 11> kReplyOpenings{
    "sure",   "certainly",      "of course", "here is",      "here's",           "i can",
    "i will", "please provide", "as an ai",  "i'd be happy", "i would be happy",
};
constexpr std::array<std::string_view, 3> kReplyPhrases{
    "please provide the transcript",
    "transcript you would like formatted",
    "how can i help",
};

struct CleanupRule {
  std::string_view pattern;
  std::string_view replacement;
};
// The order matters, because clean_commas addresses the rules by index: "eggs comma milk" becomes
// "eggs , milk" under the first rule and "eggs, milk" under the second. Adding a rule also means
// raising the array size in cleanup_regexes and the indexes in clean_commas.
constexpr std::array<CleanupRule, 7> kCleanupRules{{
    {R"((?i)\bcomma\b)", ","},
    {R"(\s+,)", ","},
    {R"(,\s*,+)", ","},
    {R"(,\s*\.)", "."},
    {R"(\.\s*,)", ","},
    {R"(,([^\s\n\r,.;:!?]))", ", $1"},
    {R"((?i)\band\s*\.(\s|$))", "and$1"},
}};

// Compiled on first use and shared by every thread; a rule that failed to build stays
// nullopt and its pass is skipped.
const std::array<std::optional<core::Regex>, 7>& cleanup_regexes() {
  static const std::array<std::optional<core::Regex>, 7> compiled = [] {
    std::array<std::optional<core::Regex>, 7> out;
    for (std::size_t i = 0; i < kCleanupRules.size(); ++i) {
      auto re = core::Regex::compile(kCleanupRules[i].pattern);
      if (re.ok()) out[i].emplace(std::move(re).value());
    }
    return out;
  }();
  return compiled;
}

std::string apply_rule(std::size_t i, const std::string& text) {
  const auto& re = cleanup_regexes()[i];
  return re ? apply_cleanup_rule(*re, kCleanupRules[i].replacement, text) : text;
}

bool starts_with_any(std::string_view s, std::span<const std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return s.starts_with(p); });
}
bool contains_any(std::string_view s, std::span<const std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(), [&](std::string_view n) { return s.find(n) != s.npos; });
}

// The caller must trim first, since a leading blank would keep every opening from matching.
bool reads_as_reply(std::string_view trimmed) {
  if (trimmed.empty()) return false;
  const std::string t = core::full_lower(trimmed);
  return starts_with_any(t, kReplyOpenings) || contains_any(t, kReplyPhrases);
}

bool is_word_edge_kept(char32_t c) { return core::is_alphanumeric(c) || c == U'\'' || c == U'\u2019'; }

// Scans once from left to right and does not look again at what it inserted. `from` must not be
// empty: an empty match would leave `pos` where it is and the loop would not end.
std::string replace_all_literal(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = text.find(from, pos);
    if (hit == text.npos) break;
    out.append(text.substr(pos, hit - pos));
    out += to;
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

// Step 3: one pair of enclosing double quotes, straight or curly, in any pairing.
std::string strip_enclosing_quotes(std::string text) {
  // With fewer than two characters the first and last would be the same one, so a lone quote mark
  // stays as it is.
  if (core::scalar_count(text) < 2) return text;
  std::size_t i = 0;
  char32_t first = core::next_scalar(text, i);
  const std::size_t after_first = i;
  // The last character may take several bytes, so the index backs over UTF-8 continuation bytes to
  // its first one. In “Hello” with curly quotes (11 bytes) it goes from 10 to 8, and the 5 bytes
  // from 3 on are kept.
  std::size_t last_begin = text.size() - 1;
  while (last_begin > 0 && (static_cast<unsigned char>(text[last_begin]) & 0xC0) == 0x80) --last_begin;
  std::size_t j = last_begin;
  char32_t last = core::next_scalar(text, j);
  if ((first == U'"' || first == U'\u201C') && (last == U'"' || last == U'\u201D')) {
    return std::string(core::trim(std::string_view(text).substr(after_first, last_begin - after_first)));
  }
  return text;
}

// Step 5.
std::string collapse_dots(std::string text) {
  while (text.find("..") != std::string::npos) text = replace_all_literal(text, "..", ".");
  // Runs after the loop above, so that "done.. ." first becomes "done. ." and then "done.".
  text = replace_all_literal(text, ". .", ".");
  return std::string(core::trim(text));
}

// Step 6.
std::string clean_commas(std::string text) {
  // The last rule waits for the trim: in "milk and." the full stop then stands at the very end,
  // where the rule matches it with $ and leaves no blank behind.
  for (std::size_t i = 0; i < 6; ++i) text = apply_rule(i, text);
  text = std::string(core::trim(text));
  return apply_rule(6, text);
}

// Walks the words of one line, calling `visit(word, normal, run)` for every word with a
// non-empty normal form; `run` counts the word's repetition in a row (normal forms compared).
// Words with an empty normal form reset the run and reach `visit_empty`.
template <class Visit, class VisitEmpty>
void walk_runs(std::string_view line, Visit&& visit, VisitEmpty&& visit_empty) {
  // Both start afresh on each call, so a word that ends one line and begins the next is not a
  // repetition. "no No, no" is visited with runs 1, 2 and 3.
  std::string previous;
  std::size_t run = 0;
  for (std::string_view word : split_words(line)) {
    std::string normal = normalize_word(word);
    if (normal.empty()) {
      previous.clear();
      run = 0;
      visit_empty(word);
      continue;
    }
    if (run > 0 && normal == previous) {
      ++run;
    } else {
      run = 1;
      previous = normal;
    }
    visit(word, normal, run);
  }
}

// Step 7.
std::string limit_repeated_words(std::string_view reference, std::string_view text) {
  // For each normal form, the longest run found in any line of the reference. With the reference
  // "no no go", the text "no no no go go" keeps two "no" and one "go".
  std::unordered_map<std::string, std::size_t> longest_run;
  for (std::string_view line : core::split_lines(reference)) {
    walk_runs(
        line,
        [&](std::string_view, const std::string& normal, std::size_t run) {
          auto& stored = longest_run[normal];
          stored = std::max(stored, run);
        },
        [](std::string_view) {});
  }

  // A word missing from the reference has no run to be measured by, so up to two in a row are
  // kept.
  constexpr std::size_t kAllowanceWhenUnseen = 2;
  std::string out;
  out.reserve(text.size());
  bool first_line = true;
  for (std::string_view line : core::split_lines(text)) {
    if (!first_line) out += '\n';
    first_line = false;
    bool first_word = true;
    // Also serves as visit_empty below, so a lone dash or other word without a normal form is kept
    // whatever the counts say. Words are joined again by one blank, whatever white space stood
    // between them.
    auto keep = [&](std::string_view word) {
      if (!first_word) out += ' ';
      first_word = false;
      out += word;
    };
    walk_runs(
        line,
        [&](std::string_view word, const std::string& normal, std::size_t run) {
          auto it = longest_run.find(normal);
          std::size_t allowance = it == longest_run.end() ? kAllowanceWhenUnseen : it->second;
          if (run <= allowance) keep(word);
        },
        keep);
  }
  return out;
}

// Step 8.
std::string format_spoken_list(std::string_view reference, std::string text) {
  // The cleaned text is tried first; the reference helps when the list can no longer be recognised
  // in it. The lines found replace the whole text.
  auto items = detect_spoken_list(text);
  if (!items) items = detect_spoken_list(reference);
  if (!items) return text;
  std::string out;
  for (const std::string& line : format_list_items(*items)) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

// Marks that may directly follow a sentence mark, so that "Really?!" and a quote closed after a
// full stop are not pulled apart.
bool is_closing(char32_t c) {
  switch (c) {
    case U',':
    case U'.':
    case U';':
    case U':':
    case U'!':
    case U'?':
    case U')':
    case U']':
    case U'}':
    case U'"':
    case U'\'': return true;
    default: return false;
  }
}

// Step 10.
std::string space_sentences(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  std::size_t i = 0;
  // Tells whether the previous character was a sentence mark. The blank is added only when the
  // next character arrives, so none is added at the end: "Hi.There!" gives "Hi. There!".
  bool after_mark = false;
  while (i < text.size()) {
    std::size_t at = i;
    char32_t c = core::next_scalar(text, i);
    if (after_mark && !core::is_white_space(c) && !is_closing(c)) out += ' ';
    out.append(text.substr(at, i - at));
    after_mark = c == U'.' || c == U'!' || c == U'?';
  }
  return out;
}

}  // namespace

std::string apply_cleanup_rule(const core::Regex& rule, std::string_view replacement, const std::string& text) {
  auto replaced = rule.try_replace_all(text, replacement);
  if (replaced) return std::move(replaced).value();
  // A step that cannot finish changes nothing: a text replaced part of the way reads as done.
  std::cerr << "[local-polish] warn cleanup_step_skipped reason=" << replaced.error() << std::endl;
  return text;
}

// Works in two scans: the first finds where the word proper begins, the second remembers the end
// of the last character worth keeping. Marks inside survive, so "(Well-known)," gives
// "well-known".
std::string normalize_word(std::string_view word) {
  std::size_t begin = 0;
  while (begin < word.size()) {
    std::size_t next = begin;
    if (is_word_edge_kept(core::next_scalar(word, next))) break;
    begin = next;
  }
  // Starting at `begin` makes the result empty when the word holds nothing but marks.
  std::size_t end = begin;
  std::size_t i = begin;
  while (i < word.size()) {
    char32_t c = core::next_scalar(word, i);
    if (is_word_edge_kept(c)) end = i;
  }
  return core::full_lower(word.substr(begin, end - begin));
}

bool looks_like_assistant_reply(std::string_view text) { return reads_as_reply(core::trim(text)); }

std::string apply_local_polish(std::string_view reference, std::string_view candidate, const core::Env& env) {
  std::string_view trimmed_candidate = core::trim(candidate);
  if (trimmed_candidate.empty()) return {};
  // A reply is discarded whole; from here on the reference takes its place as the text to polish.
  std::string text(reads_as_reply(trimmed_candidate) ? core::trim(reference) : trimmed_candidate);
  text = strip_enclosing_quotes(std::move(text));
  text = replace_period_words(text);  // steps 1 and 3 left it trimmed, as step 4 wants it
  // Also trims off the blanks that replace_period_words leaves at both ends.
  text = collapse_dots(std::move(text));
  text = clean_commas(std::move(text));
  text = limit_repeated_words(reference, text);
  text = format_spoken_list(reference, std::move(text));
  // Has to follow the list step: a text that already starts with "1. " is recognised there and
  // gets no second number.
  text = number_first_item(reference, std::move(text), env);
  text = space_sentences(text);
  return std::string(core::trim(text));
}

std::string local_polish_transcript(std::string_view raw_transcript, const core::Env& env) {
  std::string_view trimmed = core::trim(raw_transcript);
  if (trimmed.empty()) return {};
  const std::string spoken = replace_spoken_commands(trimmed);
  // With the same text on both sides, the fallback for replies changes nothing, and the speaker's
  // own repetitions set the limit on repeated words.
  return apply_local_polish(spoken, spoken, env);
}

}  // namespace quillorin::postprocess
