// The real executable under a private Xvfb: one instance per session, the setup hook's lines,
// and a start-up that cannot reach a display.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/child_process.h"
#include "core/env.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillorin::testing_process::Child;
using quillorin::testing_process::read_all;

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string binary_dir = quillorin::core::process_env().get("QUILLORIN_BINARY_DIR");
    ASSERT_FALSE(binary_dir.empty()) << "run through ctest";
    exe_ = fs::path(binary_dir) / "src" / "app" / "quillorin";
    ASSERT_TRUE(fs::exists(exe_)) << exe_;

    root_ = fs::temp_directory_path() / ("q-process-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    for (const char* d : {"home", "data", "config", "runtime", "work/sub"}) fs::create_directories(root_ / d);
    fs::permissions(root_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);

    env_ = {
        {"PATH", "/usr/bin:/bin"},
        {"HOME", (root_ / "home").string()},
        {"XDG_DATA_HOME", (root_ / "data").string()},
        {"XDG_CONFIG_HOME", (root_ / "config").string()},
        {"XDG_RUNTIME_DIR", (root_ / "runtime").string()},
        // No session bus and no accessibility bus: nothing is started on our behalf and the
        // key store falls back to its key file.
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root_ / "no-bus").string()},
        {"NO_AT_BRIDGE", "1"},
    };
  }

  void TearDown() override {
    xvfb_.reset();
    fs::remove_all(root_);
  }

  /// Starts Xvfb on a display it picks itself; answers ":N".
  std::string start_xvfb() {
    int fds[2];
    if (pipe(fds) != 0) return "";
    // -noreset: when the last client leaves, a resetting server refuses the next start for a moment.
    xvfb_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0",
                                                             "1280x800x24", "-nolisten", "tcp", "-noreset"},
                                    std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}}, root_,
                                    root_ / "xvfb.log", fds[1]);
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (poll(&p, 1, 200) <= 0) continue;
      char c;
      if (read(fds[0], &c, 1) != 1 || c == '\n') break;
      number.push_back(c);
    }
    close(fds[0]);
    return number.empty() ? "" : ":" + number;
  }

  std::unique_ptr<Child> start_app(const std::string& name) {
    return std::make_unique<Child>(std::vector<std::string>{exe_.string()}, env_, root_ / "work" / "sub",
                                   root_ / (name + ".err"));
  }

  fs::path log_path() const { return root_ / "data" / "com.quillorin.app" / "activity_logs.txt"; }

  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    std::string text = read_all(log_path());
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t nl = text.find('\n', start);
      if (nl == std::string::npos) break;
      lines.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
    return lines;
  }

  /// The start-up lines of the setup hook written so far (other lines may come and go; the bar
  /// page writes a fingerprint line of its own, with the privacy settings, when it has loaded).
  std::vector<std::string> startup_lines() const {
    std::vector<std::string> out;
    for (const auto& line : log_lines()) {
      if (line.find("|info|runtime|rewrite_key_source=") != std::string::npos ||
          (line.find("|info|runtime|startup_fingerprint ") != std::string::npos &&
           line.find(" privacy_compliance_profile=") == std::string::npos)) {
        out.push_back(line);
      }
    }
    return out;
  }

  /// Waits until `starts` setup hooks have written both their lines.
  bool wait_for_startups(std::size_t starts, Child& app) {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (startup_lines().size() >= 2 * starts) return true;
      if (!app.running()) return false;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  fs::path exe_;
  fs::path root_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<Child> xvfb_;
};

TEST_F(ProcessTest, OneInstancePerSession) {
  std::string display = start_xvfb();
  ASSERT_FALSE(display.empty()) << read_all(root_ / "xvfb.log");
  env_["DISPLAY"] = display;
  // A .env in a parent of the working directory is found; its key reaches the setup hook.
  std::ofstream(root_ / "work" / ".env") << "OPENAI_API_KEY=sk-from-dotenv\nQUILLORIN_UNUSED=1\n";

  auto first = start_app("first");
  ASSERT_TRUE(first->started());
  ASSERT_TRUE(wait_for_startups(1, *first)) << read_all(root_ / "first.err");
  auto lines = startup_lines();
  EXPECT_NE(lines[0].find("|info|runtime|rewrite_key_source=env"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("|info|runtime|startup_fingerprint version=1.4.3 build_id="), std::string::npos) << lines[1];

  auto second = start_app("second");
  EXPECT_EQ(second->wait(30s), 0);
  EXPECT_EQ(read_all(root_ / "second.err"), "[startup] Another instance is already running. Exiting.\n");
  EXPECT_TRUE(first->running());
  EXPECT_EQ(startup_lines().size(), 2u);  // the second start got nowhere near the setup hook

  // Once the first has gone, a new start runs normally.
  first->stop();
  auto third = start_app("third");
  EXPECT_TRUE(wait_for_startups(2, *third)) << read_all(root_ / "third.err");
  EXPECT_TRUE(third->running());
  third->stop();
}

TEST_F(ProcessTest, NoDisplayEndsWithTheRunFailure) {
  env_["DISPLAY"] = ":2147483";  // nothing listens there
  auto app = start_app("nodisplay");
  ASSERT_TRUE(app->started());
  EXPECT_EQ(app->wait(60s), 101);
  std::string err = read_all(root_ / "nodisplay.err");
  EXPECT_EQ(err.rfind("error while running Quillorin: ", 0), 0u) << err;
  EXPECT_FALSE(fs::exists(log_path()));
}

}  // namespace
