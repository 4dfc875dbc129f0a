// A newcomer's first steps in the real application under Xvfb with openbox (no compositing
// manager), as the README's try-it section tells them, and the dialogs as a user then meets them:
// several tools opened in turn, the settings shown again beside a tool dragged away, a tool put
// back on its dock point, a search in the language list, and the bar after an error. Every click
// lands where the accessibility bus shows the element; windows are compared by their rectangles
// on the screen, and looks by the screen's pixels. Screenshots go to test-artifacts/first-steps.
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <cmath>
#include <optional>
#include <stdexcept>

#include "support/app_session.h"
#include "support/page_elements.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillorin::testing::AppSession;
using quillorin::testing::Element;
using quillorin::testing::named;
using quillorin::testing::Pixels;
using quillorin::testing::Rect;
using quillorin::testing_process::read_all;
using Match = std::function<bool(const Element&)>;

// The desktop's colour behind the windows, so that a pixel the application left shows as such.
constexpr unsigned long kDesktop = 0x3366cc;

class FirstSteps : public AppSession {
 protected:
  FirstSteps() : AppSession("first-steps") {}

  void prepare() override {
    paint_desktop(kDesktop);
    artifacts_ = quillorin::testing::screenshot_dir("first-steps");
  }

  // On the test's session bus with the accessibility bridge, so that the test finds the elements.
  void start_app(const std::map<std::string, std::string>& extra = {}) {
    quillorin::testing::Screen& screen = quillorin::testing::program_screen();
    ASSERT_TRUE(screen.ok()) << "no accessibility bus";
    auto env = quillorin::testing::accessible_env(base_env(), session_bus_);
    for (const auto& [k, v] : extra) env[k] = v;
    ASSERT_NO_FATAL_FAILURE(launch(env));
    ASSERT_TRUE(started_up_within(60s)) << diagnostics();
  }

