#include "app/dotenv.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace quillorin::app {
namespace {

namespace fs = std::filesystem;
using Vars = std::map<std::string, std::string>;

TEST(DotenvTest, AppliesLinesInOrder) {
  struct Case {
    const char* name;
    Vars inherited;
    std::string text;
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
    Vars expected = c.inherited;
    for (const auto& [k, v] : c.expected) expected[k] = v;
    EXPECT_EQ(env.snapshot(), expected) << c.name;
  }
}

class DotenvFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("q-dotenv-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "a" / "b" / "c");
  }
  void TearDown() override { fs::remove_all(root_); }
  void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  fs::path root_;
};

TEST_F(DotenvFileTest, FoundInTheNearestFolderUpward) {
  write(root_ / "a" / ".env", "QUILLORIN_FROM=a\n");
  write(root_ / ".env", "QUILLORIN_FROM=root\nQUILLORIN_ROOT_ONLY=1\n");
  EXPECT_EQ(find_dotenv(root_ / "a" / "b" / "c"), root_ / "a" / ".env");
  core::Env env;
  load_dotenv(env, root_ / "a" / "b" / "c");
  // Only the first file found is read.
  EXPECT_EQ(env.snapshot(), (Vars{{"QUILLORIN_FROM", "a"}}));
}

TEST_F(DotenvFileTest, AFolderNamedDotEnvIsPassedOver) {
  fs::create_directories(root_ / "a" / "b" / ".env");
  write(root_ / "a" / ".env", "QUILLORIN_FROM=a\n");
  EXPECT_EQ(find_dotenv(root_ / "a" / "b"), root_ / "a" / ".env");
}

TEST_F(DotenvFileTest, NoFileAnywhereChangesNothing) {
  // The temporary folder's parents may hold a .env of their own; search a tree that has none
  // only when none is above it.
  if (find_dotenv(root_.parent_path())) GTEST_SKIP() << "a .env exists above the temporary folder";
  EXPECT_EQ(find_dotenv(root_ / "a" / "b" / "c"), std::nullopt);
  core::Env env(Vars{{"HOME", "/h"}});
  load_dotenv(env, root_ / "a" / "b" / "c");
  EXPECT_EQ(env.snapshot(), (Vars{{"HOME", "/h"}}));
}

}  // namespace
}  // namespace quillorin::app
