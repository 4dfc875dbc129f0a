/*
 * Checks how PRIVACY_SECURITY.md is located and read. Pure text functions join a path, step up to
 * its parent and build an ordered candidate list, with the separator passed in as an argument. A
 * reader then walks that list on a real disk and stops at the first entry that exists. List order
 * is the priority: resource directory, its _up_ subfolder, current directory, then that
 * directory's parent. The fixture derives its list from a temporary directory, and its tests add
 * or replace files there to show which candidate is chosen and how it can fail.
 */
#include "setup/privacy_doc.h"

#include <gtest/gtest.h>

#include "config/test_support.h"

namespace quillorin::setup {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;

TEST(PrivacyDocPaths, JoinAndParentWithEitherSeparator) {
  EXPECT_EQ(join_path_text("\\\\?\\C:\\Program Files\\Quillorin", "PRIVACY_SECURITY.md", '\\'),
            "\\\\?\\C:\\Program Files\\Quillorin\\PRIVACY_SECURITY.md");
  // A base that already ends in the separator gets no second one.
  EXPECT_EQ(join_path_text("C:\\", "PRIVACY_SECURITY.md", '\\'), "C:\\PRIVACY_SECURITY.md");
  EXPECT_EQ(join_path_text("/opt/q", "PRIVACY_SECURITY.md", '/'), "/opt/q/PRIVACY_SECURITY.md");
  EXPECT_EQ(join_path_text("/", "PRIVACY_SECURITY.md", '/'), "/PRIVACY_SECURITY.md");

  EXPECT_EQ(parent_path_text("C:\\Users\\me", '\\'), "C:\\Users");
  // The root keeps its separator: on Windows a bare C: means the current directory of that drive,
  // not its root.
  EXPECT_EQ(parent_path_text("C:\\Users", '\\'), "C:\\");
  EXPECT_EQ(parent_path_text("C:\\", '\\'), std::nullopt);
  EXPECT_EQ(parent_path_text("/home/me", '/'), "/home");
  EXPECT_EQ(parent_path_text("/home", '/'), "/");
  EXPECT_EQ(parent_path_text("/", '/'), std::nullopt);
}

TEST(PrivacyDocPaths, CandidateTable) {
  using V = std::vector<std::string>;
  // _up_ is a literal folder name, while the current directory is climbed one level only:
  // C:\Users\me adds C:\Users but not C:\.
  EXPECT_EQ(privacy_doc_candidates("\\\\?\\C:\\App", "C:\\Users\\me", '\\'),
            (V{"\\\\?\\C:\\App\\PRIVACY_SECURITY.md", "\\\\?\\C:\\App\\_up_\\PRIVACY_SECURITY.md",
               "C:\\Users\\me\\PRIVACY_SECURITY.md", "C:\\Users\\PRIVACY_SECURITY.md"}));
  // A drive root as current directory has no parent: three candidates.
  EXPECT_EQ(privacy_doc_candidates("\\\\?\\C:\\App", "D:\\", '\\'),
            (V{"\\\\?\\C:\\App\\PRIVACY_SECURITY.md", "\\\\?\\C:\\App\\_up_\\PRIVACY_SECURITY.md",
               "D:\\PRIVACY_SECURITY.md"}));
  // A missing directory drops just its own two entries, and the rest keep their order.
  EXPECT_EQ(privacy_doc_candidates(std::nullopt, "/home/me", '/'),
            (V{"/home/me/PRIVACY_SECURITY.md", "/home/PRIVACY_SECURITY.md"}));
  EXPECT_EQ(privacy_doc_candidates("/opt/q", std::nullopt, '/'),
            (V{"/opt/q/PRIVACY_SECURITY.md", "/opt/q/_up_/PRIVACY_SECURITY.md"}));
  EXPECT_TRUE(privacy_doc_candidates(std::nullopt, std::nullopt, '/').empty());
}

class PrivacyDocLookup : public ::testing::Test {
 protected:
  std::vector<std::string> candidates() {
    return privacy_doc_candidates((dir_.path() / "res").string(), (dir_.path() / "work" / "cwd").string(), '/');
  }
  fs::path res() const { return dir_.path() / "res"; }
  fs::path cwd() const { return dir_.path() / "work" / "cwd"; }

