/*
 * Runs the activity log's append, load, compact, clear and export against real files in the
 * fixture's folders, and compares both the entries read back and the raw bytes. Most tests put a
 * log in place with write, fill or append, run an operation, then look at its result and at what
 * is left on disk. The later ones cover concurrent appends and the order of failures: a bad
 * application folder is reported before the log or an export destination is touched.
 */
#include "activity_log/activity_log.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <thread>

#include "support/records_fixture.h"
#include "core/paths.h"

namespace quillorin::activity_log {
namespace {

using namespace std::chrono;
using testing::RecordsTest;

class ActivityLogTest : public RecordsTest {
 protected:
  // Asked anew on each call, so a test that blocks the folder midway passes the resulting error on
  // to the operation.
  core::Result<std::filesystem::path> app_dir() const { return app_->app_data_dir(); }
  std::filesystem::path log() const { return file("activity_logs.txt"); }
  // ASSERT_TRUE leaves only this helper on failure; the calling test is marked failed but runs on.
  void append(const std::string& level, const std::string& source, const std::string& message) {
    ASSERT_TRUE(append_activity_log(*app_, level, source, message).ok());
  }
  std::vector<LogEntry> load(std::optional<std::uint64_t> limit = std::nullopt) {
    auto r = load_activity_logs(app_dir(), limit);
    EXPECT_TRUE(r.ok()) << r.error();
    // The failed expectation above does not stop the test, so an error yields an empty list
    // instead of reading a value that is not there.
    return r.ok() ? *r : std::vector<LogEntry>{};
  }
  // Entry i carries "t<i>" and "m<i>", so a test can tell from either field which entries
  // survived.
  void fill(int n) {
    std::string text;
    for (int i = 0; i < n; ++i)
      text += format_activity_log_line("t" + std::to_string(i), "info", "s", "m" + std::to_string(i));
    write(log(), text);
  }
};

TEST_F(ActivityLogTest, ReadsTheFixtureLineByLine) {
  write(log(), read(std::string(QUILLORIN_FIXTURES) + "/activity_logs.txt"));
  // Three separators are enough for an entry, even with all four fields empty; separators after
  // the third belong to the message.
  std::vector<LogEntry> expected = {
      {"2026-03-01T09:15:02+00:00", "info", "runtime", "app_start version=1.4.3"},
      {"2026-03-01T09:15:03.123+00:00", "warn", "rewrite", "msg with|pipes|inside"},  // CRLF like LF
      {"", "", "", ""},                                                               // "|||"
      {" 2026-03-01T09:15:04+00:00 ", " error ", " page ", " spaced "},               // untrimmed
      {"2026-03-01T09:15:05+00:00", "info", "hotkey", "last line with cr\r"},         // no LF: "\r" stays
  };
  EXPECT_EQ(load(), expected);
}

// Fields are not escaped for "|", so a separator in the level shifts the rest: "warn|extra",
// "page", "m" is written as warn|extra|page|m and reads back with source "extra" and message
// "page|m".
TEST_F(ActivityLogTest, AppendedFieldsReadBackAsTheLineSplitsThem) {
  struct Case {
    std::string level, source, message;
    std::vector<LogEntry> read_back;
  };
  const std::vector<Case> cases = {
      {"info", "page", "a|b|c", {{"<ts>", "info", "page", "a|b|c"}}},
      {"warn|extra", "page", "m", {{"<ts>", "warn", "extra", "page|m"}}},
      // A line break inside a field is written as a visible escape: one entry, never a forged one.
      {"info", "page", "before\nafter", {{"<ts>", "info", "page", "before\\nafter"}}},
      {"info", "page", "before\nx|y|z|tail", {{"<ts>", "info", "page", "before\\nx|y|z|tail"}}},
      {"info\r\nt|error|forged", "page\r", "end\r", {{"<ts>", "info\\r\\nt", "error", "forged|page\\r|end\\r"}}},
      {"info", "page", "typed \\n stays", {{"<ts>", "info", "page", "typed \\n stays"}}},
      {"", "", "", {{"<ts>", "", "", ""}}},
  };
  for (const auto& c : cases) {
    // Each case starts without a log, so the count below concerns its own append alone.
    ASSERT_TRUE(clear_activity_logs(app_dir()).ok());
    append(c.level, c.source, c.message);
    auto got = load();
    // Fatal, because the loop indexes read_back by the size of got; a line break that split the
    // entry in two would also show here.
    ASSERT_EQ(got.size(), c.read_back.size()) << c.message;
    for (std::size_t i = 0; i < got.size(); ++i) {
      LogEntry want = c.read_back[i];
      // The append used the current time, so the placeholder takes whatever was read and the
      // timestamp goes unchecked here.
      if (want.timestamp == "<ts>") want.timestamp = got[i].timestamp;
      EXPECT_EQ(got[i], want) << c.message;
    }
  }
}

// With a fixed clock the whole line can be compared: a whole second has no fraction, and 123456700
// ns is written with all nine digits, its trailing zeros kept.
TEST_F(ActivityLogTest, WritesTheExactLineWithTheRecordTimestamp) {
  const core::SystemTime base = sys_days{year{2026} / 3 / 1} + hours{9} + minutes{15} + seconds{2};
  ASSERT_TRUE(append_activity_log(app_dir(), "info", "runtime", "whole second", fixed_clock(base)).ok());
  ASSERT_TRUE(
      append_activity_log(app_dir(), "info", "runtime", "fraction", fixed_clock(base + nanoseconds{123456700})).ok());
  EXPECT_EQ(read(log()),
            "2026-03-01T09:15:02+00:00|info|runtime|whole second\n"
            "2026-03-01T09:15:02.123456700+00:00|info|runtime|fraction\n");
}

TEST_F(ActivityLogTest, LoadLimitKeepsTheNewest) {
  fill(5);
  EXPECT_EQ(load().size(), 5u);
  EXPECT_EQ(load(5).size(), 5u);
  EXPECT_EQ(load(99).size(), 5u);
  EXPECT_TRUE(load(0).empty());
  auto last_two = load(2);
  ASSERT_EQ(last_two.size(), 2u);
  EXPECT_EQ(last_two[0].message, "m3");
  EXPECT_EQ(last_two[1].message, "m4");
}

TEST_F(ActivityLogTest, CompactsSixThousandEntriesToTheNewestFiveThousand) {
  fill(6000);
  // A bound of 0 does not mean "keep none" here, unlike a load limit of 0: 5000 entries stay, so
  // the oldest 1000 of the 6000 go and t1000 comes first.
  auto kept = compact_activity_logs(app_dir(), 0);
  ASSERT_TRUE(kept.ok()) << kept.error();
  EXPECT_EQ(*kept, 5000u);
  auto entries = load();
  ASSERT_EQ(entries.size(), 5000u);
  EXPECT_EQ(entries.front(), (LogEntry{"t1000", "info", "s", "m1000"}));
  EXPECT_EQ(entries.back(), (LogEntry{"t5999", "info", "s", "m5999"}));

  // An append after the compaction starts on a line of its own.
  append("info", "page", "after");
  entries = load();
  ASSERT_EQ(entries.size(), 5001u);
  EXPECT_EQ(entries[4999].message, "m5999");
  EXPECT_EQ(entries[5000].message, "after");
}

TEST_F(ActivityLogTest, CompactionWithinTheBoundLeavesTheFileByteForByte) {
  // Five lines, of which only the first and the last are entries; the last has no line feed.
  const std::string text = "a|b|c|d\n\n  \nmalformed\r\ne|f|g|h";
  write(log(), text);
  auto kept = compact_activity_logs(app_dir(), 10);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(*kept, 2u);
  EXPECT_EQ(read(log()), text);

  // Over the bound the file is written anew: blank and malformed lines go, the kept end in "\n".
  kept = compact_activity_logs(app_dir(), 1);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(*kept, 1u);
  EXPECT_EQ(read(log()), "e|f|g|h\n");
}

// A missing log counts as an empty one: exporting it still empties an existing destination, and
// none of these calls creates the log.
TEST_F(ActivityLogTest, WithoutAFileEachOperationHasItsEmptyAnswer) {
  EXPECT_TRUE(load().empty());
  auto kept = compact_activity_logs(app_dir(), 0);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(*kept, 0u);
  EXPECT_TRUE(clear_activity_logs(app_dir()).ok());
  const auto exported = root_ / "export.txt";
  write(exported, "old content");
  EXPECT_TRUE(export_activity_logs_to_path(app_dir(), exported).ok());
  EXPECT_EQ(read(exported), "");
  EXPECT_FALSE(std::filesystem::exists(log()));

  append("info", "page", "first");  // creates the folder and the file
  EXPECT_EQ(load().size(), 1u);
  EXPECT_TRUE(export_activity_logs_to_path(app_dir(), exported).ok());
  EXPECT_EQ(read(exported), read(log()));
  EXPECT_TRUE(clear_activity_logs(app_dir()).ok());
  EXPECT_FALSE(std::filesystem::exists(log()));
}

TEST_F(ActivityLogTest, ThreadsAppendingAtOnceGiveWholeLinesNoneLost) {
  constexpr int kThreads = 8;
  constexpr int kLines = 250;
  // Long messages make a torn or interleaved write visible.
  const std::string padding(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the thread runs; the rest is
    // captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        (void)append_activity_log(*app_, "info", "thread" + std::to_string(t), std::to_string(i) + "|" + padding);
      }
    });
  }
  for (auto& th : threads) th.join();

  auto entries = load();
  ASSERT_EQ(entries.size(), static_cast<std::size_t>(kThreads * kLines));
  // next[t] is the line number expected from thread t. Entries of different threads may interleave
  // freely, but a lost, repeated or reordered line within one thread breaks the comparison.
  std::vector<int> next(kThreads, 0);
  for (const auto& e : entries) {
    ASSERT_EQ(e.source.rfind("thread", 0), 0u) << e.source;
    // Skips the six letters of "thread"; the assertion above keeps a damaged source from reaching
    // stoi.
    int t = std::stoi(e.source.substr(6));
    // Each thread's lines are whole and in its own order.
    EXPECT_EQ(e.message, std::to_string(next[t]++) + "|" + padding);
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines);
}

