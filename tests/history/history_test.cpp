/*
 * Checks how dictation history is parsed, written and changed on disk, from single lines up to
 * whole-file operations. The line tests work on strings alone; the others use a fixture with a
 * scratch folder, a fixed clock and an app object that records emitted events. They mostly follow
 * one path: put a history file in place, run an operation, then compare the returned entries, the
 * exact bytes on disk and the running count of change events. That count adds up within a test, so
 * later expectations include earlier steps.
 */
#include "history/history.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>

#include "core/control_chars.h"
#include "support/permissions.h"
#include "support/records_fixture.h"

namespace quillorin::history {

// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// HistoryEntry and outside the unnamed one. Failures then show an entry as its JSON line.
void PrintTo(const HistoryEntry& e, std::ostream* os) { *os << history_entry_to_line(e); }

namespace {

using namespace std::chrono;
using testing::RecordsTest;

// A `duration` of nullopt means the entry has none, which is distinct from 0: the writer leaves
// out the first and writes the second.
HistoryEntry entry(std::string text, std::string ts, std::optional<std::uint64_t> duration, std::uint64_t keys) {
  return HistoryEntry{std::move(text), std::move(ts), duration, keys};
}

// Entries "e0".."e{n-1}", as a file would hold them.
std::vector<HistoryEntry> numbered(int n) {
  std::vector<HistoryEntry> out;
  // Only the text differs between entries, so it alone tells which positions survived an
  // operation.
  for (int i = 0; i < n; ++i) out.push_back(entry("e" + std::to_string(i), "2026-01-01T00:00:00+00:00", 100, 2));
  return out;
}

class HistoryTest : public RecordsTest {
 protected:
  std::filesystem::path history() const { return file("history.txt"); }
  // Appended entries therefore carry the timestamp 2026-01-02T03:00:00+00:00, which the tests
  // below spell out.
  const core::SystemTime t0_ = sys_days{year{2026} / 1 / 2} + hours{3};
  core::Result<void> append(std::string text, std::optional<std::uint64_t> duration = std::nullopt) {
    return append_history(*app_, std::move(text), duration, fixed_clock(t0_));
  }
  std::vector<HistoryEntry> loaded() {
    auto r = load_history(*app_);
    // A failed load is recorded as a test failure and answered with an empty list, so the error
    // result is never dereferenced.
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : std::vector<HistoryEntry>{};
  }
};

TEST(HistoryLine, ParseTable) {
  struct Case {
    std::string line;
    std::optional<HistoryEntry> want;
  };
  // Repeated keys are refused at the top level, known or not, but pass inside the value of an
  // unknown key. Durations reach 18446744073709551615; one more makes the JSON unreadable. The
  // legacy form splits at the first three pipes, so "hello|world" stays whole, and a bad number
  // there costs only that field: duration becomes none, keystrokes 0. Thus {"text":"a|b|c|d"},
  // lacking a timestamp, reads as legacy with the timestamp {"text":"a and the text d"}.
  const std::vector<Case> cases = {
      {R"({"text":"a","timestamp":"t"})", entry("a", "t", std::nullopt, 0)},
      {R"({"timestamp":"t","extra":{"k":1,"k":2},"keystrokes":3,"text":"a"})", entry("a", "t", std::nullopt, 3)},
      {R"({"text":"a","timestamp":"t","duration_ms":null,"keystrokes":0})", entry("a", "t", std::nullopt, 0)},
      {R"({"text":"a","timestamp":"t","duration_ms":18446744073709551615})", entry("a", "t", UINT64_MAX, 0)},
      {"{\"text\":\"a\",\"timestamp\":\"t\"} \t\r", entry("a", "t", std::nullopt, 0)},
      // Unreadable as JSON and without three "|": skipped.
      {R"({"text":"a"})", std::nullopt},
      {R"({"text":"a","timestamp":"t","text":"b"})", std::nullopt},
      {R"({"text":"a","timestamp":"t","x":1,"x":2})", std::nullopt},
      {R"({"text":"a","timestamp":"t","duration_ms":-1})", std::nullopt},
      {R"({"text":"a","timestamp":"t","duration_ms":1.0})", std::nullopt},
      {R"({"text":"a","timestamp":"t","duration_ms":1e3})", std::nullopt},
      {R"({"text":"a","timestamp":"t","duration_ms":18446744073709551616})", std::nullopt},
      {R"({"text":"a","timestamp":"t","duration_ms":"5"})", std::nullopt},
      {R"({"text":"a","timestamp":"t","keystrokes":null})", std::nullopt},
      {R"({"text":1,"timestamp":"t"})", std::nullopt},
      {R"({"text":"a","timestamp":"t"} x)", std::nullopt},
      {R"({"text":"a","timestamp":"t"}{})", std::nullopt},
      {"\xEF\xBB\xBF{\"text\":\"a\",\"timestamp\":\"t\"}", std::nullopt},
      {"not an entry", std::nullopt},
      // Array form.
      {R"(["a","t"])", entry("a", "t", std::nullopt, 0)},
      {R"(["a","t",1500])", entry("a", "t", 1500, 0)},
      {R"(["a","t",null,3])", entry("a", "t", std::nullopt, 3)},
      {R"(["a"])", std::nullopt},
      {R"(["a","t",1,2,3])", std::nullopt},
      // Legacy form, also for JSON that does not read.
      {"2024-01-01T00:00:00Z|1500|12|hello|world", entry("hello|world", "2024-01-01T00:00:00Z", 1500, 12)},
      {"2024-01-01T00:00:00Z|x|12|hello|world", entry("hello|world", "2024-01-01T00:00:00Z", std::nullopt, 12)},
      {"2024-01-01T00:00:00Z|1500|x|hello|world", entry("hello|world", "2024-01-01T00:00:00Z", 1500, 0)},
      {"t|+7|+8|", entry("", "t", 7, 8)},
      {"t|++7| 8|x", entry("x", "t", std::nullopt, 0)},
      {"t||18446744073709551616|x", entry("x", "t", std::nullopt, 0)},
      {" t | 1 |2| x ", entry(" x ", " t ", std::nullopt, 2)},
      {R"({"text":"a|b|c|d"})", entry("d\"}", "{\"text\":\"a", std::nullopt, 0)},
      {"only|two|pipes", std::nullopt},
  };
  // The line is added to the message because a failure would otherwise not tell which row it came
  // from.
  for (const auto& c : cases) EXPECT_EQ(parse_history_line(c.line), c.want) << c.line;
}

TEST(HistoryLine, WriterIsByteExact) {
  const std::vector<HistoryEntry> entries = {
      entry("line\nfeed \"q\" \\ Zoë \x01 😀", "2026-01-01T00:00:00+00:00", std::nullopt, 21),
      entry("", "t", 0, 0),
  };
  // Key order is fixed, a missing duration is left out, non-ASCII text stays unescaped, and lines
  // are joined by a newline with none after the last.
  EXPECT_EQ(history_entries_to_text(entries),
            "{\"text\":\"line\\nfeed \\\"q\\\" \\\\ Zoë \\u0001 😀\",\"timestamp\":\"2026-01-01T00:00:00+00:00\","
            "\"keystrokes\":21}\n"
            "{\"text\":\"\",\"timestamp\":\"t\",\"duration_ms\":0,\"keystrokes\":0}");
  EXPECT_EQ(history_entries_to_text({}), "");
  // The reply form matches the file form.
  EXPECT_EQ(core::write_json_compact(to_json(entries[1])), history_entry_to_line(entries[1]));
  // Read back, an entry's text comes without its controls, as append_history stores it.
  for (auto e : entries) {
    const std::string line = history_entry_to_line(e);
    // Only the first entry changes here: its \x01 goes, while its line feed stays. The writer
    // escapes controls and the reader drops them, so a plain round trip would not compare equal.
    e.text = core::without_control_characters(e.text);
    EXPECT_EQ(parse_history_line(line), e);
  }
}

TEST_F(HistoryTest, ReadsTheFixture) {
  // Works on a copy, since the append below rewrites the history file and the fixture must stay as
  // it is.
  write(history(), read(std::string(QUILLORIN_FIXTURES) + "/history.txt"));
  const std::vector<HistoryEntry> want = {
      entry("hello world", "2026-01-01T10:00:00+00:00", 1500, 11),
      entry("no duration", "2026-01-01T10:01:00+00:00", std::nullopt, 11),
      entry("array form", "2026-01-02T08:00:00.5+00:00", 2000, 10),
      entry("hello|world", "2024-01-01T00:00:00Z", 1500, 12),
      entry("Zoë \"quoted\"\nnext line", "2026-01-04T00:00:00+00:00", std::nullopt, 0),
  };
  EXPECT_EQ(loaded(), want);
  auto from_path = load_history_from_path(std::string(QUILLORIN_FIXTURES) + "/history.txt");
  ASSERT_TRUE(from_path.ok());
  EXPECT_EQ(*from_path, want);

  // The next append drops what did not read and writes legacy and array lines as JSON.
  ASSERT_TRUE(append("new").ok());
  // Append reads the old file, adds the entry and writes the whole list anew, so the expected file
  // is the parsed fixture plus one entry in the writer's form.
  auto after = want;
  after.push_back(entry("new", "2026-01-02T03:00:00+00:00", std::nullopt, 3));
  EXPECT_EQ(read(history()), history_entries_to_text(after));
}

TEST_F(HistoryTest, AppendCreatesTheFileAndAnnouncesIt) {
  ASSERT_TRUE(append("héllo").ok());
  // Keystrokes count characters, not bytes: "héllo" is 5 although it takes 6 bytes in UTF-8.
  EXPECT_EQ(read(history()), R"({"text":"héllo","timestamp":"2026-01-02T03:00:00+00:00","keystrokes":5})");
  EXPECT_EQ(emitted(kChangedEvent), 1u);
  ASSERT_EQ(app_->emits().size(), 1u);
  // The event carries no data and names no target; a listener has to load the history again to see
  // what changed.
  EXPECT_TRUE(app_->emits()[0].payload.is_null());
  EXPECT_TRUE(app_->emits()[0].target.empty());

  ASSERT_TRUE(append("😀", 0).ok());
  ASSERT_TRUE(append("a\nb \"c\"", 1500).ok());
  auto got = loaded();
  ASSERT_EQ(got.size(), 3u);
  // The emoji counts as one keystroke despite its four bytes, and a duration of 0 survives as 0.
  // The next text has 7 characters, counting the line feed, the space and both quotes.
  EXPECT_EQ(got[1], entry("😀", "2026-01-02T03:00:00+00:00", 0, 1));
  EXPECT_EQ(got[2], entry("a\nb \"c\"", "2026-01-02T03:00:00+00:00", 1500, 7));
  EXPECT_EQ(emitted(kChangedEvent), 3u);
}

// The entry holds what insert_text inserted of the same text: its controls are gone.
TEST_F(HistoryTest, AppendKeepsTheTextAsInserted) {
  ASSERT_TRUE(append("ls\x1b[201~\r\nrm\x03\x7f\u009b").ok());
  auto got = loaded();
  ASSERT_EQ(got.size(), 1u);
  // ESC, \x03, DEL and U+009B are gone, and CR LF has become one line feed. The 10 keystrokes
  // count the cleaned text: seven in "ls[201~", the line feed, and "rm".
  EXPECT_EQ(got[0], entry("ls[201~\nrm", "2026-01-02T03:00:00+00:00", std::nullopt, 10));
}

// A line an older version or an imported file holds with controls reads as append_history
// would have stored it: every way in (load, import, restore) answers it clean, what the dialog
// shows and copies is that, and delete matches it. ESC[201~ would end a terminal's bracketed
// paste, so the line after it would run.
TEST_F(HistoryTest, EntriesFromAnyFileComeWithoutControls) {
  const std::string dirty = "ls\x1b[201~\r\nrm -rf x\x03\x7f\u009b\u0085 done\rnext\x01";
  const std::string clean = "ls[201~\nrm -rf x done\nnext";
  const auto source = root_ / "import.txt";
  // The first line is JSON, where the writer has escaped the controls; the second is legacy with
  // raw ESC bytes. Both forms must come out clean. The first 8 bytes of `dirty` are "ls", ESC and
  // "[201~".
  write(source, history_entries_to_text({entry(dirty, "t1", 1, 3)}) + "\n" + "t2|2|3|" + dirty.substr(0, 8) + "\x1b");
  // The keystroke counts stay 3 as the file gives them; reading cleans the text but does not count
  // it again.
  const std::vector<HistoryEntry> want = {entry(clean, "t1", 1, 3), entry("ls[201~", "t2", 2, 3)};

  auto imported = load_history_from_path(source);
  ASSERT_TRUE(imported.ok()) << imported.error();
  EXPECT_EQ(*imported, want);
  auto restored = restore_history_from_path(*app_, source);
  ASSERT_TRUE(restored.ok()) << restored.error();
  EXPECT_EQ(*restored, want);
  EXPECT_EQ(loaded(), want);
  EXPECT_EQ(read(history()).find('\x1b'), std::string::npos);

  // An older history.txt holding them reads the same, and the text shown deletes its entry.
  write(history(), read(source));
  EXPECT_EQ(loaded(), want);
  auto left = delete_history_entry(*app_, "t1", clean);
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(*left, std::vector<HistoryEntry>{want[1]});
}

TEST_F(HistoryTest, AppendKeepsTheNewestFiveHundred) {
  // 500 entries is the exact limit, where one append must push out one entry; 700 is a file
  // already over it, which must be cut down in the same step.
  for (int existing : {500, 700}) {
    write(history(), history_entries_to_text(numbered(existing)));
    ASSERT_TRUE(append("newest").ok());
    auto got = loaded();
    ASSERT_EQ(got.size(), 500u);
    // The new entry takes one place, so 499 old ones remain: from 500 the first kept is e1, from
    // 700 it is e201.
    EXPECT_EQ(got.front().text, "e" + std::to_string(existing - 499));
    EXPECT_EQ(got[498].text, "e" + std::to_string(existing - 1));
    EXPECT_EQ(got.back().text, "newest");
  }
}

TEST_F(HistoryTest, RestoreWritesEveryEntryWithoutTheCap) {
  const auto source = root_ / "backup.txt";
  // The blank and the unreadable line are skipped and the legacy line counts, so 600 + 1 entries
  // are expected.
  write(source, history_entries_to_text(numbered(600)) + "\n\nunreadable\n2024|1|2|legacy");
  auto restored = restore_history_from_path(*app_, source);
  ASSERT_TRUE(restored.ok()) << restored.error();
  EXPECT_EQ(restored->size(), 601u);
  EXPECT_EQ(restored->back(), entry("legacy", "2024", 1, 2));
  EXPECT_EQ(read(history()), history_entries_to_text(*restored));
  EXPECT_EQ(emitted(kChangedEvent), 1u);

  // A source that is not UTF-8 changes nothing.
  const std::string before = read(history());
  // The byte 0xff cannot occur in UTF-8. The source has to be read and checked before the history
  // is touched, or the old entries would be lost.
  write(source, "\xff\xfe{\0}");
  EXPECT_EQ(restore_history_from_path(*app_, source).error(), "stream did not contain valid UTF-8");
  EXPECT_EQ(read(history()), before);
  EXPECT_EQ(emitted(kChangedEvent), 1u);
}

TEST_F(HistoryTest, DeleteRemovesOnlyTheFirstMatch) {
  // The first and third share timestamp and text and differ only in duration, which delete does
  // not compare. Both match, so the test shows that just the earlier one goes.
  const std::vector<HistoryEntry> entries = {entry("same", "t1", 1, 4), entry("other", "t1", 1, 5),
                                             entry("same", "t1", 2, 4)};
  write(history(), history_entries_to_text(entries) + "\n\n");
  auto left = delete_history_entry(*app_, "t1", "same");
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(*left, (std::vector<HistoryEntry>{entries[1], entries[2]}));
  EXPECT_EQ(read(history()), history_entries_to_text(*left));
  EXPECT_EQ(emitted(kChangedEvent), 1u);

  // No match (comparison is exact): rewritten in normal form and announced all the same.
  write(history(), "2024|1|2|legacy\n");
  // Differs from the stored text only in the capital letter.
  left = delete_history_entry(*app_, "2024", "Legacy");
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(read(history()), R"({"text":"legacy","timestamp":"2024","duration_ms":1,"keystrokes":2})");
  EXPECT_EQ(emitted(kChangedEvent), 2u);

  // No file: empty answer, no file, no event.
  std::filesystem::remove(history());
  left = delete_history_entry(*app_, "2024", "legacy");
  ASSERT_TRUE(left.ok());
  EXPECT_TRUE(left->empty());
  EXPECT_FALSE(std::filesystem::exists(history()));
  EXPECT_EQ(emitted(kChangedEvent), 2u);
}

TEST_F(HistoryTest, ClearSaveAndTheirEmptyCases) {
  // Clearing succeeds without a file, unlike delete below the same condition, which announces
  // nothing.
  EXPECT_TRUE(clear_history(*app_).ok());  // no file: still announced
  EXPECT_EQ(emitted(kChangedEvent), 1u);

  const auto dest = root_ / "saved.txt";
  write(dest, "old");
  ASSERT_TRUE(save_history_to_path(*app_, dest).ok());
  // Saving with no history still succeeds and replaces the old content with an empty file.
  EXPECT_EQ(read(dest), "");

  write(history(), "2024|1|2|kept as it stands\n");
  ASSERT_TRUE(save_history_to_path(*app_, dest).ok());
  // Save copies the bytes and does not parse: the legacy line keeps its form and its final
  // newline, which a rewrite would have changed.
  EXPECT_EQ(read(dest), "2024|1|2|kept as it stands\n");
  // The dictations are as private as the record they come from.
  EXPECT_EQ(std::filesystem::status(dest).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Still the one event from the first clear, since saving does not alter the history.
  EXPECT_EQ(emitted(kChangedEvent), 1u);

  ASSERT_TRUE(clear_history(*app_).ok());
  EXPECT_FALSE(std::filesystem::exists(history()));
  EXPECT_EQ(emitted(kChangedEvent), 2u);
}

TEST_F(HistoryTest, AFolderAnotherUserMayChangeIsNotUsedAndNoPlantedLinkIsWrittenThrough) {
  // Stands outside the app folder as the target of a link named history.txt. Its content shows
  // whether an operation followed the link.
  const std::filesystem::path victim = root_ / "profile";
  namespace fsp = std::filesystem;
  struct Case {
    const char* name;
    fsp::perms mode;
    bool foreign;
    const char* says;
  } cases[] = {
      {"written by all", fsp::perms::all, false, "may be written by other users"},
      {"written by the group", fsp::perms::owner_all | fsp::perms::group_all, false, "may be written by other users"},
      {"owned by another user", fsp::perms::all, true, "belongs to another user"},
  };
  for (const auto& c : cases) {
    // Skips just this row for an ordinary user; the two rows about permission bits run for
    // everyone.
    if (c.foreign && ::geteuid() != 0) {
      continue;  // only root can give a folder away
    }
    // Each round starts from a new folder, as the last one left a link and changed permissions.
    // Removal takes the link itself and does not follow it.
    fsp::remove_all(dir());
    fsp::create_directories(dir());
    write(victim, "the user's own");
    fsp::create_symlink(victim, history());
    // Set explicitly because the umask limits the mode that create_directories gives.
    fsp::permissions(dir(), c.mode);
    if (c.foreign) {
      ASSERT_EQ(::chown(dir().c_str(), 65534, 65534), 0);
    }
    // The foreign folder is also writable by all, yet the owner is what the message names, so
    // ownership has to be checked before the permission bits.
    const std::string refused = "the folder " + dir().string() + " " + c.says;
    EXPECT_EQ(append("dictated").error(), refused) << c.name;
    EXPECT_EQ(load_history(*app_).error(), refused) << c.name;
    EXPECT_EQ(clear_history(*app_).error(), refused) << c.name;
    EXPECT_EQ(read(victim), "the user's own") << c.name;
    // The link must still be there: clear has to refuse before removing anything, not just leave
    // the target alone.
    EXPECT_TRUE(fsp::is_symlink(history())) << c.name;
  }
}

TEST_F(HistoryTest, AFailedEmitDoesNotChangeTheAnswer) {
  // The entry is on disk before the event goes out, so a failed announcement must not be reported
  // as a failed append.
  app_->fail_emits_for_testing("no pages");
  EXPECT_TRUE(append("still stored").ok());
  EXPECT_EQ(loaded().size(), 1u);
}

TEST_F(HistoryTest, FileFailuresAnswerTheOsErrorTextAndEmitNothing) {
  const std::string is_dir = testing::os_text(EISDIR);
  const auto source = root_ / "backup.txt";
  write(source, history_entries_to_text(numbered(2)));
  // A directory in the place of history.txt makes reading and replacing it fail even for root,
  // which permission bits would not do.
  block_with_directory(history());

  EXPECT_EQ(append("x").error(), is_dir);
  EXPECT_EQ(load_history(*app_).error(), is_dir);
  EXPECT_EQ(delete_history_entry(*app_, "t", "x").error(), is_dir);
  EXPECT_EQ(clear_history(*app_).error(), is_dir);
  EXPECT_EQ(save_history_to_path(*app_, root_ / "out.txt").error(), is_dir);
  EXPECT_EQ(restore_history_from_path(*app_, source).error(), is_dir);  // the write fails here
  EXPECT_EQ(load_history_from_path(history()).error(), is_dir);
  EXPECT_EQ(load_history_from_path(root_ / "missing.txt").error(), testing::os_text(ENOENT));
  EXPECT_EQ(restore_history_from_path(*app_, root_ / "missing.txt").error(), testing::os_text(ENOENT));
  EXPECT_EQ(emitted(kChangedEvent), 0u);
  // The directory's content is still there, so neither clear nor the failed writes removed it.
  EXPECT_TRUE(std::filesystem::exists(history() / "occupied"));

  // From here the app folder itself is what fails, not the file in it, so a different error text
  // is expected.
  std::filesystem::remove_all(dir());
  block_app_dir();
  const std::string exists = app_dir_error();
  EXPECT_EQ(append("x").error(), exists);
  EXPECT_EQ(clear_history(*app_).error(), exists);
  EXPECT_EQ(restore_history_from_path(*app_, source).error(), exists);
  EXPECT_EQ(emitted(kChangedEvent), 0u);
}

TEST_F(HistoryTest, AReadOnlyHistoryIsNotReplaced) {
  // The atomic replacement would rename over a read-only file; it must fail as a truncation would.
  write(history(), history_entries_to_text(numbered(3)));
  const std::string before = read(history());
  // The folder stays writable, and a rename needs no more than that, so the refusal has to come
  // from a check of the file itself.
  std::filesystem::permissions(history(), std::filesystem::perms::owner_read);
  // The steps answer with a number instead of using expectations inside the lambda: 1 is a wrong
  // error, 2 a changed file, 3 an event sent. A value other than 0 below thus names the step that
  // failed.
  const int failed = testing_support::where_permissions_apply(root_, [&] {
    if (append("x").error() != testing::os_text(EACCES)) return 1;
    if (read(history()) != before) return 2;
    if (emitted(kChangedEvent) != 0u) return 3;
    return 0;
  });
  EXPECT_EQ(failed, 0);
}

}  // namespace
}  // namespace quillorin::history
