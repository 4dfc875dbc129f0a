// One user's session with the real application, start to finish, on a private display with openbox
// and a private PulseAudio microphone that hears synthesised speech. The user works through XTest
// and xdotool: the default chord, the record orb, the gear and the settings dialog. The speech
// service (local runtime on 127.0.0.1:8710), the relay and the usage collector are loopback peers
// that record every request; the text goes to a GTK text view and to xterm of other processes.
//
// One application start carries every step, in this order:
//   1. privacy mode on, local runtime: a momentary dictation reaches the text view, nothing
//      reaches the relay, no milestone is sent;
//   2. privacy mode turned off in the settings dialog: the next dictation goes to the relay and is
//      translated and rewritten there;
//   3. a toggle dictation started and ended with the orb lands in xterm;
//   4. the xterm closed during a recording: the text is left on the clipboard;
//   5. the relay stalls: the run's deadline passes, the transcript is inserted as the fallback and
//      the user's clipboard is as it was;
//   6. a momentary dictation with the default chord lands exactly in urxvt, which takes that chord
//      pressed alone as the start of a keycap mode;
//   7. under a Russian layout (no Latin letters) a dictation lands in a page of Chromium.
// The application's wall clock (libfaketime; its monotonic clock stays real) moves past the next UTC midnight between 3
// and 4, so the milestones are seen once per UTC day on each side of it. Every event the collector got is checked for
// what it may carry: its own fields only, and never dictated text, a key or a file's content. Screenshots of each step
// go to test-artifacts/e2e in the build folder.
#include <gtest/gtest.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <unistd.h>

#include <ctime>
#include <functional>
#include <set>
#include <thread>

#include "core/json.h"
#include "support/app_session.h"
#include "support/browser_page.h"
#include "support/fake_speech_peer.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillorin::testing::AppSession;
using quillorin::testing::FakeHttpReply;
using quillorin::testing::FakeLiveScript;
using quillorin::testing::FakeSpeechPeer;
using quillorin::testing::LiveStep;
using quillorin::testing::RecordedRequest;
using quillorin::testing_process::Child;
using quillorin::testing_process::read_all;

constexpr const char* kSpoken = "hello from the test";
// What the peers answer: the speech service's transcripts, the relay's translation and rewrite.
constexpr const char* kLocalTranscript = "hello from the test";
constexpr const char* kGermanTranscript = "hallo aus dem test";
constexpr const char* kTranslation = "hello out of the test";
constexpr const char* kRewrite = "Hello out of the test.";
constexpr const char* kUserClipboard = "the user's own clipboard";
// A credential the application holds (the customer endpoint's, unused on these routes).
constexpr const char* kCustomerAuth = "Bearer e2e-customer-secret-7f3a";
constexpr const char* kFakeTime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";

using quillorin::testing::Rect;

std::string chat_reply(const std::string& content) {
  return quillorin::core::Json{
      {"choices",
       quillorin::core::Json::array(
           {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}, {"finish_reason", "stop"}}})}}
      .dump();
}

bool is_translation(const RecordedRequest& r) {
  return r.body.find("professional translation engine") != std::string::npos;
}

class UserSession : public AppSession {
 protected:
  UserSession() : AppSession("e2e", quillorin::testing::kPulse | quillorin::testing::kAppFolder) {}

  void prepare() override {
    if (!fs::exists(kFakeTime)) GTEST_SKIP() << "libfaketime is not installed (scripts/bootstrap)";
    artifacts_ = quillorin::testing::screenshot_dir("e2e");
    set_clock_offset(0);
  }

  void TearDown() override {
    app_.reset();
    xterm_.reset();
    entry_.reset();
    urxvt_.reset();
    chromium_.reset();
    if (dpy_ != nullptr) (void)run({"/usr/bin/setxkbmap", "us"});
    AppSession::TearDown();
  }

  // ---- files and processes -------------------------------------------------------------------

  std::string xterm_text() const { return read_all(dir_ / "xterm.txt"); }
  std::string diagnostics() const { return "activity log:\n" + log_text() + "app:\n" + app_err(); }

  Env tool_env() const { return base_env(); }

