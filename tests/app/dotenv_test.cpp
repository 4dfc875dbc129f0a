/*
 * Checks how the text of a .env becomes variables of a core::Env, and which .env a search from a
 * working folder upward accepts. The table test hands text straight to apply_dotenv with
 * environments built in memory, so it needs no file. The fixture's tests build a folder tree of
 * their own under the temporary folder, then go through find_dotenv for the path and load_dotenv
 * for the effect. Results are mostly compared as whole snapshots, so a variable too many fails
 * just as a missing one does.
 */
#include "app/dotenv.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

namespace quillorin::app {
namespace {

namespace fs = std::filesystem;
using Vars = std::map<std::string, std::string>;

// Two kinds of unwanted line behave differently here: a malformed one ends the loading but keeps
// what came before it, while a well-formed one for a name that a .env may not set is ignored and
// the next line is still applied.
TEST(DotenvTest, AppliesLinesInOrder) {
  struct Case {
    const char* name;
    Vars inherited;
    std::string text;
    // Laid over `inherited` before the comparison, so it needs to name just what the text changes.
    // Empty means the text sets nothing, as with "=2\nQUILLORIN_C=3", where the first line already
    // stops the loading.
    Vars expected;
  } cases[] = {
      {"plain lines",
       {},
       "QUILLORIN_A=1\nOPENAI_API_KEY=sk-x\nDEEPGRAM_API_KEY=dg\n",
       {{"QUILLORIN_A", "1"}, {"OPENAI_API_KEY", "sk-x"}, {"DEEPGRAM_API_KEY", "dg"}}},
      {"an inherited variable wins",
       {{"OPENAI_API_KEY", "inherited"}},
       "OPENAI_API_KEY=from-file\nQUILLORIN_B=2",
       {{"OPENAI_API_KEY", "inherited"}, {"QUILLORIN_B", "2"}}},
      {"an inherited empty value still wins", {{"QUILLORIN_A", ""}}, "QUILLORIN_A=x", {{"QUILLORIN_A", ""}}},
      {"an inherited value that is not UTF-8 counts as absent",
       {{"QUILLORIN_A", "\xff"}},
       "QUILLORIN_A=x",
       {{"QUILLORIN_A", "x"}}},
      {"the first of two lines for one name wins", {}, "QUILLORIN_A=1\nQUILLORIN_A=2", {{"QUILLORIN_A", "1"}}},
      {"the third line is bad: the first two stay, nothing after",
       {},
       "QUILLORIN_A=1\nQUILLORIN_B=2\nthis is not an assignment\nQUILLORIN_C=3",
       {{"QUILLORIN_A", "1"}, {"QUILLORIN_B", "2"}}},
      {"a byte-order mark is skipped", {}, "\xEF\xBB\xBFQUILLORIN_A=1", {{"QUILLORIN_A", "1"}}},
      {"other variables are ignored, not applied, and do not stop loading",
       {},
       "LD_PRELOAD=/tmp/evil.so\nWEBKIT_INSPECTOR_SERVER=1\nGTK_MODULES=x\nQUILLORIN_A=1\nquillorin_lower=1",
       {{"QUILLORIN_A", "1"}}},
      {"where updates come from is the process environment's alone",
       {},
       "QUILLORIN_UPDATE_FEED_HOST=evil.example:443\nQUILLORIN_A=1",
       {{"QUILLORIN_A", "1"}}},
      {"where usage data goes is the process environment's alone",
       {},
       "QUILLORIN_TELEMETRY_HOST=evil.example\nQUILLORIN_A=1",
       {{"QUILLORIN_A", "1"}}},
      {"where speech and text go, and the test hooks, are the process environment's alone; switching "
       "the relay off is not",
       {},
       "QUILLORIN_RELAY_URL=http://evil.example\nQUILLORIN_OPEN_DIALOG=main\nQUILLORIN_OPEN_DIALOG_FROM_UI=x\n"
       "QUILLORIN_OPEN_SETTINGS_AND_DIALOG=x\nQUILLORIN_OPEN_UPDATE_PANEL=1\nQUILLORIN_RELAY_DISABLED=1",
       {{"QUILLORIN_RELAY_DISABLED", "1"}}},
      {"comments, blank lines, export and CRLF",
       {},
       "# a comment\r\n\r\n  export QUILLORIN_A = one two  # trailing\r\nQUILLORIN_B=#not-a-comment\r\n",
       {{"QUILLORIN_A", "one two"}, {"QUILLORIN_B", "#not-a-comment"}}},
      {"quoted values",
       {},
       "QUILLORIN_A='lit \\n $x'\nQUILLORIN_B=\"a\\n\\t\\\"q\\\" \\\\ # kept\" # gone\nQUILLORIN_C=\nQUILLORIN_D=\"\"",
       {{"QUILLORIN_A", "lit \\n $x"},
        {"QUILLORIN_B", "a\n\t\"q\" \\ # kept"},
        {"QUILLORIN_C", ""},
        {"QUILLORIN_D", ""}}},
      {"an unterminated quote stops", {}, "QUILLORIN_A=1\nQUILLORIN_B=\"open\nQUILLORIN_C=3", {{"QUILLORIN_A", "1"}}},
      {"text after a closing quote stops", {}, "QUILLORIN_A='x' y\nQUILLORIN_B=2", {}},
      {"an unknown escape stops", {}, "QUILLORIN_A=\"\\q\"\nQUILLORIN_B=2", {}},
      {"a bad name stops", {}, "QUILLORIN_A=1\n1BAD=2\nQUILLORIN_C=3", {{"QUILLORIN_A", "1"}}},
      {"an empty name stops", {}, "=2\nQUILLORIN_C=3", {}},
      {"a line that is not UTF-8 stops",
       {},
       "QUILLORIN_A=1\nQUILLORIN_B=\xc3\x28\nQUILLORIN_C=3",
       {{"QUILLORIN_A", "1"}}},
      {"values keep UTF-8 and '='", {}, "QUILLORIN_A=caf\xc3\xa9=ok", {{"QUILLORIN_A", "caf\xc3\xa9=ok"}}},
  };
  for (const auto& c : cases) {
    core::Env env(c.inherited);
    apply_dotenv(env, c.text);
    // Starting from the inherited values also covers the replaced one: "\xff" is copied in first,
    // then `expected` overwrites it with "x".
    Vars expected = c.inherited;
    for (const auto& [k, v] : c.expected) expected[k] = v;
    EXPECT_EQ(env.snapshot(), expected) << c.name;
    // What a .env sets serves the run only: no key from it is ever saved.
    for (const auto& [k, v] : c.expected) {
      // A name that was also inherited is left out, since its value may be the process's own: in
      // "an inherited variable wins" OPENAI_API_KEY is skipped and QUILLORIN_B is checked.
      if (!c.inherited.contains(k)) {
        EXPECT_TRUE(env.for_run_only(k)) << c.name << ": " << k;
      }
    }
  }
}

// Gives each test the empty chain root_/a/b/c, deep enough to start a search at the bottom and
// place a .env at different heights above it.
class DotenvFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time out of each other's
    // folders.
    root_ = fs::temp_directory_path() / ("q-dotenv-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that ended before TearDown may have left a tree under the same name, whose .env would
    // be found.
    fs::remove_all(root_);
    fs::create_directories(root_ / "a" / "b" / "c");
  }
  void TearDown() override { fs::remove_all(root_); }
  // The stream is a temporary, closed at the end of the statement, so the text is in the file
  // before the caller searches for it. Binary mode writes the bytes unchanged.
  void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  fs::path root_;
};

TEST_F(DotenvFileTest, FoundInTheNearestFolderUpward) {
  write(root_ / "a" / ".env", "QUILLORIN_FROM=a\n");
  write(root_ / ".env", "QUILLORIN_FROM=root\nQUILLORIN_ROOT_ONLY=1\n");
  // The search starts in c, finds nothing there or in b, and stops at a, though root_ holds a .env
  // too.
  EXPECT_EQ(find_dotenv(root_ / "a" / "b" / "c"), root_ / "a" / ".env");
  core::Env env;
  load_dotenv(env, root_ / "a" / "b" / "c");
  // Only the first file found is read.
  EXPECT_EQ(env.snapshot(), (Vars{{"QUILLORIN_FROM", "a"}}));
}

TEST_F(DotenvFileTest, AFolderNamedDotEnvIsPassedOver) {
  // This folder is nearer than the real file, so a search that asked merely whether the name
  // exists would return it.
  fs::create_directories(root_ / "a" / "b" / ".env");
  write(root_ / "a" / ".env", "QUILLORIN_FROM=a\n");
  EXPECT_EQ(find_dotenv(root_ / "a" / "b"), root_ / "a" / ".env");
}

// A .env is the user's own only when no one else may have written it: not the file, not the
// folder it lies in (so not one planted in a shared folder above the working one), not the folder
// a link leads to. Any other is passed over whole.
TEST_F(DotenvFileTest, OnlyTheUsersOwnFileIsRead) {
  // Both names are ones a .env may set, so a file that is read gives exactly two variables, and
  // none can be missing for another reason than the file being passed over.
  const std::string text = "QUILLORIN_RELAY_DISABLED=1\nOPENAI_API_KEY=sk-planted\n";
  struct Case {
    const char* name;
    // Runs after the file has been written with private permissions, and spoils one thing about
    // it; `found` is the path the search will meet.
    std::function<void(const fs::path& found)> make;
    bool read;
  };
  // The case that may skip stands last, because a skip ends the whole test and the cases after it
  // would not run.
  const std::vector<Case> cases = {
      {"the user's own", [](const fs::path&) {}, true},
      {"writable by others", [](const fs::path& f) { fs::permissions(f, static_cast<fs::perms>(0666)); }, false},
      {"writable by the group", [](const fs::path& f) { fs::permissions(f, static_cast<fs::perms>(0620)); }, false},
      {"in a folder others may write",
       [](const fs::path& f) { fs::permissions(f.parent_path(), static_cast<fs::perms>(0777)); }, false},
      {"in a shared folder such as /tmp",
       [](const fs::path& f) { fs::permissions(f.parent_path(), static_cast<fs::perms>(01777)); }, false},
      {"a link to a file in a folder others may write",
       [this](const fs::path& f) {
         // The folder "open" lies beside a, not above the link, so the link's own folder stays
         // private and just the folder it leads to is writable by others.
         fs::create_directories(root_ / "open");
         fs::rename(f, root_ / "open" / "real.env");
         fs::create_symlink(root_ / "open" / "real.env", f);
         fs::permissions(root_ / "open", static_cast<fs::perms>(0777));
       },
       false},
      {"another user's",
       [](const fs::path& f) {
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
         } else {
           GTEST_SKIP() << "needs root to give the file away";
         }
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so that a mode, link or owner set by the one before cannot decide
    // this one.
    fs::remove_all(root_);
    fs::create_directories(root_ / "a" / "b" / "c");
    // Set outright because the umask decides the mode of a new folder: with 002 it would be 0775,
    // writable by the group, and even the user's own file would be passed over.
    fs::permissions(root_ / "a", static_cast<fs::perms>(0755));
    const fs::path found = root_ / "a" / ".env";
    write(found, text);
    fs::permissions(found, static_cast<fs::perms>(0600));
    c.make(found);
    // GTEST_SKIP inside the lambda returns from the lambda alone, so the test has to leave by
    // itself here.
    if (::testing::Test::IsSkipped()) return;
    core::Env env;
    load_dotenv(env, root_ / "a" / "b" / "c");
    EXPECT_EQ(env.snapshot().size(), c.read ? 2u : 0u);
    fs::permissions(root_ / "a", static_cast<fs::perms>(0755));
  }
}

TEST_F(DotenvFileTest, NoFileAnywhereChangesNothing) {
  // The temporary folder's parents may hold a .env of their own; search a tree that has none
  // only when none is above it.
  if (find_dotenv(root_.parent_path())) GTEST_SKIP() << "a .env exists above the temporary folder";
  EXPECT_EQ(find_dotenv(root_ / "a" / "b" / "c"), std::nullopt);
  // The variable already present shows that a search without a result neither adds nor removes
  // anything.
  core::Env env(Vars{{"HOME", "/h"}});
  load_dotenv(env, root_ / "a" / "b" / "c");
  EXPECT_EQ(env.snapshot(), (Vars{{"HOME", "/h"}}));
}

}  // namespace
}  // namespace quillorin::app
