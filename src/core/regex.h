#pragma once
// Regular expressions over PCRE2 with the conventions the text processing is written in.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/text.h"

namespace quillorin::core {

/// A compiled regular expression: Perl-like syntax on UTF-8 text with Unicode-aware classes.
///
/// Conventions, fixed for every pattern:
/// - UTF and Unicode properties: \d is any decimal digit (Nd), (?i) folds case by Unicode rules.
/// - \s is exactly the Unicode White_Space property and \S its complement. PCRE2's own \s
///   depends on the release and its Unicode tables (10.42 also takes U+180E MONGOLIAN VOWEL
///   SEPARATOR), so the pattern is rewritten with an explicit class before it is compiled.
/// - \b and \B are Unicode word boundaries whose word characters are Alphabetic, marks, decimal
///   digits, connector punctuation and the two join controls (rewritten the same way).
/// - "." matches anything but a line feed; "$" is the end of the whole text unless (?m) is
///   given; "^" is the start of the text, or of every line under (?m).
/// - \s, \b and their upper-case forms are not rewritten inside \Q...\E; \S is refused inside a
///   character class, and (?x) comments are not understood by the rewrite.
///
/// Compile once and share: a Regex is immutable and every member is safe to call from any
/// number of threads at once (each call uses its own match data). Move-only.
class Regex {
 public:
  /// One match: the span of the whole match and of each capture group (group 0 is the whole
  /// match; a group that took no part is nullopt).
  struct Match {
    std::vector<std::optional<Span>> groups;

    Span whole() const { return *groups[0]; }
    /// The text of group `i` in `subject`, or nullopt when it took no part.
    std::optional<std::string_view> group(std::string_view subject, std::size_t i) const;
  };

  /// Compiles `pattern` (JIT when the platform has it). The error text names the pattern and
  /// PCRE2's message with its offset.
  static Result<Regex> compile(std::string_view pattern);

  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  ~Regex();

  /// The leftmost match that starts at or after byte offset `from` (which must lie on a
  /// character boundary). Lookbehind and \b see the text before `from`; "^" stays the start of
  /// the text. Invalid UTF-8 never matches. A match that PCRE2 gave up on (its match, depth or
  /// heap limit, the JIT stack) is an error naming the pattern and PCRE2's message.
  Result<std::optional<Match>> try_find(std::string_view subject, std::size_t from = 0) const;
  /// try_find for callers that read a match PCRE2 gave up on as no match.
  std::optional<Match> find(std::string_view subject, std::size_t from = 0) const;
  /// Whether the pattern matches anywhere (a match PCRE2 gave up on counts as none).
  bool is_match(std::string_view subject) const { return find(subject).has_value(); }
  /// Every non-overlapping match, left to right. After an empty match the search goes on one
  /// character further.
  /// (A match PCRE2 gave up on ends the list there.)
  std::vector<Match> find_all(std::string_view subject) const;
  /// Number of non-overlapping matches.
  std::size_t count(std::string_view subject) const;

  /// Replaces every non-overlapping match, left to right. In `replacement`, "$n" and "${n}"
  /// stand for capture group n (empty when it took no part) and "$$" for "$"; any other "$" is
  /// itself. A match PCRE2 gave up on fails the whole replacement (as try_find words it), so
  /// no caller takes a text replaced only part of the way for a finished one.
  Result<std::string> try_replace_all(std::string_view subject, std::string_view replacement) const;
  /// try_replace_all that answers `subject` unchanged when PCRE2 gave up.
  std::string replace_all(std::string_view subject, std::string_view replacement) const;
  /// Replaces the first match only (unchanged when PCRE2 gave up).
  std::string replace_first(std::string_view subject, std::string_view replacement) const;

 private:
  struct Code;
  explicit Regex(std::unique_ptr<Code> code);
  Result<std::string> replace(std::string_view subject, std::string_view replacement, bool all) const;
  std::string failure_text(int pcre2_code) const;

  std::unique_ptr<Code> code_;
};

/// The expression when `compiled` holds one, else nullptr: for callers that keep the result of
/// a compile in a static and skip their work when it failed.
inline const Regex* regex_or_null(const Result<Regex>& compiled) { return compiled.ok() ? &compiled.value() : nullptr; }

/// The pattern text PCRE2 compiles for `pattern` under the conventions above (exposed for
/// tests and diagnostics).
Result<std::string> regex_translate_pattern(std::string_view pattern);

}  // namespace quillorin::core
