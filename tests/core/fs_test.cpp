/*
 * Exercises the file helpers against a real folder: strict and bounded reading, atomic
 * replacement, appending, exports, private folders, clean-up of temporaries and the lookup of the
 * app's data folder. Each fixture test works in a temporary folder of its own, filled through put
 * or through the helpers themselves. Results are then read back from disk as bytes, mode bits,
 * link types and entry counts, because a call that reports success could still leave the wrong
 * state behind. Failures are compared by their text, which for system errors carries the errno
 * number. Some ownership checks run just for root, since they need chown.
 */
#include "core/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "core/fs_replace.h"
#include "core/paths.h"

namespace quillorin::core {
namespace {

namespace fs = std::filesystem;

// Gives each test an empty folder and deletes it afterwards. put writes raw bytes directly, so a
// test can prepare its input without relying on the helpers it checks.
class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs apart and the test name keeps tests within one process
    // apart. The folder is cleared first because an earlier run that was killed may have left one
    // with the same name.
    dir_ = fs::temp_directory_path() / ("q-fs-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void put(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }
  fs::path dir_;
};

TEST_F(FsTest, OsErrorText) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(std::make_error_code(std::errc::is_a_directory)), "Is a directory (os error 21)");
}

TEST_F(FsTest, StrictUtf8Reading) {
  put(dir_ / "ok.txt", "héllo");
  // The byte 0xff cannot occur in UTF-8, so the whole read fails rather than replacing that byte.
  put(dir_ / "bad.txt", "h\xffllo");
  EXPECT_EQ(*read_file_utf8(dir_ / "ok.txt"), "héllo");
  EXPECT_EQ(read_file_utf8(dir_ / "bad.txt").error(), "stream did not contain valid UTF-8");
  EXPECT_EQ(read_file_utf8(dir_ / "missing").error(), "No such file or directory (os error 2)");
  EXPECT_EQ(read_file_utf8(dir_).error(), "Is a directory (os error 21)");
}

TEST_F(FsTest, AtomicReplaceKeepsTheOldFileOnFailure) {
  fs::path target = dir_ / "history.txt";
  ASSERT_TRUE(write_file_atomic(target, "one").ok());
  ASSERT_TRUE(write_file_atomic(target, "two").ok());
  EXPECT_EQ(*read_file_utf8(target), "two");

  // A directory where the file should be: the rename fails and nothing is left behind.
  fs::path blocked = dir_ / "blocked";
  fs::create_directories(blocked / "inside");
  auto r = write_file_atomic(blocked, "x");
  ASSERT_FALSE(r.ok());
  // Just the shape of the message is checked here, as the errno for renaming a file over a folder
  // is not what matters.
  EXPECT_NE(r.error().find("(os error"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(blocked));

  // A file where the folder should be.
  auto r2 = write_file_atomic(target / "child", "x");
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error(), "Not a directory (os error 20)");
  EXPECT_EQ(*read_file_utf8(target), "two");

  // The two entries are history.txt and blocked. A temporary left by either failed write would
  // raise the count.
  std::size_t entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 2u);  // no temporary files left
}

