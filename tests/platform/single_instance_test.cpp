/*
 * Checks how the lock file's path is chosen from the environment and what acquire() answers for a
 * free, a held and an unusable file. The path test only compares strings; the others work on real
 * files in a directory that the fixture creates before each test and deletes after it. Holders are
 * built by make_single_instance on a path, and a holder gives its lock up when it is destroyed, so
 * the tests steer the outcome by the order in which they reset them.
 */
#include "platform/posix/single_instance_flock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace quillorin::platform::posix {
namespace {

namespace fs = std::filesystem;

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests running in parallel out of each other's files.
    dir_ = fs::temp_directory_path() / ("q-single-instance-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A killed run may have left this directory behind, and process ids are reused, so it is
    // emptied first.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(SingleInstanceTest, LockPathPrefersAnAbsoluteRuntimeDir) {
  std::string uid = std::to_string(::geteuid());
  struct Case {
    std::map<std::string, std::string> vars;
    fs::path expected;
  } cases[] = {
      {{{"XDG_RUNTIME_DIR", "/run/user/1000"}}, "/run/user/1000/quillorin-single-instance.lock"},
      {{{"XDG_RUNTIME_DIR", "relative/dir"}}, "/tmp/quillorin-single-instance-" + uid + ".lock"},
      {{{"XDG_RUNTIME_DIR", ""}}, "/tmp/quillorin-single-instance-" + uid + ".lock"},
      {{}, "/tmp/quillorin-single-instance-" + uid + ".lock"},
  };
  for (const auto& c : cases) {
    core::Env env(c.vars);
    EXPECT_EQ(single_instance_lock_path(env), c.expected);
  }
}

TEST_F(SingleInstanceTest, SecondHolderIsRefusedUntilTheFirstEnds) {
  fs::path lock = dir_ / "app.lock";
  auto first = make_single_instance(lock);
  ASSERT_EQ(first->acquire(), InstanceLock::Acquired);
  EXPECT_EQ(first->acquire(), InstanceLock::Acquired);  // asking again keeps the lock
  struct stat st {};
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions: read and write for
  // the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto second = make_single_instance(lock);
  EXPECT_EQ(second->acquire(), InstanceLock::AlreadyRunning);
  first.reset();
  // The refused holder can be asked again: the same object succeeds once the first one is gone.
  EXPECT_EQ(second->acquire(), InstanceLock::Acquired);
  // A lock left by an earlier run (the file still there, nobody holding it) does not block.
  second.reset();
  EXPECT_TRUE(fs::exists(lock));
  EXPECT_EQ(make_single_instance(lock)->acquire(), InstanceLock::Acquired);
}

TEST_F(SingleInstanceTest, UnusableLockFilesLeaveStartUpUnguarded) {
  // A directory where the file should be.
  fs::create_directories(dir_ / "is-a-dir");
  EXPECT_EQ(make_single_instance(dir_ / "is-a-dir")->acquire(), InstanceLock::Unavailable);
  // A missing parent folder.
  EXPECT_EQ(make_single_instance(dir_ / "missing" / "app.lock")->acquire(), InstanceLock::Unavailable);
  // A planted link: never followed.
  std::ofstream(dir_ / "target") << "";
  // The target is an ordinary file in an existing folder, so the link itself is the reason for the
  // refusal.
  fs::create_symlink(dir_ / "target", dir_ / "link.lock");
  EXPECT_EQ(make_single_instance(dir_ / "link.lock")->acquire(), InstanceLock::Unavailable);
  // A file of another user: not ours to lock.
  fs::path foreign = dir_ / "foreign.lock";
  std::ofstream(foreign) << "";
  // Giving a file to another user needs root, so other accounts skip this check.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_EQ(make_single_instance(foreign)->acquire(), InstanceLock::Unavailable);
  }
}

}  // namespace
}  // namespace quillorin::platform::posix
