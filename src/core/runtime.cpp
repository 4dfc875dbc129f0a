/*
 * Runs short tasks on threads sharing one io_context and blocking jobs on pools that grow under
 * load. A pool's queue, counters and thread list are guarded by one mutex, and jobs run with it
 * released. On shutdown the io_context drops tasks not yet started, whereas a pool empties its
 * queue before its threads leave.
 */
#include "core/runtime.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "core/thread_name.h"

namespace quillorin::core {

BlockingPool::BlockingPool(std::size_t threads, std::string name, std::size_t max_threads)
    : name_(std::move(name)), base_(threads == 0 ? 1 : threads), max_(std::max(base_, max_threads)) {
  // `alive_` is still below `base_` at each start in this loop, so none of these threads is marked
  // extra.
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < base_; ++i) start_thread_locked();
}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mu_);
  return alive_;
}

void BlockingPool::start_thread_locked() {
  // Threads that left are joined here, so the list stays as long as the threads alive.
  for (std::thread::id id : ended_) {
    for (auto it = threads_.begin(); it != threads_.end(); ++it) {
      if (it->get_id() == id) {
        // Joining under `mu_` can't deadlock: a thread that has listed its id needs the lock no
        // more.
        it->join();
        threads_.erase(it);
        break;
      }
    }
  }
  ended_.clear();
  const bool extra = alive_ >= base_;
  const std::size_t index = next_index_++;
  threads_.emplace_back([this, index, extra] {
    name_this_thread(name_ + "-" + std::to_string(index));
    worker_main(index, extra);
  });
  ++alive_;
}

void BlockingPool::enqueue(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    // A notified thread counts as idle until it retakes the lock, so the queue length matters:
    // with one idle thread, a second quick job makes 2 > 1 and starts another.
    jobs_.push_back(std::move(job));
    // Every queued job beyond the idle threads asks for a thread of its own, up to the bound.
    if (jobs_.size() > idle_ && alive_ < max_ && !stopping_) start_thread_locked();
  }
  cv_.notify_one();
}

void BlockingPool::worker_main(std::size_t, bool extra) {
  while (true) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      ++idle_;
      const auto has_work = [&] { return stopping_ || !jobs_.empty(); };
      if (extra) {
        // False means the time ran out with the queue still empty, so no job is stranded when the
        // thread leaves.
        if (!cv_.wait_for(lock, kExtraIdle, has_work)) {
          --idle_;
          --alive_;
          ended_.push_back(std::this_thread::get_id());
          return;
        }
      } else {
        cv_.wait(lock, has_work);
      }
      --idle_;
      if (jobs_.empty()) {  // stopping and drained
        --alive_;
        return;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads)
    : work_(boost::asio::make_work_guard(io_)),
      blocking_(blocking_threads, "q-blocking", kMaxBlockingThreads),
      insertion_(1, "q-insert", kMaxInsertionThreads) {
  if (workers == 0) workers = 1;
  for (std::size_t i = 0; i < workers; ++i) {
    threads_.emplace_back([this, i] {
      name_this_thread("q-task-" + std::to_string(i));
      io_.run();
    });
  }
}

Runtime::~Runtime() {
  work_.reset();
  io_.stop();
  // The pools drain after this body, and their jobs may still post to `io_`, which is declared
  // first and so destroyed last.
  for (auto& t : threads_) t.join();
}

void Runtime::guarded(const std::function<void()>& task) noexcept {
  try {
    task();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[runtime] task failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "[runtime] task failed\n");
  }
}

void Runtime::spawn(std::function<void()> task) {
  boost::asio::post(io_, [task = std::move(task)]() noexcept { guarded(task); });
}

void Runtime::after(std::chrono::steady_clock::duration delay, std::function<void()> task) {
  auto timer = std::make_shared<boost::asio::steady_timer>(io_, delay);
  // The handler holds the timer, since destroying it would cancel the wait.
  timer->async_wait([timer, task = std::move(task)](const boost::system::error_code& ec) noexcept {
    if (!ec) guarded(task);
  });
}

}  // namespace quillorin::core
