/*
 * Checks that the word list in dictionary.json and the copy held in AppState stay in step through
 * saves, loads and failures. The fixture tests drive save_dictionary and load_dictionary against
 * real files, then compare the file's bytes, the returned list and the list in memory. Content
 * that parses as anything but an array of strings loads as empty and is moved aside, while read
 * and write errors leave the list in memory alone. The parse table exercises the text functions
 * without files or state.
 */
#include "dictionary/dictionary.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "activity_log/activity_log.h"
#include "support/poison.h"
#include "support/records_fixture.h"

namespace quillorin::dictionary {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

// Must match the fixture dictionary.json byte for byte once saved. The duplicate, the outer spaces
// and the empty word show that saving neither dedupes, trims nor drops entries.
const Words kFixtureWords = {"Quillorin", "Quillorin",  " spaced ",    "",
                             "Zoë",       "say \"hi\"", "back\\slash", "two\nlines"};

class DictionaryTest : public testing::RecordsTest {
 protected:
  fs::path dict() const { return file("dictionary.json"); }
  // Returns a copy made under the lock. A failed lock yields a marker word, so a comparison fails
  // instead of dereferencing nothing.
  Words in_memory() {
    auto guard = state_.dictionary_words.lock();
    return guard ? **guard : Words{"<poisoned>"};
  }
  // Files beside dictionary.json whose name starts with "dictionary.json.corrupt-".
  std::vector<fs::path> set_aside() const {
    std::vector<fs::path> out;
    // directory_iterator throws on a missing folder.
    if (!fs::exists(dir())) return out;
    for (const auto& e : fs::directory_iterator(dir())) {
      if (e.path().filename().string().rfind("dictionary.json.corrupt-", 0) == 0) out.push_back(e.path());
    }
    return out;
  }
  state::AppState state_;
};

TEST_F(DictionaryTest, SavesThePrettyFormAndLoadsItBackUnchanged) {
  ASSERT_TRUE(save_dictionary(*app_, state_, kFixtureWords).ok());
  EXPECT_EQ(read(dict()), read(std::string(QUILLORIN_FIXTURES) + "/dictionary.json"));
  EXPECT_EQ(in_memory(), kFixtureWords);
  // Non-ASCII stays as UTF-8 bytes.
  EXPECT_NE(read(dict()).find("\"Zo\xC3\xAB\""), std::string::npos);

  // A state that never saw the save, so its words can only come from the file.
  state::AppState fresh;
  auto loaded = load_dictionary(*app_, fresh);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, kFixtureWords);
  auto guard = fresh.dictionary_words.lock();
  EXPECT_EQ(**guard, kFixtureWords);
}

TEST_F(DictionaryTest, EmptyListAndMissingFile) {
  // Puts a word in place first, so the empty save has something to overwrite.
  ASSERT_TRUE(save_dictionary(*app_, state_, {"a"}).ok());
  ASSERT_TRUE(save_dictionary(*app_, state_, {}).ok());
  EXPECT_EQ(read(dict()), "[]");
  EXPECT_TRUE(in_memory().empty());
  auto loaded = load_dictionary(*app_, state_);
  ASSERT_TRUE(loaded.ok());
  EXPECT_TRUE(loaded->empty());

  // No file empties a list that a save filled earlier.
  ASSERT_TRUE(save_dictionary(*app_, state_, {"kept"}).ok());
  fs::remove(dict());
  loaded = load_dictionary(*app_, state_);
  ASSERT_TRUE(loaded.ok());
  EXPECT_TRUE(loaded->empty());
  EXPECT_TRUE(in_memory().empty());
}

