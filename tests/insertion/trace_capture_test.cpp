// The insertion trace (switch, line form, numbering, handle form) and the capture of the
// insertion target.

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "fixture.h"
#include "insertion/trace.h"

namespace quillorin::insertion::testing {
namespace {

// Covers the trace from its switch to the finished line, then the capture that reports through it.
// Formatting and switch parsing are checked directly; the rest goes through a Session, whose
// environment holds the switch and whose trace_lines collect the output. A capture draws a number,
// queries the desktop, stores or empties the target slot and writes one line, so the table
// compares answer, slot and message together.
TEST(InsertTrace, SwitchValues) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  // Case and surrounding blanks do not matter, but only the listed words switch the trace on.
  // Other text, a byte that is not valid UTF-8 and an unset variable all mean off.
  for (const Case& c : std::vector<Case>{{"1", true},
                                         {" TRUE ", true},
                                         {"Yes", true},
                                         {"on", true},
                                         {"0", false},
                                         {"false", false},
                                         {"2", false},
                                         {"enabled", false},
                                         {"", false},
                                         {"\xff", false},
                                         {std::nullopt, false}}) {
    // A new environment for each row keeps the last row truly unset.
    core::Env env;
    if (c.value) env.set("QUILLORIN_INSERT_TRACE", *c.value);
    EXPECT_EQ(insert_trace_enabled(env), c.on) << c.value.value_or("<unset>");
  }
}

TEST(InsertTrace, LineFormAndSwitchReadPerLine) {
  Session s;
  // Written before this test touches the switch, so it relies on Session starting with the trace
  // on.
  insert_trace(s.ctx, 41, "hello");
  s.env.set("QUILLORIN_INSERT_TRACE", "off");
  insert_trace(s.ctx, 42, "dropped");
  s.env.set("QUILLORIN_INSERT_TRACE", "on");
  insert_trace(s.ctx, 43, "again");
  EXPECT_EQ(*s.trace_lines, (std::vector<std::string>{"[insert-trace #41] hello\n", "[insert-trace #43] again\n"}));
}

TEST(InsertTrace, HandleAndPointForms) {
  EXPECT_EQ(format_optional_hwnd(std::nullopt), "<none>");
  EXPECT_EQ(format_optional_hwnd(0x1F04A6), "0x1F04A6");
  EXPECT_EQ(format_optional_hwnd(0xabc), "0xABC");
  // All 64 bits are printed. Shorter handles get no padding, as 0xABC shows.
  EXPECT_EQ(format_optional_hwnd(0xFFFFFFFFFFFFFFFFull), "0xFFFFFFFFFFFFFFFF");
  EXPECT_EQ(format_hwnd(0), "<none>");
  EXPECT_EQ(format_optional_point(std::nullopt), "None");
  EXPECT_EQ(format_optional_point(Point{-812, 433}), "Some((-812, 433))");
}

TEST(InsertTrace, NumbersCountCapturesWhetherOrNotTraced) {
  Session s;
  s.env.set("QUILLORIN_INSERT_TRACE", "0");
  const std::uint64_t before = next_insert_sequence();
  (void)capture_insert_target(s.ctx);
  s.env.set("QUILLORIN_INSERT_TRACE", "1");
  (void)capture_insert_target(s.ctx);
  ASSERT_EQ(s.trace_lines->size(), 1u);
  // If before is 7, the untraced capture takes 8 and the traced one 9, hence before + 2.
  EXPECT_EQ(s.trace_lines->front().rfind("[insert-trace #" + std::to_string(before + 2) + "] ", 0), 0u);
}

TEST(InsertTrace, ConcurrentRunsWriteWholeLines) {
  Session s;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) insert_trace(s.ctx, next_insert_sequence(), std::string(64, 'x'));
    });
  }
  // The lines may be read without a lock only after every writer has been joined.
  for (auto& t : threads) t.join();
  std::set<std::string> numbers;
  for (const std::string& l : *s.trace_lines) {
    // 67 is 2 for "] ", 64 for the text and 1 for the line break. Interleaved writes would break
    // this tail.
    ASSERT_EQ(l.substr(l.size() - 67), "] " + std::string(64, 'x') + "\n");
    numbers.insert(l.substr(0, l.find(']')));
  }
  // 4 threads with 50 lines each give 200 different numbers; a number handed out twice would make
  // the set smaller.
  EXPECT_EQ(numbers.size(), 200u);
}

