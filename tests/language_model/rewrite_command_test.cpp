/*
 * Drives rewrite_transcript with a scripted model call and checks the answer, the activity log and
 * the in-flight entries. The first request with an id owns the run, and one that arrives while the
 * entry is in state_->rewrite_in_flight waits for the owner's result. Tests that need an overlap
 * hold the owner at a Gate, wait for the log line or call count that shows the stage was reached,
 * and only then open the gate. Opening it earlier could let the owner finish, and the second
 * request would start a run of its own.
 */
#include "language_model/rewrite_command.h"

#include <future>
#include <regex>

#include "language_model/rewrite_fixture.h"
#include "support/poison.h"

namespace quillorin::language_model {
namespace {

using namespace std::chrono_literals;

class RewriteCommandTest : public RewriteTest {
 protected:
  // The default id is the same for every request, so two of them collide unless a test passes
  // another id or none.
  static RewriteRequest request(std::string raw, std::optional<std::string> id = std::string("same")) {
    RewriteRequest r;
    r.raw_transcript = std::move(raw);
    r.rewrite_req_id = std::move(id);
    return r;
  }

  // A request started without waiting for its answer.
  static std::future<core::Result<std::string>> start(const RewriteBackend& b, RewriteRequest r,
                                                      std::chrono::milliseconds wait = kCoalescedWaitLimit) {
    // The callback shares ownership of the promise, which therefore outlives this function. A
    // promise takes one value, so a second answer to the same request would throw.
    auto promise = std::make_shared<std::promise<core::Result<std::string>>>();
    auto future = promise->get_future();
    rewrite_transcript(
        b, r, [promise](core::Result<std::string> out) { promise->set_value(std::move(out)); }, wait);
    return future;
  }
  // A request and its answer.
  static core::Result<std::string> rewrite(const RewriteBackend& b, RewriteRequest r,
                                           std::chrono::milliseconds wait = kCoalescedWaitLimit) {
    return settle<std::string>([&](RewriteDone done) { rewrite_transcript(b, r, done, wait); });
  }

  std::size_t lines_matching(const std::string& pattern) {
    std::size_t n = 0;
    // The pattern may match anywhere in a line, so tests that need the exact line anchor it with ^
    // and $. Lines are counted, not matches within a line.
    for (const std::string& line : log_lines()) n += std::regex_search(line, std::regex(pattern)) ? 1 : 0;
    return n;
  }

