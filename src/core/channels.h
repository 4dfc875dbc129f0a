#pragma once
// Channels between threads: unbounded MPSC, bounded try-send, one-shot, and a notifier (whose
// waiters may also be callbacks, for tasks that must not hold a thread).
// Every type here is thread-safe; senders and receivers are cheap handles to shared state.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace quillorin::core {

namespace detail {
template <class T>
struct ChannelState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> queue;
  std::size_t capacity = 0;  // 0: unbounded
  std::size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class Receiver;

/// Sending end of an MPSC channel; copies share the channel. The receiver sees the channel
/// closed when the last sender is gone.
template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : s_(o.s_) { add(); }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { release(); }

  /// Queues `v`; false when the receiver is gone. Never blocks (unbounded channel).
  bool send(T v) {
    if (!s_) return false;
    std::lock_guard lock(s_->mu);
    if (!s_->receiver_alive) return false;
    s_->queue.push_back(std::move(v));
    s_->cv.notify_one();
    return true;
  }

  enum class TrySend { Sent, Full, Closed };
  /// Queues `v` when there is room; a bounded channel that is full drops it.
  TrySend try_send(T v) {
    if (!s_) return TrySend::Closed;
    std::lock_guard lock(s_->mu);
    if (!s_->receiver_alive) return TrySend::Closed;
    if (s_->capacity != 0 && s_->queue.size() >= s_->capacity) return TrySend::Full;
    s_->queue.push_back(std::move(v));
    s_->cv.notify_one();
    return TrySend::Sent;
  }

  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lock(s_->mu);
    return !s_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) { add(); }
  void add() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    ++s_->senders;
  }
  void release() {
    if (!s_) return;
    auto s = std::move(s_);  // outlives the guard below
    std::lock_guard lock(s->mu);
    if (--s->senders == 0) s->cv.notify_all();
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

/// Receiving end of an MPSC channel (move-only).
template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    s_ = std::move(o.s_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  ~Receiver() { close(); }

  /// Waits for the next value; nullopt once the channel is empty and every sender is gone.
  std::optional<T> recv() {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return !s_->queue.empty() || s_->senders == 0; });
    return pop(lock);
  }
  /// Waits at most `d`; nullopt on time-out or when closed (see closed()).
  template <class Rep, class Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> d) {
    std::unique_lock lock(s_->mu);
    s_->cv.wait_for(lock, d, [&] { return !s_->queue.empty() || s_->senders == 0; });
    return pop(lock);
  }
  std::optional<T> try_recv() {
    std::unique_lock lock(s_->mu);
    return pop(lock);
  }
  /// Whether every sender is gone and nothing is queued.
  bool closed() const {
    std::lock_guard lock(s_->mu);
    return s_->senders == 0 && s_->queue.empty();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  std::optional<T> pop(std::unique_lock<std::mutex>&) {
    if (s_->queue.empty()) return std::nullopt;
    T v = std::move(s_->queue.front());
    s_->queue.pop_front();
    return v;
  }
  void close() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    s_->receiver_alive = false;
    s_->queue.clear();
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto s = std::make_shared<detail::ChannelState<T>>();
  s->capacity = capacity;
  return {Sender<T>(s), Receiver<T>(s)};
}

/// Unbounded multi-producer single-consumer channel.
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  return make_channel<T>(0);
}
/// Bounded channel: try_send drops a value that finds it full.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
  return make_channel<T>(capacity == 0 ? 1 : capacity);
}

namespace detail {
template <class T>
struct OneshotState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  // Run once, outside the lock, when the value comes or the sender goes (OneshotReceiver::on_ready).
  std::function<void()> on_ready;
};
}  // namespace detail

template <class T>
class OneshotReceiver;

