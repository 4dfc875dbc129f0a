#include "postprocess/spoken_commands.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillorin::postprocess {
namespace {

struct Case {
  std::string input;
  std::string expected;
};

void expect_all(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE("input: [" + c.input + "]");
    EXPECT_EQ(replace_spoken_commands(c.input), c.expected);
  }
}

// Every entry once, between two words, with its replacement spelt out independently.
TEST(SpokenCommandsTest, EachEntryBetweenWords) {
  expect_all({
      {"a new paragraph b", "a\n\nb"},
      {"a nuevo p\u00e1rrafo b", "a\n\nb"},
      {"a nouveau paragraphe b", "a\n\nb"},
      {"a new line b", "a\n\nb"},
      {"a next line b", "a\nb"},
      {"a nueva l\u00ednea b", "a\nb"},
      {"a nouvelle ligne b", "a\nb"},
      {"a tab b", "a\tb"},
      {"a indent b", "a\tb"},
      {"a period b", "a. b"},
      {"a full stop b", "a. b"},
      {"a punto b", "a. b"},
      {"a comma b", "a, b"},
      {"a coma b", "a, b"},
      {"a virgule b", "a, b"},
      {"a question mark b", "a? b"},
      {"a exclamation point b", "a! b"},
      {"a exclamation mark b", "a! b"},
      {"a exclamation b", "a! b"},
      {"a colon b", "a: b"},
      {"a semicolon b", "a; b"},
      {"a em dash b", "a \u2014 b"},
      {"a ellipsis b", "a\u2026 b"},
      {"a dot dot dot b", "a\u2026 b"},
      {"a open quote b", "a\u201cb"},
      {"a close quote b", "a\u201db"},
      {"a open paren b", "a(b"},
      {"a open parenthesis b", "a(b"},
      {"a close paren b", "a)b"},
      {"a close parenthesis b", "a)b"},
      {"a hyphen b", "a-b"},
  });
  EXPECT_EQ(spoken_command_table().size(), 31u);
}

TEST(SpokenCommandsTest, MatchingCaseAndWordEdges) {
  expect_all({
      {"hello comma world", "hello, world"},
      {"Hello NEW LINE world", "Hello\n\nworld"},                    // case ignored, neighbours keep theirs
      {"hola NUEVO P\u00c1RRAFO adi\u00f3s", "hola\n\nadi\u00f3s"},  // full lower-casing of accents
      {"uno Nueva L\u00cdnea dos", "uno\ndos"},
      {"uno nueva linea dos", "uno nueva linea dos"},  // the accent is part of the phrase
      {"bonjour virgule monde", "bonjour, monde"},
      {"fin nouveau paragraphe suite", "fin\n\nsuite"},
      {"new paragraph hello", "hello"},  // at either end, then trimmed
      {"hello new line", "hello"},
      {"hello period.", "hello period."},  // a phrase needs blanks on both sides
      {"renew paragraphs", "renew paragraphs"},
      {"comma-separated", "comma-separated"},
      {"", ""},
      {"comma", ","},
      {"new line", ""},
  });
}

TEST(SpokenCommandsTest, SequencesFollowTableOrderWithoutRescan) {
  expect_all({
      {"comma comma", ", comma"},               // the first match took the second's blank
      {"hello  comma world", "hello , world"},  // nothing collapsed
      {"period comma", ".,"},                   // row 10 leaves a blank for row 13
      {"comma period", "comma."},               // but not the other way round
      {"punto y coma", ". y,"},
      {"he said open quote hi close quote", "he said\u201chi\u201d"},
      {"see open paren page close paren", "see(page)"},
      {"well hyphen known", "well-known"},
      {"yes em dash no", "yes \u2014 no"},
      {"a new paragraph new paragraph b", "a\n\nnew paragraph b"},
  });
}

// Matches after earlier replacements and multi-byte characters (some of which lower-case to
// longer forms) still map back to the right stretch of the text.
TEST(SpokenCommandsTest, NonAsciiTextAroundReplacements) {
  expect_all({
      {"\u0130 open quote \u00d6 close quote \u00fc comma \u1e9e", "\u0130\u201c\u00d6\u201d\u00fc, \u1e9e"},
      {"\u00c9T\u00c9 open quote \u00c7a va close quote new line \u0130stanbul comma fin",
       "\u00c9T\u00c9\u201c\u00c7a va close quote\n\n\u0130stanbul, fin"},
      {"caf\u00e9 EM DASH th\u00e9 ellipsis \u0130 COMMA x", "caf\u00e9 \u2014 th\u00e9\u2026 \u0130, x"},
  });
}

}  // namespace
}  // namespace quillorin::postprocess
