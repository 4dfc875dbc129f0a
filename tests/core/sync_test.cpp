/*
 * Checks the concurrency primitives of core: a lock that an exception poisons, unbounded, bounded
 * and one-shot channels, a generation-counting notifier, and a runtime with its pool for blocking
 * jobs. Work is started on other threads and observed through channel messages, job handles or a
 * mutex-guarded record, so results are read only after something has ordered them. Stalled jobs
 * are held by a notifier whose generation is read first and then waited on, which lets one later
 * notification release them whether or not they had reached the wait.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/channels.h"
#include "core/poisonable.h"
#include "core/runtime.h"

namespace quillorin::core {
namespace {

using namespace std::chrono_literals;

TEST(Poisonable, AbnormalExitPoisonsForGood) {
  Poisonable<int> p(5);
  {
    auto g = p.lock();
    ASSERT_TRUE(g.ok());
    **g = 6;
  }
  try {
    // The guard is destroyed by stack unwinding, and that is what marks the lock; the guard of the
    // first block left its scope normally and poisoned nothing.
    auto g = p.lock();
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(p.is_poisoned());
  auto again = p.lock();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "poisoned lock: another task failed inside");
  // Nobody holds the lock at this point, so the refusal comes from the poison mark alone and must
  // be told apart from WouldBlock.
  auto t = p.try_lock();
  EXPECT_FALSE(t.ok());
  EXPECT_EQ(t.error, Poisonable<int>::TryLockError::Poisoned);
}

TEST(Poisonable, TryLockWouldBlockWhileHeld) {
  Poisonable<int> p(1);
  auto held = p.lock();
  // The attempt comes from a second thread so that it meets a lock held by somebody else, and the
  // join keeps `held` alive until the attempt is over.
  std::thread other([&] {
    auto t = p.try_lock();
    EXPECT_FALSE(t.ok());
    EXPECT_EQ(t.error, Poisonable<int>::TryLockError::WouldBlock);
  });
  other.join();
}

TEST(Channels, UnboundedClosesWhenSendersGo) {
  auto [tx, rx] = unbounded_channel<int>();
  // Moving tx leaves the closure with the one live sender. It goes when the thread ends, which
  // closes the channel and ends the recv loop; a sender kept in the test would leave that loop
  // waiting forever.
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 100; ++i) tx.send(i);
  });
  int sum = 0;
  int count = 0;
  while (auto v = rx.recv()) {
    sum += *v;
    ++count;
  }
  producer.join();
  EXPECT_EQ(count, 100);
  // 0 + 1 + ... + 99 = 99 * 100 / 2 = 4950, so together with the count no value was lost or
  // delivered twice.
  EXPECT_EQ(sum, 4950);
}

TEST(Channels, BoundedDropsWhenFullAndSenderSeesClosedReceiver) {
  // With room for two, 1 and 2 fill the queue and 3 is refused without being stored. Taking 1
  // frees a place for 4, so the queue is full again when the receiver goes: the answer to 5 shows
  // that Closed takes precedence over Full.
  auto [tx, rx] = bounded_channel<int>(2);
  EXPECT_EQ(tx.try_send(1), Sender<int>::TrySend::Sent);
  EXPECT_EQ(tx.try_send(2), Sender<int>::TrySend::Sent);
  EXPECT_EQ(tx.try_send(3), Sender<int>::TrySend::Full);
  EXPECT_EQ(*rx.try_recv(), 1);
  EXPECT_EQ(tx.try_send(4), Sender<int>::TrySend::Sent);
  { auto dropped = std::move(rx); }
  EXPECT_EQ(tx.try_send(5), Sender<int>::TrySend::Closed);
  EXPECT_FALSE(tx.send(6));
}

TEST(Channels, OneshotValueClosedAndTimeout) {
  {
    auto [tx, rx] = oneshot_channel<std::string>();
    std::thread t([tx = std::move(tx)]() mutable { tx.send("done"); });
    auto o = rx.wait_for(2s);
    t.join();
    EXPECT_EQ(o.status, OneshotReceiver<std::string>::Status::Value);
    EXPECT_EQ(*o.value, "done");
  }
  {
    auto [tx, rx] = oneshot_channel<int>();
    // A timeout does not use up the receiver: the same one is waited on again and then learns that
    // the sender is gone.
    EXPECT_EQ(rx.wait_for(10ms).status, OneshotReceiver<int>::Status::TimedOut);
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.wait_for(1s).status, OneshotReceiver<int>::Status::Closed);
  }
}

// The callback form: run once by the send or by the sender going, at once when either came
// already, and never once the receiver is gone (a late result is dropped with it).
TEST(Channels, OneshotReadyCallback) {
  // The counter is shared by the three blocks, so the expected values add up: 1 after the first, 2
  // and 3 in the second, still 3 after the last.
  int runs = 0;
  {
    auto [tx, rx] = oneshot_channel<int>();
    rx.on_ready([&] { ++runs; });
    // Polling a channel that is still open and empty answers TimedOut, like a wait of no length.
    EXPECT_EQ(rx.poll().status, OneshotReceiver<int>::Status::TimedOut);
    EXPECT_TRUE(tx.send(7));
    // The count is read right after send with no waiting, so the callback must have run inside
    // send; it does not consume the value, which poll still delivers.
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(*rx.poll().value, 7);
  }
  {
    auto [tx, rx] = oneshot_channel<int>();
    rx.on_ready([&] { ++runs; });
    { auto gone = std::move(tx); }
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(rx.poll().status, OneshotReceiver<int>::Status::Closed);
    rx.on_ready([&] { ++runs; });  // already closed: at once
    EXPECT_EQ(runs, 3);
  }
  {
    auto [tx, rx] = oneshot_channel<int>();
    auto held = std::make_shared<int>(0);
    // The closure holds a copy of `held`, which makes the use count 2 while the callback is
    // stored. A count of 1 later proves that the closure was destroyed, not just left uncalled.
    rx.on_ready([&, held] { ++runs; });
    { auto gone = std::move(rx); }
    EXPECT_EQ(held.use_count(), 1);  // the callback went with the receiver
    EXPECT_FALSE(tx.send(8));
    EXPECT_EQ(runs, 3);
  }
}

TEST(Notifier, WakesWaitersWithoutLosingANotification) {
  Notifier n;
  // The generation is read before the notification, so the wait compares against an outdated
  // number and returns true at once. The second wait starts from the current number and runs out.
  auto seen = n.generation();
  n.notify_all();  // before the wait: still observed
  EXPECT_TRUE(n.wait_for(seen, 1s));
  EXPECT_FALSE(n.wait_for(n.generation(), 10ms));
}

TEST(Runtime, TasksAndBlockingJobs) {
  Runtime rt(2, 2);
  std::atomic<int> ran{0};
  auto [tx, rx] = unbounded_channel<int>();
  for (int i = 0; i < 10; ++i) {
    // Each task gets its own copy of the sender, while the one in the test keeps the channel open
    // throughout.
    rt.spawn([&ran, tx]() mutable {
      ran.fetch_add(1);
      tx.send(1);
    });
  }
  // A task increments before it sends, so ten received messages prove ten increments without
  // joining any thread.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(rx.recv_for(5s).has_value());
  EXPECT_EQ(ran.load(), 10);

  auto ok_job = rt.blocking().submit([] { return 42; });
  auto done = ok_job.wait_for(5s);
  EXPECT_EQ(done.status, JobStatus::Done);
  EXPECT_EQ(*done.value, 42);

  // The exception must end up in the job's status instead of leaving the pool thread. The explicit
  // return type gives the job a result type, since a body that only throws would deduce void.
  auto failing = rt.blocking().submit([]() -> int { throw std::runtime_error("x"); });
  EXPECT_EQ(failing.wait_for(5s).status, JobStatus::Failed);

  auto slow = rt.blocking().submit([] {
    std::this_thread::sleep_for(200ms);
    return 1;
  });
  // Running out of time abandons the wait, not the job: the same handle reports Done once the 200
  // ms sleep is over.
  EXPECT_EQ(slow.wait_for(10ms).status, JobStatus::TimedOut);
  EXPECT_EQ(slow.wait().status, JobStatus::Done);
}

TEST(Runtime, CancelledJobNeverRunsWhenNotStarted) {
  BlockingPool pool(1);
  Notifier gate;
  std::atomic<bool> release{false};
  // This job occupies the pool's one thread, so the next one cannot start before it is cancelled.
  auto blocker = pool.submit([&] {
    while (!release.load()) std::this_thread::sleep_for(1ms);
    return 0;
  });
  std::atomic<bool> second_ran{false};
  auto queued = pool.submit([&] {
    second_ran = true;
    return 0;
  });
  // Cancelling has to come before the release; the other way round the thread could pick the job
  // up first.
  queued.cancel();
  release = true;
  EXPECT_EQ(blocker.wait_for(5s).status, JobStatus::Done);
  EXPECT_EQ(queued.wait_for(5s).status, JobStatus::Cancelled);
  // This job is queued behind the cancelled one on the same thread, so its end shows that the
  // thread has gone past that place before the flag is read.
  auto after = pool.submit([] { return 7; });
  EXPECT_EQ(after.wait_for(5s).status, JobStatus::Done);
  EXPECT_FALSE(second_ran.load());
}

}  // namespace
}  // namespace quillorin::core

namespace quillorin::core {
namespace {

// A pool that may grow starts a thread for a job that finds every thread busy, so a stalled job
// never delays the next; it never exceeds its bound, and a fixed pool never grows.
TEST(Runtime, AGrowingPoolRunsTheNextJobBesideStalledOnesUpToItsBound) {
  BlockingPool pool(1, "q-test-grow", 3);
  Notifier release;
  const std::uint64_t seen = release.generation();
  std::vector<JobHandle<int>> stalled;
  // The comma operator drops the result of the wait and makes the job return 0. The two jobs
  // occupy the first thread and a second one, so `quick` needs the third, which is the bound.
  for (int i = 0; i < 2; ++i) stalled.push_back(pool.submit([&] { return release.wait(seen), 0; }));
  auto quick = pool.submit([] { return 7; });
  EXPECT_EQ(quick.wait_for(2s).status, JobStatus::Done);
  EXPECT_EQ(pool.thread_count(), 3u);

  // At the bound a further job queues until a thread is free.
  stalled.push_back(pool.submit([&] { return release.wait(seen), 0; }));
  auto queued = pool.submit([] { return 8; });
  EXPECT_EQ(queued.wait_for(50ms).status, JobStatus::TimedOut);
  EXPECT_EQ(pool.thread_count(), 3u);
  // One notification frees all three stalled jobs, because each waits for the generation to move
  // past the same `seen`.
  release.notify_all();
  EXPECT_EQ(queued.wait_for(2s).status, JobStatus::Done);
  for (auto& job : stalled) EXPECT_EQ(job.wait_for(2s).status, JobStatus::Done);
}

// await hands over whichever comes first, the job's end or the deadline, once, on a worker.
TEST(Runtime, AwaitAndAfterHoldNoWorker) {
  Runtime rt(1, 1);
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<JobStatus> statuses;
    std::vector<std::string> order;
  } seen;
  // Called on the runtime's threads, so both vectors are changed under the mutex that the test's
  // wait also uses.
  const auto note = [&](JobStatus status, std::string what) {
    std::lock_guard lock(seen.mu);
    seen.statuses.push_back(status);
    seen.order.push_back(std::move(what));
    seen.cv.notify_all();
  };
  Notifier release;
  const std::uint64_t before = release.generation();
  auto slow = rt.blocking().submit([&] { return release.wait(before), 1; });
  // `slow` occupies a blocking thread until the release, so `fast` can finish only if the pool
  // runs it on another one.
  auto fast = rt.blocking().submit([] { return 2; });
  // One worker: the first await's wait must not keep the second from answering.
  rt.await<int>(slow, std::chrono::steady_clock::now() + 200ms,
                [&](JobHandle<int>::Outcome o) { note(o.status, "slow"); });
  rt.await<int>(fast, std::chrono::steady_clock::now() + 5s, [&](JobHandle<int>::Outcome o) {
    EXPECT_EQ(o.value, 2);
    note(o.status, "fast");
  });
  // The expected order rests on the spacing of the times: `fast` ends almost at once, the timer
  // comes at 20 ms and the deadline of `slow` at 200 ms.
  rt.after(20ms, [&] { note(JobStatus::Done, "timer"); });
  std::unique_lock lock(seen.mu);
  ASSERT_TRUE(seen.cv.wait_for(lock, 5s, [&] { return seen.order.size() == 3; }));
  EXPECT_EQ(seen.order, (std::vector<std::string>{"fast", "timer", "slow"}));
  EXPECT_EQ(seen.statuses, (std::vector<JobStatus>{JobStatus::Done, JobStatus::Done, JobStatus::TimedOut}));
  // The lock must be free from here on, or a wrong second hand-over would block in `note` and go
  // unseen.
  lock.unlock();
  release.notify_all();  // the job ends after its deadline: no second hand-over
  EXPECT_EQ(slow.wait_for(2s).status, JobStatus::Done);
  // Gives a wrong second hand-over time to arrive before the count is checked again.
  std::this_thread::sleep_for(50ms);
  lock.lock();
  EXPECT_EQ(seen.order.size(), 3u);
}

TEST(Notifier, CallbacksRunOnceAtTheNextNotificationOrAtOnce) {
  Notifier n;
  int runs = 0;
  const std::uint64_t seen = n.generation();
  n.on_notify(seen, [&] { ++runs; });
  EXPECT_EQ(runs, 0);
  n.notify_all();
  n.notify_all();
  EXPECT_EQ(runs, 1);
  // The registration made earlier was used up by the first of the two notifications. This one
  // passes an outdated generation and therefore runs before on_notify returns.
  n.on_notify(seen, [&] { ++runs; });  // a notification came since `seen`
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace quillorin::core
