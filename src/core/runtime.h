#pragma once
// The asynchronous runtime: an Asio io_context with worker threads for command tasks and their
// timers, a blocking pool for network calls (language model, speech upload, health probe) and a
// pool of its own for insertion, so that typing never queues behind a stalled peer. Command tasks
// never block: they wait through timers and job completions (await, after).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace quillorin::core {

/// Outcome of waiting on a blocking job.
enum class JobStatus { Done, Failed, Cancelled, TimedOut };

namespace detail {
struct JobStateBase {
  std::mutex mu;
  std::condition_variable cv;
  enum class Phase { Queued, Running, Finished, Failed, Cancelled } phase = Phase::Queued;
  // Run once, outside the lock, when the phase leaves Queued and Running.
  std::vector<std::function<void()>> on_end;

  // Under `mu`: the job has ended; wakes the waiters and hands back the callbacks to run.
  std::vector<std::function<void()>> end_locked() {
    cv.notify_all();
    return std::exchange(on_end, {});
  }
  static void run(std::vector<std::function<void()>> callbacks) noexcept {
    for (auto& fn : callbacks) {
      try {
        fn();
      } catch (...) {
      }
    }
  }
};
template <class T>
struct JobState : JobStateBase {
  std::optional<T> value;
};
}  // namespace detail

/// Handle of a job on the blocking pool. Thread-safe; copies share the job.
template <class T>
class JobHandle {
 public:
  JobHandle() = default;
  explicit JobHandle(std::shared_ptr<detail::JobState<T>> s) : s_(std::move(s)) {}

  struct Outcome {
    JobStatus status;
    std::optional<T> value;
  };

  /// Waits until the job ends or `deadline` passes; the value is moved out on Done.
  Outcome wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(s_->mu);
    s_->cv.wait_until(lock, deadline, [&] { return finished(); });
    return take();
  }
  template <class Rep, class Period>
  Outcome wait_for(std::chrono::duration<Rep, Period> d) {
    return wait_until(std::chrono::steady_clock::now() + d);
  }
  Outcome wait() {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return finished(); });
    return take();
  }
  /// A job not yet started never runs; a running one runs to its end, its value dropped.
  void cancel() {
    std::vector<std::function<void()>> ended;
    {
      std::lock_guard lock(s_->mu);
      if (s_->phase == detail::JobStateBase::Phase::Queued || s_->phase == detail::JobStateBase::Phase::Running) {
        s_->phase = detail::JobStateBase::Phase::Cancelled;
        ended = s_->end_locked();
      }
    }
    detail::JobStateBase::run(std::move(ended));
  }
  /// Runs `fn` once when the job ends (done, failed or cancelled): on the thread that ends it, or
  /// here and now when it has ended already. `fn` must not block.
  void on_end(std::function<void()> fn) {
    {
      std::lock_guard lock(s_->mu);
      if (!finished()) {
        s_->on_end.push_back(std::move(fn));
        return;
      }
    }
    fn();
  }
  /// The outcome as it stands: TimedOut while the job is queued or running.
  Outcome poll() {
    std::lock_guard lock(s_->mu);
    return take();
  }

 private:
  bool finished() const {
    return s_->phase != detail::JobStateBase::Phase::Queued && s_->phase != detail::JobStateBase::Phase::Running;
  }
  Outcome take() {
    using P = detail::JobStateBase::Phase;
    switch (s_->phase) {
      case P::Finished: return {JobStatus::Done, std::move(s_->value)};
      case P::Failed: return {JobStatus::Failed, std::nullopt};
      case P::Cancelled: return {JobStatus::Cancelled, std::nullopt};
      case P::Queued:
      case P::Running: return {JobStatus::TimedOut, std::nullopt};
    }
    return {JobStatus::TimedOut, std::nullopt};
  }
  std::shared_ptr<detail::JobState<T>> s_;
};

/// Named threads running queued blocking jobs. Thread-safe. `threads` always run; when a job finds
/// none of them idle, the pool starts another, up to `max_threads` (0: exactly `threads`), and an
/// extra thread leaves after kExtraIdle without work. A stalled job then holds only its own thread,
/// and the jobs after it still start at once.
class BlockingPool {
 public:
  static constexpr std::chrono::seconds kExtraIdle{20};

