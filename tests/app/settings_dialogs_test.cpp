// The settings dialogs of the real application under Xvfb with openbox, a private PulseAudio
// server and a session bus, driven as a user would through XTest: the gear opens the settings,
// their buttons open the theme, language, privacy and hotkeys dialogs, and the setup warning opens
// the keys view. Every click lands where the accessibility bus shows the element. Each change
// must reach config.json (or keys.env) and the bar: the theme's border on the bar's pixels, the
// privacy badge, a new hotkey that then runs a dictation against the fake speech service on the
// local-runtime address 127.0.0.1:8710, and the setup warning gone once a typed key is stored
// sealed. Screenshots of each dialog go to the build folder's test-artifacts/dialogs.
#include <gtest/gtest.h>
#include <X11/keysym.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "support/app_session.h"
#include "support/fake_speech_peer.h"
#include "support/page_elements.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillorin::testing::AppSession;
using quillorin::testing::Element;
using quillorin::testing::FakeSpeechPeer;
using quillorin::testing::named;
using quillorin::testing::Pixels;
using quillorin::testing::Rect;
using quillorin::testing_process::read_all;
using Match = std::function<bool(const Element&)>;

constexpr const char* kWarning = "No OpenAI API key is configured. Click to add your own key and enable dictation.";
constexpr const char* kSpoken = "settings reached the bar";

class SettingsDialogs : public AppSession {
 protected:
  SettingsDialogs()
      : AppSession("settings-dialogs",
                   quillorin::testing::kPulse | quillorin::testing::kSessionBus | quillorin::testing::kAppFolder) {}

  void prepare() override { artifacts_ = quillorin::testing::screenshot_dir("dialogs"); }

  nlohmann::json config() const { return nlohmann::json::parse(read_all(app_dir() / "config.json"), nullptr, false); }
  std::string config_text(const std::string& key) const {
    const auto c = config();
    if (!c.is_object() || !c.contains(key)) return "";
    return c[key].is_string() ? c[key].get<std::string>() : c[key].dump();
  }

  void start_app(const std::map<std::string, std::string>& extra) {
    // The accessibility registry answers before the application starts, so that it registers at once.
    ASSERT_TRUE(quillorin::testing::program_screen().ok()) << "no accessibility bus";
    auto env = quillorin::testing::accessible_env(base_env(), session_bus_);
    env["QUILLORIN_RELAY_DISABLED"] = "1";
    for (const auto& [k, v] : extra) env[k] = v;
    ASSERT_NO_FATAL_FAILURE(launch(env));
    ASSERT_TRUE(started_up_within(60s)) << diagnostics();
    ASSERT_TRUE(eventually([&] { return bar() != 0; }, 20s)) << diagnostics();
  }

  std::string diagnostics() {
    return "elements:\n" + quillorin::testing::describe(elements(true)) + log_text() + app_err();
  }

  static std::vector<Element> elements(bool with_text, const quillorin::testing::WindowFilter& windows = {}) {
    quillorin::testing::Look look;
    look.with_text = with_text;
    look.windows = windows;
    return quillorin::testing::program_screen().elements("quillorin", look);
  }

  // The bar: the application's one viewable window at most 40 px tall.
  Window bar() {
    for (Window w : x_->clients())
      if (x_->viewable(w) && x_->rect_of(w).h <= 40) return w;
    return 0;
  }

  // Whether a viewable window holds the middle of `r` (a hidden window keeps its elements).
  bool on_screen(const Rect& r) {
    for (Window w : x_->clients()) {
      if (!x_->viewable(w)) continue;
      const Rect o = x_->rect_of(w);
      if (r.cx() >= o.x && r.cx() < o.x + o.w && r.cy() >= o.y && r.cy() < o.y + o.h) return true;
    }
    return false;
  }

  std::optional<Element> shown(const Match& match, bool with_text = false) {
    const auto all = elements(with_text, [&](const Rect& r) { return on_screen(r); });
    for (const auto& e : all)
      if (!e.rect.empty() && match(e) && on_screen(e.rect)) return e;
    return std::nullopt;
  }

