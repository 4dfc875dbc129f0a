#include "postprocess/period_words.h"

#include <array>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "core/text.h"

namespace quillorin::postprocess {
namespace {

TEST(PeriodWordsTest, Examples) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Thanks period", " Thanks. "},
      {"Thanks, period.", " Thanks. "},
      {"end. period", " end.. "},
      {"the periodic table", " the.ic table "},
      {"superperiod", " super. "},
      {"PeRiOd", ". "},
      {"period period.", ". "},  // the "." inserted completes " period." once more
      {"", "  "},
  };
  for (const auto& [in, expected] : cases) EXPECT_EQ(replace_period_words(in), expected) << in;
}

// The rule as worded: replace the first occurrence, search again from the start.
std::string one_at_a_time(std::string_view trimmed) {
  static constexpr std::array<std::string_view, 6> kPatterns{", period.", ", period", " period.",
                                                             " period",   "period.",  "period"};
  std::string text = " " + std::string(trimmed) + " ";
  for (std::string_view p : kPatterns) {
    while (auto hit = core::find_case_insensitive(text, p)) text.replace(hit->begin, hit->end - hit->begin, 1, '.');
  }
  return text;
}

// The faster rounds of replacement must agree with the worded rule on texts dense in
// overlapping near-misses.
TEST(PeriodWordsTest, AgreesWithOneReplacementAtATime) {
  const std::array<std::string, 12> pieces = {"period", "PERIOD", "Period", ",",      " ",      ".",
                                              "x",      "per",    "iod",    "\u0130", "\u00e9", "p\u00e9riod"};
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(1, 14);
  for (int n = 0; n < 20000; ++n) {
    std::string text;
    for (int k = length(rng); k > 0; --k) text += pieces[pick(rng)];
    std::string_view trimmed = core::trim(text);
    ASSERT_EQ(replace_period_words(trimmed), one_at_a_time(trimmed)) << "[" << trimmed << "]";
  }
}

}  // namespace
}  // namespace quillorin::postprocess
