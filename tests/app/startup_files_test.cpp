// The real application under Xvfb with openbox, started over per-user files that cannot be read
// as they are meant to: keys.env as a FIFO nobody writes, keys.env as a link to /dev/zero, and a
// config.json of 200 MB. Start-up neither waits on them nor reads them whole: the bar comes up,
// the process stays small, and where the settings could not be read a press of the hotkey says
// so on the bar instead of doing nothing. And under umask 022 every record, the folder and the
// web view's storage are the user's alone after a start, also where an older version left them
// readable to others.
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/child_process.h"
#include "core/env.h"
#include "support/x11_desktop.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillorin::testing_process::Child;
using quillorin::testing_process::read_all;

// The application's largest resident size so far, in kB (0 when it cannot be read).
long peak_resident_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// The real application over the folders under `root` (the relay off, an OpenAI key in the
// environment) once its start-up has completed; null, with a failure, when it did not complete.
std::unique_ptr<Child> start_app(const fs::path& exe, const fs::path& root, const std::string& display) {
  auto env = quillorin::testing_process::user_env(root, display);
  env["QUILLORIN_RELAY_DISABLED"] = "1";
  env["OPENAI_API_KEY"] = "sk-test";
  auto app = std::make_unique<Child>(std::vector<std::string>{exe.string()}, env, root, root / "app.err");
  const fs::path log = root / "data" / "com.quillorin.app" / "activity_logs.txt";
  // The bound is the one every start of the real application gets here, not a speed goal.
  if (app->started() &&
      quillorin::testing_process::eventually(
          [&] { return quillorin::testing_process::startup_completed(read_all(log)); }, 60s, app.get()))
    return app;
  ADD_FAILURE() << "start-up did not complete\n" << read_all(log) << read_all(root / "app.err");
  return nullptr;
}

struct Case {
  const char* name;
  std::function<void(const fs::path& app_dir)> make;
  /// The warn line that tells of it ("" for none).
  std::string warn;
  bool settings_unavailable = false;
};

