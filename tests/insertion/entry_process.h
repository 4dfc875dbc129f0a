#pragma once
// The text-entry window of another process (text_entry_window.cpp) for the display tests and
// the typing benchmark: started, found on the desktop once it is the active window, read back
// through its output file, and ended with the fixture.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop.h"

extern char** environ;

namespace quillorin::insertion::testing {

class EntryProcess {
 public:
  /// Starts `program`; with `clipboard_text`, the entry puts it on the clipboard.
  EntryProcess(const std::string& program, const std::string& clipboard_text = {}) {
    std::vector<std::string> args{program, "{out}"};
    if (!clipboard_text.empty()) args.push_back(clipboard_text);
    start(std::move(args));
  }
  /// Runs `command` (found on PATH), with "{out}" in an argument standing for the output file,
  /// e.g. a terminal whose shell runs `cat > {out}`.
  explicit EntryProcess(std::vector<std::string> command) { start(std::move(command)); }
  ~EntryProcess() {
    end();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  /// Ends the process (its windows go with it).
  void end() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = 0;
    }
  }
  EntryProcess(const EntryProcess&) = delete;
  EntryProcess& operator=(const EntryProcess&) = delete;

  pid_t pid() const { return pid_; }
  /// The output file ("{out}").
  const std::string& out() const { return out_; }

  /// Its window once it is the active window (0 after `limit`); `pump` runs between looks.
  platform::WindowHandle wait_until_active(platform::Desktop& desktop, std::chrono::milliseconds limit,
                                           const std::function<void()>& pump = {}) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      const platform::WindowHandle fg = desktop.foreground_window();
      if (fg != 0 && desktop.window_process_id(fg) == static_cast<std::uint32_t>(pid_) &&
          std::filesystem::exists(out_) && has_input_focus(desktop, fg)) {
        return fg;
      }
      if (pump) pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
  }

  /// Whether the keyboard's focus is in `window`. On a loaded machine the window manager names a
  /// window active before the focus has reached it, and keys sent in between are lost.
  static bool has_input_focus(platform::Desktop& desktop, platform::WindowHandle window) {
    const std::optional<platform::GuiThreadInfo> info = desktop.gui_thread_info(desktop.window_thread_id(window));
    return info && info->focus != 0;
  }

  /// The entry's whole text.
  std::string text() const {
    std::ifstream in(out_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  /// Waits until the text equals `expected` (false after `limit`); `pump` runs between looks.
  bool wait_for_text(const std::string& expected, std::chrono::milliseconds limit,
                     const std::function<void()>& pump = {}) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (text() == expected) return true;
      if (pump) pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return text() == expected;
  }

  /// Empties the entry.
  void clear() const { ::kill(pid_, SIGUSR1); }

 private:
  void start(std::vector<std::string> args) {
    dir_ = std::filesystem::temp_directory_path() /
           ("quillorin-entry-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(dir_);
    out_ = (dir_ / "text").string();
    for (std::string& a : args) {
      if (auto at = a.find("{out}"); at != std::string::npos) a.replace(at, 5, out_);
    }
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, args.front().c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
  }
  static int& counter() {
    static int n = 0;
    return n;
  }
  pid_t pid_ = 0;
  std::filesystem::path dir_;
  std::string out_;
};

}  // namespace quillorin::insertion::testing