struct CaptureCase {
  const char* name;
  std::function<void(SimDesktop&)> arrange;
  bool stored;
  std::optional<InsertTarget> target;
  std::string line;
};

TEST(CaptureInsertTarget, Table) {
  const std::vector<CaptureCase> cases = {
      {"focus and caret, pointer fails",
       [](SimDesktop& d) {
         // The caret rectangle becomes one screen point: 300 and 288 are each moved by 100 to give
         // (400, 388).
         d.set_gui_thread(kAppThread, platform::GuiThreadInfo{kField, kApp, {300, 280, 302, 288}});
         d.set_cursor(std::nullopt);
       },
       true, InsertTarget{kApp, kField, Point{400, 388}, std::nullopt},
       "capture_target ok: hwnd=0x1F04A6 focus=0x2B0B14 caret=Some((400, 388)) cursor=None"},
      {"no caret window: pointer still stored", [](SimDesktop&) {}, true,
       InsertTarget{kApp, kField, std::nullopt, Point{400, 300}},
       "capture_target ok: hwnd=0x1F04A6 focus=0x2B0B14 caret=None cursor=Some((400, 300))"},
      {"thread reports no focus", [](SimDesktop& d) { d.set_gui_thread(kAppThread, platform::GuiThreadInfo{}); }, true,
       InsertTarget{kApp, std::nullopt, std::nullopt, Point{400, 300}},
       "capture_target ok: hwnd=0x1F04A6 focus=<none> caret=None cursor=Some((400, 300))"},
      {"GUI thread query fails", [](SimDesktop& d) { d.set_gui_thread(kAppThread, std::nullopt); }, true,
       InsertTarget{kApp, std::nullopt, std::nullopt, Point{400, 300}},
       "capture_target ok: hwnd=0x1F04A6 focus=<none> caret=None cursor=Some((400, 300))"},
      {"caret translation fails",
       [](SimDesktop& d) {
         // The caret belongs to a window that is then removed, so its position cannot be
         // translated. Only the caret is lost; focus and pointer are still stored.
         d.set_gui_thread(kAppThread, platform::GuiThreadInfo{kField, kOther, {1, 2, 3, 4}});
         d.remove_window(kOther);
       },
       true, InsertTarget{kApp, kField, std::nullopt, Point{400, 300}},
       "capture_target ok: hwnd=0x1F04A6 focus=0x2B0B14 caret=None cursor=Some((400, 300))"},
      {"no foreground window", [](SimDesktop& d) { d.set_foreground(0); }, false, std::nullopt,
       "capture_target failed: foreground=<none>"},
      {"own window in front", [](SimDesktop& d) { d.set_foreground(kBar); }, false, std::nullopt,
       "capture_target ignored: foreground is Quillorin itself"},
  };
  for (const CaptureCase& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    // Every field starts with a value that no row expects, so anything left over from the old
    // record shows up.
    Session::store_target(InsertTarget{kOther, kOtherField, Point{1, 1}, Point{2, 2}});
    c.arrange(*s.desktop);
    EXPECT_EQ(capture_insert_target(s.ctx), c.stored);
    // A failed capture leaves the slot empty; a stored one replaces the whole record.
    EXPECT_EQ(Session::stored_target(), c.target);
    EXPECT_EQ(s.messages(), std::vector<std::string>{c.line});
  }
}

TEST(CaptureInsertTarget, QueriesInOrderWithoutWaiting) {
  Session s;
  s.desktop->set_gui_thread(kAppThread, platform::GuiThreadInfo{kField, kApp, {300, 280, 302, 288}});
  ASSERT_TRUE(capture_insert_target(s.ctx));
  // The process is looked up before any other query about the window, and ClientToScreen comes
  // last because it needs the caret window from the GUI thread information.
  EXPECT_EQ(
      s.desktop->take_calls(),
      (std::vector<std::string>{"GetForegroundWindow", "GetWindowThreadProcessId(2032806)", "GetCursorPos",
                                "GetWindowThreadId(2032806)", "GetGUIThreadInfo(20)", "ClientToScreen(2032806)"}));
  EXPECT_EQ(s.waited->count(), 0);
}

}  // namespace
}  // namespace quillorin::insertion::testing