  /// Runs a tool to its end; answers what it wrote (standard output and error).
  std::string run(const std::vector<std::string>& argv, int* code = nullptr) {
    const fs::path out = dir_ / "tool.out";
    Child tool(argv, tool_env(), dir_, out);
    const auto rc = tool.wait(30s);
    if (code != nullptr) *code = rc.value_or(-1);
    return read_all(out);
  }

  // The application's wall clock runs `seconds` ahead of the real one (libfaketime reads the
  // file again at a clock reading more than a second after its last reading of it).
  void set_clock_offset(long seconds) {
    const fs::path tmp = dir_ / "faketime.tmp";
    std::ofstream(tmp) << (seconds >= 0 ? "+" : "") << seconds << "\n";
    fs::rename(tmp, dir_ / "faketime");
  }

  void start_app(const std::map<std::string, std::string>& extra) {
    auto env = tool_env();
    env["LD_PRELOAD"] = kFakeTime;
    env["FAKETIME_TIMESTAMP_FILE"] = (dir_ / "faketime").string();
    env["FAKETIME_CACHE_DURATION"] = "1";
    env["FAKETIME_DONT_FAKE_MONOTONIC"] = "1";
    env["NO_FAKE_STAT"] = "1";
    for (const auto& [k, v] : extra) env[k] = v;
    ASSERT_NO_FATAL_FAILURE(launch(env));
    ASSERT_TRUE(started_up_within(90s)) << diagnostics();
  }

  // ---- the desktop ---------------------------------------------------------------------------

  std::vector<Window> clients() { return quillorin::testing::client_windows(dpy_); }
  bool viewable(Window w) { return quillorin::testing::viewable(dpy_, w); }
  Rect rect_of(Window w) { return quillorin::testing::rect_of(dpy_, w); }

  std::string class_of(Window w) {
    XClassHint hint{};
    if (XGetClassHint(dpy_, w, &hint) == 0) return "";
    std::string out = hint.res_class != nullptr ? hint.res_class : "";
    if (hint.res_name != nullptr) XFree(hint.res_name);
    if (hint.res_class != nullptr) XFree(hint.res_class);
    return out;
  }

  /// The viewable client window whose class is `cls` (0 when there is none).
  Window window_of_class(const std::string& cls) {
    for (Window w : clients())
      if (viewable(w) && class_of(w) == cls) return w;
    return 0;
  }

  Window active_window() { return quillorin::testing::active_window(dpy_); }

  // The application's windows: the bar is at most 40 px tall, the dialogs are taller.
  Window bar() {
    for (Window w : clients())
      if (viewable(w) && class_of(w) == "Quillorin" && rect_of(w).h <= 40) return w;
    return 0;
  }
  Window dialog() {
    for (Window w : clients())
      if (viewable(w) && class_of(w) == "Quillorin" && rect_of(w).h > 40) return w;
    return 0;
  }

  /// Starts the terminal /usr/bin/`name` into `slot`, its shell writing the keys it reads to
  /// `name`.txt, and waits for its window (of `window_class`) in `term` and for that file.
  void start_terminal(std::unique_ptr<Child>& slot, const std::string& name, const std::string& window_class,
                      Window& term) {
    const fs::path out = dir_ / (name + ".txt");
    const fs::path err = dir_ / (name + ".err");
    slot =
        std::make_unique<Child>(std::vector<std::string>{"/usr/bin/" + name, "-geometry", "80x10+600+80", "-e", "sh",
                                                         "-c", "stty -echo -icanon min 1; exec cat > " + out.string()},
                                tool_env(), dir_, err);
    ASSERT_TRUE(eventually([&] { return (term = window_of_class(window_class)) != 0; }, 20s)) << read_all(err);
    ASSERT_TRUE(eventually([&] { return fs::exists(out); }, 20s));
  }

  /// Brings `w` to the front as the user would through the window manager.
  void activate(Window w) {
    run({"/usr/bin/xdotool", "windowactivate", "--sync", std::to_string(w)});
    ASSERT_TRUE(eventually([&] { return active_window() == w; }, 10s)) << "window " << w << " did not become active";
  }

