// A poisoned target slot, for the rest of the process: captures answer false with the poisoned
// line, the focus restore answers false, and an insertion runs as without a target. Its own
// executable, since the mark is never cleared.

#include <gtest/gtest.h>

#include "fixture.h"
#include "insertion/insert_text.h"
#include "insertion/primitives.h"
#include "support/poison.h"

namespace quillorin::insertion::testing {
namespace {

TEST(PoisonedTargetSlot, EveryUserTreatsItAsUnusable) {
  Session s;
  Session::store_target(InsertTarget{kApp, kField, std::nullopt, Point{400, 300}});
  testing_support::poison(target_slot());

  EXPECT_FALSE(capture_insert_target(s.ctx));
  EXPECT_FALSE(capture_insert_target(s.ctx));
  EXPECT_EQ(s.messages(), (std::vector<std::string>{"capture_target failed: target slot lock poisoned",
                                                    "capture_target failed: target slot lock poisoned"}));
  EXPECT_FALSE(restore_target_focus(s.ctx));

  s.clear_trace();
  auto result = perform_text_insertion(s.ctx, "hi", true, true);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, (InsertResult{"clipboard_paste", false, false, "ok_paste_at_target"}));
  EXPECT_EQ(s.messages().at(2).rfind("insert_context: captured_target_hwnd=<none> captured_focus_hwnd=<none>", 0), 0u);
  EXPECT_EQ(s.desktop->field_text(kField), "hi");
}

}  // namespace
}  // namespace quillorin::insertion::testing
