/*
 * Checks an environment kept as a copy: reads and writes go to the Env object, and the process's
 * own variables are consulted when a copy is taken. Setting a library default is the exception, as
 * it reaches both the process environment and the copy it is given. The tests therefore compare a
 * copy with a fresh one, or with getenv, to see where a write landed. The last test shares one Env
 * between threads.
 */
#include "core/env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

namespace quillorin::core {
namespace {

TEST(Env, GetSetUnsetActOnTheCopyOnly) {
  Env env({{"A", "1"}, {"BAD", std::string("\xff\xfe", 2)}, {"EMPTY", ""}});
  struct Case {
    const char* name;
    std::string get;
    bool present;
  };
  // BAD holds bytes that are not UTF-8, so lookup answers nothing for it, as for a missing name,
  // while EMPTY is present with an empty text.
  for (const Case& c :
       {Case{"A", "1", true}, Case{"MISSING", "", false}, Case{"BAD", "", false}, Case{"EMPTY", "", true}}) {
    EXPECT_EQ(env.get(c.name), c.get) << c.name;
    EXPECT_EQ(env.lookup(c.name).has_value(), c.present) << c.name;
  }
  EXPECT_TRUE(env.contains("BAD"));  // invalid UTF-8 reads as empty but still exists
  env.set("A", "2");
  env.unset("EMPTY");
  EXPECT_EQ(env.get("A"), "2");
  EXPECT_FALSE(env.contains("EMPTY"));
}

TEST(Env, ProcessCopyIsNotWrittenBack) {
  Env& env = process_env();
  env.set("QUILLORIN_ENV_TEST_ONLY", "secret");
  EXPECT_EQ(env.get("QUILLORIN_ENV_TEST_ONLY"), "secret");
  // A second copy taken after the write would hold the name if set had reached the process
  // environment.
  Env fresh = Env::from_process();
  EXPECT_FALSE(fresh.contains("QUILLORIN_ENV_TEST_ONLY"));
  // process_env() hands out a reference, so the name is taken out again for whatever uses that
  // object later in this process.
  env.unset("QUILLORIN_ENV_TEST_ONLY");
}

// A library default reaches the process environment (the children's) only where the user's
// environment is silent; the user's own value is never replaced.
TEST(Env, LibraryDefaultKeepsTheUsersValue) {
  // Both variables are arranged before the copy is taken, since the copy does not follow later
  // changes.
  ASSERT_EQ(::setenv("QUILLORIN_ENV_TEST_SWITCH_SET", "user", 1), 0);
  ::unsetenv("QUILLORIN_ENV_TEST_SWITCH_UNSET");
  Env fresh = Env::from_process();
  set_library_default(fresh, "QUILLORIN_ENV_TEST_SWITCH_SET", "default");
  set_library_default(fresh, "QUILLORIN_ENV_TEST_SWITCH_UNSET", "default");
  EXPECT_STREQ(std::getenv("QUILLORIN_ENV_TEST_SWITCH_SET"), "user");
  EXPECT_EQ(fresh.get("QUILLORIN_ENV_TEST_SWITCH_SET"), "user");
  ASSERT_NE(std::getenv("QUILLORIN_ENV_TEST_SWITCH_UNSET"), nullptr);
  EXPECT_STREQ(std::getenv("QUILLORIN_ENV_TEST_SWITCH_UNSET"), "default");
  EXPECT_EQ(fresh.get("QUILLORIN_ENV_TEST_SWITCH_UNSET"), "default");
  ::unsetenv("QUILLORIN_ENV_TEST_SWITCH_SET");
  ::unsetenv("QUILLORIN_ENV_TEST_SWITCH_UNSET");
}

TEST(Env, ConcurrentWritersAndReaders) {
  Env env;
  std::vector<std::thread> threads;
  // Each thread writes its own key and reads its neighbour's, with thread 3 wrapping round to K0,
  // so reads and writes of the same key overlap.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&env, t] {
      for (int i = 0; i < 2000; ++i) {
        env.set("K" + std::to_string(t), std::to_string(i));
        (void)env.get("K" + std::to_string((t + 1) % 4));
      }
    });
  }
  for (auto& th : threads) th.join();
  // A key has a single writer whose last value is 1999, so the result does not depend on how the
  // threads interleave.
  for (int t = 0; t < 4; ++t) EXPECT_EQ(env.get("K" + std::to_string(t)), "1999");
}

}  // namespace
}  // namespace quillorin::core
