// The dialog windows of the real application under Xvfb with openbox, driven as a user would
// through XTest: the gear opens the settings beside the bar; a tool opened by the test hook sits
// against the bar with the settings hidden; dragged away by its title bar it detaches and the
// settings come back beside the bar; dragged back it docks again; closing the settings leaves the
// detached tool where it is and the wide bar compacts; the record and help dialogs open from the
// settings on real records. Screenshots of each step are kept under the build folder's
// test-artifacts/dialogs.
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "support/app_session.h"
#include "support/page_elements.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillorin::testing::AppSession;
using quillorin::testing_process::read_all;

using quillorin::testing::Rect;

class DialogWindows : public AppSession {
 protected:
  DialogWindows() : AppSession("dialog-windows") {}

  void prepare() override { artifacts_ = quillorin::testing::screenshot_dir("dialogs"); }

  // `accessible`: on the test's session bus with the accessibility bridge, so that the test
  // finds the elements on screen through the accessibility bus.
  void start_app(const std::string& hook = "", bool accessible = false) {
    auto env = base_env();
    if (accessible) env = quillorin::testing::accessible_env(env, session_bus_);
    env["QUILLORIN_RELAY_DISABLED"] = "1";
    // Keys in force, so that the start-up does not open the settings by itself.
    env["OPENAI_API_KEY"] = "sk-test-dialog-windows";
    env["DEEPGRAM_API_KEY"] = "dg-test-dialog-windows";
    if (!hook.empty()) env["QUILLORIN_OPEN_SETTINGS_AND_DIALOG"] = hook;
    launch(env);
  }

