// The dialog windows of the real application under Xvfb with openbox, driven as a user would
// through XTest: the gear opens the settings beside the bar; a tool opened by the test hook sits
// against the bar with the settings hidden; dragged away by its title bar it detaches and the
// settings come back beside the bar; dragged back it docks again; closing the settings leaves the
// detached tool where it is and the wide bar compacts. Screenshots of each step are kept under
// the build folder's test-artifacts/dialogs.
#include <gtest/gtest.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <functional>
#include <thread>

#include "app/child_process.h"
#include "core/env.h"
#include "support/x11_desktop.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillorin::testing_process::Child;
using quillorin::testing_process::read_all;

using quillorin::testing::Rect;

class DialogWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& env = quillorin::core::process_env();
    display_name_ = env.get("QUILLORIN_TEST_PRIVATE_DISPLAY");
    if (display_name_.empty()) GTEST_SKIP() << "run through ctest (tests/support/with_xvfb.sh --wm)";
    dpy_ = XOpenDisplay(display_name_.c_str());
    ASSERT_NE(dpy_, nullptr);
    // A window listed a moment ago may be gone when it is asked about: that is no failure.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    root_ = DefaultRootWindow(dpy_);
    exe_ = fs::path(env.get("QUILLORIN_BINARY_DIR")) / "src" / "app" / "quillorin";
    artifacts_ = fs::path(env.get("QUILLORIN_BINARY_DIR")) / "test-artifacts" / "dialogs";
    fs::create_directories(artifacts_);
    dir_ = fs::temp_directory_path() / ("q-dialog-windows-" + std::to_string(::getpid()));
    quillorin::testing_process::make_user_dirs(dir_);
  }

  void TearDown() override {
    app_.reset();
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
    fs::remove_all(dir_);
  }

  void start_app(const std::string& hook = "") {
    auto env = quillorin::testing_process::user_env(dir_, display_name_);
    env["QUILLORIN_RELAY_DISABLED"] = "1";
    // Keys in force, so that the start-up does not open the settings by itself.
    env["OPENAI_API_KEY"] = "sk-test-dialog-windows";
    env["DEEPGRAM_API_KEY"] = "dg-test-dialog-windows";
    if (!hook.empty()) env["QUILLORIN_OPEN_SETTINGS_AND_DIALOG"] = hook;
    app_ = std::make_unique<Child>(std::vector<std::string>{exe_.string()}, env, dir_, dir_ / "app.err");
    ASSERT_TRUE(app_->started());
  }

  std::string diagnostics() {
    std::string out = "windows:";
    for (Window w : clients()) {
      const Rect r = rect_of(w);
      out += " " + std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.w) + "x" +
             std::to_string(r.h) + (viewable(w) ? "" : " (hidden)") + ";";
    }
    return out + "\n" + read_all(dir_ / "data" / "com.quillorin.app" / "activity_logs.txt") +
           read_all(dir_ / "app.err");
  }

  std::vector<Window> clients() { return quillorin::testing::client_windows(dpy_); }
  bool viewable(Window w) { return quillorin::testing::viewable(dpy_, w); }
  Rect rect_of(Window w) { return quillorin::testing::rect_of(dpy_, w); }

  bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds limit) {
    return quillorin::testing_process::eventually(ok, limit, app_.get());
  }

  // The application's viewable windows: the bar (at most 40 px tall) and the dialogs.
  Window bar() {
    for (Window w : clients())
      if (viewable(w) && rect_of(w).h <= 40) return w;
    return 0;
  }
  std::vector<Window> dialogs() {
    std::vector<Window> out;
    for (Window w : clients())
      if (viewable(w) && rect_of(w).h > 40) out.push_back(w);
    return out;
  }

  void move_pointer(int x, int y) { quillorin::testing::move_pointer(dpy_, x, y); }
  void button(bool down) { quillorin::testing::press_button(dpy_, down); }
  void click(int x, int y) {
    move_pointer(x, y);
    std::this_thread::sleep_for(150ms);
    button(true);
    std::this_thread::sleep_for(60ms);
    button(false);
  }
  // Presses at `from`, moves in steps to `to` and releases there.
  void drag(int fx, int fy, int tx, int ty) {
    move_pointer(fx, fy);
    std::this_thread::sleep_for(200ms);
    button(true);
    // The page asks for the native drag after its pointerdown: time for that round trip.
    std::this_thread::sleep_for(600ms);
    for (int i = 1; i <= 20; ++i) {
      move_pointer(fx + (tx - fx) * i / 20, fy + (ty - fy) * i / 20);
      std::this_thread::sleep_for(30ms);
    }
    std::this_thread::sleep_for(300ms);
    button(false);
  }

  void screenshot(const std::string& name) {
    ASSERT_TRUE(quillorin::testing::screenshot(dpy_, artifacts_ / (name + ".png")));
  }

  // The right edge of the hovered bar: the rightmost bright pixel of the row through its middle.
  int bar_right_edge(const Rect& b, int row) {
    XImage* img = XGetImage(dpy_, root_, b.x, row, b.w, 1, AllPlanes, ZPixmap);
    if (img == nullptr) return -1;
    int edge = -1;
    for (int x = b.w - 1; x >= 0 && edge < 0; --x) {
      const unsigned long p = XGetPixel(img, x, 0);
      const unsigned sum = ((p & img->red_mask) >> 16) + ((p & img->green_mask) >> 8) + (p & img->blue_mask);
      if (sum > 300) edge = b.x + x;
    }
    XDestroyImage(img);
    return edge;
  }

  // Beside the bar: above it with at most a small gap, and centred on it.
  void expect_beside(const Rect& d, const Rect& b) {
    EXPECT_LE(d.y + d.h, b.y) << "dialog " << d << " bar " << b << "\n" << diagnostics();
    EXPECT_GE(d.y + d.h, b.y - 16) << "dialog " << d << " bar " << b << "\n" << diagnostics();
    EXPECT_LE(std::abs((d.x + d.w / 2) - (b.x + b.w / 2)), 2) << "dialog " << d << " bar " << b;
  }

  std::string display_name_;
  Display* dpy_ = nullptr;
  Window root_ = 0;
  fs::path exe_;
  fs::path dir_;
  fs::path artifacts_;
  std::unique_ptr<Child> app_;
};