  // Waits until the activity log has a line matching `pattern`.
  bool wait_for_line(const std::string& pattern) {
    // Gives up after 2000 pauses of 5 ms, at least ten seconds. Older lines match as well, so a
    // test that repeats a stage must clear the log first.
    for (int i = 0; i < 2000; ++i) {
      if (lines_matching(pattern) != 0) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // The lock is held only for this expression, so the answer can be out of date as soon as a run
  // is still moving.
  bool in_flight(const std::string& id) { return state_->rewrite_in_flight.lock().value()->count(id) != 0; }
};

TEST_F(RewriteCommandTest, BlankTranscriptAnswersEmptyWithoutARun) {
  // The backend would answer "x", so the empty answer below cannot have come from it.
  auto b = backend([](const SeenCall&) { return core::Result<std::string>("x"); });
  EXPECT_EQ(rewrite(b, request(" \n\t \r\n ")).value(), "");
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(RewriteCommandTest, SpokenCommandsAndRequestIds) {
  // Echoing the text shows that "comma" was already turned into punctuation before the model call.
  auto b = backend([](const SeenCall& s) { return core::Result<std::string>(s.text); });
  EXPECT_EQ(rewrite(b, request("  hello comma world  ", std::string("  id-7 "))).value(), "hello, world");
  EXPECT_EQ(calls().at(0).text, "hello, world");
  EXPECT_EQ(lines_matching("^info rewrite_req_id=id-7 rewrite_backend_finalize=owner outcome=ok$"), 1u);

  // A missing id and a blank one are both replaced by a generated id. The log is cleared on each
  // pass, or the second would count two matching lines.
  for (std::optional<std::string> id : {std::optional<std::string>(), std::optional<std::string>("   ")}) {
    (void)activity_log::clear_activity_logs(app_->app_data_dir());
    ASSERT_TRUE(rewrite(b, request("hi there", id)).ok());
    EXPECT_EQ(lines_matching("^info rewrite_req_id=rewrite-\\d{13} rewrite_backend_finalize=owner outcome=ok$"), 1u);
  }
  EXPECT_FALSE(in_flight("id-7"));
}

TEST_F(RewriteCommandTest, ConcurrentDuplicatesShareOneRun) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail);
    (void)activity_log::clear_activity_logs(app_->app_data_dir());
    // The recorded calls pile up over both passes, unlike the log, so the check below is relative
    // to this count.
    const std::size_t before = calls().size();
    Gate gate;
    auto b = backend([&](const SeenCall& s) -> core::Result<std::string> {
      gate.wait(20s);
      if (fail) return core::err("service says timeout");
      return core::Result<std::string>("owner: " + s.text);
    });
    auto owner = start(b, request("the owner text"));
    // This line shows that the owner has reached its model call, where the gate holds it.
    ASSERT_TRUE(wait_for_line("rewrite_backend_outcome=http_dispatch"));
    // Text, tone and model all differ from the owner's; the id alone decides that the run is
    // shared.
    RewriteRequest dup = request("the waiter text");
    dup.tone = 3;
    dup.model = "gpt-4.1-nano";
    auto waiter = start(b, dup);
    ASSERT_TRUE(wait_for_line("rewrite_backend_outcome=coalesced_wait"));
    gate.open();
    auto a = owner.get();
    auto w = waiter.get();
    EXPECT_EQ(calls().size(), before + 1);
    EXPECT_EQ(a.ok(), w.ok());
    if (a.ok()) {
      EXPECT_EQ(*a, "owner: the owner text");
      EXPECT_EQ(*w, *a);
    } else {
      EXPECT_EQ(a.error(), "REWRITE_BACKEND_ERROR req_id=same cause=service says timeout");
      // The waiter gets the owner's error already wrapped, not the bare cause from the service.
      EXPECT_EQ(w.error(), a.error());
    }
    EXPECT_EQ(lines_matching("rewrite_backend_outcome=backend_start"), 1u);
    EXPECT_EQ(lines_matching("^info rewrite_req_id=same rewrite_backend_outcome=coalesced_wait$"), 1u);
    // A REWRITE_BACKEND_ERROR carrying the word "timeout" counts as a time-out.
    EXPECT_EQ(lines_matching(std::string("^info rewrite_req_id=same rewrite_backend_finalize=owner outcome=") +
                             (fail ? "timeout" : "ok") + "$"),
              1u);
    EXPECT_FALSE(in_flight("same"));
  }
}

TEST_F(RewriteCommandTest, FinishedIdRunsAgain) {
  // Counts the runs: sharing ends with the owner, and its result is not kept for a later request
  // with the same id.
  int n = 0;
  auto b = backend([&](const SeenCall&) { return core::Result<std::string>("run " + std::to_string(++n)); });
  EXPECT_EQ(rewrite(b, request("text")).value(), "run 1");
  EXPECT_EQ(rewrite(b, request("text")).value(), "run 2");
}

TEST_F(RewriteCommandTest, OutcomeClassOfAPlainError) {
  // Without the word "timeout" in the cause, the same kind of error is logged as outcome=error.
  auto b = backend([](const SeenCall&) -> core::Result<std::string> { return core::err("bad gateway"); });
  EXPECT_EQ(rewrite(b, request("text")).error(), "REWRITE_BACKEND_ERROR req_id=same cause=bad gateway");
  EXPECT_EQ(lines_matching("rewrite_backend_finalize=owner outcome=error$"), 1u);
}

// A waiter gives up after its limit; the owner still answers and closes. A request that comes
// after the waiter removed the entry starts a second run, whose entry the first owner must leave
// alone when it finishes, so a third request still joins the second run.
TEST_F(RewriteCommandTest, WaiterTimeOutAndAnOwnerRemovesOnlyItsOwnEntry) {
  Gate first_gate;
  Gate second_gate;
  // Only the text "first" waits at the first gate, so the two runs can be released one at a time.
  auto b = backend([&](const SeenCall& s) {
    (s.text == "first" ? first_gate : second_gate).wait(20s);
    return core::Result<std::string>("done " + s.text);
  });
  auto first = start(b, request("first"));
  ASSERT_TRUE(wait_for_line("rewrite_backend_outcome=http_dispatch"));
  // The 30 ms replace the default limit for this call, while the error and the log line still
  // carry 10000.
  auto waiter = rewrite(b, request("ignored"), 30ms);
  EXPECT_EQ(waiter.error(), "REWRITE_BACKEND_TIMEOUT req_id=same coalesced_wait_timeout_ms=10000");
  EXPECT_EQ(lines_matching("^warn rewrite_req_id=same rewrite_backend_outcome=error coalesced_wait_timeout_ms=10000$"),
            1u);
  EXPECT_FALSE(in_flight("same"));

  auto second = start(b, request("second"));
  // Polls the call count because the first run has already logged http_dispatch, so waiting for
  // that line would return at once.
  for (int i = 0; i < 2000 && calls().size() < 2; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(calls().size(), 2u);
  EXPECT_TRUE(in_flight("same"));

  first_gate.open();
  EXPECT_EQ(first.get().value(), "done first");
  EXPECT_TRUE(in_flight("same")) << "the first owner removed the second owner's entry";

  auto third = start(b, request("third"));
  // The waiter that gave up left one coalesced_wait line, so the third request is known to be
  // waiting only at two.
  for (int i = 0; i < 2000 && lines_matching("coalesced_wait$") < 2; ++i) std::this_thread::sleep_for(5ms);
  second_gate.open();
  EXPECT_EQ(second.get().value(), "done second");
  // The second run's text, not "done third", shows that the third request joined it.
  EXPECT_EQ(third.get().value(), "done second");
  EXPECT_EQ(calls().size(), 2u);
  EXPECT_EQ(lines_matching("rewrite_backend_finalize=owner outcome=ok$"), 2u);
  EXPECT_FALSE(in_flight("same"));
}

TEST_F(RewriteCommandTest, PoisonedRegistryRefusesWithoutLogging) {
  // With the registry's lock failing, the id can be neither looked up nor entered, so the request
  // must be refused before any model call or log line.
  testing_support::poison(state_->rewrite_in_flight);
  auto b = backend([](const SeenCall&) { return core::Result<std::string>("x"); });
  EXPECT_EQ(rewrite(b, request("text")).error(),
            "REWRITE_REQ_IN_FLIGHT_LOCK_ERROR: poisoned lock: another task failed inside");
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(RewriteCommandTest, PublishedResultIsFoundWithoutAWakeUp) {
  using Outcome = std::optional<core::Result<std::string>>;
  // The outer optional tells a time-out from an answer: it is empty when the limit passes, while
  // an owner's failure would arrive as a Result inside it.
  const auto wait = [&](std::shared_ptr<state::SharedRewriteResult> shared, std::chrono::milliseconds limit) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    wait_for_owner_result(*runtime_, std::move(shared), limit, [promise](Outcome o) { promise->set_value(o); });
    return promise->get_future().get();
  };
  auto shared = std::make_shared<state::SharedRewriteResult>();
  *shared->outcome.lock().value() = core::Result<std::string>("ready");
  // The outcome was stored without a notification and the limit is zero, so it is found only if
  // the stored value is looked at before giving up.
  EXPECT_EQ(wait(shared, 0ms)->value(), "ready");
  EXPECT_EQ(wait(std::make_shared<state::SharedRewriteResult>(), 10ms), std::nullopt);
}

}  // namespace
}  // namespace quillorin::language_model
