#include "postprocess/local_polish.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "postprocess/spoken_lists.h"

namespace quillorin::postprocess {
namespace {

struct PolishCase {
  std::string reference;
  std::string candidate;
  std::string expected;
};

void expect_polish(const std::vector<PolishCase>& cases, const core::Env& env) {
  for (const PolishCase& c : cases) {
    SCOPED_TRACE("reference: [" + c.reference + "] candidate: [" + c.candidate + "]");
    EXPECT_EQ(apply_local_polish(c.reference, c.candidate, env), c.expected);
  }
}

// Cases where reference and candidate are the same text.
std::vector<PolishCase> same(const std::vector<std::pair<std::string, std::string>>& rows) {
  std::vector<PolishCase> out;
  for (const auto& [in, expected] : rows) out.push_back({in, in, expected});
  return out;
}

TEST(LocalPolishTest, AStepPcre2GivesUpOnKeepsTheTextItWasGiven) {
  auto rule = core::Regex::compile("(a+)+,");
  ASSERT_TRUE(rule.ok());
  const std::string text = "aa, " + std::string(40, 'a') + "b,";
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(apply_cleanup_rule(*rule, "$1;", text), text);
  const std::string warned = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(warned.rfind("[local-polish] warn cleanup_step_skipped reason=regex (a+)+,: ", 0), 0u) << warned;
  EXPECT_EQ(apply_cleanup_rule(*rule, "$1;", "aa, b"), "aa; b");
}

TEST(LocalPolishTest, EmptyAndAssistantReplies) {
  core::Env env;
  expect_polish(
      {
          {"words in the reference", "", ""},
          {"words in the reference", " \t\n\u3000", ""},
          {"  hello comma there  ", "Please provide the transcript you would like formatted.", "hello, there"},
          {"the plan is set", "Sure, here is the formatted text: the plan is set", "the plan is set"},
      },
      env);
}

TEST(LocalPolishTest, EnclosingQuotesGoOnce) {
  core::Env env;
  expect_polish(same({
                    {"\"hello world\"", "hello world"},
                    {"\u201chello world\u201d", "hello world"},
                    {"\"hello world\u201d", "hello world"},
                    {"\u201chello world\"", "hello world"},
                    {"\" spaced \"", "spaced"},
                    {"\"\"twice\"\"", "\"twice\""},
                    {"\"only the start", "\"only the start"},
                    {"\"", "\""},
                }),
                env);
}

TEST(LocalPolishTest, PeriodWordsAndDots) {
  core::Env env;
  expect_polish(same({
                    {"Thanks period", "Thanks."},
                    {"Thanks, period.", "Thanks."},
                    {"end. period", "end."},
                    {"Thanks PERIOD", "Thanks."},
                    {"the periodic table", "the. ic table"},  // the bare patterns need no word edge
                    {"superperiod", "super."},
                    {"period period period", "."},
                    {"wait...", "wait."},
                    {"wait\u2026", "wait\u2026"},
                    {"a. . b", "a. b"},
                    {"\u00c9T\u00c9 period. \u0130 period", "\u00c9T\u00c9. \u0130."},
                    {"\u00dcn\u00ef period period", "\u00dcn\u00ef."},
                    {"per\u0130od", "per\u0130od"},  // U+0130 lower-cases to two characters
                }),
                env);
}

// The seven clean-up expressions and their order.
TEST(LocalPolishTest, CommaExpressions) {
  core::Env env;
  expect_polish(same({
                    {"apples comma bananas", "apples, bananas"},
                    {"apples COMMA bananas", "apples, bananas"},
                    {"commas stay", "commas stay"},
                    {"apples , , bananas", "apples, bananas"},
                    {"apples\u0085, bananas", "apples, bananas"},  // NEL is white space
                    {"1,000", "1, 000"},
                    {"yes,. no", "yes. no"},
                    {"yes., no", "yes, no"},
                    {"a,b;c", "a, b;c"},
                    {"Bread and.", "Bread and"},
                    {"bread AND. milk", "bread and milk"},
                    {"sand. castle", "sand. castle"},
                }),
                env);
}

TEST(LocalPolishTest, RepeatedWordLimitAndLines) {
  core::Env env;
  expect_polish(
      {
          {"I I think so", "I I I think so", "I I think so"},
          {"we should go", "go go go now", "go now"},
          {"good", "very very very good", "very very good"},
          {"the end", "The the end", "The end"},  // normalised forms make a run
          {"yes, yes yes", "yes yes yes yes", "yes yes yes"},
          {"a b", "a \u2014 a a", "a \u2014 a"},  // an empty form resets the run
          {"x", "a\tb", "a b"},
          {"x", "first\n\tsecond", "first\nsecond"},
          {"x", "first line\r\n\r\nsecond line", "first line\n\nsecond line"},
      },
      env);
}

TEST(LocalPolishTest, SpokenListsAndFirstNumber) {
  core::Env off;
  expect_polish(
      {
          {"Shopping list one eggs two milk three bread", "Shopping list one eggs two milk three bread",
           "1. Eggs\n2. Milk\n3. Bread"},
          {"one eggs two milk three bread", "Eggs, milk, bread.", "1. Eggs\n2. Milk\n3. Bread"},
          {"one, call the bank", "One, call the bank.", "One, call the bank."},
      },
      off);
  core::Env on(std::map<std::string, std::string>{{std::string(kLangPatchLevelVar), "1"}});
  expect_polish(
      {
          {"one, call the bank", "One, call the bank.", "1. call the bank."},
          {"two buy bread", "Buy bread.", "2. Buy bread."},
      },
      on);
}

TEST(LocalPolishTest, SentenceSpacing) {
  core::Env env;
  expect_polish(same({
                    {"end.Next", "end. Next"},
                    {"3.5", "3. 5"},
                    {"Wow!Really?Yes", "Wow! Really? Yes"},
                    {"Hi!)", "Hi!)"},
                    {"He said \"why?\"", "He said \"why?\""},
                    {"Why?\u201d", "Why? \u201d"},  // only straight quotes close
                    {"done.", "done."},
                }),
                env);
}

TEST(LocalPolishTest, NormalizeWord) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Hello,", "hello"},
      {"don't", "don't"},
      {"\u2019tis", "\u2019tis"},
      {"\u2014", ""},
      {"e-mail", "e-mail"},
      {"(\u00dcN\u00cfCODE)!", "\u00fcn\u00efcode"},
      {"\u00bd.", "\u00bd"},  // numeric, not a letter
      {"\"", ""},
  };
  for (const auto& [word, expected] : cases) EXPECT_EQ(normalize_word(word), expected) << word;
}

TEST(LocalPolishTest, LooksLikeAssistantReply) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Sure, here is the formatted text:", true},
      {"I cannot make it tomorrow.", true},
      {"Surely not", true},
      {"Here's the thing", true},
      {"  \tCERTAINLY ", true},
      {"As an AI model", true},
      {"Let me know how can I help", true},
      {"We need the transcript you would like formatted soon", true},
      {"", false},
      {"   ", false},
      {"The meeting is at noon", false},
      {"I think so", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(looks_like_assistant_reply(text), expected) << text;
}

TEST(LocalPolishTest, CommandBody) {
  core::Env env;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {" \n\t ", ""},
      {"  hello comma world period  ", "hello, world."},
      {"the periodic table", "the. ic table"},
      {"one eggs two milk three bread", "1. Eggs\n2. Milk\n3. Bread"},
      {"he said open quote hi close quote", "he said\u201chi\u201d"},
  };
  for (const auto& [raw, expected] : cases) EXPECT_EQ(local_polish_transcript(raw, env), expected) << raw;
}

}  // namespace
}  // namespace quillorin::postprocess
