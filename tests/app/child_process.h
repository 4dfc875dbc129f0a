#pragma once
// A child process for tests of the real executable: started with its own environment and
// working directory, standard output and error in one file, stopped (SIGTERM, then SIGKILL) when
// the test lets go of it.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"

namespace quillorin::testing_process {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

/// A child process with its standard output and error in files.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, const fs::path& cwd,
        const fs::path& err_file, int extra_fd = -1) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (extra_fd >= 0) posix_spawn_file_actions_adddup2(&actions, extra_fd, 3);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid_ = -1;
  }
  ~Child() { stop(); }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  bool running() {
    if (pid_ <= 0 || status_) return false;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
    return !status_;
  }
  /// The exit code once it ends within `limit`; nullopt when it is still running or was killed.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    if (!status_ || !WIFEXITED(*status_)) return std::nullopt;
    return WEXITSTATUS(*status_);
  }
  void stop() {
    if (!running()) return;
    kill(pid_, SIGTERM);
    if (!wait(10s) && running()) {
      kill(pid_, SIGKILL);
      wait(10s);
    }
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

/// Removes `root` and all in it. The web processes of an application that has just quit may still
/// be writing their storage for a moment, so a file that comes or goes meanwhile is tried again.
inline void remove_tree(const fs::path& root) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::error_code ec;
    fs::remove_all(root, ec);
    if (!ec || !fs::exists(root, ec)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

/// A private home, data, config and runtime folder under `root`, emptied first.
inline void make_user_dirs(const fs::path& root, const std::vector<std::string>& extra = {}) {
  remove_tree(root);
  for (const char* d : {"home", "data", "config", "runtime"}) fs::create_directories(root / d);
  for (const auto& d : extra) fs::create_directories(root / d);
  fs::permissions(root / "runtime", fs::perms::owner_all, fs::perm_options::replace);
}

/// The environment of an application kept to those folders, with no session or accessibility bus.
inline std::map<std::string, std::string> user_env(const fs::path& root, const std::string& display) {
  return {
      {"PATH", "/usr/bin:/bin"},
      {"DISPLAY", display},
      {"HOME", (root / "home").string()},
      {"XDG_DATA_HOME", (root / "data").string()},
      {"XDG_CONFIG_HOME", (root / "config").string()},
      {"XDG_RUNTIME_DIR", (root / "runtime").string()},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root / "no-bus").string()},
      {"NO_AT_BRIDGE", "1"},
  };
}

/// Speaks `words` into the microphone of the private PulseAudio server at `pulse_server` (what
/// plays into its sink "mic_sink") and waits until they have played. The synthesised sound is
/// kept in `dir` as speech.wav and played again next time, so a folder serves one text. Empty
/// when done, else what failed.
inline std::string speak_into_microphone(const fs::path& dir, const std::string& words,
                                         const std::string& pulse_server) {
  const fs::path wav = dir / "speech.wav";
  if (!fs::exists(wav)) {
    Child tts({"/usr/bin/espeak-ng", "-w", wav.string(), words}, {{"PATH", "/usr/bin:/bin"}}, dir, dir / "tts.err");
    if (tts.wait(30s) != 0) return "espeak-ng: " + read_all(dir / "tts.err");
  }
  Child play({"/usr/bin/paplay", "--device=mic_sink", wav.string()},
             {{"PATH", "/usr/bin:/bin"}, {"PULSE_SERVER", pulse_server}, {"HOME", (dir / "home").string()}}, dir,
             dir / "play.err");
  if (play.wait(30s) != 0) return "paplay: " + read_all(dir / "play.err");
  return {};
}

/// `child` still runs (always, without one).
inline std::function<bool()> alive(Child* child) {
  if (child == nullptr) return {};
  return [child] { return child->running(); };
}

/// API keys in force, so that the application's start-up does not open the settings by itself
/// (which widens the bar beside them).
inline void keys_in_force(std::map<std::string, std::string>& env) {
  env["OPENAI_API_KEY"] = "sk-test-display";
  env["DEEPGRAM_API_KEY"] = "dg-test-display";
}

/// Whether the activity log `log` tells that the application's start-up has completed.
inline bool startup_completed(const std::string& log) {
  return log.find("|info|startup|startup_complete") != std::string::npos;
}

/// Polls `ok` for up to `limit`; false early once `child` (when given) has ended.
inline bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds limit, Child* child = nullptr) {
  return testing::eventually(ok, limit, alive(child));
}

/// Reads `read()` until two reads a short interval apart agree (and `wanted` holds), for up to
/// `limit`, `seen` holding the last read; false early once `child` (when given) has ended.
template <class Read, class T>
bool eventually_stable(Read&& read, T& seen, std::chrono::milliseconds limit, Child* child = nullptr,
                       const std::type_identity_t<std::function<bool(const T&)>>& wanted = {}) {
  return testing::eventually_stable(std::forward<Read>(read), seen, limit, wanted, 250ms, alive(child));
}

}  // namespace quillorin::testing_process
