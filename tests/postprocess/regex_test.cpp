#include "core/regex.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/text.h"

namespace quillorin::core {
namespace {

Regex must(Result<Regex> r) {
  if (!r.ok()) {
    ADD_FAILURE() << r.error();
    return std::move(Regex::compile("(*FAIL)")).value();
  }
  return std::move(r).value();
}

std::string utf8(char32_t c) {
  std::string s;
  append_utf8(s, c);
  return s;
}

// \s and \S must be exactly White_Space and its complement over every scalar value; PCRE2's
// own \s also takes U+180E.
TEST(RegexTest, WhiteSpaceClassIsTheUnicodeProperty) {
  const Regex space = must(Regex::compile(R"(^\s$)"));
  const Regex non_space = must(Regex::compile(R"(^\S$)"));
  const Regex in_class = must(Regex::compile(R"(^[\sx]$)"));
  const Regex negated_class = must(Regex::compile(R"(^[^\sx]$)"));
  for (char32_t c = 0; c < 0x110000; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const std::string s = utf8(c);
    const bool ws = is_white_space(c);
    if (space.is_match(s) != ws || non_space.is_match(s) == ws || in_class.is_match(s) != (ws || c == 'x') ||
        negated_class.is_match(s) == (ws || c == 'x')) {
      FAIL() << "U+" << std::hex << static_cast<unsigned>(c) << " white_space=" << ws;
    }
  }
}

TEST(RegexTest, EngineConventions) {
  struct Case {
    const char* pattern;
    std::string subject;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"a.b", "a\nb", false},  // "." stops at a line feed
      {"a.b", "a\rb", true},   // but not at a carriage return
      {"a$", "a\n", false},    // "$" is the end of the whole text
      {"a$", "a", true},
      {"(?m)^b", "a\nb", true},  // (?m) lets "^" start every line
      {"^b", "a\nb", false},
      {R"(^\d$)", "\u0663", true},              // any decimal digit (ARABIC-INDIC THREE)
      {R"(^\d$)", "\u00b2", false},             // superscript two is no decimal digit
      {"(?i)^stra\u00dfe$", "STRASSE", false},  // simple case folding only
      {"(?i)^\u00e9t\u00e9$", "\u00c9T\u00c9", true},
      {R"(\bcomma\b)", "comma\u0301", false},  // a combining mark continues the word
      {R"(\bcomma\b)", "\u00e9comma", false},
      {R"(\bcomma\b)", "comma\u00b2", true},  // other numbers do not
      {R"(\bcomma\b)", "(comma)", true},
      {R"(\Bmm\B)", "comma", true},
      {R"(^[\b]$)", "\b", true},     // inside a class \b stays backspace
      {R"(^[]\s]+$)", "] ]", true},  // a leading "]" is a class member
      {R"(^\Q\s\E$)", "\\s", true},  // quoted text is literal
      {R"(^[[:alpha:]\s]+$)", "ab c", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " on " + c.subject);
    EXPECT_EQ(must(Regex::compile(c.pattern)).is_match(c.subject), c.matches);
  }
}

TEST(RegexTest, ReplacementsAndMatches) {
  struct Case {
    const char* pattern;
    const char* subject;
    const char* replacement;
    std::string all;
    std::string first;
  };
  const std::vector<Case> cases = {
      {"(a)(x)?", "aba", "[$1|$2]", "[a|]b[a|]", "[a|]ba"},
      {"(a)", "aa", "${1}1$$", "a1$a1$", "a1$a"},
      {"a", "aaa", "$9$x", "$x$x$x", "$xaa"},               // unknown group empty, bare "$" literal
      {",\\s*,+", "a, ,, b,,c", ",", "a, b,c", "a, b,,c"},  // matches never overlap
      {"x*", "ab", "-", "-a-b-", "-ab"},                    // empty matches move on a character
      {"z", "abc", "-", "abc", "abc"},
      {"\u00e9", "caf\u00e9 \u00e9t\u00e9", "e", "cafe ete", "cafe \u00e9t\u00e9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " on " + c.subject);
    const Regex re = must(Regex::compile(c.pattern));
    EXPECT_EQ(re.replace_all(c.subject, c.replacement), c.all);
    EXPECT_EQ(re.replace_first(c.subject, c.replacement), c.first);
  }

  const Regex re = must(Regex::compile(R"((\d)|([a-z]))"));
  const std::string subject = "1a-2";
  auto all = re.find_all(subject);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].group(subject, 1), "1");
  EXPECT_FALSE(all[0].group(subject, 2).has_value());
  EXPECT_EQ(all[1].group(subject, 2), "a");
  EXPECT_EQ(all[2].whole().begin, 3u);
  EXPECT_EQ(re.count(subject), 3u);
}

TEST(RegexTest, FindFromAnOffsetSeesTheTextBefore) {
  const Regex boundary = must(Regex::compile(R"(\bcat)"));
  EXPECT_FALSE(boundary.find("bobcat", 3).has_value());  // "b" before the offset: no boundary
  auto m = boundary.find("a cat", 1);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->whole().begin, 2u);
  EXPECT_FALSE(must(Regex::compile("^cat")).find("a cat", 2).has_value());  // "^" stays the start
  EXPECT_FALSE(boundary.find("cat", 4).has_value());
}

TEST(RegexTest, InvalidTextNeverMatchesAndBadPatternsAreErrors) {
  const Regex re = must(Regex::compile("a"));
  EXPECT_FALSE(re.is_match("a\xff"));
  EXPECT_EQ(re.replace_all("a\xff", "b"), "a\xff");
  EXPECT_EQ(re.count("\xc3"), 0u);

  auto bad = Regex::compile("(unclosed");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("(unclosed"), std::string::npos);
  EXPECT_NE(bad.error().find("offset"), std::string::npos);
  EXPECT_FALSE(Regex::compile(R"([\S])").ok());
}

// Nested quantifiers on a text that almost matches backtrack past PCRE2's match limit: that is
// an error, never a quiet "no match" or a text replaced part of the way.
TEST(RegexTest, AMatchPcre2GivesUpOnIsAnError) {
  const Regex re = must(Regex::compile("(a+)+$"));
  const std::string text = "x aa " + std::string(40, 'a') + "b";
  auto found = re.try_find(text);
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().rfind("regex (a+)+$: ", 0), 0u) << found.error();
  EXPECT_NE(found.error().find("limit"), std::string::npos) << found.error();
  auto replaced = re.try_replace_all("aa\n" + text, "<$1>");
  ASSERT_FALSE(replaced.ok());
  EXPECT_EQ(replaced.error(), found.error());
  EXPECT_EQ(re.replace_all(text, "<$1>"), text);  // unchanged, not half done
  // Plain no-match and invalid UTF-8 stay answers, not errors.
  EXPECT_EQ(*re.try_find("b"), std::nullopt);
  EXPECT_EQ(*re.try_find("a\xff"), std::nullopt);
  EXPECT_EQ(*re.try_replace_all("ba", "<$1>"), "b<a>");
}

// One compiled expression serves many threads at once (run under the thread sanitizer too).
TEST(RegexTest, SharedAcrossThreads) {
  const Regex re = must(Regex::compile(R"(,([^\s,]))"));
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) wrong[t] += re.replace_all("1,000,000", ", $1") != "1, 000, 000";
    });
  }
  for (auto& th : threads) th.join();
  for (int w : wrong) EXPECT_EQ(w, 0);
}

}  // namespace
}  // namespace quillorin::core