  // Waits for an element on the screen, then for it to stay where it is (a dialog's window is
  // fitted and moved into its place after it first shows).
  Element wait_for(const Match& match, const std::string& what, bool with_text = false,
                   std::chrono::milliseconds limit = 20s) {
    // A reading of the tree is many bus round trips for the web process: the stable wait's
    // quarter second between reads will do.
    std::optional<Element> e;
    std::optional<Rect> at;
    const bool found = quillorin::testing_process::eventually_stable(
        [&]() -> std::optional<Rect> {
          e = shown(match, with_text);
          return e ? std::optional<Rect>(e->rect) : std::nullopt;
        },
        at, limit, app_.get(), [](const std::optional<Rect>& r) { return r.has_value(); });
    // Nothing after a missing element can run: the test ends here.
    if (!found) throw std::runtime_error(what + " did not show\n" + diagnostics());
    return *e;
  }

  void click_on(const Match& match, const std::string& what) { x_->click(wait_for(match, what).rect); }

  // A dialog, once shown and settled: its frame's element (named by its title).
  Element wait_dialog(const std::string& title) {
    const Element d = wait_for(named("dialog", title), "the dialog '" + title + "'");
    // The pointer goes to it as a hand reaches for what opened: off them, the settings close
    // after 8 s, which the slow looks at the tree of a loaded machine can outlast.
    x_->move_pointer(d.rect.cx(), d.rect.y + 6);
    // Its content's last frame: the pixels stay as they are.
    std::vector<std::uint8_t> look;
    EXPECT_TRUE(
        quillorin::testing_process::eventually_stable([&] { return x_->pixels(d.rect).rgb; }, look, 10s, app_.get()))
        << "the dialog '" << title << "' kept repainting";
    return d;
  }

  void close_dialog(const std::string& title) {
    click_on(named("push button", "Close", title), "the Close button of '" + title + "'");
    EXPECT_TRUE(eventually(
        [&] {
          // A look at the tree is many bus round trips: a few a second (the rate, not a wait).
          std::this_thread::sleep_for(230ms);
          return !shown(named("dialog", title));
        },
        10s))
        << title << " stayed\n"
        << diagnostics();
  }

  // The gear appears on the hovered bar; a click on it opens the settings, or shows them again
  // when a tool opened from them had hidden them.
  void open_settings_from_the_gear() {
    // Shown already, the gear would close them.
    if (shown(named("dialog", "Settings"))) return;
    // The wide bar with nothing open brings the settings back on a mere hover, and the click
    // would close them again: the gear is for the bar at its usual width.
    EXPECT_TRUE(eventually([&] { return x_->rect_of(bar()).w == 160; }, 15s)) << diagnostics();
    const Rect b = x_->rect_of(bar());
    x_->move_pointer(b.cx() - 20, b.y + b.h - 5);
    x_->move_pointer(b.cx(), b.y + b.h - 5);
    click_on([&](const Element& e) { return e.role == "push button" && e.name == "Settings" && e.dialog.empty(); },
             "the gear");
    wait_dialog("Settings");
  }

  void screenshot(const std::string& name) { x_->screenshot(artifacts_ / (name + ".png")); }

  // Pixels of the bar's window (its glow included) that `pick` takes.
  int bar_pixels(const std::function<bool(int r, int g, int b)>& pick) {
    Rect b = x_->rect_of(bar());
    const Pixels p = x_->pixels(b);
    int n = 0;
    for (int y = 0; y < p.height; ++y)
      for (int xx = 0; xx < p.width; ++xx) {
        const auto* c = p.at(xx, y);
        n += pick(c[0], c[1], c[2]) ? 1 : 0;
      }
    return n;
  }

  fs::path artifacts_;
};

// The privacy badge's red (#fc8181 at 0.9 over the bar) and the Neon theme's magenta border.
bool badge_red(int r, int g, int b) { return r > 200 && g > 95 && g < 165 && b > 95 && b < 165 && r - g > 60; }
bool neon_magenta(int r, int g, int b) { return r > 170 && g < 90 && b > 140; }
// The privacy border (#9a82dc at 0.7 over the bar's dark background).
bool privacy_purple(int r, int g, int b) {
  return r > 80 && r < 160 && g > 60 && g < 135 && b > 130 && r > g && b - g > 40;
}