TEST(StartupFiles, UnreadablePerUserFilesNeitherStopNorBloatStartUp) {
  const auto& penv = quillorin::core::process_env();
  const std::string display = penv.get("QUILLORIN_TEST_PRIVATE_DISPLAY");
  if (display.empty()) GTEST_SKIP() << "run through ctest (tests/support/with_xvfb.sh --wm)";
  Display* dpy = XOpenDisplay(display.c_str());
  ASSERT_NE(dpy, nullptr);
  const fs::path exe = fs::path(penv.get("QUILLORIN_BINARY_DIR")) / "src" / "app" / "quillorin";
  const fs::path dir = fs::temp_directory_path() / ("q-startup-files-" + std::to_string(::getpid()));

  const std::vector<Case> cases = {
      {"nothing unusual", [](const fs::path&) {}, ""},
      {"keys.env is a FIFO", [](const fs::path& d) { ASSERT_EQ(::mkfifo((d / "keys.env").c_str(), 0600), 0); },
       "|warn|keys|keys_file_unreadable"},
      {"keys.env is a link to /dev/zero", [](const fs::path& d) { fs::create_symlink("/dev/zero", d / "keys.env"); },
       "|warn|keys|keys_file_unreadable"},
      {"config.json holds 200 MB",
       [](const fs::path& d) {
         std::ofstream out(d / "config.json", std::ios::binary);
         out << R"({"language":"en","device":"","privacy_mode":false,"theme_color":")";
         const std::string chunk(1 << 20, 'x');
         for (int i = 0; i < 200; ++i) out << chunk;
         out << "\"}";
       },
       "|warn|config|config_file_unreadable", true},
      {"config.json is a folder", [](const fs::path& d) { fs::create_directories(d / "config.json" / "inside"); },
       "|warn|config|config_file_unreadable path=", true},
  };
  long baseline_kb = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = dir / "run";
    quillorin::testing_process::make_user_dirs(root, {"data/com.quillorin.app"});
    const fs::path app_dir = root / "data" / "com.quillorin.app";
    c.make(app_dir);
    auto app = start_app(exe, root, display);
    ASSERT_NE(app, nullptr);
    const auto log = [&] { return read_all(app_dir / "activity_logs.txt"); };
    EXPECT_NE(log().find("|info|startup|startup_window_shown state=ready"), std::string::npos);
    const long peak = peak_resident_kb(app->pid());
    if (baseline_kb == 0) {
      baseline_kb = peak;
    } else {
      // Nothing read whole: the process stays about as large as an ordinary start (a 200 MB read
      // and its copies would add hundreds of megabytes).
      EXPECT_LT(peak, baseline_kb + 64 * 1024) << "peak " << peak << " kB against " << baseline_kb << " kB";
    }
    if (!c.warn.empty()) {
      EXPECT_NE(log().find(c.warn), std::string::npos) << log();
    }
    if (c.settings_unavailable) {
      quillorin::testing::key(dpy, XK_Control_L, true);
      quillorin::testing::key(dpy, XK_Shift_L, true);
      quillorin::testing::key(dpy, XK_Shift_L, false);
      quillorin::testing::key(dpy, XK_Control_L, false);
      EXPECT_TRUE(quillorin::testing_process::eventually(
          [&] { return log().find("|warn|status|Settings unavailable. Dictation off.") != std::string::npos; }, 20s,
          app.get()))
          << log();
    } else if (fs::exists(fs::symlink_status(app_dir / "keys.env"))) {
      ADD_FAILURE() << "keys.env was left in place";
    }
    app.reset();
    quillorin::testing_process::remove_tree(root);
  }
  EXPECT_TRUE(fs::is_character_file("/dev/zero"));
  XCloseDisplay(dpy);
  quillorin::testing_process::remove_tree(dir);
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Under the usual umask 022: a first start makes the folder, the web view's storage and every
// record the user's alone, and a start over what an older version left readable to others (the
// folders 0755, the records and the protector's key file 0644) narrows them all.
TEST(StartupFiles, EveryRecordIsTheUsersAloneAfterAStart) {
  const auto& penv = quillorin::core::process_env();
  const std::string display = penv.get("QUILLORIN_TEST_PRIVATE_DISPLAY");
  if (display.empty()) GTEST_SKIP() << "run through ctest (tests/support/with_xvfb.sh --wm)";
  const fs::path exe = fs::path(penv.get("QUILLORIN_BINARY_DIR")) / "src" / "app" / "quillorin";
  const fs::path root = fs::temp_directory_path() / ("q-startup-modes-" + std::to_string(::getpid()));
  const fs::path app_dir = root / "data" / "com.quillorin.app";
  const mode_t mask = ::umask(022);
  for (const bool older : {false, true}) {
    SCOPED_TRACE(older ? "over an older version's records" : "a first start");
    quillorin::testing_process::make_user_dirs(root);
    std::vector<std::string> made;
    if (older) {
      fs::create_directories(app_dir / "webview");
      const std::vector<std::pair<std::string, std::string>> records = {
          {"config.json", R"({"language":"en","device":"","privacy_mode":false})"},
          {"history.txt", R"({"text":"hello world","timestamp":"2026-01-01T10:00:00+00:00","keystrokes":11})"
                          "\n"},
          {"dictionary.json", R"(["Quillorin"])"},
          {"protector.key", std::string(32, 'k')},
      };
      for (const auto& [name, bytes] : records) {
        std::ofstream(app_dir / name, std::ios::binary) << bytes;
        made.push_back(name);
      }
      for (const fs::path& d : {app_dir, app_dir / "webview"}) ASSERT_EQ(mode_of(d), 0755u) << d;
      for (const auto& name : made) ASSERT_EQ(mode_of(app_dir / name), 0644u) << name;
    }
    ASSERT_NE(start_app(exe, root, display), nullptr);  // and ended again

    EXPECT_EQ(mode_of(app_dir), 0700u);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(app_dir)) {
      const std::string name = e.path().filename().string();
      names.push_back(name);
      EXPECT_EQ(mode_of(e.path()), e.is_directory() ? 0700u : 0600u) << name;
    }
    made.insert(made.end(), {"webview", "activity_logs.txt"});
    for (const auto& name : made) EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
  ::umask(mask);
  quillorin::testing_process::remove_tree(root);
}

}  // namespace
