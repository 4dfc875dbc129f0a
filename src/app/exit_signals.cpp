/*
 * Turns exit signals into an orderly quit through a pipe: the handler writes the signal number as
 * one byte, and a watcher thread reads it and does the work a handler may not do. The pipe's
 * descriptor and the saved actions are shared by the whole process, so one instance may live at a
 * time.
 */
#include "app/exit_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "core/thread_name.h"

namespace quillorin::app {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
// The write end of the live instance's pipe, read by the handler.
std::atomic<int> signal_pipe{-1};
struct sigaction previous[3];

void on_signal(int sig) {
  // write may change errno, which the interrupted code may be about to read.
  const int saved = errno;
  const int fd = signal_pipe.load();
  const unsigned char byte = static_cast<unsigned char>(sig);
  if (fd >= 0) (void)!write(fd, &byte, 1);
  errno = saved;
}

}  // namespace

ExitSignals::ExitSignals(std::function<void()> quit, std::function<void()> cleanup)
    : quit_(std::move(quit)), cleanup_(std::move(cleanup)) {
  if (pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return;
  signal_pipe.store(pipe_[1]);
  thread_ = std::thread([this] {
    core::name_this_thread("q-exit-signals");
    watch();
  });
  // Handlers go in last, when the pipe and its reader exist.
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &action, &previous[i]);
}

ExitSignals::~ExitSignals() {
  if (pipe_[1] < 0) return;
  for (std::size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &previous[i], nullptr);
  signal_pipe.store(-1);
  // Signal numbers start at 1, so 0 is free to mean stop.
  const unsigned char stop = 0;
  (void)!write(pipe_[1], &stop, 1);
  if (thread_.joinable()) thread_.join();
  close(pipe_[0]);
  close(pipe_[1]);
}

void ExitSignals::watch() {
  pollfd fd{pipe_[0], POLLIN, 0};
  int deadline_ms = -1;  // no signal yet: wait without end
  for (;;) {
    const int n = poll(&fd, 1, deadline_ms);
    if (n < 0 && errno == EINTR) continue;
    unsigned char byte = 0;
    const bool got = n > 0 && read(pipe_[0], &byte, 1) == 1;
    if (got && byte == 0) return;  // the instance is going
    if (got && received_.load() == 0) {
      received_.store(byte);
      if (quit_) quit_();
      // From here poll gives up after 3000 ms with n == 0; that or another signal byte leads to
      // cleanup.
      deadline_ms = static_cast<int>(kSignalGrace.count());
      continue;
    }
    if (n == 0 || got) {
      // The loop did not end in time, or a second signal: put things back and go.
      if (cleanup_) cleanup_();
      end_process(0, received_.load());
    }
  }
}

void end_process(int code, int signal) {
  std::fflush(nullptr);
  std::cerr.flush();
  if (signal != 0) {
    std::signal(signal, SIG_DFL);
    std::raise(signal);
    // Reached when raise returns, as with a blocked signal; SIGTERM (15) then gives 143.
    code = 128 + signal;
  }
  std::_Exit(code);
}

}  // namespace quillorin::app