// A directory in the log's place makes every operation fail with the same text. Its content must
// survive, so clearing may not delete recursively.
TEST_F(ActivityLogTest, FileFailuresAnswerTheOsErrorText) {
  block_with_directory(log());
  const std::string is_dir = testing::os_text(EISDIR);
  EXPECT_EQ(append_activity_log(*app_, "info", "page", "m").error(), is_dir);
  EXPECT_EQ(load_activity_logs(app_dir(), std::nullopt).error(), is_dir);
  EXPECT_EQ(compact_activity_logs(app_dir(), 0).error(), is_dir);
  EXPECT_EQ(clear_activity_logs(app_dir()).error(), is_dir);
  EXPECT_EQ(export_activity_logs_to_path(app_dir(), root_ / "out.txt").error(), is_dir);
  EXPECT_TRUE(std::filesystem::exists(log() / "occupied"));

  // A destination that is a folder.
  std::filesystem::remove_all(log());
  append("info", "page", "m");
  block_with_directory(root_ / "dest");
  EXPECT_EQ(export_activity_logs_to_path(app_dir(), root_ / "dest").error(), is_dir);
}

TEST_F(ActivityLogTest, PathFailuresComeFirstAndTouchNothing) {
  // The operations take the folder as a result, so an error in it can be handed over directly and
  // must come back unchanged.
  const core::Result<std::filesystem::path> unknown = core::err(std::string(core::kUnknownPathText));
  EXPECT_EQ(append_activity_log(unknown, "info", "page", "m").error(), "unknown path");
  EXPECT_EQ(load_activity_logs(unknown, 1).error(), "unknown path");

  block_app_dir();
  const std::string exists = app_dir_error();
  EXPECT_EQ(append_activity_log(*app_, "info", "page", "m").error(), exists);
  EXPECT_EQ(load_activity_logs(app_dir(), std::nullopt).error(), exists);
  EXPECT_EQ(compact_activity_logs(app_dir(), 1).error(), exists);
  EXPECT_EQ(clear_activity_logs(app_dir()).error(), exists);
  EXPECT_EQ(export_activity_logs_to_path(app_dir(), root_ / "out.txt").error(), exists);
  EXPECT_FALSE(std::filesystem::exists(root_ / "out.txt"));
}

// The bytes FF and FE never occur in UTF-8. One bad line fails the whole load or compaction, while
// an append still succeeds and leaves the earlier bytes as they were.
TEST_F(ActivityLogTest, InvalidUtf8IsAReadError) {
  write(log(), "a|b|c|\xff\xfe\n");
  EXPECT_EQ(load_activity_logs(app_dir(), std::nullopt).error(), "stream did not contain valid UTF-8");
  EXPECT_EQ(compact_activity_logs(app_dir(), 0).error(), "stream did not contain valid UTF-8");
  append("info", "page", "still appends");
  // Nine bytes: six for "a|b|c|", the two invalid ones and the line feed.
  EXPECT_EQ(read(log()).substr(0, 9), "a|b|c|\xff\xfe\n");
}

}  // namespace
}  // namespace quillorin::activity_log