TEST_F(FsTest, AtomicReplaceKeepsPermissions) {
  fs::path target = dir_ / "keys.env";
  ASSERT_TRUE(write_file_atomic(target, "a").ok());
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(write_file_atomic(target, "b").ok());
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// Returns the permission bits with setuid, setgid and sticky, without the file type. stat follows
// links, so a link answers with its target's mode. A failed stat gives 0, which matches none of
// the modes expected in these tests.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST_F(FsTest, NewFilesGetTheirModeBeforeTheyAppear) {
  // The umask is fixed so that the expected modes do not depend on the shell that started the
  // tests. It belongs to the whole process, so the old one is put back at the end.
  const mode_t mask = ::umask(022);
  // Records are private by default; a file meant for others (an autostart entry) says so.
  ASSERT_TRUE(write_file_atomic(dir_ / "config.json", "c").ok());
  ASSERT_TRUE(write_file_atomic(dir_ / "entry.desktop", "e", 0644).ok());
  EXPECT_EQ(mode_of(dir_ / "config.json"), 0600u);
  EXPECT_EQ(mode_of(dir_ / "entry.desktop"), 0644u);
  // An older record others could read is narrowed by its next write; other files keep theirs.
  fs::permissions(dir_ / "config.json", static_cast<fs::perms>(0644));
  // With the default mode, the 0644 set above is not carried over to the replacement.
  ASSERT_TRUE(write_file_atomic(dir_ / "config.json", "d").ok());
  EXPECT_EQ(mode_of(dir_ / "config.json"), 0600u);
  fs::permissions(dir_ / "entry.desktop", static_cast<fs::perms>(0664));
  ASSERT_TRUE(write_file_atomic(dir_ / "entry.desktop", "f", 0644).ok());
  // The 0644 argument applies to a new file. Here the existing 0664 wins, including the group
  // write bit that a umask of 022 would strip from a newly created file.
  EXPECT_EQ(mode_of(dir_ / "entry.desktop"), 0664u);
  ASSERT_TRUE(append_file(dir_ / "log.txt", "x\n").ok());
  EXPECT_EQ(mode_of(dir_ / "log.txt"), 0600u);
  ::umask(mask);
}

TEST_F(FsTest, PrivateFoldersAndTheirNarrowing) {
  const mode_t mask = ::umask(022);
  ASSERT_TRUE(create_private_dir(dir_ / "data" / "app").ok());
  EXPECT_EQ(mode_of(dir_ / "data" / "app"), 0700u);
  // Just the last folder is made private. The parent created on the way gets the ordinary 0777
  // less the umask 022, which is 0755.
  EXPECT_EQ(mode_of(dir_ / "data"), 0755u);
  ::umask(mask);
  // A folder that already exists counts as success, so callers can ask for it on each start.
  EXPECT_EQ(create_private_dir(dir_ / "data" / "app").ok(), true);
  put(dir_ / "file", "x");
  EXPECT_EQ(create_private_dir(dir_ / "file").error(), "Not a directory (os error 20)");

  // What an older version left readable: the folder, its records (a link's target too) and a
  // folder inside; nothing that belongs to another user, and nothing deeper.
  const fs::path app = dir_ / "old";
  fs::create_directories(app / "webview" / "cache");
  for (const char* name : {"config.json", "history.txt", "config.json.corrupt-1"}) put(app / name, "x");
  put(dir_ / "dotfile", "x");
  fs::create_symlink(dir_ / "dotfile", app / "keys.env");
  for (const auto& p : {app, app / "webview", app / "webview" / "cache", app / "config.json", app / "history.txt",
                        app / "config.json.corrupt-1", dir_ / "dotfile"}) {
    // Modes are set explicitly because the umask in force during creation may already have
    // narrowed them, and then there would be nothing to observe.
    fs::permissions(p, fs::is_directory(p) ? static_cast<fs::perms>(0755) : static_cast<fs::perms>(0644));
  }
  put(app / "theirs", "x");
  fs::permissions(app / "theirs", static_cast<fs::perms>(0644));
  // Giving a file to another user needs root. Without root, the file named theirs still belongs to
  // the current user and is narrowed like the rest.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown((app / "theirs").c_str(), 65534, 65534), 0);
  }
  const auto narrowed = narrow_private_dir(app);
  // Six paths are narrowed in both cases: the folder itself, webview, config.json, history.txt,
  // the corrupt copy and dotfile, reached through the keys.env link. The seventh is theirs, when
  // it is the user's own.
  EXPECT_EQ(narrowed.size(), root ? 6u : 7u);
  EXPECT_EQ(mode_of(app), 0700u);
  EXPECT_EQ(mode_of(app / "webview"), 0700u);
  // cache lies two levels down, past the reach of the narrowing, and keeps its 0755. Its parent at
  // 0700 already shuts other users out.
  EXPECT_EQ(mode_of(app / "webview" / "cache"), 0755u);
  EXPECT_EQ(mode_of(app / "config.json"), 0600u);
  EXPECT_EQ(mode_of(app / "config.json.corrupt-1"), 0600u);
  EXPECT_EQ(mode_of(dir_ / "dotfile"), 0600u);
  if (root) {
    EXPECT_EQ(mode_of(app / "theirs"), 0644u);
  }
  EXPECT_TRUE(narrow_private_dir(dir_ / "missing").empty());
}

