/*
 * Checks how dictated numbers turn into numbered lines, from a single token up to a whole text.
 * Each test walks a table of inputs and wanted results; in the first two tables an empty optional
 * means that the input must be refused. Detection and formatting are checked as one path through
 * detected_lines. The patch level is first checked by itself and then as the switch that lets
 * number_first_item change a text.
 */
#include "postprocess/spoken_lists.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillorin::postprocess {
namespace {

// Digits may carry one plus sign and leading zeros, but no blank is trimmed. 4294967295 is the
// largest 32-bit value, and one more must be refused rather than wrap to 0. The last row is a
// digit three outside ASCII.
TEST(SpokenListsTest, ParseNumberWord) {
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
      {"Three", 3},
      {"THREE", 3},
      {"one", 1},
      {"eighteen", 18},
      {"+7", 7},
      {"007", 7},
      {"0", 0},
      {"4294967295", 4294967295u},
      {"nineteen", std::nullopt},
      {"twenty", std::nullopt},
      {"-3", std::nullopt},
      {"4294967296", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"++7", std::nullopt},
      {"1.5", std::nullopt},
      {" 3", std::nullopt},
      {"\u0663", std::nullopt},
  };
  for (const auto& [token, expected] : cases) EXPECT_EQ(parse_number_word(token), expected) << token;
}

// Passes a refusal on as an empty optional, so that a text without a list stays distinct from a
// list that formats to no lines.
std::optional<std::vector<std::string>> detected_lines(std::string_view text) {
  auto items = detect_spoken_list(text);
  if (!items) return std::nullopt;
  return format_list_items(*items);
}

// Markers must follow in order: in "one gate five two door three hall" the 5 is not the awaited 2,
// so it stays a word of the first item. Accented letters act as blanks, which turns the last word
// of the café row into "P t", while apostrophes stay inside their words.
TEST(SpokenListsTest, DetectSpokenList) {
  using Lines = std::vector<std::string>;
  const Lines groceries = {"1. Eggs", "2. Milk", "3. Bread"};
  const std::vector<std::pair<std::string, std::optional<Lines>>> cases = {
      {"Shopping list one eggs two milk three bread", groceries},  // words before the list go
      {"one eggs then two milk and three bread next", groceries},  // fillers at item ends go
      {"1 eggs 2 milk 3 bread", groceries},
      {"ONE eggs, Two milk. three bread!", groceries},
      {"one eggs two milk three", std::nullopt},                          // five tokens
      {"one eggs two milk and bread", std::nullopt},                      // two items only
      {"one buy a dozen fresh eggs two milk three bread", std::nullopt},  // five words in an item
      {"one gate five two door three hall", Lines{"1. Gate five", "2. Door", "3. Hall"}},
      {"one two three four five six", std::nullopt},  // an item without words
      {"one caf\u00e9 two th\u00e9 three p\u00e2t\u00e9", Lines{"1. Caf", "2. Th", "3. P t"}},
      {"one thing two one apples two pears three plums", Lines{"1. Apples", "2. Pears", "3. Plums"}},  // retried
      {"one a two b three c one d", Lines{"1. A", "2. B", "3. C"}},  // a lower marker ends the list
      {"one x 21 two y three z", Lines{"1. X 21", "2. Y", "3. Z"}},  // 21 is no marker
      {"one it's two we're three they'd", Lines{"1. It's", "2. We're", "3. They'd"}},
      {"one then and two milk three bread four", std::nullopt},  // fillers only: no words
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(detected_lines(text), expected) << text;
}

// The level must fit in 8 bits, and anything else reads as 0. The 300 row matters beside 256: cut
// to 8 bits, 256 would give 0 anyway, but 300 would give 44. Unicode blanks are trimmed at the
// ends only, so "1 2" is refused.
TEST(SpokenListsTest, LangPatchLevel) {
  const std::vector<std::pair<std::optional<std::string>, std::uint8_t>> cases = {
      {std::nullopt, 0}, {"", 0},      {"0", 0},   {"1", 1},   {" 7\t", 7}, {"\u00a012\u3000", 12},
      {"+5", 5},         {"255", 255}, {"256", 0}, {"300", 0}, {"-1", 0},   {"-0", 0},
      {"+", 0},          {"1a", 0},    {"0x1", 0}, {"1 2", 0},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(parse_lang_patch_level(value), expected) << value.value_or("<missing>");
  }
  core::Env env;
  // The literal is split because a hex escape takes in every hex digit after it, so "\xff1" would
  // be a single escape.
  env.set(kLangPatchLevelVar,
          "\xff"
          "1");  // not UTF-8: reads as missing
  EXPECT_EQ(lang_patch_level(env), 0);
  // Setting the same Env again shows that the level is read at each call, not kept from the first.
  env.set(kLangPatchLevelVar, "3");
  EXPECT_EQ(lang_patch_level(env), 3);
}

TEST(SpokenListsTest, NumberFirstItem) {
  struct Case {
    // Supplies the number only; the other words of the result come from the text.
    std::string reference;
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"one, call the bank", "One, call the bank.", "1. call the bank."},  // the spoken number becomes digits
      {"two buy bread", "Buy bread.", "2. Buy bread."},                    // the number goes in front
      {"two buy bread", "2. Buy bread.", "2. Buy bread."},                 // already numbered
      {"2call mom", "Call mom.", "2. Call mom."},                          // "2call" reads as "2 call"
      {"  12 - water the plants", "  Water the plants. ", "12. Water the plants."},
      {"one", "One.", "One."},               // nothing after the number
      {"100 things", "Things.", "Things."},  // outside 1..99
      {"0 things", "Things.", "Things."},
      {"nineteen things", "Things.", "Things."},
      {"buy bread", "Buy bread.", "Buy bread."},
      {"three apples", "three", "three"},                          // the text has nothing after its word
      {"one call\nthe bank", "Call the bank.", "Call the bank."},  // "." stops at the line feed
      {"\u0663call mom", "Call mom.", "Call mom."},                // a digit, but no number word
  };
  // Level 1 is the lowest that switches the numbering on.
  core::Env on(std::map<std::string, std::string>{{std::string(kLangPatchLevelVar), "1"}});
  for (const Case& c : cases) {
    EXPECT_EQ(number_first_item(c.reference, c.text, on), c.expected) << c.reference << " | " << c.text;
  }

  // Each of these levels reads as 0 and must leave the text alone. The same input gives "2. Buy
  // bread." at level 1, so the level alone makes the difference.
  for (std::optional<std::string> level :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("0"),
        std::optional<std::string>("-1"), std::optional<std::string>("300")}) {
    core::Env env;
    // Skipping the call keeps a missing variable apart from an empty one.
    if (level) env.set(kLangPatchLevelVar, *level);
    EXPECT_EQ(number_first_item("two buy bread", "Buy bread.", env), "Buy bread.") << level.value_or("<unset>");
  }
  core::Env high(std::map<std::string, std::string>{{std::string(kLangPatchLevelVar), "+255"}});
  EXPECT_EQ(number_first_item("two buy bread", "Buy bread.", high), "2. Buy bread.");
}

}  // namespace
}  // namespace quillorin::postprocess
