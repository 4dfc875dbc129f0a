#pragma once
// The fixture of the tests that run the real application on the private display their launcher
// started (with_xvfb.sh, and with_pulse.sh or with_session_bus.sh where they need them): the
// display, a private set of user folders emptied first, the application and a text entry of
// another process as children stopped at the end, and what those tests read and do with them.
// A test keeps its own checks, diagnostics and waits; this holds what they all do alike.

#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/child_process.h"
#include "core/env.h"
#include "support/x11_desktop.h"

namespace quillorin::testing {

/// What a test needs of its launcher beside the display.
enum AppSessionNeeds : unsigned {
  kDisplayOnly = 0,
  /// A private PulseAudio server (QUILLORIN_TEST_PULSE=1, its address in PULSE_SERVER).
  kPulse = 1,
  /// A session bus (DBUS_SESSION_BUS_ADDRESS).
  kSessionBus = 2,
  /// The application's data folder made beforehand, for a test that puts files there first.
  kAppFolder = 4,
};

/// How often `what` stands in `text`.
inline std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

/// The child process of `parent` whose name starts with `comm` ("WebKitWebProces",
/// "WebKitNetworkPr": Linux keeps 15 bytes) and that has not ended; 0 when there is none.
inline pid_t child_named(pid_t parent, const std::string& comm) {
  namespace fs = std::filesystem;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = testing_process::read_all(e.path() / "stat");
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    // "PID (COMM) STATE PPID ..."
    const std::string own = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && own.rfind(comm, 0) == 0 && state != "Z") return std::stoi(name);
  }
  return 0;
}

/// A config.json with privacy mode on or off over the local runtime, English in and out, the
/// default microphone.
inline std::string local_runtime_config(bool privacy) {
  return std::string(R"({"privacy_mode": )") + (privacy ? "true" : "false") +
         R"(, "privacy_compliance_profile": "local_runtime", "privacy_local_runtime_enabled": true, )"
         R"("language": "en", "output_language": "en", "device": ""})";
}

class AppSession : public ::testing::Test {
 protected:
  using Env = std::map<std::string, std::string>;

  /// The folder is q-`name`-PID in the temporary directory, with `extra_dirs` made in it beside
  /// home, data, config and runtime.
  explicit AppSession(std::string name, unsigned needs = kDisplayOnly, std::vector<std::string> extra_dirs = {})
      : name_(std::move(name)),
        pulse_(needs & kPulse),
        session_bus_needed_(needs & kSessionBus),
        extra_dirs_(std::move(extra_dirs)) {
    if (needs & kAppFolder) extra_dirs_.push_back("data/com.quillorin.app");
  }

  /// Skips unless run through ctest with what the test needs, then opens the display, makes the
  /// folders and hands over to `prepare()`.
  void SetUp() override {
    open_session();
    if (!IsSkipped() && !HasFatalFailure()) prepare();
  }
  /// What a test sets up beside the session: its desktop, its artifacts' folder.
  virtual void prepare() {}

  void open_session() {
    const auto& env = core::process_env();
    display_ = env.get("QUILLORIN_TEST_PRIVATE_DISPLAY");
    session_bus_ = env.get("DBUS_SESSION_BUS_ADDRESS");
    if (display_.empty() || (pulse_ && env.get("QUILLORIN_TEST_PULSE") != "1") ||
        (session_bus_needed_ && session_bus_.empty())) {
      GTEST_SKIP() << "run through ctest (tests/support/with_xvfb.sh --wm" << (pulse_ ? " with_pulse.sh" : "")
                   << (session_bus_needed_ ? " with_session_bus.sh" : "") << ")";
    }
    if (pulse_) pulse_server_ = env.get("PULSE_SERVER");
    bin_ = env.get("QUILLORIN_BINARY_DIR");
    exe_ = bin_ / "src" / "app" / "quillorin";
    x_ = std::make_unique<XSession>(display_);
    ASSERT_TRUE(x_->ok()) << "cannot open the display " << display_;
    dpy_ = x_->display();
    dir_ = std::filesystem::temp_directory_path() / ("q-" + name_ + "-" + std::to_string(::getpid()));
    testing_process::make_user_dirs(dir_, extra_dirs_);
  }