TEST_F(FsTest, UserFilesAreReadWithoutBlockingAndWithinABound) {
  put(dir_ / "small", "héllo");
  put(dir_ / "big", std::string(101, 'x'));
  put(dir_ / "bad", "h\xffllo");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  // A link is used so that the test needs no right to create a device. The reader has to judge
  // what the link leads to, not the link.
  fs::create_symlink("/dev/zero", dir_ / "zero");
  EXPECT_EQ(*read_user_file_utf8(dir_ / "small", 100), "héllo");
  // The bound is inclusive: 101 bytes pass with a limit of 101 and fail with a limit of 100. An
  // oversized file is an error, not a shortened result.
  EXPECT_EQ(*read_user_file(dir_ / "big", 101), std::string(101, 'x'));
  EXPECT_EQ(read_user_file(dir_ / "big", 100).error(), "larger than 100 bytes");
  EXPECT_EQ(read_user_file_utf8(dir_ / "bad", 100).error(), "stream did not contain valid UTF-8");
  // Neither a FIFO without a writer nor an endless device holds the reader.
  EXPECT_EQ(read_user_file(dir_ / "fifo", 100).error(), "not a regular file");
  EXPECT_EQ(read_user_file(dir_ / "zero", 100).error(), "not a regular file");
  EXPECT_EQ(read_user_file(dir_, 100).error(), "Is a directory (os error 21)");
  EXPECT_EQ(read_user_file(dir_ / "missing", 100).error(), "No such file or directory (os error 2)");
  for (std::string_view e : {"larger than 100 bytes", "not a regular file", "stream did not contain valid UTF-8"})
    EXPECT_TRUE(is_unreadable_text(e)) << e;
  // The three texts above describe content that cannot be used as text. An error from the system
  // itself is kept apart from them.
  EXPECT_FALSE(is_unreadable_text("Is a directory (os error 21)"));

  // The newest part of a long file.
  auto tail = read_user_file_tail(dir_ / "small", 3);
  ASSERT_TRUE(tail.ok());
  // The limit counts bytes. "héllo" has six, because é takes two, so the last three are "llo" and
  // cut reports that earlier bytes were dropped.
  EXPECT_EQ(tail->bytes, "llo");
  EXPECT_TRUE(tail->cut);
  EXPECT_FALSE(read_user_file_tail(dir_ / "small", 100)->cut);
  EXPECT_EQ(read_user_file_tail(dir_ / "fifo", 100).error(), "not a regular file");

  // Appending never waits for a FIFO's reader, and a link to a device is never replaced.
  EXPECT_EQ(append_file(dir_ / "fifo", "x").error(), "not a regular file");
  // The write resolves the link first and then refuses because the target is a device. Renaming
  // over the link would have succeeded and lost it.
  EXPECT_EQ(write_file_atomic(dir_ / "zero", "x").error(), "not a regular file");
  EXPECT_TRUE(fs::is_character_file("/dev/zero"));
  // A FIFO in a record's own place is replaced like any file.
  EXPECT_TRUE(write_file_atomic(dir_ / "fifo", "x").ok());
  // Reading the text back also proves that a regular file now stands there, since a FIFO would
  // have been refused.
  EXPECT_EQ(*read_user_file(dir_ / "fifo", 10), "x");
}