/// Sends one value, once (move-only). Dropping it unsent closes the channel.
template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    drop();
    s_ = std::move(o.s_);
    return *this;
  }
  ~OneshotSender() { drop(); }
  /// False when the receiver is gone (the value is dropped).
  bool send(T v) {
    if (!s_) return false;
    auto s = std::move(s_);
    std::function<void()> ready;
    {
      std::lock_guard lock(s->mu);
      s->sender_gone = true;
      if (s->receiver_gone) return false;
      s->value = std::move(v);
      s->cv.notify_all();
      ready = std::exchange(s->on_ready, nullptr);
    }
    if (ready) ready();
    return true;
  }
  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lock(s_->mu);
    return s_->receiver_gone;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot_channel();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  void drop() {
    if (!s_) return;
    auto s = std::move(s_);  // outlives the guard below
    std::function<void()> ready;
    {
      std::lock_guard lock(s->mu);
      s->sender_gone = true;
      s->cv.notify_all();
      ready = std::exchange(s->on_ready, nullptr);
    }
    if (ready) ready();
  }
  std::shared_ptr<detail::OneshotState<T>> s_;
};

/// Receives the one value (move-only).
template <class T>
class OneshotReceiver {
 public:
  enum class Status { Value, Closed, TimedOut };
  struct Outcome {
    Status status;
    std::optional<T> value;
  };

  OneshotReceiver() = default;
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    drop();
    s_ = std::move(o.s_);
    return *this;
  }
  ~OneshotReceiver() { drop(); }

  /// Waits at most `d` for the value.
  template <class Rep, class Period>
  Outcome wait_for(std::chrono::duration<Rep, Period> d) {
    std::unique_lock lock(s_->mu);
    s_->cv.wait_for(lock, d, [&] { return s_->value.has_value() || s_->sender_gone; });
    return take(lock);
  }
  /// Waits without limit.
  Outcome wait() {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return s_->value.has_value() || s_->sender_gone; });
    return take(lock);
  }
  /// The outcome as it stands: TimedOut while the value may still come.
  Outcome poll() {
    std::unique_lock lock(s_->mu);
    return take(lock);
  }
  /// Runs `fn` once when the value comes or the sender goes: on the sender's thread, or here and
  /// now when that has happened already. The waiting form that holds no thread; `fn` must not
  /// block. Dropping the receiver first drops `fn` unrun.
  void on_ready(std::function<void()> fn) {
    {
      std::lock_guard lock(s_->mu);
      if (!s_->value.has_value() && !s_->sender_gone) {
        s_->on_ready = std::move(fn);
        return;
      }
    }
    fn();
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot_channel();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  Outcome take(std::unique_lock<std::mutex>&) {
    if (s_->value.has_value()) {
      Outcome o{Status::Value, std::move(s_->value)};
      s_->value.reset();
      return o;
    }
    return Outcome{s_->sender_gone ? Status::Closed : Status::TimedOut, std::nullopt};
  }
  void drop() {
    if (!s_) return;
    auto s = std::move(s_);       // outlives the guard below
    std::function<void()> unrun;  // destroyed outside the lock
    std::lock_guard lock(s->mu);
    s->receiver_gone = true;
    unrun = std::exchange(s->on_ready, nullptr);
  }
  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot_channel() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

/// Wakes every waiter registered before notify_all (a generation counter, so no wake-up is lost
/// between a waiter's check and its wait).
class Notifier {
 public:
  /// The current generation, to pass to wait_for after checking the condition.
  std::uint64_t generation() const {
    std::lock_guard lock(mu_);
    return generation_;
  }
  void notify_all() {
    std::vector<std::function<void()>> callbacks;
    {
      std::lock_guard lock(mu_);
      ++generation_;
      cv_.notify_all();
      callbacks = std::exchange(callbacks_, {});
    }
    for (auto& fn : callbacks) {
      try {
        fn();
      } catch (...) {
      }
    }
  }
  /// Runs `fn` once at the first notify_all after `seen`, on the notifying thread; here and now
  /// when one came already. The waiting form that holds no thread; `fn` must not block.
  void on_notify(std::uint64_t seen, std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      if (generation_ == seen) {
        callbacks_.push_back(std::move(fn));
        return;
      }
    }
    fn();
  }
  /// Waits until a notify_all after `seen`, however long that takes.
  void wait(std::uint64_t seen) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return generation_ != seen; });
  }
  /// Waits until a notify_all after `seen` or the time-out; true when notified.
  template <class Rep, class Period>
  bool wait_for(std::uint64_t seen, std::chrono::duration<Rep, Period> d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return generation_ != seen; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t generation_ = 0;
  std::vector<std::function<void()>> callbacks_;
};

}  // namespace quillorin::core