  std::string diagnostics() {
    std::string out = "windows:";
    for (const Rect& r : windows())
      out += " " + std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.w) + "x" +
             std::to_string(r.h) + ";";
    std::string shown;
    for (const Element& e : elements())
      if (e.showing) shown += "  [" + e.window + "] " + e.role + " '" + e.name + "'\n";
    return out + "\nelements:\n" + shown + log_text() + app_err();
  }

  // The application's windows on the screen: the bar (at most 40 px tall) and the dialogs.
  std::vector<Rect> windows() {
    std::vector<Rect> out;
    for (Window w : x_->clients())
      if (w != own_window_ && x_->viewable(w)) out.push_back(x_->rect_of(w));
    return out;
  }
  Window bar() {
    for (Window w : x_->clients())
      if (x_->viewable(w) && x_->rect_of(w).h <= 40) return w;
    return 0;
  }
  // The window that holds the middle of `r`.
  Window window_at(const Rect& r) {
    for (Window w : x_->clients()) {
      if (w == own_window_) continue;
      const Rect o = x_->rect_of(w);
      if (x_->viewable(w) && r.cx() >= o.x && r.cx() < o.x + o.w && r.cy() >= o.y && r.cy() < o.y + o.h) return w;
    }
    return 0;
  }

  // The windows once none has moved or changed its size between two looks a quarter second
  // apart (a dialog fits its content and is docked after it shows).
  std::vector<Rect> settled_windows() {
    std::vector<Rect> last = windows();
    std::vector<Rect> now;
    EXPECT_TRUE(eventually(
        [&] {
          std::this_thread::sleep_for(250ms);
          now = windows();
          const bool same = now == last;
          last = now;
          return same;
        },
        20s))
        << diagnostics();
    return now;
  }

  // Every two of the application's windows on the screen apart (touching is not overlapping).
  void expect_apart(const std::string& when) {
    const std::vector<Rect> ws = settled_windows();
    for (std::size_t i = 0; i < ws.size(); ++i)
      for (std::size_t j = i + 1; j < ws.size(); ++j) {
        const Rect& a = ws[i];
        const Rect& b = ws[j];
        const bool overlap = a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
        EXPECT_FALSE(overlap) << when << ": " << a << " and " << b << " overlap\n" << diagnostics();
      }
  }

  static std::vector<Element> elements(const std::string& window = "", bool with_text = false) {
    quillorin::testing::Look look;
    look.with_text = with_text;
    look.lean = true;
    look.window = window;
    look.depth = 40;
    return quillorin::testing::program_screen().elements("quillorin", look);
  }

  // The element `match` takes, once it shows and keeps its place between two looks. Nothing
  // after a missing element can run: the test ends there.
  Element settled(const Match& match, const std::string& what, const std::string& window = "", bool with_text = false) {
    std::optional<Element> last;
    std::optional<Element> found;
    eventually(
        [&] {
          std::optional<Element> now;
          for (const Element& e : elements(window, with_text))
            if (!now && e.showing && !e.rect.empty() && match(e) && window_at(e.rect) != 0) now = e;
          if (now && last && now->rect == last->rect) found = now;
          last = now;
          // A look walks a tree over the bus: a few a second will do.
          if (!found) std::this_thread::sleep_for(250ms);
          return found.has_value();
        },
        30s);
    if (!found) {
      const std::string texts = with_text ? quillorin::testing::describe(elements(window, true)) : "";
      throw std::runtime_error(what + " did not show\n" + texts + diagnostics());
    }
    return *found;
  }
  // (A text field's name is read only in a look that reads texts.)
  Element settled_in(const std::string& window, const std::string& role, const std::string& name,
                     bool with_text = false) {
    return settled(named(role, name, window), role + " '" + name + "' in '" + window + "'", window, with_text);
  }
  void press(const std::string& window, const std::string& name) {
    x_->click(settled_in(window, "push button", name).rect);
  }
  Element dialog(const std::string& title) {
    return settled(named("dialog", title), "the dialog '" + title + "'", title);
  }
  bool shown(const std::string& title) {
    for (const Element& e : elements(title))
      if (e.showing && e.role == "dialog" && e.name == title && window_at(e.rect) != 0) return true;
    return false;
  }
  bool gone(const std::string& title, std::chrono::milliseconds limit = 15s) {
    return eventually(
        [&] {
          std::this_thread::sleep_for(250ms);
          return !shown(title);
        },
        limit);
  }
  // The name of the control of the dialog `title` that has its page's focus ("" when none).
  std::string focused_in(const std::string& title) {
    for (const Element& e : elements(title, true))
      if (e.focused && e.dialog == title) return e.role + " '" + e.name + "'";
    return "";
  }
  // Whether `w` holds the keyboard within `limit`: X's focus is in it, and the window manager names
  // it active.
  bool has_keyboard(Window w, std::chrono::milliseconds limit = 10s) {
    return eventually([&] { return x_->focused_client() == w && x_->active() == w; }, limit);
  }
  std::string keyboard_diagnostics() {
    return "X's focus in " + std::to_string(x_->focused_client()) + ", active " + std::to_string(x_->active()) + "\n" +
           diagnostics();
  }

  void close(const std::string& title) {
    press(title, "Close");
    EXPECT_TRUE(gone(title)) << title << " stayed open\n" << diagnostics();
  }

  // Whether the bar's status line says `text` within `limit`: a look that reads texts, only
  // inside the bar's window (at most 40 px tall), so that a status shown for two seconds is not
  // missed. (The page's text holds a hidden copy of the line for measuring: the line itself is
  // told by its role.)
  bool bar_says(const std::string& text, std::chrono::milliseconds limit) {
    quillorin::testing::Look look;
    look.with_text = true;
    look.lean = true;
    look.depth = 40;
    look.windows = [](const Rect& r) { return !r.empty() && r.h <= 40; };
    return eventually(
        [&] {
          for (const Element& e : quillorin::testing::program_screen().elements("quillorin", look))
            if (e.showing && e.role == "status bar" && e.dialog.empty() && e.text == text && window_at(e.rect) == bar())
              return true;
          return false;
        },
        limit);
  }

  // The pointer over the pill, as a hand brings it there (the resting bar is a thin strip at
  // the bottom of its window).
  void hover_bar() {
    const Rect b = x_->rect_of(bar());
    x_->move_pointer(b.cx() - 20, b.y + b.h - 5);
    std::this_thread::sleep_for(100ms);
    x_->move_pointer(b.cx(), b.y + b.h - 5);
  }
  // The gear of the hovered bar, clicked once the bar has grown around it. With no dialog left
  // the wide bar would bring the settings back on a mere hover (and the click close them): then
  // the bar is waited for at its usual width first.
  void open_settings_from_the_gear(bool dialogs_left = false) {
    if (!dialogs_left) {
      ASSERT_TRUE(eventually([&] { return bar() != 0 && x_->rect_of(bar()).w == 160; }, 15s)) << diagnostics();
    }
    hover_bar();
    const Element gear =
        settled([](const Element& e) { return e.role == "push button" && e.name == "Settings" && e.dialog.empty(); },
                "the gear");
    x_->click(gear.rect);
    gear_clicked_ = std::chrono::steady_clock::now();
    const Element settings = dialog("Settings");
    // The pointer goes to them as a hand reaches for what it opened: off them they close after
    // 8 s, which the slow looks at the tree of a loaded machine can outlast.
    x_->move_pointer(settings.rect.cx(), settings.rect.y + 6);
  }

  // The pixels of `r` that are not the desktop's colour, as their bounding rectangle (empty
  // when there are none).
  Rect painted_within(const Rect& r) {
    const Pixels p = x_->pixels(r);
    int x0 = p.width, y0 = p.height, x1 = -1, y1 = -1;
    for (int y = 0; y < p.height; ++y)
      for (int x = 0; x < p.width; ++x) {
        const auto* c = p.at(x, y);
        const unsigned long rgb = (static_cast<unsigned long>(c[0]) << 16) | (c[1] << 8) | c[2];
        if (rgb == kDesktop) continue;
        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
      }
    if (x1 < 0) return {};
    return {r.x + x0, r.y + y0, x1 - x0 + 1, y1 - y0 + 1};
  }

  void screenshot(const std::string& name) { x_->screenshot(artifacts_ / (name + ".png")); }

  fs::path artifacts_;
  std::chrono::steady_clock::time_point gear_clicked_;
  Window own_window_ = 0;  // the user's own application, where there is one
};

