// The poisoned-lock rule lasts until the process ends, so it has a test binary of its own.
#include <gtest/gtest.h>

#include <cerrno>

#include "activity_log/activity_log.h"
#include "core/poisonable.h"
#include "support/poison.h"
#include "support/records_fixture.h"

namespace quillorin::activity_log {
namespace {

using PoisonTest = testing::RecordsTest;

TEST_F(PoisonTest, APoisonedLockFailsEveryOperationAfterItsPathStep) {
  ASSERT_TRUE(append_activity_log(*app_, "info", "page", "before").ok());
  const std::string before = read(file("activity_logs.txt"));
  testing_support::poison(log_lock());

  const auto app_dir = app_->app_data_dir();
  const std::string poisoned(core::kPoisonedLockText);
  EXPECT_EQ(append_activity_log(*app_, "info", "page", "after").error(), poisoned);
  EXPECT_EQ(load_activity_logs(app_dir, std::nullopt).error(), poisoned);
  EXPECT_EQ(compact_activity_logs(app_dir, 0).error(), poisoned);
  EXPECT_EQ(clear_activity_logs(app_dir).error(), poisoned);
  EXPECT_EQ(export_activity_logs_to_path(app_dir, root_ / "out.txt").error(), poisoned);
  EXPECT_EQ(read(file("activity_logs.txt")), before);
  EXPECT_FALSE(std::filesystem::exists(root_ / "out.txt"));

  // The path step still runs first.
  std::filesystem::remove_all(dir());
  block_app_dir();
  EXPECT_EQ(append_activity_log(*app_, "info", "page", "m").error(), app_dir_error());
}

}  // namespace
}  // namespace quillorin::activity_log