  TempDir dir_;
};

TEST_F(PrivacyDocLookup, FirstExistingCandidateWins) {
  fs::create_directories(cwd());
  write_file(cwd().parent_path() / "PRIVACY_SECURITY.md", "parent");
  auto doc = read_first_privacy_doc(candidates());
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(doc->content, "parent");
  EXPECT_EQ(doc->path, (dir_.path() / "work" / "PRIVACY_SECURITY.md").string());

  write_file(res() / "_up_" / "PRIVACY_SECURITY.md", "up");
  EXPECT_EQ(read_first_privacy_doc(candidates())->content, "up");
  // The current directory ranks third, behind _up_, so this newer file changes nothing.
  write_file(cwd() / "PRIVACY_SECURITY.md", "cwd");
  EXPECT_EQ(read_first_privacy_doc(candidates())->content, "up");
  // The byte order mark and the CRLF must come back untouched.
  write_file(res() / "PRIVACY_SECURITY.md", "\xEF\xBB\xBF# Doc\r\n");
  doc = read_first_privacy_doc(candidates());
  EXPECT_EQ(doc->content, "\xEF\xBB\xBF# Doc\r\n");
  EXPECT_EQ(doc->path, (res() / "PRIVACY_SECURITY.md").string());
  // The prefix is 11 characters long, so this pins "content" as the first key written.
  EXPECT_EQ(to_json(*doc).dump().substr(0, 11), R"({"content":)");

  // An empty file is still a hit. The search must not move on to _up_, which still holds "up".
  write_file(res() / "PRIVACY_SECURITY.md", "");
  doc = read_first_privacy_doc(candidates());
  EXPECT_EQ(doc->content, "");
  EXPECT_FALSE(doc->path.empty());
}

TEST_F(PrivacyDocLookup, TheChosenCandidateMustReadOrTheCommandFails) {
  write_file(cwd() / "PRIVACY_SECURITY.md", "readable");
  // A directory with the document's name exists, so it is chosen and its read fails. The readable
  // copy in the current directory is not used to hide that.
  fs::create_directories(res() / "PRIVACY_SECURITY.md");
  EXPECT_EQ(read_first_privacy_doc(candidates()).error(),
            "Failed reading " + (res() / "PRIVACY_SECURITY.md").string() + ": Is a directory (os error 21)");
  fs::remove(res() / "PRIVACY_SECURITY.md");
  // 0xC3 opens a two-byte UTF-8 sequence that the end of the file cuts off.
  write_file(res() / "PRIVACY_SECURITY.md", "bad \xC3");
  EXPECT_EQ(read_first_privacy_doc(candidates()).error(),
            "Failed reading " + (res() / "PRIVACY_SECURITY.md").string() + ": stream did not contain valid UTF-8");
  // A dangling link has no metadata: passed over.
  fs::remove(res() / "PRIVACY_SECURITY.md");
  fs::create_symlink(dir_.path() / "nowhere", res() / "PRIVACY_SECURITY.md");
  EXPECT_EQ(read_first_privacy_doc(candidates())->content, "readable");
}

TEST_F(PrivacyDocLookup, NotFoundListsEveryCandidate) {
  auto c = candidates();
  EXPECT_EQ(read_first_privacy_doc(c).error(),
            "PRIVACY_SECURITY.md not found. Attempted: " + c[0] + "; " + c[1] + "; " + c[2] + "; " + c[3]);
  // An empty list gives the same message with nothing after the colon.
  EXPECT_EQ(read_first_privacy_doc({}).error(), "PRIVACY_SECURITY.md not found. Attempted: ");
}

TEST(PrivacyDocCommand, TheBuildPlacesTheDocumentBesideTheExecutables) {
  // qcmd's folder is the resource directory of the contract runs.
  fs::path bin = fs::path(core::process_env().get("QUILLORIN_BINARY_DIR")) / "src" / "qcmd";
  // A build without the qcmd program skips this check instead of failing it.
  if (!fs::exists(bin / "qcmd")) GTEST_SKIP() << "qcmd not built";
  fs::path source = fs::path(core::process_env().get("QUILLORIN_SOURCE_DIR")) / "assets" / "PRIVACY_SECURITY.md";
  EXPECT_EQ(testing_support::read_file(bin / "PRIVACY_SECURITY.md"), testing_support::read_file(source));
}

}  // namespace
}  // namespace quillorin::setup