  /// The children end before the display closes; a test with more children stops them first.
  void TearDown() override {
    app_.reset();
    entry_.reset();
    x_.reset();
    dpy_ = nullptr;
    if (!dir_.empty()) testing_process::remove_tree(dir_);
  }

  std::filesystem::path app_dir() const { return dir_ / "data" / "com.quillorin.app"; }
  std::string log_text() const { return testing_process::read_all(app_dir() / "activity_logs.txt"); }
  std::string app_err() const { return testing_process::read_all(dir_ / "app.err"); }
  std::string entry_text() const { return testing_process::read_all(dir_ / "entry.txt"); }
  void write_config(const std::string& json) const { std::ofstream(app_dir() / "config.json") << json; }

  /// The user folders' environment, with the private PulseAudio server when the test has one.
  Env base_env() const {
    auto env = testing_process::user_env(dir_, display_);
    if (!pulse_server_.empty()) env["PULSE_SERVER"] = pulse_server_;
    return env;
  }

  /// Paints the desktop behind the windows `rgb` (0xRRGGBB), so that a pixel the application left
  /// shows as such.
  void paint_desktop(unsigned long rgb) {
    XSetWindowBackground(dpy_, x_->root(), rgb);
    XClearWindow(dpy_, x_->root());
    XFlush(dpy_);
  }

  /// Polls `ok` for up to `limit`; false early once the application has ended.
  bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds limit) {
    return testing_process::eventually(ok, limit, app_.get());
  }
  /// Whether the activity log tells of a completed start-up within `limit`.
  bool started_up_within(std::chrono::milliseconds limit) {
    return eventually([&] { return testing_process::startup_completed(log_text()); }, limit);
  }

  /// Starts the application (the built one, or `program`) with `env`, its output in app.err.
  void launch(const Env& env, const std::filesystem::path& program) {
    app_ = std::make_unique<testing_process::Child>(std::vector<std::string>{program.string()}, env, dir_,
                                                    dir_ / "app.err");
    ASSERT_TRUE(app_->started());
  }
  void launch(const Env& env) { launch(env, exe_); }

  /// Starts the text entry of another process, writing its text to entry.txt, and waits for it:
  /// started before the application, it takes the focus and keeps it (the bar never activates).
  void start_entry(const Env& env) {
    entry_ = std::make_unique<testing_process::Child>(
        std::vector<std::string>{(bin_ / "tests" / "insertion" / "insertion_text_entry").string(),
                                 (dir_ / "entry.txt").string()},
        env, dir_, dir_ / "entry.err");
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir_ / "entry.txt"); }, std::chrono::seconds(20)))
        << testing_process::read_all(dir_ / "entry.err");
  }
  void start_entry() { start_entry(base_env()); }

  void key(KeySym sym, bool down) { testing::key(dpy_, sym, down); }
  /// The default chord (Ctrl+Shift) pressed or released.
  void chord(bool down) {
    if (down) {
      key(XK_Control_L, true);
      key(XK_Shift_L, true);
    } else {
      key(XK_Shift_L, false);
      key(XK_Control_L, false);
    }
  }
  /// Plays `words` into the microphone and waits until they have played.
  void speak(const std::string& words) {
    const std::string failed = testing_process::speak_into_microphone(dir_, words, pulse_server_);
    ASSERT_TRUE(failed.empty()) << failed;
  }

  /// The clipboard's text as xclip reads it.
  std::string clipboard() {
    const std::filesystem::path out = dir_ / "xclip.out";
    testing_process::Child tool({"/usr/bin/xclip", "-o", "-selection", "clipboard"}, base_env(), dir_, out);
    (void)tool.wait(std::chrono::seconds(10));
    return testing_process::read_all(out);
  }

  std::string display_;
  std::string pulse_server_;
  std::string session_bus_;
  std::filesystem::path bin_;
  std::filesystem::path exe_;
  std::unique_ptr<XSession> x_;
  Display* dpy_ = nullptr;
  std::filesystem::path dir_;
  std::unique_ptr<testing_process::Child> entry_;
  std::unique_ptr<testing_process::Child> app_;

 private:
  std::string name_;
  bool pulse_;
  bool session_bus_needed_;
  std::vector<std::string> extra_dirs_;
};

}  // namespace quillorin::testing
