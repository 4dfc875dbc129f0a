#include "core/runtime.h"

#include <pthread.h>

#include <cstdio>
#include <exception>

namespace quillorin::core {

namespace {
void name_thread(const std::string& name) {
  // Linux limits thread names to 15 bytes.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}
}  // namespace

BlockingPool::BlockingPool(std::size_t threads, std::string name) {
  if (threads == 0) threads = 1;
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this, name, i] {
      name_thread(name + "-" + std::to_string(i));
      worker_main();
    });
  }
}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void BlockingPool::enqueue(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void BlockingPool::worker_main() {
  while (true) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping and drained
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads)
    : work_(boost::asio::make_work_guard(io_)), blocking_(blocking_threads) {
  if (workers == 0) workers = 1;
  for (std::size_t i = 0; i < workers; ++i) {
    threads_.emplace_back([this, i] {
      name_thread("q-task-" + std::to_string(i));
      io_.run();
    });
  }
}

Runtime::~Runtime() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
}

void Runtime::spawn(std::function<void()> task) {
  boost::asio::post(io_, [task = std::move(task)]() noexcept {
    try {
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[runtime] task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "[runtime] task failed\n");
    }
  });
}

}  // namespace quillorin::core
