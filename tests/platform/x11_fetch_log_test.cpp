// Who fetched which put, without a display: the log that wait_for_fetch waits on. A fetch counts
// for the latest put of its selection only, the primary selection's only when it followed the
// clipboard's, by the window's client or its process; a clipboard manager that copied the latest
// put and took the selection serves it from then on; with nothing held or relayed the wait ends
// at once.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>

// After gtest: the X headers define None as a macro.
#include "platform/x11/selection_owner.h"

namespace quillorin::platform::x11::selection {
namespace {

using namespace std::chrono_literals;

// Resource ids as the server hands them out: the client in the high bits, the resource below.
constexpr unsigned long kMask = 0x1FFFFF;
constexpr XID kOurs = 0x0400001;         // our window
constexpr XID kTarget = 0x0600005;       // the target's window
constexpr XID kTargetOther = 0x0600009;  // another window of the target's client
constexpr XID kStranger = 0x0A00002;
constexpr XID kNobody = 0x0C00001;
constexpr XID kManager = 0x0800000;  // the manager's client (id base)
constexpr XID kManagerWindow = 0x0800003;

struct Log : FetchLog {
  Log() { set_resource_mask(kMask); }
};

// A wait whose answer is known without waiting: a wrong one shows as the test timing out.
bool wait_now(FetchLog& log, XID window, pid_t process = 0) { return log.wait(window, process, Clock::now() + 100ms); }

TEST(FetchLog, AFetchCountsForTheLatestPutByTheWindowsClientOrProcess) {
  struct Case {
    const char* what;
    void (*act)(FetchLog&);
    pid_t process;
    bool taken;
  };
  const Case cases[] = {
      {"another window of the target's client",
       [](FetchLog& l) { l.fetched(kClipboard, l.put(kClipboard), kTargetOther, std::nullopt); }, 0, true},
      {"a stranger's fetch", [](FetchLog& l) { l.fetched(kClipboard, l.put(kClipboard), kStranger, std::nullopt); }, 0,
       false},
      {"a stranger of the target's process",
       [](FetchLog& l) { l.fetched(kClipboard, l.put(kClipboard), kStranger, 42); }, 42, true},
      {"a fetch of an earlier put",
       [](FetchLog& l) {
         l.fetched(kClipboard, l.put(kClipboard), kTarget, std::nullopt);
         l.put(kClipboard);
       },
       0, false},
      {"the primary selection put after the clipboard",
       [](FetchLog& l) {
         l.put(kClipboard);
         l.fetched(kPrimary, l.put(kPrimary), kTarget, std::nullopt);
       },
       0, true},
      {"the primary selection put before the clipboard (the user's older content)",
       [](FetchLog& l) {
         const auto primary = l.put(kPrimary);
         l.put(kClipboard);
         l.fetched(kPrimary, primary, kTarget, std::nullopt);
       },
       0, false},
  };
  for (const Case& c : cases) {
    Log log;
    c.act(log);
    EXPECT_EQ(wait_now(log, kTarget, c.process), c.taken) << c.what;
  }
}

TEST(FetchLog, AWaitEndsWithTheFetchOrAtOnceWhenNothingCanBeFetched) {
  {
    Log log;
    const auto generation = log.put(kClipboard);
    auto waiting = std::async(std::launch::async, [&] { return log.wait(kTarget, 0, Clock::now() + 1h); });
    log.fetched(kClipboard, generation, kTarget, std::nullopt);
    EXPECT_TRUE(waiting.get());
  }
  {
    Log log;
    log.put(kClipboard);
    log.dropped(kClipboard);
    EXPECT_FALSE(log.wait(kTarget, 0, Clock::now() + 1h));
  }
  {
    // The thread ended with a put held: nobody is left to serve it.
    Log log;
    log.put(kClipboard);
    auto waiting = std::async(std::launch::async, [&] { return log.wait(kTarget, 0, Clock::now() + 1h); });
    log.dropped_all();
    EXPECT_FALSE(waiting.get());
  }
}

TEST(FetchLog, AManagerThatCopiedTheLatestPutRelaysItsFetches) {
  Log log;
  const auto generation = log.put(kClipboard);
  // Taking the selection without having copied the put relays nothing.
  log.taken_over(kClipboard, kManager, kManagerWindow, kOurs);
  EXPECT_FALSE(log.relayed_request(kClipboard, kTarget, kOurs).has_value());

  log.fetched(kClipboard, generation, kManagerWindow, std::nullopt);
  log.taken_over(kClipboard, kManager, kManagerWindow, kOurs);
  log.dropped(kClipboard);
  EXPECT_EQ(log.relayed_request(kClipboard, kTarget, kOurs), generation);
  // Neither the manager's own requests nor ours are the target's paste.
  EXPECT_FALSE(log.relayed_request(kClipboard, kManager, kOurs).has_value());
  EXPECT_FALSE(log.relayed_request(kClipboard, kOurs, kOurs).has_value());
  EXPECT_FALSE(log.relayed_request(kPrimary, kTarget, kOurs).has_value());

  // Relayed, the put can still be fetched, so the wait waits for it.
  auto waiting = std::async(std::launch::async, [&] { return log.wait(kTarget, 0, Clock::now() + 1h); });
  log.fetched(kClipboard, generation, kTarget, std::nullopt);
  EXPECT_TRUE(waiting.get());

  // Someone else taking the clipboard ends the relay; our own taking changes nothing.
  log.taken_over(kClipboard, kOurs, kOurs, kOurs);
  EXPECT_EQ(log.relayed_request(kClipboard, kTarget, kOurs), generation);
  log.taken_over(kClipboard, kStranger & ~kMask, kStranger, kOurs);
  EXPECT_FALSE(log.relayed_request(kClipboard, kTarget, kOurs).has_value());
  // The relay ended, so no other window can take the put any more: its wait ends at once.
  EXPECT_FALSE(log.wait(kNobody, 0, Clock::now() + 1h));
}

}  // namespace
}  // namespace quillorin::platform::x11::selection