TEST_F(SettingsDialogs, EachDialogsChangeReachesTheConfigAndTheBarAndTheNewHotkeyDictates) {
  FakeSpeechPeer peer(8710);
  quillorin::testing::answer_each_dictation(peer, kSpoken);
  // Privacy off, its route already the local runtime: turning privacy on sends speech there.
  write_config(quillorin::testing::local_runtime_config(false));
  start_app({{"OPENAI_API_KEY", "sk-test-settings-dialogs"}, {"DEEPGRAM_API_KEY", "dg-test-settings-dialogs"}});

  open_settings_from_the_gear();
  screenshot("app-settings-main");
  // A tone button says whether it is the chosen one, so the tree may give it as a toggle button.
  click_on(
      [](const Element& e) {
        return (e.role == "push button" || e.role == "toggle button") && e.name == "Informal" && e.dialog == "Settings";
      },
      "the casual tone");
  EXPECT_TRUE(eventually([&] { return config_text("tone") == "2"; }, 10s)) << read_all(app_dir() / "config.json");

  // Theme: a preset recolours the bar's border at once.
  EXPECT_EQ(bar_pixels(neon_magenta), 0);
  click_on(named("push button", "Theme", "Settings"), "Theme");
  wait_dialog("Theme customization");
  screenshot("app-settings-theme");
  click_on([](const Element& e) { return e.role == "push button" && e.name.find("Neon") != std::string::npos; },
           "the Neon preset");
  EXPECT_TRUE(eventually([&] { return config_text("theme_color") == "#0a0018"; }, 10s))
      << read_all(app_dir() / "config.json");
  EXPECT_TRUE(eventually([&] { return bar_pixels(neon_magenta) > 20; }, 10s)) << "the bar kept its colours";
  screenshot("app-settings-theme-applied");
  close_dialog("Theme customization");

  // Language: the input language picked from the list.
  open_settings_from_the_gear();
  click_on(
      [](const Element& e) {
        return e.role == "push button" && e.name == "Input language: English" && e.dialog == "Settings";
      },
      "the input language");
  wait_dialog("Input language");
  screenshot("app-settings-language");
  click_on(named("push button", "German", "Input language"), "German");
  EXPECT_TRUE(eventually([&] { return config_text("language") == "de"; }, 10s)) << read_all(app_dir() / "config.json");
  if (shown(named("dialog", "Input language"))) close_dialog("Input language");

  // Privacy: turned on in its dialog, the bar shows its badge.
  open_settings_from_the_gear();
  EXPECT_EQ(bar_pixels(privacy_purple), 0);
  EXPECT_EQ(bar_pixels(badge_red), 0);
  click_on(named("push button", "Privacy", "Settings"), "Privacy");
  wait_dialog("Privacy & settings");
  screenshot("app-settings-privacy");
  click_on([](const Element& e) { return e.role == "check box" && e.dialog == "Privacy & settings"; },
           "the privacy mode box");
  EXPECT_TRUE(eventually([&] { return config_text("privacy_mode") == "true"; }, 10s))
      << read_all(app_dir() / "config.json");
  // The bar's privacy border at once; its badge on the hovered bar.
  EXPECT_TRUE(eventually([&] { return bar_pixels(privacy_purple) > 10; }, 10s)) << "no privacy border on the bar";
  const Rect b = x_->rect_of(bar());
  // (the resting bar is a small pill at the bottom of its window)
  x_->move_pointer(b.cx() - 20, b.y + b.h - 5);
  x_->move_pointer(b.cx(), b.y + b.h - 5);
  EXPECT_TRUE(eventually([&] { return bar_pixels(badge_red) > 4; }, 10s)) << "no privacy badge on the bar";
  screenshot("app-settings-privacy-on");
  close_dialog("Privacy & settings");

  // Hotkeys: F8 captured as the momentary hotkey.
  open_settings_from_the_gear();
  click_on(named("push button", "Hotkeys", "Settings"), "Hotkeys");
  wait_dialog("Hotkeys");
  screenshot("app-settings-hotkeys");
  click_on(
      [](const Element& e) {
        return e.role == "push button" && e.name == "Momentary hotkey: Ctrl + Shift" && e.dialog == "Hotkeys";
      },
      "the hotkey box");
  wait_for(named("push button", "Cancel", "Hotkeys"), "the capture's Cancel button");
  x_->tap(XK_F8);
  EXPECT_TRUE(eventually([&] { return config_text("hotkey") == "F8" && config_text("hotkey_value") == "F8"; }, 10s))
      << read_all(app_dir() / "config.json");
  wait_for(named("push button", "Momentary hotkey: F8", "Hotkeys"), "the new hotkey's label");
  screenshot("app-settings-hotkeys-captured");
  close_dialog("Hotkeys");
  open_settings_from_the_gear();
  close_dialog("Settings");

  // The new hotkey, held, dictates through the local runtime that privacy mode chose.
  const std::size_t before = peer.requests().size();
  x_->key(XK_F8, true);
  const bool connected = peer.wait_for_requests(before + 1, 15s);
  EXPECT_TRUE(connected) << diagnostics();
  // Held for the length of a short phrase, as a hand holds it: nothing is waited for.
  std::this_thread::sleep_for(800ms);
  x_->key(XK_F8, false);
  EXPECT_TRUE(eventually([&] { return read_all(app_dir() / "history.txt").find(kSpoken) != std::string::npos; }, 30s))
      << diagnostics();
  EXPECT_NE(log_text().find("privacy_profile=local_runtime privacy_route=local_runtime"), std::string::npos);
}

