// What a process is, read from /proc: a child holding the master side of a pseudo-terminal is
// known as one, one without is known as none, and a process that ended is unknown.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/x11/process_program.h"

namespace quillorin::platform::x11 {
namespace {

// A child that holds a master (or not) until it is killed; answers once it does.
pid_t child(bool with_master) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    if (with_master && posix_openpt(O_RDWR | O_NOCTTY) < 0) _exit(1);
    (void)!write(ready[1], "r", 1);
    for (;;) pause();
  }
  char c = 0;
  close(ready[1]);
  const bool started = read(ready[0], &c, 1) == 1;
  close(ready[0]);
  return started ? pid : -1;
}

void end(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

TEST(ProcessProgram, APseudoTerminalMasterMakesATerminal) {
  for (const bool with_master : {true, false}) {
    SCOPED_TRACE(with_master ? "holds a master" : "holds none");
    const pid_t pid = child(with_master);
    ASSERT_GT(pid, 0);
    const WindowProgram program = process_program(pid);
    EXPECT_EQ(program.holds_terminal, std::optional<bool>(with_master));
    EXPECT_EQ(program.executable, "process_program_test");
    end(pid);
  }
}

TEST(ProcessProgram, AProcessThatEndedIsUnknown) {
  const pid_t pid = child(true);
  ASSERT_GT(pid, 0);
  end(pid);
  EXPECT_EQ(process_program(pid), WindowProgram{});
  EXPECT_EQ(process_program(0), WindowProgram{});
}

}  // namespace
}  // namespace quillorin::platform::x11
