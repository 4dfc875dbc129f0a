/*
 * Wraps PCRE2 for searching and replacing in UTF-8 text. Compiling first rewrites the pattern so
 * that white space and word boundaries follow fixed Unicode sets, then keeps the compiled code
 * with its group count and the pattern as given. Searches make their own match data and go through
 * match_at, which turns PCRE2's offsets into byte spans; finding all, counting and replacing share
 * one loop over the matches. A match call that fails is kept apart from one that finds nothing:
 * some methods report it, others fall back to what they have or to the unchanged text.
 */
#include "core/regex.h"

// Has to come before the include: it makes the unsuffixed pcre2_ names mean the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdint>
#include <utility>

#include "core/c_handle.h"

namespace quillorin::core {
namespace {

// Unicode White_Space, spelled out: PCRE2's \s under UCP is close to it but not equal (it
// follows its own Unicode tables; 10.42 also takes U+180E).
constexpr std::string_view kWhiteSpaceItems =
    R"(\t\n\x{0B}\f\r\x{20}\x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";
// Word characters of the Unicode simple word boundary (Alphabetic, marks, decimal digits,
// connector punctuation, ZWNJ and ZWJ); PCRE2's \w counts other numbers but no marks.
constexpr std::string_view kWordClass = R"([\p{Alphabetic}\p{M}\p{Nd}\p{Pc}\x{200C}\x{200D}])";

// A boundary has a word character on exactly one side; the negated form has one on both sides or
// on neither. In "cat", \b holds at 0 and 3, because a negative look also succeeds at the ends of
// the text. The outer (?:...) keeps the alternation from splitting the surrounding pattern and
// leaves the group numbers alone.
void append_boundary(std::string& out, bool negated) {
  const std::string w(kWordClass);
  if (!negated) {
    out += "(?:(?<=" + w + ")(?!" + w + ")|(?<!" + w + ")(?=" + w + "))";
  } else {
    out += "(?:(?<=" + w + ")(?=" + w + ")|(?<!" + w + ")(?!" + w + "))";
  }
}

using MatchData = CHandle<pcre2_match_data, pcre2_match_data_free>;

std::string pcre2_message(int code) {
  PCRE2_UCHAR buffer[256];
  int n = pcre2_get_error_message(code, buffer, sizeof buffer);
  if (n < 0) return "error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

// Length in bytes of the UTF-8 scalar that starts with `lead`.
std::size_t scalar_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

}  // namespace

// `pattern` is the text the caller gave, not the translated one, so that failure texts show what
// was written.
struct Regex::Code {
  CHandle<pcre2_code, pcre2_code_free> code;
  std::uint32_t group_count = 0;
  std::string pattern;
};

// The spans are byte offsets, so `subject` must be the text that was searched, and the view lives
// only as long as that text. A group that took no part gives nullopt, one that matched nothing
// gives an empty view.
std::optional<std::string_view> Regex::Match::group(std::string_view subject, std::size_t i) const {
  if (i >= groups.size() || !groups[i]) return std::nullopt;
  return subject.substr(groups[i]->begin, groups[i]->end - groups[i]->begin);
}

// Walks the pattern once, tracking whether it is inside a character class. Only \s, \S, \b and \B
// are rewritten; the rest is copied for PCRE2 to judge.
Result<std::string> regex_translate_pattern(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 64);
  bool in_class = false;
  std::size_t i = 0;
  auto copy_quoted = [&]() {  // at "\Q": copies through the matching "\E" (or the end)
    std::size_t end = p.find("\\E", i + 2);
    std::size_t stop = end == std::string_view::npos ? p.size() : end + 2;
    out.append(p.substr(i, stop - i));
    i = stop;
  };
  while (i < p.size()) {
    char c = p[i];
    if (c == '\\') {
      if (i + 1 >= p.size()) {
        out += c;  // PCRE2 reports the dangling escape
        ++i;
        continue;
      }
      char e = p[i + 1];
      // Between \Q and \E a backslash or bracket is plain text, so it must neither be translated
      // nor change `in_class`.
      if (e == 'Q') {
        copy_quoted();
        continue;
      }
      if (e == 's') {
        // Inside a class the items join the ones already there; outside they need brackets of
        // their own.
        if (in_class) {
          out += kWhiteSpaceItems;
        } else {
          out += '[';
          out += kWhiteSpaceItems;
          out += ']';
        }
      } else if (e == 'S') {
        // The complement of a set cannot be spelled as a list of items within a class, so the
        // pattern is refused.
        if (in_class) return err("regex " + std::string(p) + ": \\S inside a character class is not supported");
        out += "[^";
        out += kWhiteSpaceItems;
        out += ']';
      } else if ((e == 'b' || e == 'B') && !in_class) {
        append_boundary(out, e == 'B');
      } else {
        // Both characters are copied together, so the bracket in "\[" does not open a class and
        // the one in "\]" does not close it.
        out += c;
        out += e;
      }
      i += 2;
      continue;
    }
    if (!in_class) {
      if (c == '[') {
        in_class = true;
        out += c;
        ++i;
        // The caret is passed first so that in "[^]a]" the bracket after it is still seen as a
        // member.
        if (i < p.size() && p[i] == '^') out += p[i++];
        if (i < p.size() && p[i] == ']') out += p[i++];  // a leading "]" is a member
        continue;
      }
      out += c;
      ++i;
      continue;
    }
    // Inside a class.
    if (c == '[' && i + 1 < p.size() && p[i + 1] == ':') {
      // A POSIX name is copied whole, or the "]" of "[:alpha:]" would end the class early and a
      // later \s would get brackets of its own.
      std::size_t end = p.find(":]", i + 2);
      if (end != std::string_view::npos) {
        out.append(p.substr(i, end + 2 - i));
        i = end + 2;
        continue;
      }
    }
    if (c == ']') in_class = false;
    out += c;
    ++i;
  }
  return out;
}

Regex::Regex(std::unique_ptr<Code> code) : code_(std::move(code)) {}
// Defined after Code, since deleting one needs the complete type. A moved-from Regex holds no code
// and may only be assigned to or destroyed.
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

Result<Regex> Regex::compile(std::string_view pattern) {
  Q_TRY_ASSIGN(translated, regex_translate_pattern(pattern));
  CHandle<pcre2_compile_context, pcre2_compile_context_free> context(pcre2_compile_context_create(nullptr));
  if (!context) return err("regex " + std::string(pattern) + ": out of memory");
  // Set here so that the meaning of "." and \R does not depend on how the PCRE2 library was built.
  pcre2_set_newline(context.get(), PCRE2_NEWLINE_LF);
  pcre2_set_bsr(context.get(), PCRE2_BSR_UNICODE);

  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  // UCP gives \d and \w their Unicode meaning, DOLLAR_ENDONLY keeps "$" from matching before a
  // final line feed, and \C is refused because it could split a UTF-8 character.
  const std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | PCRE2_NEVER_BACKSLASH_C;
  pcre2_code* raw = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(), options,
                                  &error_code, &error_offset, context.get());
  if (raw == nullptr) {
    return err("regex " + std::string(pattern) + ": " + pcre2_message(error_code) + " at offset " +
               std::to_string(error_offset));
  }
  auto code = std::make_unique<Code>();
  code->code.reset(raw);
  code->pattern = std::string(pattern);
  // Without JIT (an unsupported platform, or no executable memory) the interpreter still works.
  (void)pcre2_jit_compile(raw, PCRE2_JIT_COMPLETE);
  std::uint32_t groups = 0;
  pcre2_pattern_info(raw, PCRE2_INFO_CAPTURECOUNT, &groups);
  code->group_count = groups;
  return Regex(std::move(code));
}