  explicit BlockingPool(std::size_t threads, std::string name = "q-blocking", std::size_t max_threads = 0);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;

  /// Queues `fn`; an exception inside it marks the job Failed.
  template <class F, class T = std::invoke_result_t<F&>>
  JobHandle<T> submit(F fn) {
    auto s = std::make_shared<detail::JobState<T>>();
    enqueue([s, fn = std::move(fn)]() mutable {
      using P = detail::JobStateBase::Phase;
      {
        std::lock_guard lock(s->mu);
        if (s->phase == P::Cancelled) return;
        s->phase = P::Running;
      }
      std::optional<T> v;
      bool failed = false;
      try {
        v.emplace(fn());
      } catch (...) {
        failed = true;
      }
      std::vector<std::function<void()>> ended;
      {
        std::lock_guard lock(s->mu);
        if (s->phase == P::Cancelled) return;
        if (failed) {
          s->phase = P::Failed;
        } else {
          s->value = std::move(v);
          s->phase = P::Finished;
        }
        ended = s->end_locked();
      }
      detail::JobStateBase::run(std::move(ended));
    });
    return JobHandle<T>(s);
  }

  /// Threads alive now (started and not yet ended).
  std::size_t thread_count() const;

 private:
  void enqueue(std::function<void()> job);
  void start_thread_locked();
  void worker_main(std::size_t index, bool extra);
  std::string name_;
  std::size_t base_;
  std::size_t max_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::size_t idle_ = 0;
  std::size_t alive_ = 0;
  std::size_t next_index_ = 0;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> ended_;  // extra threads that left, to join on the next start
};

/// Command tasks run on `workers` named threads of one io_context; blocking work goes to the
/// pools. Thread-safe. Destroying it stops the workers after their current task.
class Runtime {
 public:
  /// The most threads the network pool grows to: one per call in flight, so that abandoned calls
  /// (a peer that stalls mid-body holds its thread until the call's own limits end it) never keep
  /// the next call waiting.
  static constexpr std::size_t kMaxBlockingThreads = 64;
  /// Insertion has a thread of its own and may grow to a few while a hung insertion holds one.
  static constexpr std::size_t kMaxInsertionThreads = 4;

  Runtime(std::size_t workers, std::size_t blocking_threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;

  /// Runs `task` on a worker thread; an exception escaping it is caught and reported on stderr.
  void spawn(std::function<void()> task);
  /// Runs `task` on a worker once `delay` has passed, holding no thread meanwhile.
  void after(std::chrono::steady_clock::duration delay, std::function<void()> task);
  /// Runs `done` once on a worker with the job's outcome, or with TimedOut when `deadline` comes
  /// first (the job itself is left alone). No thread waits meanwhile.
  template <class T>
  void await(JobHandle<T> job, std::chrono::steady_clock::time_point deadline,
             std::function<void(typename JobHandle<T>::Outcome)> done) {
    using Outcome = typename JobHandle<T>::Outcome;
    auto once = std::make_shared<std::atomic<bool>>(false);
    auto timer = std::make_shared<boost::asio::steady_timer>(io_, deadline);
    auto finish = std::make_shared<std::function<void(Outcome)>>(std::move(done));
    timer->async_wait([once, finish](const boost::system::error_code& ec) {
      if (ec || once->exchange(true)) return;
      guarded([&] { (*finish)(Outcome{JobStatus::TimedOut, std::nullopt}); });
    });
    job.on_end([this, once, timer, job, finish]() mutable {
      boost::asio::post(io_, [once, timer, job, finish]() mutable {
        if (once->exchange(true)) return;
        timer->cancel();
        guarded([&] { (*finish)(job.poll()); });
      });
    });
  }
  boost::asio::io_context& io_context() { return io_; }
  /// Network calls: the language model, the speech upload, the health probe.
  BlockingPool& blocking() { return blocking_; }
  /// insert_text's work, kept apart from the network calls.
  BlockingPool& insertion() { return insertion_; }

 private:
  static void guarded(const std::function<void()>& task) noexcept;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  BlockingPool blocking_;
  BlockingPool insertion_;
  std::vector<std::thread> threads_;
};

}  // namespace quillorin::core