  void move_pointer(int x, int y) { quillorin::testing::move_pointer(dpy_, x, y); }
  void button(bool down) { quillorin::testing::press_button(dpy_, down); }
  /// The centre of the pixels of `r` that `match` (r, g, b) selects; nullopt when there are fewer
  /// than `least`.
  std::optional<std::pair<int, int>> find_pixels(const Rect& r, const std::function<bool(int, int, int)>& match,
                                                 int least = 6) {
    if (r.empty()) return std::nullopt;
    const quillorin::testing::Pixels p = quillorin::testing::read_pixels(dpy_, r);
    if (p.rgb.empty()) return std::nullopt;
    long sx = 0, sy = 0, n = 0;
    for (int y = 0; y < p.height; ++y) {
      for (int x = 0; x < p.width; ++x) {
        const auto* c = p.at(x, y);
        if (match(c[0], c[1], c[2])) {
          sx += x;
          sy += y;
          ++n;
        }
      }
    }
    if (n < least) return std::nullopt;
    return std::make_pair(r.x + static_cast<int>(sx / n), r.y + static_cast<int>(sy / n));
  }

  void shot(const std::string& name) {
    EXPECT_TRUE(quillorin::testing::screenshot(dpy_, artifacts_ / (name + ".png")));
  }

  std::string clipboard() { return run({"/usr/bin/xclip", "-o", "-selection", "clipboard"}); }

  /// The status line the bar showed as `text` (each change of it is an activity-log line).
  bool bar_said(const std::string& text) { return log_text().find("|bar|" + text + "\n") != std::string::npos; }
  bool wait_bar_said(const std::string& text, std::chrono::milliseconds limit = 40s) {
    return eventually([&] { return bar_said(text); }, limit);
  }
  bool run_ended(int id) {
    return log_text().find("|info|pipeline|pipeline_run_end run_id=" + std::to_string(id) + "\n") != std::string::npos;
  }

  // ---- speaking ------------------------------------------------------------------------------

  /// Plays the spoken words into the microphone and waits until they have played.
  void speak() { AppSession::speak(kSpoken); }

  /// Waits until `peer` has taken one more live session than `sessions` (recording has started).
  // Whether the bar has told that a toggle session started.
  bool logged_toggle_start() { return log_text().find("|info|recording|toggle_session_started") != std::string::npos; }
  bool wait_live_session(FakeSpeechPeer& peer, std::size_t sessions) {
    return eventually([&] { return live_sessions(peer) > sessions; }, 20s);
  }
  static std::size_t live_sessions(FakeSpeechPeer& peer) {
    std::size_t n = 0;
    for (const auto& r : peer.requests()) n += r.websocket;
    return n;
  }

  /// A momentary dictation: the chord held while the words play into the microphone, with
  /// `during` run once the recording has begun.
  void hold_chord_and_speak(FakeSpeechPeer& peer, const std::function<void()>& during = {}) {
    const std::size_t before = live_sessions(peer);
    chord(true);
    EXPECT_TRUE(wait_live_session(peer, before)) << diagnostics();
    if (during) during();
    speak();
    chord(false);
  }

  // ---- the bar -------------------------------------------------------------------------------

  Rect wait_bar() {
    Rect b;
    EXPECT_TRUE(eventually(
        [&] {
          Window w = bar();
          b = w != 0 ? rect_of(w) : Rect{};
          return w != 0 && b.w > 0;
        },
        30s))
        << diagnostics();
    return b;
  }

  /// The bar's window without its border and the window's bottom margin.
  static Rect inner(const Rect& r) { return {r.x + 3, r.y + 3, r.w - 6, r.h - 6}; }

  // The record orb in the default theme's toggle colour, in the bar's left part.
  std::optional<std::pair<int, int>> find_orb() {
    const Rect b = inner(rect_of(bar()));
    return find_pixels({b.x, b.y, b.w * 4 / 10, b.h},
                       [](int r, int g, int bl) { return bl > r + 60 && bl > 120 && g < bl; });
  }

  // The gear's blue-grey, in the bar's right part.
  std::optional<std::pair<int, int>> find_gear() {
    const Rect b = inner(rect_of(bar()));
    return find_pixels({b.x + b.w * 6 / 10, b.y, b.w * 4 / 10, b.h},
                       [](int r, int g, int bl) { return g > r && bl > r + 10 && g > 90; });
  }