  std::string diagnostics() {
    std::string out = "windows:";
    for (Window w : clients()) {
      const Rect r = rect_of(w);
      out += " " + std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.w) + "x" +
             std::to_string(r.h) + (viewable(w) ? "" : " (hidden)") + ";";
    }
    return out + "\n" + log_text() + app_err();
  }

  std::vector<Window> clients() { return quillorin::testing::client_windows(dpy_); }
  bool viewable(Window w) { return quillorin::testing::viewable(dpy_, w); }
  Rect rect_of(Window w) { return quillorin::testing::rect_of(dpy_, w); }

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
  void click(int x, int y) { quillorin::testing::click(dpy_, x, y); }

  // Drags `w` by its title bar, each step followed by the window manager before the next (and
  // again when the page did not take the press).
  void drag_window(Window w, int fx, int fy, int tx, int ty) {
    std::string seen;
    EXPECT_TRUE(quillorin::testing::drag_window(dpy_, w, fx, fy, tx, ty, &seen))
        << "the window did not follow the pointer: " << seen << "\n"
        << diagnostics();
  }

  // Waits until `w` keeps its place and size for a moment (a dialog fits its height to its
  // content and moves beside the bar after it shows); `wanted` must hold for that place.
  Rect settled_rect(Window w, const std::function<bool(const Rect&)>& wanted = {}, const std::string& what = "") {
    Rect r;
    EXPECT_TRUE(quillorin::testing_process::eventually_stable([&] { return rect_of(w); }, r, 15s, app_.get(), wanted))
        << what << " did not settle; last at " << r << "\n"
        << diagnostics();
    return r;
  }

  void screenshot(const std::string& name) {
    ASSERT_TRUE(quillorin::testing::screenshot(dpy_, artifacts_ / (name + ".png")));
  }

  // The right edge of the hovered bar: the rightmost bright pixel of the row through its middle.
  int bar_right_edge(const Rect& b, int row) {
    const quillorin::testing::Pixels p = quillorin::testing::read_pixels(dpy_, {b.x, row, b.w, 1});
    if (p.rgb.empty()) return -1;
    for (int x = b.w - 1; x >= 0; --x) {
      const auto* c = p.at(x, 0);
      if (c[0] + c[1] + c[2] > 300) return b.x + x;
    }
    return -1;
  }

  // Beside the bar: above it with at most a small gap, and centred on it.
  void expect_beside(const Rect& d, const Rect& b) {
    EXPECT_LE(d.y + d.h, b.y) << "dialog " << d << " bar " << b << "\n" << diagnostics();
    EXPECT_GE(d.y + d.h, b.y - 16) << "dialog " << d << " bar " << b << "\n" << diagnostics();
    EXPECT_LE(std::abs((d.x + d.w / 2) - (b.x + b.w / 2)), 2) << "dialog " << d << " bar " << b;
  }

  fs::path artifacts_;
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
  ASSERT_TRUE(eventually([&] { return quillorin::testing_process::startup_completed(log_text()); }, 30s))
      << diagnostics();
  b = settled_rect(
      bar(), [](const Rect& r) { return r.w == 160; }, "the bar");

  // Hovered, the bar shows its gear at its right end, inside the border.
  const int row = b.y + b.h - 10;
  move_pointer(b.x + b.w / 2 - 20, b.y + b.h - 5);
  move_pointer(b.x + b.w / 2, b.y + b.h - 5);
  int edge = -1;
  ASSERT_TRUE(eventually(
      [&] {
        edge = bar_right_edge(b, row);
        return edge > b.x + b.w / 2 + 40;
      },
      5s))
      << "the hovered bar did not widen";
  // Its width transition over.
  EXPECT_TRUE(
      quillorin::testing_process::eventually_stable([&] { return bar_right_edge(b, row); }, edge, 5s, app_.get()))
      << "the hovered bar kept changing its width; right edge at " << edge;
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
  b = settled_rect(
      bar(), [](const Rect& r) { return r.w == 260; }, "the wide bar");
  s = settled_rect(dialogs().at(0), {}, "the settings");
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
        return b.w == 260 && t.h > 120 && t.h <= 280 && t.y + t.h <= b.y && t.y + t.h >= b.y - 16;
      },
      30s))
      << "tool " << t << " bar " << b << "\n"
      << diagnostics();
  // Fitted to its content (below its opening height) and docked.
  t = settled_rect(
      tool, [](const Rect& r) { return r.h < 280; }, "the tool");
  expect_beside(t, b);
  screenshot("tool-attached");
  const Rect docked = t;

  // Dragged 320 px aside by its title bar (clear of the settings, which come back above the bar
  // at their full height): detached, and the settings come back beside the bar.
  drag_window(tool, t.x + 60, t.y + 14, t.x + 60 + 320, t.y + 14 - 60);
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
  t = settled_rect(tool, {}, "the detached tool");
  EXPECT_GE(t.x, docked.x + 270) << "the detached tool stays where it was dropped: " << t;
  const Rect wide = rect_of(bar());
  expect_beside(settled_rect(
                    settings, [&](const Rect& r) { return r.y + r.h <= wide.y && r.y + r.h >= wide.y - 16; },
                    "the settings beside the bar"),
                wide);
  screenshot("tool-detached");

  // Dragged back near its dock: attached again, snapped into place, the settings hidden.
  drag_window(tool, t.x + 60, t.y + 14, docked.x + 60 + 20, docked.y + 14 - 20);
  EXPECT_TRUE(eventually([&] { return !viewable(settings); }, 10s)) << "the settings stayed shown\n" << diagnostics();
  EXPECT_TRUE(eventually(
      [&] {
        t = rect_of(tool);
        return std::abs(t.x - docked.x) <= 4 && std::abs(t.y - docked.y) <= 4;
      },
      10s))
      << "tool at " << t << ", docked at " << docked << "\n"
      << diagnostics();
  screenshot("tool-reattached");
  t = settled_rect(tool, {}, "the docked tool");

  // Away again, then the settings closed by their close button: the detached tool stays, and
  // the wide bar, with no tool attached, compacts.
  drag_window(tool, t.x + 60, t.y + 14, t.x + 60, t.y + 14 - 200);
  ASSERT_TRUE(eventually([&] { return viewable(settings); }, 10s)) << diagnostics();
  const Rect away = settled_rect(tool, {}, "the tool dragged away again");
  const Rect s = settled_rect(settings, {}, "the settings shown again");
  click(s.x + s.w - 11 - 11, s.y + 9 + 11);
  EXPECT_TRUE(eventually([&] { return dialogs().size() == 1; }, 10s)) << "the settings did not close";
  EXPECT_TRUE(eventually([&] { return bar() != 0 && rect_of(bar()).w == 160; }, 8s)) << "the wide bar stayed";
  const Rect still = rect_of(tool);
  EXPECT_EQ(still.x, away.x);
  EXPECT_EQ(still.y, away.y);
  screenshot("settings-closed");
}