namespace {

// What one match call found: a match, none, or a failure that is no answer (a match, depth or
// heap limit reached, the JIT stack exhausted, no memory), with PCRE2's code.
struct MatchOutcome {
  bool matched = false;
  int failure = 0;
};

// A text that is not UTF-8 has no match by this adapter's rules; a resource limit is a failure.
int failure_of(int rc) {
  if (rc >= 0 || rc == PCRE2_ERROR_NOMATCH || rc == PCRE2_ERROR_PARTIAL) return 0;
  // These codes are negative and count downwards, so ERR1 is the upper end of the range.
  if (rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21) return 0;
  return rc;
}

// Runs one match; fills `out` on success. `checked` says the subject is known to be valid UTF-8.
MatchOutcome match_at(const pcre2_code* code, std::uint32_t group_count, pcre2_match_data* md, std::string_view subject,
                      std::size_t from, bool checked, Regex::Match& out) {
  // With the check off, PCRE2's behaviour on ill-formed text is undefined, so `checked` may be
  // true only after the whole subject was validated.
  std::uint32_t options = checked ? PCRE2_NO_UTF_CHECK : 0;
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), from, options, md, nullptr);
  if (rc < 0) return {false, failure_of(rc)};
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  out.groups.assign(group_count + 1, std::nullopt);
  // `rc` is one more than the highest group that was set. For "(a)|(b)|(c)" on "b" it is 3: group
  // 1 is unset, group 2 has a span, and group 3 keeps the nullopt from assign.
  for (std::uint32_t g = 0; g <= group_count && g < static_cast<std::uint32_t>(rc); ++g) {
    if (ov[2 * g] == PCRE2_UNSET) continue;
    out.groups[g] = Span{ov[2 * g], ov[2 * g + 1]};
  }
  return {true, 0};
}

