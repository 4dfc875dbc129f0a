#pragma once
// The asynchronous runtime: an Asio io_context with worker threads for command tasks, and a
// separate blocking pool for long blocking work (language-model calls, insertion).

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
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

namespace quillorin::core {

/// Outcome of waiting on a blocking job.
enum class JobStatus { Done, Failed, Cancelled, TimedOut };

namespace detail {
struct JobStateBase {
  std::mutex mu;
  std::condition_variable cv;
  enum class Phase { Queued, Running, Finished, Failed, Cancelled } phase = Phase::Queued;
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
    std::lock_guard lock(s_->mu);
    if (s_->phase == detail::JobStateBase::Phase::Queued || s_->phase == detail::JobStateBase::Phase::Running) {
      s_->phase = detail::JobStateBase::Phase::Cancelled;
      s_->cv.notify_all();
    }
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

/// A fixed set of named threads running queued blocking jobs. Thread-safe.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads, std::string name = "q-blocking");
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
      std::lock_guard lock(s->mu);
      if (s->phase == P::Cancelled) return;
      if (failed) {
        s->phase = P::Failed;
      } else {
        s->value = std::move(v);
        s->phase = P::Finished;
      }
      s->cv.notify_all();
    });
    return JobHandle<T>(s);
  }

 private:
  void enqueue(std::function<void()> job);
  void worker_main();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

/// Command tasks run on `workers` named threads of one io_context; blocking work goes to the
/// blocking pool. Thread-safe. Destroying it stops the workers after their current task.
class Runtime {
 public:
  Runtime(std::size_t workers, std::size_t blocking_threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;

  /// Runs `task` on a worker thread; an exception escaping it is caught and reported on stderr.
  void spawn(std::function<void()> task);
  boost::asio::io_context& io_context() { return io_; }
  BlockingPool& blocking() { return blocking_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  BlockingPool blocking_;
  std::vector<std::thread> threads_;
};

}  // namespace quillorin::core