TEST_F(FsTest, AFileKeptAsALinkStaysALink) {
  fs::create_directories(dir_ / "dotfiles" / "app");
  put(dir_ / "dotfiles" / "app" / "config.json", "old");
  fs::create_directories(dir_ / "data");
  // A relative link to a relative link, and a link whose file does not exist yet.
  fs::create_symlink("../dotfiles/app/config.json", dir_ / "data" / "hop");
  fs::create_symlink("hop", dir_ / "data" / "config.json");
  // keys.env does not exist yet, so the write has to find its destination from the link's text and
  // create the file there.
  fs::create_symlink(dir_ / "dotfiles" / "app" / "keys.env", dir_ / "data" / "keys.env");

  ASSERT_TRUE(write_file_atomic(dir_ / "data" / "config.json", "new").ok());
  ASSERT_TRUE(write_file_atomic(dir_ / "data" / "keys.env", "k", 0600).ok());
  EXPECT_TRUE(fs::is_symlink(dir_ / "data" / "config.json"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "data" / "hop"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "data" / "keys.env"));
  // The new text must arrive at the far end of both hops. Renaming over either link would leave
  // "old" here.
  EXPECT_EQ(*read_file_utf8(dir_ / "dotfiles" / "app" / "config.json"), "new");
  EXPECT_EQ(*read_file_utf8(dir_ / "dotfiles" / "app" / "keys.env"), "k");
  // A relative target is joined to the folder of the link that holds it: config.json leads to
  // data/hop, and hop to data/../dotfiles/app/config.json. The ".." stays in the path, so the
  // comparison has to spell it out.
  EXPECT_EQ(final_link_target(dir_ / "data" / "config.json"), dir_ / "data" / "../dotfiles/app/config.json");
}

// Exports treat links the opposite way from the app's own records: a link at the destination is
// refused, whether or not its target exists. A plain file there is replaced.
TEST_F(FsTest, AnExportIsPrivateAndNeverFollowsALinkAtItsDestination) {
  const fs::path victim = dir_ / "profile";
  put(victim, "the user's own");
  put(dir_ / "earlier-export", "old");
  // Starts at 0604, so the check for 0600 below shows that an export does not inherit the mode of
  // the file it replaces.
  fs::permissions(dir_ / "earlier-export", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  fs::create_symlink(victim, dir_ / "planted-link");
  // An existence check that follows links would report this name as free, and creating the file
  // through it would make nowhere.
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling-link");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string error;  // empty: written
  } cases[] = {
      {"new", ""},
      {"earlier-export", ""},
      {"planted-link", std::string(kExportLinkText)},
      {"dangling-link", std::string(kExportLinkText)},
      {"fifo", std::string(kNotRegularFileText)},
  };
  for (const auto& c : cases) {
    auto r = write_export(dir_ / c.name, "dictations");
    EXPECT_EQ(r ? "" : r.error(), c.error) << c.name;
    // A refused destination has no export to read. What must stay untouched is checked after the
    // loop.
    if (!c.error.empty()) continue;
    EXPECT_EQ(*read_file_utf8(dir_ / c.name), "dictations") << c.name;
    EXPECT_EQ(fs::status(dir_ / c.name).permissions(), fs::perms::owner_read | fs::perms::owner_write) << c.name;
  }
  EXPECT_EQ(*read_file_utf8(victim), "the user's own");
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
  if (::geteuid() == 0) {
    // Another user's file in a shared folder stays theirs.
    put(dir_ / "theirs", "theirs");
    ASSERT_EQ(::chown((dir_ / "theirs").c_str(), 65534, 65534), 0);
    EXPECT_EQ(write_export(dir_ / "theirs", "dictations").error(), kExportForeignText);
    EXPECT_EQ(*read_file_utf8(dir_ / "theirs"), "theirs");
  }
}

TEST_F(FsTest, StaleTemporariesOfGoneProcessesAreRemoved) {
  // A process id is needed that surely existed and is now gone. The child leaves through _exit so
  // that it runs none of the test program's exit handlers and flushes no copied output buffers.
  // The parent waits for it, because an ended child that nobody has waited for still holds its id.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);  // its id now names no process
  const std::string gone = std::to_string(child);
  const std::string mine = std::to_string(::getpid());
  put(dir_ / (".config.json.tmp-" + gone + "-3"), "half");
  put(dir_ / (".history.json.tmp-" + gone + "-12"), "half");
  put(dir_ / (".config.json.tmp-" + mine + "-0"), "in flight");  // this process may still write it
  put(dir_ / ".config.json.tmp-1-0", "a process that runs");
  put(dir_ / (".config.json.tmp-" + gone), "not the form");
  put(dir_ / ("config.json.tmp-" + gone + "-1"), "not the form");
  put(dir_ / "config.json", "{}");
  // A folder can bear a matching name too, and it is left alone.
  fs::create_directories(dir_ / (".a.tmp-" + gone + "-1"));

  auto removed = remove_stale_temporaries(dir_);
  // Folder iteration has no fixed order, so the result is sorted before it is compared.
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<fs::path>{dir_ / (".config.json.tmp-" + gone + "-3"),
                                            dir_ / (".history.json.tmp-" + gone + "-12")}));
  std::size_t left = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir_)) ++left;
  // What stays is this process's temporary, the one of process 1, the two names of the wrong form,
  // config.json and the folder.
  EXPECT_EQ(left, 6u);
  EXPECT_TRUE(remove_stale_temporaries(dir_ / "missing").empty());
}