// Calls `on_match` for each non-overlapping match left to right; stops after the first when
// `all` is false. Answers PCRE2's failure code when a match call failed (0 otherwise); the
// matches before it have been reported.
template <class F>
int for_each_match(const pcre2_code* code, std::uint32_t group_count, std::string_view subject, bool all,
                   F&& on_match) {
  // One validation here lets each match call below skip its own.
  if (!is_valid_utf8(subject)) return 0;
  MatchData md(pcre2_match_data_create_from_pattern(code, nullptr));
  if (!md) return PCRE2_ERROR_NOMEMORY;
  Regex::Match m;
  std::size_t from = 0;
  // The end of the text is a valid start, since an empty match can stand there: "a*" on "ab"
  // reports 0-1, 1-1 and 2-2.
  while (from <= subject.size()) {
    MatchOutcome found = match_at(code, group_count, md.get(), subject, from, true, m);
    if (!found.matched) return found.failure;
    Span w = *m.groups[0];
    on_match(m);
    if (!all) return 0;
    if (w.end > w.begin) {
      from = w.end;
    } else if (w.end < subject.size()) {
      // After an empty match the search must move on or it would find the same one again. It moves
      // by a whole character, so `from` never lands inside one: "x*" on "éa" matches at bytes 0, 2
      // and 3.
      from = w.end + scalar_length(static_cast<unsigned char>(subject[w.end]));
    } else {
      return 0;
    }
  }
  return 0;
}