// The README's try-it section, step by step, with the relay left on and no key of the user's own
// (the settings then show no setup warning, and the keys view has only its own entry).
TEST_F(FirstSteps, TheReadmesTryItHoldsStepByStep) {
  start_app();

  // 1. The bar docks itself above the bottom of the screen: a small pill at the bottom centre.
  Rect b;
  ASSERT_TRUE(eventually(
      [&] {
        b = bar() != 0 ? x_->rect_of(bar()) : Rect{};
        const Rect pill = b.empty() ? Rect{} : painted_within(b);
        return b.w == 160 && b.y + b.h > 800 - 40 && std::abs(b.cx() - 640) <= 1 && std::abs(pill.w - 36) <= 2 &&
               std::abs(pill.h - 9) <= 2;
      },
      30s))
      << "bar at " << b << "\n"
      << diagnostics();
  screenshot("1-bar");

  // 2. Hovered, the pill shows its gear; a click opens the settings above the bar. With the
  // pointer off them they close themselves after 8 s, and a right-click on the pill brings them.
  open_settings_from_the_gear();
  screenshot("2-settings");
  x_->move_pointer(100, 100);
  EXPECT_TRUE(gone("Settings", 30s)) << "the settings stayed open\n" << diagnostics();
  // (Their 8 s run from the end of their opening, which is after the click.)
  EXPECT_GE(std::chrono::steady_clock::now() - gear_clicked_, 8s) << "they closed before 8 s";
  ASSERT_TRUE(eventually([&] { return x_->rect_of(bar()).w == 160; }, 15s)) << diagnostics();
  hover_bar();
  b = x_->rect_of(bar());
  EXPECT_TRUE(eventually([&] { return painted_within(b).w >= 96; }, 5s)) << "the hovered bar did not widen";
  EXPECT_TRUE(bar_says("Ready", 10s)) << "the hovered bar does not say \"Ready\"\n" << diagnostics();
  x_->move_pointer(b.cx(), b.y + b.h - 6);
  std::this_thread::sleep_for(150ms);  // a hand's rest before the press
  x_->button(true, 3);
  x_->button(false, 3);
  dialog("Settings");
  EXPECT_FALSE(shown("Input language"));

  // 3. "Manage keys" opens the keys view: an OpenAI and a Deepgram key, typed and saved with
  // Return, are stored sealed and shown masked; reached again with the keys saved, "Clear keys"
  // asks first: Cancel keeps the keys, OK clears them.
  press("Settings", "Manage keys");
  dialog("API keys");
  const std::string openai = "sk-first-steps-0123456789";
  const std::string deepgram = "dg-first-steps-9876543210";
  // The first field has the keyboard as the view opens: its key is typed without a click.
  for (const auto& [field, typed] : {std::pair{"OpenAI API key", openai}, std::pair{"Deepgram API key", deepgram}}) {
    const Match input = named("password text", field, "API keys");
    if (typed != openai) x_->click(settled(input, field, "API keys", true).rect);
    settled([&](const Element& e) { return input(e) && e.focused; }, field + std::string(" with the focus"), "API keys",
            true);
    x_->type(typed);
  }
  x_->tap(XK_Return);
  const auto sealed_values = [&] {
    const std::string keys = read_all(app_dir() / "keys.env");
    std::size_t n = 0;
    for (std::size_t at = keys.find("dpapi:"); at != std::string::npos; at = keys.find("dpapi:", at + 1)) ++n;
    return n;
  };
  EXPECT_TRUE(eventually([&] { return sealed_values() == 2; }, 10s)) << read_all(app_dir() / "keys.env");
  settled([](const Element& e) { return e.text == "Keys saved." && e.dialog == "API keys"; }, "the saved status",
          "API keys", true);
  // Masked, on the card and in each field's description: the first six characters and eleven
  // bullets.
  const std::string bullets = [] {
    std::string out;
    for (int i = 0; i < 11; ++i) out += "\u2022";
    return out;
  }();
  for (const auto& [field, masked] : {std::pair{"OpenAI API key", "In use: sk-fir" + bullets},
                                      std::pair{"Deepgram API key", "In use: dg-fir" + bullets}}) {
    const Match input = named("password text", field, "API keys");
    settled([&](const Element& e) { return input(e) && e.description == masked; }, field + (" \"" + masked + "\""),
            "API keys", true);
  }
  screenshot("3-keys-saved");
  for (const fs::path& f : {app_dir() / "keys.env", app_dir() / "activity_logs.txt", dir_ / "app.err"})
    for (const std::string& typed : {openai, deepgram}) EXPECT_EQ(read_all(f).find(typed), std::string::npos) << f;
  close("API keys");
  open_settings_from_the_gear();
  press("Settings", "Manage keys");
  dialog("API keys");
  const std::string sealed = read_all(app_dir() / "keys.env");
  // The two buttons as they look enabled, the pointer away from them: the question greys them
  // while it is open, and the answer must bring that look back on the screen without the pointer
  // moving (the page's state alone, not a hover, has to repaint them).
  const Rect save_button = settled_in("API keys", "push button", "Save keys").rect;
  const Rect clear_button = settled_in("API keys", "push button", "Clear keys").rect;
  const auto mean_of = [&](const Rect& r) {
    const auto p = x_->pixels({r.x + 2, r.y + 2, r.w - 4, r.h - 4});
    double sum = 0;
    for (std::uint8_t v : p.rgb) sum += v;
    return p.rgb.empty() ? 0.0 : sum / static_cast<double>(p.rgb.size());
  };
  x_->move_pointer(100, 100);
  double enabled_look = 0;
  ASSERT_TRUE(quillorin::testing_process::eventually_stable([&] { return mean_of(clear_button); }, enabled_look, 10s,
                                                            app_.get()));
  const double enabled_save = mean_of(save_button);
  const auto ask_and_answer = [&](const std::string& answer) {
    press("API keys", "Clear keys");
    const Match in_question = [](const Element& e) {
      return e.role == "push button" && e.name == "OK" && e.dialog != "API keys";
    };
    const Element ok = settled(in_question, "the question before the keys are cleared");
    screenshot("3-clear-keys-asked");
    x_->click(settled(
                  [&](const Element& e) {
                    return e.role == "push button" && e.name == answer && e.dialog == ok.dialog &&
                           e.window == ok.window;
                  },
                  "the question's " + answer)
                  .rect);
    EXPECT_TRUE(eventually(
        [&] {
          std::this_thread::sleep_for(250ms);
          for (const Element& e : elements())
            if (e.showing && in_question(e) && window_at(e.rect) != 0) return false;
          return true;
        },
        10s))
        << "the question stayed\n"
        << diagnostics();
  };
  ask_and_answer("Cancel");
  EXPECT_EQ(read_all(app_dir() / "keys.env"), sealed) << "Cancel changed the stored keys";
  EXPECT_TRUE(eventually(
      [&] {
        return std::abs(mean_of(clear_button) - enabled_look) < 1.5 &&
               std::abs(mean_of(save_button) - enabled_save) < 1.5;
      },
      5s))
      << "the buttons stayed greyed after Cancel: " << mean_of(clear_button) << " (enabled " << enabled_look << "), "
      << mean_of(save_button) << " (enabled " << enabled_save << ")";
  screenshot("3-clear-keys-cancelled");
  ask_and_answer("OK");
  EXPECT_TRUE(eventually([&] { return !fs::exists(app_dir() / "keys.env"); }, 10s))
      << "keys.env after OK: " << read_all(app_dir() / "keys.env");
  close("API keys");

  // 4. "?" opens About Quillorin, with the doors to Feedback, Logs and the updates dialog.
  open_settings_from_the_gear();
  press("Settings", "About Quillorin");
  dialog("About Quillorin");
  settled_in("About Quillorin", "push button", "Feedback");
  settled_in("About Quillorin", "push button", "Check for updates");
  press("About Quillorin", "Logs");
  dialog("Logs");
  EXPECT_TRUE(gone("About Quillorin")) << "the logs open in the About dialog's place";
  screenshot("4-logs");
  close("Logs");

  // 5. Ctrl+Shift held dictates; with no microphone the bar says so, then rests again as the
  // small pill, with nothing of its larger look left around it.
  open_settings_from_the_gear();
  close("Settings");
  ASSERT_TRUE(eventually([&] { return x_->rect_of(bar()).w == 160; }, 15s)) << diagnostics();
  x_->move_pointer(100, 100);
  x_->key(XK_Control_L, true);
  x_->key(XK_Shift_L, true);
  std::this_thread::sleep_for(800ms);
  x_->key(XK_Shift_L, false);
  x_->key(XK_Control_L, false);
  b = x_->rect_of(bar());
  EXPECT_TRUE(eventually([&] { return painted_within(b).w > 100; }, 10s)) << "no error look\n" << diagnostics();
  EXPECT_TRUE(bar_says("Recording start failed", 10s)) << "the bar does not say so\n" << diagnostics();
  screenshot("5-error");
  EXPECT_TRUE(eventually([&] { return log_text().find("|bar|Recording start failed") != std::string::npos; }, 10s))
      << diagnostics();
  Rect rest;
  EXPECT_TRUE(eventually(
      [&] {
        rest = painted_within(b);
        return std::abs(rest.w - 36) <= 2 && std::abs(rest.h - 9) <= 2;
      },
      20s))
      << "after the error the bar shows " << rest << " of its " << b << " window";
  screenshot("5-dormant-after-error");

  // 6. "Quit Quillorin" ends the application.
  open_settings_from_the_gear();
  press("Settings", "Quit Quillorin");
  EXPECT_EQ(app_->wait(20s), std::optional<int>(0)) << diagnostics();
}