// The record and help dialogs of the real application on real records, each opened as a user
// would: the gear, then the dialog's button in the settings (or the help dialog's doors), each
// clicked where the accessibility bus shows it. Each dialog is kept as a screenshot; the logs'
// Export goes through the GTK file chooser, whose Return writes the file under the name the
// dialog proposes. One start of the application serves every step.
TEST_F(DialogWindows, TheRecordAndHelpDialogsOpenFromTheBarOnRealRecords) {
  using quillorin::testing::Element;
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
    std::ofstream words(data / "dictionary.json");
    words << "[\n  \"Kubernetes\",\n  \"Quillorin\"\n]";
  }
  quillorin::testing::Screen& screen = quillorin::testing::program_screen();
  ASSERT_TRUE(screen.ok()) << "no accessibility bus";
  start_app("", /*accessible=*/true);

  auto elements = [&](const std::string& window = "", bool with_text = false) {
    quillorin::testing::Look look;
    look.with_text = with_text;
    look.lean = true;
    look.window = window;
    look.depth = 40;
    return screen.elements("quillorin", look);
  };
  // Each look walks a tree over the bus: a quarter second between looks (the rate of looking, not
  // a wait for anything).
  auto look_until = [&](const std::function<bool()>& ok, std::chrono::milliseconds limit) {
    return eventually(
        [&] {
          if (ok()) return true;
          std::this_thread::sleep_for(250ms);
          return false;
        },
        limit);
  };
  auto dump = [&] {
    std::string out;
    for (const Element& e : elements())
      if (e.showing)
        out += "[" + e.window + "] " + e.role + " '" + e.name + "' " + std::to_string(e.rect.x) + "," +
               std::to_string(e.rect.y) + " " + std::to_string(e.rect.w) + "x" + std::to_string(e.rect.h) + "\n";
    return out + diagnostics();
  };
  // The element of `window` with that role and name, once it is on screen and keeps its place
  // between two looks (the dialogs fit their content and move beside the bar after they show).
  auto settled = [&](const std::string& window, const std::string& role, const std::string& name) {
    Element found;
    std::optional<Rect> at;
    const bool ok = quillorin::testing_process::eventually_stable(
        [&]() -> std::optional<Rect> {
          for (const Element& e : elements(window))
            if (e.showing && e.window == window && e.role == role && e.name == name && !e.rect.empty()) {
              found = e;
              return e.rect;
            }
          return std::nullopt;
        },
        at, 30s, app_.get(), [](const std::optional<Rect>& r) { return r.has_value(); });
    EXPECT_TRUE(ok) << "no " << role << " '" << name << "' in '" << window << "'\n" << dump();
    if (!ok) found = Element{};
    return found;
  };
  auto press = [&](const std::string& window, const std::string& name) {
    const Element e = settled(window, "push button", name);
    if (e.rect.w > 0) click(e.rect.cx(), e.rect.cy());
  };
  // All the names and text of a dialog, in tree order.
  auto text_of = [&](const std::string& window) {
    std::string out;
    for (const Element& e : elements(window, true))
      if (e.window == window) out += e.role + " '" + e.name + "' " + e.text + "\n";
    return out;
  };
  auto shows_text = [&](const std::string& window, const std::string& text) {
    return look_until([&] { return text_of(window).find(text) != std::string::npos; }, 15s);
  };
  auto gone = [&](const std::string& window) {
    return look_until(
        [&] {
          for (const Element& e : elements(window))
            if (e.showing && e.window == window) return false;
          return true;
        },
        10s);
  };
  // The gear of the hovered bar brings the settings on screen (opened, or shown again after a
  // tool hid them).
  auto open_settings = [&] {
    const Rect b = rect_of(bar());
    move_pointer(b.x + b.w / 2 - 20, b.y + b.h - 5);
    move_pointer(b.x + b.w / 2, b.y + b.h - 5);
    // The gear takes clicks once the hovered bar has grown around it (the compact bar is a
    // thin strip below it): its place settled and the bar drawn out to its right end.
    Element gear;
    EXPECT_TRUE(eventually(
        [&] {
          gear = settled("Quillorin", "push button", "Settings");
          return gear.rect.w > 0 && bar_right_edge(b, gear.rect.cy()) >= gear.rect.x + gear.rect.w - 1;
        },
        10s))
        << "the hovered bar did not grow around its gear\n"
        << dump();
    // Its fade-in over: the gear's pixels stay as they are.
    std::vector<std::uint8_t> look;
    EXPECT_TRUE(quillorin::testing_process::eventually_stable(
        [&] { return quillorin::testing::read_pixels(dpy_, gear.rect).rgb; }, look, 5s, app_.get()))
        << "the gear kept changing";
    click(gear.rect.cx(), gear.rect.cy());
    settled("Settings", "dialog", "Settings");
  };
  auto close = [&](const std::string& window) {
    press(window, "Close");
    EXPECT_TRUE(gone(window)) << window << " stayed open\n" << dump();
  };
  // A dialog beside the wide bar: above it with at most a small gap.
  auto beside_bar = [&](const Element& d) {
    EXPECT_TRUE(eventually([&] { return rect_of(bar()).w == 260; }, 5s)) << "the bar is not wide\n" << dump();
    const Rect b = rect_of(bar());
    EXPECT_LE(d.rect.y + d.rect.h, b.y + 2) << d.window << " at " << d.rect << "\n" << dump();
    EXPECT_GE(d.rect.y + d.rect.h, b.y - 18) << d.window << " at " << d.rect << "\n" << dump();
  };
  // The dialog `title` opened by its button in `from` (the settings, or the help dialog, which
  // it replaces), beside the bar.
  auto open_tool = [&](const std::string& from, const std::string& button, const std::string& title) {
    if (from == "Settings") open_settings();
    press(from, button);
    beside_bar(settled(title, "dialog", title));
    if (from != "Settings") {
      EXPECT_TRUE(gone(from)) << from << " stayed beside " << title;
    }
  };
  auto open_help = [&] { open_tool("Settings", "About Quillorin", "About Quillorin"); };

  ASSERT_TRUE(eventually([&] { return bar() != 0 && rect_of(bar()).w == 160; }, 30s)) << diagnostics();

  // History: the entries, newest first.
  open_tool("Settings", "History", "History");
  ASSERT_TRUE(shows_text("History", "first dictation")) << dump();
  const std::string history = text_of("History");
  EXPECT_LT(history.find("second dictation, a little longer"), history.find("first dictation")) << history;
  screenshot("records-history");
  close("History");
  const auto closed = std::chrono::steady_clock::now();
  ASSERT_FALSE(HasFailure());

  // The gear shows the settings again within the 4 s after the tool closed: the bar stays wide
  // beside them past the compaction that close scheduled.
  open_settings();
  // What must not happen is waited out: the compaction's time, with a second to spare.
  std::this_thread::sleep_until(closed + 5s);
  EXPECT_EQ(rect_of(bar()).w, 260) << "the bar narrowed under the settings\n" << diagnostics();

  // Stats (its rows are plain text the accessibility bus does not list: the screenshot shows them).
  press("Settings", "Stats");
  beside_bar(settled("Usage stats", "dialog", "Usage stats"));
  screenshot("records-stats");
  close("Usage stats");

  // Its entry has the keyboard as it opens: a word typed at once and Return add it.
  open_tool("Settings", "Manage words", "Dictionary");
  EXPECT_TRUE(shows_text("Dictionary", "Kubernetes")) << text_of("Dictionary");
  quillorin::testing::type(dpy_, "Helm");
  quillorin::testing::tap(dpy_, XK_Return);
  EXPECT_TRUE(eventually([&] { return read_all(data / "dictionary.json").find("\"Helm\"") != std::string::npos; }, 10s))
      << read_all(data / "dictionary.json") << text_of("Dictionary");
  screenshot("records-dictionary");
  close("Dictionary");
  ASSERT_FALSE(HasFailure());

  // Help, and its doors.
  open_help();
  EXPECT_TRUE(shows_text("About Quillorin", "Start at login")) << text_of("About Quillorin");
  screenshot("records-help");
  open_tool("About Quillorin", "Feedback", "Leave Feedback");
  screenshot("records-feedback");
  close("Leave Feedback");
  ASSERT_FALSE(HasFailure());

  open_help();
  open_tool("About Quillorin", "Check for updates", "Updates");
  screenshot("records-updates");
  close("Updates");
  ASSERT_FALSE(HasFailure());

  // Logs: newest first (the stored lines below those the application wrote since it started),
  // the warn line as WARN.
  open_help();
  open_tool("About Quillorin", "Logs", "Logs");
  ASSERT_TRUE(shows_text("Logs", "WARN · pipeline\nRewrite failed: timeout")) << text_of("Logs");
  const std::string logs = text_of("Logs");
  EXPECT_LT(logs.find("tool_open:logs"), logs.find("Rewrite failed: timeout")) << logs;
  EXPECT_LT(logs.find("Rewrite failed: timeout"), logs.find("INFO · app\nStarted")) << logs;
  screenshot("records-logs");

  // Export: the file chooser, with the keyboard, proposes the name in the working folder; Return
  // saves there.
  press("Logs", "Export");
  ASSERT_TRUE(look_until(
      [&] {
        for (const Element& e : screen.windows("quillorin"))
          if (e.showing && e.active && e.role == "file chooser") return true;
        return false;
      },
      15s))
      << dump();
  screenshot("records-logs-export-chooser");
  quillorin::testing::key(dpy_, XK_Return, true);
  quillorin::testing::key(dpy_, XK_Return, false);
  EXPECT_TRUE(shows_text("Logs", "Logs exported.")) << text_of("Logs");
  const fs::path written = dir_ / "Quillorin_activity_logs.txt";
  EXPECT_NE(read_all(written).find("2026-03-04T09:06:00Z|warn|pipeline|Rewrite failed: timeout"), std::string::npos)
      << read_all(written);
  screenshot("records-logs-exported");
  close("Logs");
}

}  // namespace