// Expands $$, $N and ${N}; a "$" that starts none of these is copied as it stands.
void append_expansion(std::string& out, std::string_view subject, const Regex::Match& m, std::string_view repl) {
  std::size_t i = 0;
  while (i < repl.size()) {
    char c = repl[i];
    if (c != '$' || i + 1 >= repl.size()) {
      out += c;
      ++i;
      continue;
    }
    char n = repl[i + 1];
    if (n == '$') {
      out += '$';
      i += 2;
      continue;
    }
    std::size_t j = i + 1;
    bool braced = n == '{';
    if (braced) ++j;
    std::size_t digits_begin = j;
    std::size_t group = 0;
    // Digits are taken greedily, so "$12" is group 12, while "${1}2" is group 1 followed by "2".
    // The limit of six keeps the number small; a seventh digit is ordinary text, or in braces
    // makes the reference invalid.
    while (j < repl.size() && repl[j] >= '0' && repl[j] <= '9' && j - digits_begin < 6) {
      group = group * 10 + static_cast<std::size_t>(repl[j] - '0');
      ++j;
    }
    bool ok = j > digits_begin && (!braced || (j < repl.size() && repl[j] == '}'));
    if (!ok) {
      out += c;
      ++i;
      continue;
    }
    if (braced) ++j;
    // A group that does not exist or took no part writes nothing.
    if (auto g = m.group(subject, group)) out += *g;
    i = j;
  }
}

}  // namespace

std::string Regex::failure_text(int code) const { return "regex " + code_->pattern + ": " + pcre2_message(code); }

// The whole subject is passed with `from` as an offset, so lookbehinds and "^" still see the text
// before it. An offset past the end is no match, but one inside a character comes back as a
// failure.
Result<std::optional<Regex::Match>> Regex::try_find(std::string_view subject, std::size_t from) const {
  if (from > subject.size()) return std::optional<Match>();
  MatchData md(pcre2_match_data_create_from_pattern(code_->code.get(), nullptr));
  if (!md) return err(failure_text(PCRE2_ERROR_NOMEMORY));
  Match m;
  MatchOutcome found = match_at(code_->code.get(), code_->group_count, md.get(), subject, from, false, m);
  if (found.failure != 0) return err(failure_text(found.failure));
  if (!found.matched) return std::optional<Match>();
  return std::optional<Match>(std::move(m));
}

// A failed match call looks the same as no match here; try_find tells them apart.
std::optional<Regex::Match> Regex::find(std::string_view subject, std::size_t from) const {
  return try_find(subject, from).value_or(std::nullopt);
}

// If a match call fails partway, the matches found before it are returned and the failure is
// dropped; count does likewise.
std::vector<Regex::Match> Regex::find_all(std::string_view subject) const {
  std::vector<Match> out;
  for_each_match(code_->code.get(), code_->group_count, subject, true, [&](const Match& m) { out.push_back(m); });
  return out;
}

std::size_t Regex::count(std::string_view subject) const {
  std::size_t n = 0;
  for_each_match(code_->code.get(), code_->group_count, subject, true, [&](const Match&) { ++n; });
  return n;
}

// `copied` marks the end of the last match, and the text between matches is copied unchanged. With
// \d and "<$0>" on "a1b2" it goes from 0 to 2 to 4, giving "a<1>b<2>". A failure discards the
// partial result.
Result<std::string> Regex::replace(std::string_view subject, std::string_view replacement, bool all) const {
  std::string out;
  std::size_t copied = 0;
  bool matched = false;
  int failure = for_each_match(code_->code.get(), code_->group_count, subject, all, [&](const Match& m) {
    Span w = m.whole();
    if (!matched) out.reserve(subject.size() + 16);
    matched = true;
    out.append(subject.substr(copied, w.begin - copied));
    append_expansion(out, subject, m, replacement);
    copied = w.end;
  });
  if (failure != 0) return err(failure_text(failure));
  if (!matched) return std::string(subject);
  out.append(subject.substr(copied));
  return out;
}

Result<std::string> Regex::try_replace_all(std::string_view subject, std::string_view replacement) const {
  return replace(subject, replacement, true);
}

// On failure the subject comes back whole, never half replaced.
std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
  auto replaced = replace(subject, replacement, true);
  return replaced ? std::move(replaced).value() : std::string(subject);
}

std::string Regex::replace_first(std::string_view subject, std::string_view replacement) const {
  auto replaced = replace(subject, replacement, false);
  return replaced ? std::move(replaced).value() : std::string(subject);
}

}  // namespace quillorin::core