  /// Clicks what `find` shows once it has stayed in one place under the pointer for a while (the
  /// bar's width follows the hover and the status line; a dialog fits its height to its content).
  void click_when_still(const std::function<std::optional<std::pair<int, int>>()>& find, const std::string& what,
                        const std::function<void()>& nudge = {}) {
    std::optional<std::pair<int, int>> at;
    int same = 0;
    const bool found = eventually(
        [&] {
          const auto now = find();
          if (!now && nudge) nudge();
          same = now && now == at ? same + 1 : 0;
          at = now;
          if (at) move_pointer(at->first, at->second);
          if (same >= 3) return true;
          // Still means the same place over three looks this far apart.
          std::this_thread::sleep_for(120ms);
          return false;
        },
        15s);
    if (!found) shot("failed-no-" + what);
    ASSERT_TRUE(found) << "no " << what << " to click\n" << diagnostics();
    button(true);
    std::this_thread::sleep_for(quillorin::testing::kButtonHold);
    button(false);
  }

  /// Hovers the bar, then clicks what `find` shows on it (hovering again while it shows nothing:
  /// the bar's window changes size under the pointer, which may end the hover).
  void click_on_bar(const std::function<std::optional<std::pair<int, int>>()>& find, const std::string& what) {
    auto hover = [&] {
      const Rect b = rect_of(bar());
      move_pointer(b.x + b.w / 2 - 10, b.y + b.h - 6);
      move_pointer(b.x + b.w / 2, b.y + b.h - 6);
    };
    wait_bar();
    hover();
    click_when_still(find, what, hover);
  }

  fs::path artifacts_;
  std::unique_ptr<Child> xterm_;
  std::unique_ptr<Child> urxvt_;
  std::unique_ptr<Child> chromium_;
};

// ---- what the collector got ------------------------------------------------------------------

struct Event {
  quillorin::core::Json json;
  std::string text;
  std::string name() const { return json.value("event_name", ""); }
  std::string day() const { return json.value("event_time", "").substr(0, 10); }
};

std::vector<Event> events_of(const FakeSpeechPeer& collector) {
  std::vector<Event> out;
  for (const auto& r : collector.requests()) {
    if (r.method != "POST" || r.target != "/metrics/event") continue;
    out.push_back({quillorin::core::Json::parse(r.body, nullptr, false), r.body});
  }
  return out;
}

std::vector<Event> milestones(const std::vector<Event>& events) {
  std::vector<Event> out;
  for (const auto& e : events)
    if (e.name().rfind("dictation_", 0) == 0) out.push_back(e);
  return out;
}

// An event holds the record's fields and its own, each a short text of its kind, and nothing
// that came from the user: no dictated or returned text, no key, no file's content.
void expect_clean(const Event& e, const std::vector<std::string>& never) {
  static const std::set<std::string> fields = {
      "event_name",       "site_id",    "event_id",     "event_time", "page_name",   "page_path",
      "page_url",         "page_title", "event_source", "install_id", "app_version", "first_seen_version",
      "previous_version", "lifecycle",  "outcome",      "source",     "result",      "current_version",
      "target_version"};
  ASSERT_TRUE(e.json.is_object()) << e.text;
  for (const auto& [k, v] : e.json.items()) {
    EXPECT_TRUE(fields.count(k) == 1) << "field " << k << " in " << e.text;
    EXPECT_TRUE(v.is_null() || (v.is_string() && v.get<std::string>().size() <= 64)) << k << " in " << e.text;
  }
  for (const auto& s : never) {
    if (s.size() < 4) continue;
    EXPECT_EQ(e.text.find(s), std::string::npos) << "\"" << s << "\" in " << e.text;
  }
}

