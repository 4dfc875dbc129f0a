/*
 * Pins the word, keystroke, speed and day figures computed from history entries, first on entries
 * built in memory and then on a history file read through the app. The table compares whole
 * UsageStats values, so a case about one figure also holds the other three still. The JSON test
 * fixes the exact compact text, and the file test shows that read errors reach the caller
 * unchanged. That last test is one sequence on one path: no file, a readable file, invalid bytes,
 * then a directory in the file's place.
 */
#include "history/usage_stats.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "support/records_fixture.h"

namespace quillorin::history {
namespace {

HistoryEntry entry(std::string text, std::string ts, std::optional<std::uint64_t> duration, std::uint64_t keys) {
  return HistoryEntry{std::move(text), std::move(ts), duration, keys};
}

// Builds n one-letter words with single spaces between them and none at the ends: words(3) is "w w
// w".
std::string words(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += i == 0 ? "w" : " w";
  return s;
}

TEST(UsageStats, Table) {
  struct Case {
    std::string name;
    std::vector<HistoryEntry> entries;
    UsageStats want;
  };
  const std::string day1 = "2026-01-01T10:00:00+00:00";
  // Durations are milliseconds. In the mean case 100 words in 60000 give 100 per minute and 30
  // words in 30000 give 60, so the mean is 80.0; 130 words over the joint 90 seconds would give
  // about 86.7.
  const std::vector<Case> cases = {
      {"empty", {}, {0, 0, std::nullopt, 0}},
      {"mean of per-entry rates, not total over time",
       {entry(words(100), day1, 60000, 1), entry(words(30), day1, 30000, 2)},
       {130, 3, 80.0, 1}},
      {"no duration, zero duration and blank text stay out of the rate",
       {entry("a b", day1, std::nullopt, 3), entry("c", day1, 0, 1), entry(" \t\n", day1, 1000, 3),
        entry("d e f", day1, 60000, 5)},
       {6, 12, 3.0, 1}},
      {"runs of White_Space separate words",
       {entry("  lead\ttab\n\nfeed  trail  a\u00a0b\u3000c\u2028d\u200be ", day1, std::nullopt, 0)},
       {8, 0, std::nullopt, 1}},
      {"UTC days by the first ten bytes",
       {entry("a", "2026-01-01T23:59:59+00:00", std::nullopt, 0),
        entry("a", "2026-01-02T00:00:01+00:00", std::nullopt, 0),
        entry("a", "2026-01-02T12:00:00+00:00", std::nullopt, 0)},
       {3, 0, std::nullopt, 2}},
      {"short legacy timestamp adds no day; stored keystrokes are summed, not recounted",
       {entry("many letters here", "2024", 1, 0), entry("x", "2024-01-01", std::nullopt, 40)},
       {4, 40, 180000.0, 1}},
      {"a day key cut inside a character still counts",
       {entry("a", "2026-01-0\xC3\xA9", std::nullopt, 0), entry("a", "2026-01-0\xC3\xA9x", std::nullopt, 0)},
       {2, 0, std::nullopt, 1}},
      {"huge stored keystrokes do not wrap",
       {entry("a", "t", std::nullopt, UINT64_MAX), entry("a", "t", std::nullopt, 5)},
       {2, UINT64_MAX, std::nullopt, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(compute_usage_stats(c.entries), c.want) << c.name;
}

TEST(UsageStats, JsonForm) {
  EXPECT_EQ(core::write_json_compact(to_json(UsageStats{130, 3, 80.0, 1})),
            R"({"total_words":130,"keystrokes":3,"avg_wpm":80.0,"unique_days":1})");
  EXPECT_EQ(core::write_json_compact(to_json(UsageStats{1, 2, 2.0 / 3.0, 0})),
            R"({"total_words":1,"keystrokes":2,"avg_wpm":0.6666666666666666,"unique_days":0})");
  EXPECT_EQ(core::write_json_compact(to_json(UsageStats{})),
            R"({"total_words":0,"keystrokes":0,"avg_wpm":null,"unique_days":0})");
}

using UsageStatsFile = testing::RecordsTest;

TEST_F(UsageStatsFile, ReadsTheHistoryAndPassesItsErrorsOn) {
  auto none = get_usage_stats(*app_);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, UsageStats{});

  // Two words in one minute give the 2.0 below, and the line without separators adds nothing to
  // any total.
  write(file("history.txt"), "2026-01-01T00:00:00+00:00|60000|9|one two\nnot an entry\n");
  auto stats = get_usage_stats(*app_);
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(*stats, (UsageStats{2, 9, 2.0, 1}));

  write(file("history.txt"), "\xff");
  EXPECT_EQ(get_usage_stats(*app_).error(), "stream did not contain valid UTF-8");
  // The file has to go first so that a directory can take its path.
  std::filesystem::remove(file("history.txt"));
  block_with_directory(file("history.txt"));
  EXPECT_EQ(get_usage_stats(*app_).error(), testing::os_text(EISDIR));
}

}  // namespace
}  // namespace quillorin::history