TEST_F(DialogWindows, TheGearOpensTheSettingsBesideTheBar) {
  start_app();
  Rect b;
  ASSERT_TRUE(eventually(
      [&] {
        Window w = bar();
        b = w != 0 ? rect_of(w) : Rect{};
        return w != 0 && b.w == 160;
      },
      30s))
      << diagnostics();
  std::this_thread::sleep_for(1500ms);  // the start-up settles

  // Hovered, the bar shows its gear at its right end, inside the border.
  const int row = b.y + b.h - 10;
  move_pointer(b.x + b.w / 2 - 20, b.y + b.h - 5);
  std::this_thread::sleep_for(100ms);
  move_pointer(b.x + b.w / 2, b.y + b.h - 5);
  int edge = -1;
  ASSERT_TRUE(eventually(
      [&] {
        edge = bar_right_edge(b, row);
        return edge > b.x + b.w / 2 + 40;
      },
      5s))
      << "the hovered bar did not widen";
  std::this_thread::sleep_for(300ms);  // the width transition
  edge = bar_right_edge(b, row);
  screenshot("bar-hovered");
  click(edge - 15, row);

  Rect s;
  ASSERT_TRUE(eventually(
      [&] {
        auto ds = dialogs();
        if (ds.size() != 1) return false;
        s = rect_of(ds[0]);
        // Fitted to its content (at most 520 px), its bottom kept just above the bar.
        return s.h > 120 && s.h <= 520 && s.y + s.h <= b.y && s.y + s.h >= b.y - 16;
      },
      15s))
      << diagnostics();
  std::this_thread::sleep_for(300ms);
  b = rect_of(bar());
  EXPECT_EQ(b.w, 260) << "the wide bar";
  expect_beside(s, b);
  screenshot("settings-from-gear");
}