// The UTC date `seconds` from now, as the page writes it (YYYY-MM-DD).
std::string utc_day(long seconds) {
  const std::time_t t = std::time(nullptr) + seconds;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

TEST_F(UserSession, FromAPrivateDictationToAStalledRelay) {
  FakeSpeechPeer local(8710);
  FakeSpeechPeer relay;
  FakeSpeechPeer collector;
  collector.set_path_reply("/metrics/event", {204, "", "text/plain"});

  FakeLiveScript local_live;
  local_live.after_close_stream = {
      LiveStep{quillorin::testing::live_result_json(kLocalTranscript, 0.97, true, "en"), 0ms, 0}};
  local.set_live_script(local_live);
  local.set_listen_reply({200, quillorin::testing::prerecorded_json(kLocalTranscript, 0.97, "en")});
  FakeLiveScript relay_live;
  relay_live.after_close_stream = {
      LiveStep{quillorin::testing::live_result_json(kGermanTranscript, 0.95, true, "de"), 0ms, 0}};
  relay.set_live_script(relay_live);
  relay.set_listen_reply({200, quillorin::testing::prerecorded_json(kGermanTranscript, 0.95, "de")});
  std::atomic<bool> relay_stalls{false};
  relay.set_path_responder("/rewrite", [&](const RecordedRequest& r) {
    FakeHttpReply reply{200, chat_reply(is_translation(r) ? kTranslation : kRewrite)};
    reply.never_answer = relay_stalls.load();
    return reply;
  });

  // The user speaks German and wants English; privacy mode is on over the local runtime.
  std::ofstream(app_dir() / "config.json") << R"({"privacy_mode": true, "privacy_compliance_profile": "local_runtime",
      "privacy_local_runtime_enabled": true, "language": "de", "output_language": "en", "device": "",
      "check_updates_on_startup": false, "privacy_customer_endpoint_auth": ")"
                                           << kCustomerAuth << R"("})";
  // The text view first: it takes the focus (the bar never activates).
  ASSERT_NO_FATAL_FAILURE(start_entry());
  start_app({{"QUILLORIN_RELAY_URL", relay.http_base()},
             {"QUILLORIN_TELEMETRY_HOST", "127.0.0.1:" + std::to_string(collector.port())}});
  ASSERT_TRUE(eventually([&] { return !events_of(collector).empty(); }, 30s)) << "no lifecycle event\n"
                                                                              << diagnostics();
  const Window entry = window_of_class("Insertion_text_entry");
  ASSERT_NE(entry, 0u);
  wait_bar();
  shot("01-started");

  {
    SCOPED_TRACE("1. privacy mode, local runtime");
    activate(entry);
    hold_chord_and_speak(local);
    ASSERT_TRUE(eventually([&] { return entry_text() == std::string(kLocalTranscript) + " "; }, 30s))
        << "entry: [" << entry_text() << "]\n"
        << diagnostics();
    ASSERT_TRUE(eventually([&] { return run_ended(1); }, 10s)) << diagnostics();
    shot("02-private-dictation");
    EXPECT_TRUE(relay.requests().empty()) << "the relay was reached in privacy mode";
    EXPECT_NE(log_text().find("privacy_profile=local_runtime privacy_route=local_runtime"), std::string::npos);
    EXPECT_EQ(log_text().find("rewrite_frontend_invoke_dispatch"), std::string::npos) << "a rewrite in privacy mode";
    EXPECT_NE(read_all(app_dir() / "history.txt").find(std::string("\"text\":\"") + kLocalTranscript + " \""),
              std::string::npos);
    EXPECT_TRUE(milestones(events_of(collector)).empty()) << "a milestone in privacy mode";
  }

  {
    SCOPED_TRACE("2. privacy mode off in the dialog; relay with translation and rewrite");
    Window settings = 0;
    auto settings_shown = [&] { return (settings = dialog()) != 0 && rect_of(settings).h > 120; };
    // A click that lands while the hovered bar is still changing its look is lost, and the user
    // clicks the gear again.
    for (int attempt = 0; attempt < 2 && !settings_shown(); ++attempt) {
      click_on_bar([&] { return find_gear(); }, "gear");
      shot("03-gear-clicked");
      (void)eventually(settings_shown, 10s);
    }
    ASSERT_TRUE(settings_shown()) << diagnostics();
    shot("04-settings-privacy-on");
    // The privacy toggle: the purple button at the footer's left.
    click_when_still(
        [&] {
          const Rect d = rect_of(settings);
          return find_pixels(
              {d.x, d.y + d.h / 2, d.w / 3, d.h / 2}, [](int r, int g, int bl) { return bl > g + 40 && r > g + 20; },
              40);
        },
        "privacy-toggle");
    ASSERT_TRUE(eventually(
        [&] {
          auto c = quillorin::core::Json::parse(read_all(app_dir() / "config.json"), nullptr, false);
          return c.is_object() && c.value("privacy_mode", true) == false;
        },
        15s))
        << read_all(app_dir() / "config.json") << diagnostics();
    shot("05-settings-privacy-off");
    // The gear again closes the settings.
    click_on_bar([&] { return find_gear(); }, "gear");
    ASSERT_TRUE(eventually([&] { return dialog() == 0; }, 15s)) << diagnostics();

    activate(entry);
    const std::size_t local_before = local.requests().size();
    hold_chord_and_speak(relay);
    const std::string expected = std::string(kLocalTranscript) + " " + kRewrite + " ";
    ASSERT_TRUE(eventually([&] { return entry_text() == expected; }, 40s)) << "entry: [" << entry_text() << "]\n"
                                                                           << diagnostics();
    ASSERT_TRUE(eventually([&] { return run_ended(2); }, 10s)) << diagnostics();
    shot("06-relay-dictation");
    EXPECT_EQ(local.requests().size(), local_before) << "the local runtime was used with privacy mode off";
    std::vector<std::string> rewrites;
    for (const auto& r : relay.requests())
      if (r.target == "/rewrite") rewrites.push_back(is_translation(r) ? "translate" : "rewrite");
    EXPECT_EQ(rewrites, (std::vector<std::string>{"translate", "rewrite"}));
    const std::string log = log_text();
    EXPECT_NE(log.find("translation_requested_source_language=de translation_requested_target_language=en"),
              std::string::npos);
    EXPECT_NE(log.find("translation_outcome=ok"), std::string::npos);
    EXPECT_NE(log.find("rewrite_frontend_invoke_resolved"), std::string::npos);
  }

  {
    SCOPED_TRACE("3. a toggle dictation with the orb, into xterm");
    Window term = 0;
    ASSERT_NO_FATAL_FAILURE(start_terminal(xterm_, "xterm", "XTerm", term));
    activate(term);
    const std::size_t before = live_sessions(relay);
    // A click that lands while the bar is still settling from its wide look is not taken (no
    // session starts): the user clicks the orb again.
    for (int attempt = 0; attempt < 2; ++attempt) {
      click_on_bar([&] { return find_orb(); }, "orb");
      shot("07-orb-clicked");
      if (eventually([&] { return live_sessions(relay) > before || logged_toggle_start(); }, 10s)) break;
    }
    ASSERT_TRUE(wait_live_session(relay, before)) << diagnostics();
    speak();
    // Listening, the bar shows the orb lit; a click on it ends the session.
    shot("08-orb-recording");
    click_on_bar([&] { return find_orb(); }, "lit-orb");
    const std::string expected = std::string(kRewrite) + " ";
    ASSERT_TRUE(eventually([&] { return xterm_text() == expected; }, 40s)) << "xterm: [" << xterm_text() << "]\n"
                                                                           << diagnostics();
    ASSERT_TRUE(eventually([&] { return run_ended(3); }, 10s)) << diagnostics();
    shot("09-orb-dictation-in-xterm");
    const std::string log = log_text();
    EXPECT_NE(log.find("target_capture source=bar_toggle captured=true"), std::string::npos) << log;
    EXPECT_NE(log.find("toggle_session_started source=orb"), std::string::npos) << log;
    EXPECT_NE(log.find("target_result source=bar_toggle bar_toggle_capture=true"), std::string::npos) << log;
  }

  // Three dictations with milestones so far, all on one UTC day: each milestone went once.
  const std::string first_day = utc_day(0);
  {
    SCOPED_TRACE("milestones of the first day");
    const auto ms = milestones(events_of(collector));
    std::map<std::string, int> seen;
    for (const auto& e : ms) ++seen[e.name()];
    EXPECT_EQ(seen, (std::map<std::string, int>{{"dictation_recording_started", 1},
                                                {"dictation_transcript_received", 1},
                                                {"dictation_verified_inserted", 1}}));
  }
  // The application's clock moves to just after the next UTC midnight.
  {
    const std::time_t now = std::time(nullptr);
    const long to_midnight = 86400 - static_cast<long>(now % 86400);
    set_clock_offset(to_midnight + 5);
    // Each process of the application (the page's stamps its milestones) reads the file again
    // at its first clock reading over a second after the last; nothing tells when it has, but
    // two seconds on, every reading sees the new day.
    std::this_thread::sleep_for(2200ms);
  }
  const std::string second_day = utc_day(86400 - static_cast<long>(std::time(nullptr) % 86400) + 5);

  {
    SCOPED_TRACE("4. the target closed during the recording: the text is left on the clipboard");
    Window term = window_of_class("XTerm");
    ASSERT_NE(term, 0u);
    activate(term);
    const std::string before = xterm_text();
    hold_chord_and_speak(relay, [&] {
      xterm_.reset();  // the user closes the window
      ASSERT_TRUE(eventually([&] { return window_of_class("XTerm") == 0; }, 10s));
    });
    const std::string expected = std::string(kRewrite) + " ";
    ASSERT_TRUE(wait_bar_said("Focus mismatch after restore. Text copied to clipboard.")) << diagnostics();
    shot("10-target-closed-clipboard");
    EXPECT_EQ(clipboard(), expected);
    EXPECT_EQ(entry_text(), std::string(kLocalTranscript) + " " + kRewrite + " ") << "the text went to another window";
    ASSERT_TRUE(eventually([&] { return run_ended(4); }, 10s)) << diagnostics();
    EXPECT_NE(log_text().find("insert_target_immutable_clipboard_fallback"), std::string::npos);
  }

  {
    SCOPED_TRACE("5. the relay stalls: the deadline passes and the transcript goes in");
    // The user's clipboard holds their own text.
    std::ofstream(dir_ / "clip.txt") << kUserClipboard;
    run({"/usr/bin/xclip", "-selection", "clipboard", "-i", (dir_ / "clip.txt").string()});
    ASSERT_TRUE(eventually([&] { return clipboard() == kUserClipboard; }, 10s));
    // Translation and rewrite never answer; the upload answers late (the live session gives no
    // text), so the rewrite is still asked for and the deadline passes while it waits: the run's
    // deadline is 18 s; the transcription ends some 6.5 s in (the 850 ms live wait, then the upload's
    // 5.5 s), the translation's watchdog adds 6.5 s, and the rewrite, asked with 11.5 s left (9.5 s
    // are needed), fails by its 7 s limit at about 20 s: some 2 s of slack each way.
    relay_stalls = true;
    FakeLiveScript silent;
    silent.end = FakeLiveScript::End::Hold;
    relay.set_live_script(silent);
    FakeHttpReply slow{200, quillorin::testing::prerecorded_json(kGermanTranscript, 0.95, "de")};
    slow.delay = 5500ms;
    relay.set_listen_reply(slow);
    activate(entry);
    hold_chord_and_speak(relay);
    ASSERT_TRUE(wait_bar_said("Translation unavailable. Transcript used.", 30s)) << diagnostics();
    shot("11-translation-stalled");
    ASSERT_TRUE(wait_bar_said("Processing timed out. Inserted fallback transcript.", 40s)) << diagnostics();
    shot("12-deadline");
    const std::string expected = std::string(kLocalTranscript) + " " + kRewrite + " " + kGermanTranscript + " ";
    EXPECT_TRUE(eventually([&] { return entry_text() == expected; }, 10s)) << "entry: [" << entry_text() << "]";
    EXPECT_EQ(clipboard(), kUserClipboard);
    ASSERT_TRUE(eventually([&] { return run_ended(5); }, 10s)) << diagnostics();
    const std::string log = log_text();
    EXPECT_NE(log.find("|warn|pipeline|pipeline_timeout_stage=rewriting"), std::string::npos) << log;
    EXPECT_NE(log.find("pipeline_timeout_failover_inserted"), std::string::npos) << log;
  }

  // The relay answers again.
  relay_stalls = false;
  relay.set_live_script(relay_live);
  relay.set_listen_reply({200, quillorin::testing::prerecorded_json(kGermanTranscript, 0.95, "de")});

  {
    SCOPED_TRACE("6. the default chord into urxvt");
    Window term = 0;
    ASSERT_NO_FATAL_FAILURE(start_terminal(urxvt_, "urxvt", "URxvt", term));
    activate(term);
    hold_chord_and_speak(relay);
    const std::string expected = std::string(kRewrite) + " ";
    ASSERT_TRUE(eventually([&] { return read_all(dir_ / "urxvt.txt") == expected; }, 40s))
        << "urxvt: [" << read_all(dir_ / "urxvt.txt") << "]\n"
        << diagnostics();
    ASSERT_TRUE(eventually([&] { return run_ended(6); }, 10s)) << diagnostics();
    shot("13-urxvt");
  }

  {
    SCOPED_TRACE("7. a page of Chromium under a layout without Latin letters");
    std::ofstream(dir_ / "page.html") << quillorin::testing::kBrowserEntryPage;
    const auto argv = quillorin::testing::chromium_app_argv((dir_ / "chromium").string(),
                                                            "file://" + (dir_ / "page.html").string(), 300, 150);
    chromium_ = std::make_unique<Child>(argv, tool_env(), dir_, dir_ / "chromium.err");
    const auto value = [&] { return quillorin::testing::browser_page_value(read_all(dir_ / "chromium.err")); };
    Window page = 0;
    ASSERT_TRUE(eventually([&] { return (page = window_of_class("Chromium")) != 0 && value().has_value(); }, 60s))
        << read_all(dir_ / "chromium.err");
    activate(page);
    // A page just loaded may not take keys yet: a key that arrives tells it does.
    ASSERT_TRUE(eventually(
        [&] {
          key(XK_x, true);
          key(XK_x, false);
          return eventually([&] { return !value().value_or("").empty(); }, 2s);
        },
        30s))
        << read_all(dir_ / "chromium.err");
    key(XK_Escape, true);
    key(XK_Escape, false);
    ASSERT_TRUE(eventually([&] { return value() == std::string(); }, 10s));
    run({"/usr/bin/setxkbmap", "ru"});
    hold_chord_and_speak(relay);
    const std::string expected = std::string(kRewrite) + " ";
    ASSERT_TRUE(eventually([&] { return value() == expected; }, 40s))
        << "page: [" << value().value_or("(none)") << "]\n"
        << diagnostics() << "chromium, its last lines:\n"
        << [&] {
             const std::string all = read_all(dir_ / "chromium.err");
             return all.substr(all.size() > 4000 ? all.size() - 4000 : 0);
           }();
    ASSERT_TRUE(eventually([&] { return run_ended(7); }, 10s)) << diagnostics();
    shot("14-chromium-ru");
    run({"/usr/bin/setxkbmap", "us"});
  }

  {
    SCOPED_TRACE("milestones once per UTC day, and nothing of the user's in any event");
    const std::map<std::string, std::map<std::string, int>> want = {{first_day,
                                                                     {{"dictation_recording_started", 1},
                                                                      {"dictation_transcript_received", 1},
                                                                      {"dictation_verified_inserted", 1}}},
                                                                    {second_day,
                                                                     {{"dictation_failed", 1},
                                                                      {"dictation_insert_fallback", 1},
                                                                      {"dictation_recording_started", 1},
                                                                      {"dictation_transcript_received", 1},
                                                                      {"dictation_verified_inserted", 1}}}};
    // The last run's milestones are sent after it ended: they are waited for.
    std::vector<Event> events;
    std::map<std::string, std::map<std::string, int>> by_day;
    eventually(
        [&] {
          events = events_of(collector);
          by_day.clear();
          for (const auto& e : milestones(events)) ++by_day[e.day()][e.name()];
          return by_day == want;
        },
        15s);
    EXPECT_EQ(by_day[first_day], want.at(first_day));
    EXPECT_EQ(by_day[second_day], want.at(second_day));
    EXPECT_EQ(by_day.size(), 2u);
    for (const auto& e : milestones(events)) {
      if (e.name() == "dictation_failed") {
        EXPECT_EQ(e.json.value("outcome", ""), "timeout");
      }
    }
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().name(), "app_first_observed");
    std::vector<std::string> never = {kSpoken,        kLocalTranscript, kGermanTranscript,     kTranslation, kRewrite,
                                      kUserClipboard, kCustomerAuth,    "e2e-customer-secret", "hallo",      "Hello"};
    for (const char* file : {"config.json", "history.txt", "keys.env", "telemetry-identity.json"}) {
      const std::string content = read_all(app_dir() / file);
      // Whole lines of the per-user files (the install id alone is meant to go out).
      std::istringstream lines(content);
      for (std::string line; std::getline(lines, line);) {
        if (line.find("install_id") == std::string::npos && line.find("version") == std::string::npos &&
            line.size() >= 12)
          never.push_back(line);
      }
    }
    for (const auto& e : events) expect_clean(e, never);
  }
}

}  // namespace
