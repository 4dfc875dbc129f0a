#pragma once
// Bounded waits for the tests that watch another process or a display: a condition polled until
// it holds, and a reading polled until it has settled (two reads a short interval apart agree).
// Both give up at their limit, so that a test fails saying what it expected and what it saw, and
// both stop early once what they watch is gone.

#include <chrono>
#include <functional>
#include <thread>
#include <type_traits>

namespace quillorin::testing {

/// Polls `ok` every 20 ms for up to `limit`; false at the limit, or early once `alive` (when
/// given) answers false.
inline bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds limit,
                       const std::function<bool()>& alive = {}) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ok()) return true;
    if (alive && !alive()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ok();
}

/// Reads `read()` until two reads `interval` apart are equal and `wanted` (when given) holds for
/// that value, for up to `limit`. `seen` holds the last read either way, for the failure message.
/// For what moves or repaints for a while after it first appears: a window that fits its content
/// and moves beside the bar, a panel that is still being laid out.
template <class Read, class T>
bool eventually_stable(Read&& read, T& seen, std::chrono::milliseconds limit,
                       const std::type_identity_t<std::function<bool(const T&)>>& wanted = {},
                       std::chrono::milliseconds interval = std::chrono::milliseconds(250),
                       const std::function<bool()>& alive = {}) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  seen = read();
  while (std::chrono::steady_clock::now() < deadline) {
    if (alive && !alive()) return false;
    // The interval between the two reads is what "settled" means here: no change for that long.
    std::this_thread::sleep_for(interval);
    T now = read();
    const bool same = now == seen;
    seen = std::move(now);
    if (same && (!wanted || wanted(seen))) return true;
  }
  return false;
}

}  // namespace quillorin::testing
