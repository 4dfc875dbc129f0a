// The C-callback guard and the C handle owner.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "core/c_callback.h"
#include "core/c_handle.h"

namespace quillorin::core {
namespace {

// Counts calls to the release function. The handle takes that function as a template argument, so
// the count sits outside it in a global, which the handle test sets back to zero before it starts.
int g_released = 0;
int release_counted(int* p) {
  ++g_released;
  delete p;
  return 0;  // a release function's result is ignored
}

TEST(CCallback, AnswersTheBodyOrLogsAndAnswersTheFallback) {
  EXPECT_EQ(guard_c_callback("ok", 0, [] { return 7; }), 7);

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(guard_c_callback("window delete-event", 1, []() -> int { throw std::runtime_error("boom"); }), 1);
  bool ran = false;
  // This form takes no fallback value because the body returns nothing. An int is not a
  // std::exception and has no message, so the log says "unknown exception".
  guard_c_callback("idle", [&] {
    ran = true;
    throw 42;
  });
  EXPECT_TRUE(ran);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[callback] window delete-event: exception escaped: boom\n"
            "[callback] idle: exception escaped: unknown exception\n");
}

TEST(CHandle, ReleasesOnceAndNeverNull) {
  g_released = 0;
  {
    CHandle<int, release_counted> a{new int(1)};
    CHandle<int, release_counted> empty;
    // The move empties a, so the one int has one owner and is released once.
    CHandle<int, release_counted> b = std::move(a);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(*b, 1);
    b.reset(new int(2));
    // One release so far, for the first int when reset replaced it. At the end of the scope b
    // releases the second, and the two empty handles add nothing.
    EXPECT_EQ(g_released, 1);
  }
  EXPECT_EQ(g_released, 2);
}

}  // namespace
}  // namespace quillorin::core