TEST_F(DialogWindows, AToolDetachesWhenDraggedAwayAndDocksWhenBroughtBack) {
  start_app("updates");
  Window tool = 0;
  Rect t;
  Rect b;
  ASSERT_TRUE(eventually(
      [&] {
        auto ds = dialogs();
        if (ds.size() != 1 || bar() == 0) return false;
        tool = ds[0];
        t = rect_of(tool);
        b = rect_of(bar());
        return b.w == 260 && t.h == 120 && t.y + t.h <= b.y && t.y + t.h >= b.y - 16;
      },
      30s))
      << "tool " << t << " bar " << b << "\n"
      << diagnostics();
  std::this_thread::sleep_for(2500ms);  // the moves after the dock payload pass
  t = rect_of(tool);
  expect_beside(t, b);
  screenshot("tool-attached");
  const Rect docked = t;

  // Dragged 320 px aside by its title bar (clear of the settings, which come back above the bar
  // at their full height): detached, and the settings come back beside the bar.
  drag(t.x + 60, t.y + 14, t.x + 60 + 320, t.y + 14 - 60);
  Window settings = 0;
  ASSERT_TRUE(eventually(
      [&] {
        for (Window w : dialogs())
          if (w != tool) settings = w;
        return settings != 0;
      },
      10s))
      << "the settings did not come back; tool at " << rect_of(tool) << "\n"
      << diagnostics();
  std::this_thread::sleep_for(300ms);
  t = rect_of(tool);
  EXPECT_GE(t.x, docked.x + 270) << "the detached tool stays where it was dropped: " << t;
  expect_beside(rect_of(settings), rect_of(bar()));
  screenshot("tool-detached");

  // Dragged back near its dock: attached again, snapped into place, the settings hidden.
  drag(t.x + 60, t.y + 14, docked.x + 60 + 20, docked.y + 14 - 20);
  EXPECT_TRUE(eventually([&] { return !viewable(settings); }, 10s)) << "the settings stayed shown";
  EXPECT_TRUE(eventually(
      [&] {
        t = rect_of(tool);
        return std::abs(t.x - docked.x) <= 4 && std::abs(t.y - docked.y) <= 4;
      },
      10s))
      << "tool at " << t << ", docked at " << docked;
  screenshot("tool-reattached");
  std::this_thread::sleep_for(2500ms);  // the moves after the new dock payload pass

  // Away again, then the settings closed by their close button: the detached tool stays, and
  // the wide bar, with no tool attached, compacts.
  drag(t.x + 60, t.y + 14, t.x + 60, t.y + 14 - 200);
  ASSERT_TRUE(eventually([&] { return viewable(settings); }, 10s)) << diagnostics();
  std::this_thread::sleep_for(1000ms);
  const Rect away = rect_of(tool);
  const Rect s = rect_of(settings);
  click(s.x + s.w - 11 - 11, s.y + 9 + 11);
  EXPECT_TRUE(eventually([&] { return dialogs().size() == 1; }, 10s)) << "the settings did not close";
  EXPECT_TRUE(eventually([&] { return bar() != 0 && rect_of(bar()).w == 160; }, 8s)) << "the wide bar stayed";
  const Rect still = rect_of(tool);
  EXPECT_EQ(still.x, away.x);
  EXPECT_EQ(still.y, away.y);
  screenshot("settings-closed");
}

}  // namespace

// The record and help dialogs of the real application on real records: each opens beside the bar
// and is kept as a screenshot; the logs dialog's Export goes through the GTK file chooser, whose
// Return writes the file under the name the dialog proposes.
TEST_F(DialogWindows, TheRecordDialogsOpenOnRealRecordsAndTheLogsExportThroughTheFileChooser) {
  const fs::path data = dir_ / "data" / "com.quillorin.app";
  fs::create_directories(data);
  {
    std::ofstream history(data / "history.txt");
    history
        << R"({"text":"first dictation","timestamp":"2026-03-04T09:05:00Z","duration_ms":1500,"keystrokes":15})"
        << "\n"
        << R"({"text":"second dictation, a little longer","timestamp":"2026-03-05T10:15:00Z","duration_ms":2500,"keystrokes":33})"
        << "\n";
    std::ofstream logs(data / "activity_logs.txt");
    logs << "2026-03-04T09:05:00Z|info|app|Started\n2026-03-04T09:06:00Z|warn|pipeline|Rewrite failed: timeout\n";
  }
  const fs::path records_artifacts = artifacts_.parent_path() / "records";
  fs::create_directories(records_artifacts);
  for (const std::string kind : {"history", "stats", "dictionary", "help", "feedback", "logs"}) {
    start_app(kind);
    Rect d;
    ASSERT_TRUE(eventually(
        [&] {
          auto ds = dialogs();
          if (ds.size() != 1 || bar() == 0) return false;
          d = rect_of(ds[0]);
          return d.w == 260;
        },
        30s))
        << kind << "\n"
        << diagnostics();
    std::this_thread::sleep_for(2500ms);  // loaded, themed and fitted
    d = rect_of(dialogs()[0]);
    screenshot("../records/app-" + kind);
    if (kind != "logs") {
      app_.reset();
      continue;
    }
    // Export: the middle button of the toolbar under the title bar.
    click(d.x + d.w / 2, d.y + 62);
    ASSERT_TRUE(eventually([&] { return dialogs().size() >= 2; }, 10s)) << diagnostics();
    std::this_thread::sleep_for(1500ms);
    screenshot("../records/app-logs-export-chooser");
    const KeyCode ret = XKeysymToKeycode(dpy_, XK_Return);
    XTestFakeKeyEvent(dpy_, ret, True, CurrentTime);
    XTestFakeKeyEvent(dpy_, ret, False, CurrentTime);
    XFlush(dpy_);
    fs::path written;
    ASSERT_TRUE(eventually(
        [&] {
          std::error_code ec;
          for (auto it = fs::recursive_directory_iterator(dir_, ec); it != fs::recursive_directory_iterator();
               it.increment(ec))
            if (it->path().filename() == "Quillorin_activity_logs.txt") written = it->path();
          return !written.empty();
        },
        10s))
        << diagnostics();
    std::this_thread::sleep_for(500ms);
    EXPECT_NE(read_all(written).find("Rewrite failed: timeout"), std::string::npos) << read_all(written);
    screenshot("../records/app-logs-exported");
    app_.reset();
  }
}
