#include "postprocess/rewrite_guards.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillorin::postprocess {
namespace {

TEST(RewriteGuardsTest, Verdicts) {
  struct Case {
    std::string raw;
    std::string output;
    std::optional<std::string_view> expected;
  };
  const std::string tcp_udp = "TCP: a protocol used for communication\nUDP: a protocol that supports broadcast";
  const std::vector<Case> cases = {
      {"", " \n\t ", kRejectedEmptyOutput},
      {"- a\n- b", "", kRejectedEmptyOutput},  // never tested for lists
      {"hello", "Sure, here is the formatted text:", kRejectedAssistantReply},
      {"i can make it", "I cannot make it tomorrow.", kRejectedAssistantReply},
      {"we need milk eggs and bread", "- Milk\n- Eggs\n- Bread", kRejectedGeneratedList},
      {"one two three", "- one\n- two", kRejectedGeneratedList},
      {"milk\neggs\nbread", "- Milk\n- Eggs\n- Bread", std::nullopt},
      {"first milk second eggs third bread", "1. Milk\n2. Eggs\n3. Bread", std::nullopt},
      {"make a bullet list of milk and eggs", "- milk\n- eggs", std::nullopt},
      {"i saw a cat and a dog and a bird", "- a cat\n- a dog\n- a bird", std::nullopt},
      {"tell me about tcp and udp", tcp_udp, kRejectedAssistantStructure},
      // "protocol" in raw lets it past the structure test; its new words still reject it.
      {"explain the tcp protocol and udp", tcp_udp, kRejectedNonDerivative},
      // One term, however often, is not enough for the structure test.
      {"tell me about tcp", "TCP: a protocol\nUDP: another protocol", std::nullopt},
      // Thresholds of the new-word ratio.
      {"alpha beta gamma delta epsilon zeta eta", "alpha beta gamma delta epsilon zeta eta kappa lambda mu",
       std::nullopt},  // 3 of 10: exactly 0.3 passes
      {"alpha beta gamma delta epsilon zeta", "alpha beta gamma delta epsilon zeta kappa lambda mu",
       kRejectedNonDerivative},                              // 3 of 9
      {"x", "kappa lambda mu nu xi omicron", std::nullopt},  // 6 words, all new
      {"a b c d e f g h i j k l m n o p q r", "a b c d e f g h i j k l m n o p q r s t", std::nullopt},  // 2 new of 20
      {"hello world this is a simple test", "Hello, world! This is a simple test.", std::nullopt},
      {"e-mail e-mail e-mail x y z w", "email email email x y z w", kRejectedNonDerivative},
      {"e-mail e-mail e-mail x y z w", "E-mail, E-MAIL e-mail x y z w", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(guard_rewrite_output(c.raw, c.output), c.expected)
        << "raw: [" << c.raw << "] output: [" << c.output << "]";
  }
}

TEST(RewriteGuardsTest, ListIntent) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"make a bullet list of milk and eggs", true},
      {"Numbered List please", true},
      {"that's the list", true},
      {"first milk second eggs third bread", true},  // three numbered markers
      {"FIRST, SECOND, THIRD", true},
      {"1. milk 2. eggs 3. bread", true},
      {"i saw a cat and a dog and a bird", true},  // three letter markers
      {"one two three", false},                    // adjacent markers share separators: two matches
      {"one, two, three", true},
      {"i j k l", false},           // letters after h do not count
      {"- milk\n- eggs", true},     // two written items
      {"milk\neggs\nbread", true},  // three short lines
      {"milk\neggs", false},
      {"milk\n\n\neggs", false},
      {"i went to the store and bought a few things today\nthen i came home and cooked a big dinner\n"
       "and after that we all sat down to eat together",
       false},
      {"please send the report by friday", false},
  };
  for (const auto& [raw, expected] : cases) EXPECT_EQ(raw_has_list_intent(raw), expected) << raw;
}

TEST(RewriteGuardsTest, CountListItemLines) {
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"- a\n* b\n\u2022 c\n1. d\n  2. e\n-f\n3.f\n10.  g", 6},
      {"- a\r\n- b\r\n", 2},
      {"\u00a0- nbsp\n-\u0085nel", 2},  // White_Space on both sides of the bullet
      {"-\u180ex", 0},                  // U+180E is not white space
      {"\u0663. arabic-indic digit", 1},
      {"", 0},
      {"prose - with a dash", 0},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(count_list_item_lines(text), expected) << text;
}

}  // namespace
}  // namespace quillorin::postprocess