TEST_F(FsTest, RenameAsideKeepsTheBytes) {
  fs::path target = dir_ / "dictionary.json";
  put(target, "{not json");
  auto first = rename_aside(target);
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(fs::exists(target));
  // rfind with position 0 can match just at the start, so this tests the prefix and leaves the
  // rest of the name open.
  EXPECT_EQ(first->filename().string().rfind("dictionary.json.corrupt-", 0), 0u);
  EXPECT_EQ(*read_file_utf8(*first), "{not json");
  put(target, "again");
  auto second = rename_aside(target);
  ASSERT_TRUE(second.ok());
  EXPECT_NE(*first, *second);  // a second rename in the same second does not overwrite the first
  EXPECT_FALSE(rename_aside(dir_ / "missing").ok());
}

TEST_F(FsTest, AppendAndRemove) {
  fs::path log = dir_ / "activity_logs.txt";
  ASSERT_TRUE(append_file(log, "a\n").ok());
  ASSERT_TRUE(append_file(log, "b\n").ok());
  EXPECT_EQ(*read_file_utf8(log), "a\nb\n");
  EXPECT_TRUE(remove_file_if_exists(log).ok());
  // The file is already gone by the second call, and that still counts as success.
  EXPECT_TRUE(remove_file_if_exists(log).ok());
  EXPECT_FALSE(append_file(dir_, "x").ok());
}

TEST_F(FsTest, AppDirectoryResolution) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string expected;
  };
  // An absolute XDG_DATA_HOME wins. A relative one is ignored as if unset, and the path is then
  // built from HOME.
  for (const Case& c : {
           Case{{{"XDG_DATA_HOME", "/data"}, {"HOME", "/home/u"}}, "/data/com.quillorin.app"},
           Case{{{"XDG_DATA_HOME", "relative"}, {"HOME", "/home/u"}}, "/home/u/.local/share/com.quillorin.app"},
           Case{{{"HOME", "/home/u"}}, "/home/u/.local/share/com.quillorin.app"},
       }) {
    auto dir = resolve_app_data_dir(Env(c.vars));
    ASSERT_TRUE(dir.ok());
    EXPECT_EQ(dir->string(), c.expected);
  }
  Env env({{"XDG_DATA_HOME", dir_.string()}});
  // The folder is created when a file path in it is asked for. Resolving alone need not touch the
  // disk, as the made-up paths above show.
  auto path = app_file_path(resolve_app_data_dir(env), "config.json");
  ASSERT_TRUE(path.ok());
  EXPECT_TRUE(fs::is_directory(dir_ / "com.quillorin.app"));
  EXPECT_EQ(*path, dir_ / "com.quillorin.app" / "config.json");

  put(dir_ / "file", "x");
  Env blocked({{"XDG_DATA_HOME", (dir_ / "file").string()}});
  auto bad = app_file_path(resolve_app_data_dir(blocked), "config.json");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "Not a directory (os error 20)");
  // app_file_path takes the result of the resolution, not a bare path, so an earlier failure
  // passes through with its text unchanged.
  EXPECT_EQ(app_file_path(err("unknown path"), "x").error(), "unknown path");
  EXPECT_TRUE(executable_dir().ok());
}

}  // namespace
}  // namespace quillorin::core
