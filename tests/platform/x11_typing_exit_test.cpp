// The keycodes borrowed for typing are empty again after the application ends, by its quit path
// and by SIGTERM, SIGINT and SIGHUP (x11_typing_exit_probe, under a private Xvfb display).

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/env.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

// Spawns the probe program, lets it type, ends it in one of four ways and counts the empty
// keycodes of the display before and after. The count comes from the X server through the test's
// own connection, so it shows what the probe left behind for other clients. The probe's printed
// line tells the test when the borrowing has happened, and its wait status tells how it ended. The
// environment is handed on so that the probe reaches the same display.
extern char** environ;

namespace {

// Fetches the map anew on each call, because a copy kept from before would not show another
// client's changes. A keycode is empty when it has no keysyms at all.
int empty_keycodes(Display* d) {
  XkbDescPtr xkb = XkbGetMap(d, XkbKeySymsMask, XkbUseCoreKbd);
  int n = 0;
  for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code) n += XkbKeyNumSyms(xkb, code) == 0 ? 1 : 0;
  XkbFreeKeyboard(xkb, 0, True);
  return n;
}

class TypingExit : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& env = quillorin::core::process_env();
    if (env.get("QUILLORIN_TEST_PRIVATE_DISPLAY").empty()) GTEST_SKIP() << "run through ctest (with_xvfb.sh)";
    probe_ = env.get("QUILLORIN_TYPING_EXIT_PROBE");
    dir_ = std::filesystem::temp_directory_path() / ("q-typing-exit-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    dpy_ = XOpenDisplay(nullptr);
    ASSERT_NE(dpy_, nullptr);
  }
  // Also runs after a skipped SetUp, when no display was opened.
  void TearDown() override {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
    std::filesystem::remove_all(dir_);
  }

  // Runs the probe until it has typed; `signal` 0 lets it quit by itself. Answers its wait status.
  int run_probe(const std::string& mode, int signal) {
    int out[2];
    if (pipe(out) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> args{probe_, mode, dir_.string()};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, probe_.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With this copy of the write end open, the read below would never see end of file if the
    // probe died before printing.
    close(out[1]);
    // On Linux, -1 reads as neither a normal exit nor a death by signal, so the callers' checks
    // fail on it.
    if (rc != 0) return -1;
    std::string line;
    char c = 0;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    EXPECT_EQ(line, "typed");
    if (signal != 0) {
      // While it runs, the characters sit on borrowed keycodes.
      EXPECT_LT(empty_keycodes(dpy_), spare_);
      ::kill(pid, signal);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  }

  std::string probe_;
  std::filesystem::path dir_;
  Display* dpy_ = nullptr;
  // Must be set before run_probe is given a signal, which expects fewer empty keycodes than this.
  int spare_ = 0;
};

TEST_F(TypingExit, BorrowedKeycodesAreEmptyAfterEveryWayOut) {
  spare_ = empty_keycodes(dpy_);
  const int quit = run_probe("quit", 0);
  EXPECT_TRUE(WIFEXITED(quit) && WEXITSTATUS(quit) == 0) << quit;
  EXPECT_EQ(empty_keycodes(dpy_), spare_);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    const int status = run_probe("wait", signal);
    // The probe has to die of the signal itself: cleaning up and then exiting with a code would
    // fail here.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "signal " << signal << ": status " << status;
    EXPECT_EQ(empty_keycodes(dpy_), spare_) << "signal " << signal;
  }
}

}  // namespace
