/*
 * Pins down the UTF-8 text helpers: trimming, lower casing, scalar counts, character properties,
 * validity, case-insensitive search and line splitting. Text goes in and comes out as UTF-8, and
 * the search takes and returns byte offsets, so an É counts as two. The trim and search tables
 * print their input on failure, which tells the cases apart.
 */
#include "core/text.h"

#include <gtest/gtest.h>

namespace quillorin::core {
namespace {

// The literal with the separator is split in two because a hex escape takes in as many hex digits
// as follow, and `a` is one.
TEST(Text, TrimByWhiteSpaceProperty) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : {
           Case{"  a b \t\n", "a b"},
           Case{"\u0085x\u00A0", "x"},
           Case{"\u3000hello\u3000", "hello"},
           Case{"\u200Bzero\u200B", "\u200Bzero\u200B"},  // ZERO WIDTH SPACE is not White_Space
           Case{"\u2028\u2029", ""},
           Case{"\x1c"
                "a",
                "\x1c"
                "a"},  // information separators are not White_Space
           Case{"", ""},
       }) {
    EXPECT_EQ(trim(c.in), c.out) << c.in;
  }
  EXPECT_TRUE(is_blank(" \u00A0\u3000"));
  EXPECT_FALSE(is_blank("\u200B"));
}

TEST(Text, LowerCasing) {
  // The ASCII form leaves À and É alone, where the full form changes them too.
  EXPECT_EQ(ascii_lower("ÀBC Été"), "Àbc Été");
  EXPECT_EQ(full_lower("ÀBC Été"), "àbc été");
  EXPECT_EQ(full_lower("\u0130"), "i\u0307");  // dotted capital I maps to two scalars
  EXPECT_EQ(full_lower("ΟΔΟΣ"), "οδος");       // final sigma, as the full mapping gives it
  EXPECT_TRUE(ascii_iequals("Momentary", "mOMENTARY"));
  EXPECT_FALSE(ascii_iequals("É", "é"));
}

TEST(Text, ScalarsAndProperties) {
  // Seven scalars take eleven bytes here: é needs two and the emoji four.
  EXPECT_EQ(scalar_count("héllo 👋"), 7u);
  EXPECT_TRUE(is_alphabetic(U'é'));
  EXPECT_TRUE(is_alphabetic(U'中'));
  EXPECT_FALSE(is_alphabetic(U'1'));
  EXPECT_TRUE(is_numeric(U'٣'));  // Arabic-Indic digit (Nd)
  EXPECT_TRUE(is_numeric(U'Ⅻ'));  // Nl
  EXPECT_TRUE(is_numeric(U'½'));  // No
  EXPECT_FALSE(is_numeric(U'a'));
  EXPECT_TRUE(is_valid_utf8("aé中👋"));
  // Each input breaks another rule of UTF-8: an overlong form, a surrogate, a value past U+10FFFF,
  // a cut-off sequence and a lone continuation byte.
  for (std::string bad : {std::string("\xC0\x80"), std::string("\xED\xA0\x80"), std::string("\xF4\x90\x80\x80"),
                          std::string("\xE2\x82"), std::string("\x80")}) {
    EXPECT_FALSE(is_valid_utf8(bad));
  }
}

// In "ÉTÉ été" the first word spans bytes 0 to 5 and the second 6 to 11; a start of 1 falls inside
// the first É, so the later word is found. U+0130 lower-cases to three bytes, yet the span for
// "i̇x" ends at 3, counted in the original text, not at 4.
TEST(Text, CaseInsensitiveFindMapsBackToOriginalSpan) {
  struct Case {
    std::string hay, needle;
    std::size_t from;
    std::optional<std::pair<std::size_t, std::size_t>> span;
  };
  for (const Case& c : {
           Case{"Say NEW LINE now", "new line", 0, std::pair<std::size_t, std::size_t>{4, 12}},
           Case{"Punto Y Coma", "punto y coma", 0, std::pair<std::size_t, std::size_t>{0, 12}},
           Case{"ÉTÉ été", "été", 0, std::pair<std::size_t, std::size_t>{0, 5}},
           Case{"ÉTÉ été", "été", 1, std::pair<std::size_t, std::size_t>{6, 11}},
           // "i̇" from U+0130 only matches as a whole mapping, never half of it
           Case{"\u0130x", "i", 0, std::nullopt},
           Case{"\u0130x", "i\u0307x", 0, std::pair<std::size_t, std::size_t>{0, 3}},
           Case{"abc", "zz", 0, std::nullopt},
       }) {
    auto got = find_case_insensitive(c.hay, c.needle, c.from);
    ASSERT_EQ(got.has_value(), c.span.has_value()) << c.hay << " / " << c.needle;
    if (got) {
      EXPECT_EQ(got->begin, c.span->first) << c.hay;
      EXPECT_EQ(got->end, c.span->second) << c.hay;
    }
  }
}

}  // namespace
}  // namespace quillorin::core

namespace quillorin::core {
namespace {

// A final line feed ends the last line without opening an empty one, while empty lines in between
// stay. The parentheses around V{...} keep its commas from splitting the macro's arguments.
TEST(Text, SplitLines) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_lines("a\nb\r\nc"), (V{"a", "b", "c"}));
  EXPECT_EQ(split_lines("a\n\nb\n"), (V{"a", "", "b"}));
  EXPECT_EQ(split_lines("last\r"), (V{"last\r"}));  // no line feed: the carriage return stays
  EXPECT_EQ(split_lines(""), V{});
}

}  // namespace
}  // namespace quillorin::core
