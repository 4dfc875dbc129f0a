#pragma once
// A mutex whose holder's abnormal exit (an exception unwinding through the guard) marks it
// failed for good; later users get kPoisonedLockText instead of the value.

#include <atomic>
#include <exception>
#include <mutex>
#include <string_view>
#include <utility>

#include "core/result.h"

namespace quillorin::core {

/// "poisoned lock: another task failed inside"
inline constexpr std::string_view kPoisonedLockText = "poisoned lock: another task failed inside";

/// Thread-safe. The value is reachable only through a Guard.
template <class T>
class Poisonable {
 public:
  /// Holds the lock; marks the mutex poisoned when destroyed during stack unwinding.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (owner_ == nullptr) return;
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true);
      owner_->mu_.unlock();
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Poisonable;
    explicit Guard(Poisonable* owner) : owner_(owner), exceptions_(std::uncaught_exceptions()) {}
    Poisonable* owner_;
    int exceptions_;
  };

  enum class TryLockError { WouldBlock, Poisoned };

  Poisonable() = default;
  explicit Poisonable(T value) : value_(std::move(value)) {}
  Poisonable(const Poisonable&) = delete;
  Poisonable& operator=(const Poisonable&) = delete;

  /// Waits for the lock; kPoisonedLockText when an earlier holder failed.
  Result<Guard> lock() {
    mu_.lock();
    if (poisoned_.load()) {
      mu_.unlock();
      return err(std::string(kPoisonedLockText));
    }
    return Guard(this);
  }

  /// One attempt without waiting.
  struct TryResult {
    std::optional<Guard> guard;
    TryLockError error = TryLockError::WouldBlock;
    bool ok() const { return guard.has_value(); }
  };
  TryResult try_lock() {
    TryResult r;
    if (!mu_.try_lock()) return r;
    if (poisoned_.load()) {
      mu_.unlock();
      r.error = TryLockError::Poisoned;
      return r;
    }
    r.guard.emplace(Guard(this));
    return r;
  }

  bool is_poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mu_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace quillorin::core