TEST(DictionaryText, ParseTable) {
  struct Case {
    std::string text;
    std::optional<Words> want;
  };
  // Whitespace around tokens is accepted; a byte order mark, trailing text or a non-string element
  // rejects the whole text. Empty text is rejected here too, although loading an empty file
  // succeeds with no words.
  const std::vector<Case> cases = {
      {"[]", Words{}},
      {" \r\n\t[\"a\" , \"b\"]\n ", Words{"a", "b"}},
      {"", std::nullopt},
      {"{}", std::nullopt},
      {"{\"words\":[\"a\"]}", std::nullopt},
      {"[\"a\",1]", std::nullopt},
      {"[null]", std::nullopt},
      {"[[\"a\"]]", std::nullopt},
      {"[\"a\"] x", std::nullopt},
      {"[\"a\"][]", std::nullopt},
      {"\xEF\xBB\xBF[\"a\"]", std::nullopt},
      {"\"a\"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_dictionary_text(c.text), c.want) << c.text;
  EXPECT_EQ(dictionary_to_text({"a", "b"}), "[\n  \"a\",\n  \"b\"\n]");
  EXPECT_EQ(dictionary_to_text({"\x01\t"}), "[\n  \"\\u0001\\t\"\n]");
}

TEST_F(DictionaryTest, InvalidContentLoadsEmptyAndIsSetAsideWithAWarnLine) {
  for (const std::string text : {"{}", "[\"a\",1]", "[\"a\"] x", "\xEF\xBB\xBF[\"a\"]"}) {
    // Recreates the file that the previous round moved away, and fills memory so that an empty
    // list proves the load cleared it.
    ASSERT_TRUE(save_dictionary(*app_, state_, {"before"}).ok());
    write(dict(), text);
    auto loaded = load_dictionary(*app_, state_);
    ASSERT_TRUE(loaded.ok()) << text;
    EXPECT_TRUE(loaded->empty()) << text;
    EXPECT_TRUE(in_memory().empty()) << text;
    EXPECT_FALSE(fs::exists(dict())) << text;
    auto aside = set_aside();
    ASSERT_EQ(aside.size(), 1u) << text;
    EXPECT_EQ(read(aside[0]), text);
    // Keeps the next round's count at exactly one.
    fs::remove(aside[0]);
  }
  auto log = activity_log::load_activity_logs(app_->app_data_dir(), std::nullopt);
  ASSERT_TRUE(log.ok());
  // One entry for each of the four bad texts; the saves between them add none.
  ASSERT_EQ(log->size(), 4u);
  EXPECT_EQ((*log)[0].level, "warn");
  EXPECT_EQ((*log)[0].source, "dictionary");
  EXPECT_EQ((*log)[0].message.rfind("unreadable_file_renamed_aside file=dictionary.json moved_to=", 0), 0u);

  // An empty file holds nothing to keep: it loads as [] and stays where it is.
  write(dict(), "");
  auto loaded = load_dictionary(*app_, state_);
  ASSERT_TRUE(loaded.ok());
  EXPECT_TRUE(loaded->empty());
  EXPECT_TRUE(fs::exists(dict()));
  EXPECT_TRUE(set_aside().empty());
}

TEST_F(DictionaryTest, ReadAndWriteFailuresLeaveTheListInMemory) {
  ASSERT_TRUE(save_dictionary(*app_, state_, {"kept"}).ok());

  // UTF-16 is not UTF-8: an error, the file is not touched.
  const std::string utf16("\xFF\xFE[\0\"\0a\0\"\0]\0", 12);
  write(dict(), utf16);
  EXPECT_EQ(load_dictionary(*app_, state_).error(), "stream did not contain valid UTF-8");
  EXPECT_EQ(in_memory(), Words{"kept"});
  EXPECT_EQ(read(dict()), utf16);

  fs::remove(dict());
  // A directory in the file's place makes both reading and writing fail with EISDIR.
  block_with_directory(dict());
  EXPECT_EQ(load_dictionary(*app_, state_).error(), testing::os_text(EISDIR));
  EXPECT_EQ(save_dictionary(*app_, state_, {"new"}).error(), testing::os_text(EISDIR));
  EXPECT_EQ(in_memory(), Words{"kept"});

  fs::remove_all(dir());
  block_app_dir();
  EXPECT_EQ(load_dictionary(*app_, state_).error(), app_dir_error());
  EXPECT_EQ(save_dictionary(*app_, state_, {"new"}).error(), app_dir_error());
  EXPECT_EQ(in_memory(), Words{"kept"});
}

TEST_F(DictionaryTest, APoisonedListFailsAfterTheFileStep) {
  testing_support::poison(state_.dictionary_words);
  const std::string poisoned(core::kPoisonedLockText);
  // The file is written before the list is locked, so an error here does not mean the disk is
  // unchanged.
  EXPECT_EQ(save_dictionary(*app_, state_, {"new"}).error(), poisoned);
  EXPECT_EQ(read(dict()), "[\n  \"new\"\n]");  // the file already holds the new words
  EXPECT_EQ(load_dictionary(*app_, state_).error(), poisoned);
}

}  // namespace
}  // namespace quillorin::dictionary
