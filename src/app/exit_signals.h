#pragma once
// The ways out of the process: SIGTERM, SIGINT and SIGHUP end it through the application's quit
// path, so that what the platform changed for the session (the keycodes borrowed for typing)
// is put back on every way out, and the exit itself.

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace quillorin::app {

/// While it lives, SIGTERM, SIGINT and SIGHUP ask `quit` (the loop's end) instead of ending the
/// process at once. The handler only writes the signal to a pipe (nothing else is safe there); a
/// thread of its own calls `quit`, and when the process is still there after kSignalGrace (a
/// loop that does not end) or at a second signal it calls `cleanup` itself and ends the process
/// by the signal. Threads: made and destroyed on one thread; `received` from any.
class ExitSignals {
 public:
  static constexpr std::chrono::milliseconds kSignalGrace{3000};

  ExitSignals(std::function<void()> quit, std::function<void()> cleanup);
  ~ExitSignals();
  ExitSignals(const ExitSignals&) = delete;
  ExitSignals& operator=(const ExitSignals&) = delete;

  /// The signal that asked the quit; 0 when none did.
  int received() const { return received_.load(); }

 private:
  void watch();

  std::function<void()> quit_;
  std::function<void()> cleanup_;
  int pipe_[2] = {-1, -1};
  std::atomic<int> received_{0};
  std::thread thread_;
};

/// Ends the process with `code` without unwinding (detached threads may still run), or, when
/// `signal` is not 0, by that signal's default action, as it would have ended without a
/// handler. Output streams are flushed first.
[[noreturn]] void end_process(int code, int signal);

}  // namespace quillorin::app