TEST_F(SettingsDialogs, AKeyTypedIntoTheKeysViewIsStoredSealedAndTheWarningGoes) {
  start_app({});
  // Without a key the settings open by themselves, warning first; closed, the gear brings them.
  wait_dialog("Settings");
  const auto warning = [](const Element& e) {
    return e.role == "push button" && e.name.find(kWarning) != std::string::npos;
  };
  wait_for(warning, "the setup warning");
  close_dialog("Settings");
  open_settings_from_the_gear();
  screenshot("app-settings-setup-warning");

  click_on(warning, "the setup warning");
  wait_dialog("API keys");
  wait_for([](const Element& e) { return e.text == "No OpenAI API key is configured." && e.dialog == "API keys"; },
           "the keys view's own warning", true);
  screenshot("app-settings-keys");
  const std::string typed = "sk-Xvfb-typed-0123456789";
  const Element field = wait_for(named("password text", "OpenAI API key", "API keys"), "the OpenAI key field");
  x_->click(field.rect);
  // The keys go to the window that has the focus: the one the click gave it to.
  EXPECT_TRUE(eventually(
      [&] {
        const Rect w = x_->rect_of(x_->active());
        return field.rect.cx() >= w.x && field.rect.cx() < w.x + w.w && field.rect.cy() >= w.y &&
               field.rect.cy() < w.y + w.h;
      },
      10s))
      << "the keys view did not take the focus\n"
      << diagnostics();
  x_->type(typed);
  x_->tap(XK_Return);

  // Sealed in keys.env, never in clear; the view says so and its own warning went.
  EXPECT_TRUE(eventually(
      [&] {
        const std::string keys = read_all(app_dir() / "keys.env");
        return keys.find("OPENAI_API_KEY=") != std::string::npos && keys.find("dpapi:") != std::string::npos;
      },
      10s))
      << read_all(app_dir() / "keys.env") << diagnostics();
  wait_for([](const Element& e) { return e.text == "Keys saved." && e.dialog == "API keys"; }, "the saved status",
           true);
  EXPECT_FALSE(shown([](const Element& e) { return e.text == "No OpenAI API key is configured."; }, true))
      << diagnostics();
  screenshot("app-settings-keys-saved");
  for (const fs::path& f :
       {app_dir() / "keys.env", app_dir() / "activity_logs.txt", app_dir() / "config.json", dir_ / "app.err"}) {
    EXPECT_EQ(read_all(f).find(typed), std::string::npos) << f;
  }

  // Back in the settings, the setup warning has gone.
  close_dialog("API keys");
  open_settings_from_the_gear();
  EXPECT_FALSE(shown(warning)) << diagnostics();
  screenshot("app-settings-warning-gone");
}

}  // namespace