// Theme, Hotkeys and History opened in turn from the settings, each time brought back by the
// gear: no two windows overlap. The last tool dragged away, the settings come back clear of it;
// put back exactly on its dock point, it docks again. Escape in a tool gives the keyboard back:
// to the settings beside a detached tool, to the user's own window when an attached tool hid
// them. The language list takes what is typed as it opens; a search then shows its results
// alone, with no rows of the list before it under them.
TEST_F(FirstSteps, ToolsInTurnOverlapNothingAndNoFrameShowsAnEarlierOne) {
  // The user's own application, in the top left corner away from the bar and its dialogs, has the
  // keyboard when the app starts.
  own_window_ = x_->open_plain_window({0, 0, 240, 120}, "the user's own window");
  ASSERT_TRUE(has_keyboard(own_window_)) << keyboard_diagnostics();
  start_app({{"OPENAI_API_KEY", "sk-test-first-steps"}, {"DEEPGRAM_API_KEY", "dg-test-first-steps"}});
  open_settings_from_the_gear();
  // Hidden for a tool, the settings window keeps its tree on the bus: it is told by its window.
  const Window settings = window_at(dialog("Settings").rect);
  const auto settings_hidden = [&] { return eventually([&] { return !x_->viewable(settings); }, 10s); };
  for (const auto& [button, title] : std::vector<std::pair<std::string, std::string>>{
           {"Theme", "Theme customization"}, {"Hotkeys", "Hotkeys"}, {"History", "History"}}) {
    if (!x_->viewable(settings)) open_settings_from_the_gear(true);
    press("Settings", button);
    dialog(title);
    EXPECT_TRUE(settings_hidden()) << "the settings stayed beside " << title;
    expect_apart(title + " opened");
  }
  screenshot("tools-in-turn");

  // The attached tool moved up 80 px (as the window manager moves a window), clear of the other
  // tools: detached, and the settings shown again 500 ms later, beside the bar and clear of all.
  const Element history = dialog("History");
  const Window tool = window_at(history.rect);
  const Rect docked = x_->rect_of(tool);
  // (A tool lets the moves pass that its own docking causes, for a second after the bar docked
  // it: a move then is taken for the docking's. The user moves it once more.)
  bool back = false;
  for (int attempt = 0; attempt < 3 && !back; ++attempt) {
    XMoveWindow(x_->display(), tool, docked.x, docked.y - 80 - 4 * attempt);
    XFlush(x_->display());
    back = eventually([&] { return x_->viewable(settings); }, attempt < 2 ? 3s : 10s);
  }
  EXPECT_TRUE(back) << "the settings did not come back\n" << diagnostics();
  expect_apart("the settings shown again");
  screenshot("settings-beside-a-moved-tool");

  // Put back exactly where it was docked: it docks again, and the settings hide.
  XMoveWindow(x_->display(), tool, docked.x, docked.y);
  XFlush(x_->display());
  EXPECT_TRUE(settings_hidden()) << "the tool put back on its dock point did not dock\n" << diagnostics();
  screenshot("tool-docked-again");

  // History, attached, closed; the gear shows the settings beside the two detached tools. Each,
  // picked by the user and closed with Escape, hands the keyboard to the settings: X's focus is in
  // their window, and a Tab moves their page's focus.
  close("History");
  open_settings_from_the_gear(true);
  for (const char* title : {"Hotkeys", "Theme customization"}) {
    const Window t = window_at(dialog(title).rect);
    x_->activate(t);
    ASSERT_TRUE(has_keyboard(t)) << title << " did not take the keyboard\n" << keyboard_diagnostics();
    x_->tap(XK_Escape);
    EXPECT_TRUE(gone(title)) << title << " stayed open after Escape\n" << diagnostics();
    EXPECT_TRUE(has_keyboard(settings)) << "the keyboard did not go back to the settings after " << title << "\n"
                                        << keyboard_diagnostics();
    std::string before;
    EXPECT_TRUE(eventually([&] { return !(before = focused_in("Settings")).empty(); }, 10s))
        << "nothing in the settings has the focus";
    x_->tap(XK_Tab);
    std::string after;
    EXPECT_TRUE(eventually([&] { return !(after = focused_in("Settings")).empty() && after != before; }, 10s))
        << "a Tab after " << title << " closed did not reach the settings' page: " << before << ", then " << after;
  }

  // The language list opens with its search holding the keyboard: "zh", typed at once, is searched
  // for. Escape closes it; the settings stay hidden for the attached tool, so the keyboard goes
  // back to the user's own window.
  const auto open_language = [&] {
    x_->click(settled([](const Element& e) { return e.role == "push button" && e.name == "Input language: English"; },
                      "the input language", "Settings")
                  .rect);
    dialog("Input language");
  };
  open_language();
  x_->type("zh");
  settled([](const Element& e) { return e.name == "Search languages" && e.text == "zh"; }, "\"zh\" in the search",
          "Input language", true);
  settled_in("Input language", "push button", "Chinese (Simplified)");
  screenshot("language-typed-at-once");
  x_->tap(XK_Escape);
  EXPECT_TRUE(gone("Input language")) << "the language list stayed open after Escape\n" << diagnostics();
  EXPECT_TRUE(has_keyboard(own_window_)) << "the keyboard did not go back to the user's window\n"
                                         << keyboard_diagnostics();

  // The language list: "g" lists many, "ge" two; below those two the card shows nothing else.
  open_settings_from_the_gear(true);
  open_language();
  x_->click(
      settled([](const Element& e) { return e.name == "Search languages"; }, "the search field", "Input language", true)
          .rect);
  x_->type("g");
  settled_in("Input language", "push button", "Bulgarian");
  x_->type("e");
  const Element georgian = settled_in("Input language", "push button", "Georgian");
  EXPECT_TRUE(eventually(
      [&] {
        for (const Element& e : elements("Input language"))
          if (e.showing && e.name == "Bulgarian") return false;
        return true;
      },
      10s));
  const Rect card = x_->rect_of(window_at(georgian.rect));
  const Rect below{georgian.rect.x, georgian.rect.y + georgian.rect.h + 8, georgian.rect.w - 12,
                   card.y + card.h - 16 - (georgian.rect.y + georgian.rect.h + 8)};
  // Each pixel the card's own colour, the one at the area's top left.
  std::string odd;
  EXPECT_TRUE(eventually(
      [&] {
        const Pixels p = x_->pixels(below);
        odd.clear();
        if (p.rgb.empty()) return false;
        const auto* first = p.at(0, 0);
        for (int y = 0; y < p.height && odd.empty(); ++y)
          for (int x = 0; x < p.width && odd.empty(); ++x) {
            const auto* c = p.at(x, y);
            if (std::abs(c[0] - first[0]) + std::abs(c[1] - first[1]) + std::abs(c[2] - first[2]) > 2)
              odd = std::to_string(below.x + x) + "," + std::to_string(below.y + y);
          }
        return odd.empty();
      },
      5s))
      << "an earlier frame's pixel under the results at " << odd << " (in " << below << ")";
  screenshot("language-search");
}

}  // namespace
