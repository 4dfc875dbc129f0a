// The insertion on a private Xvfb display with openbox, into a real GTK text view of another
// process: the target is captured, the first text is typed through XTest (the paste is
// refused, so the run falls back to typing), the second is pasted through the X11 clipboard,
// and the user's earlier clipboard text is back afterwards.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>

#include "core/env.h"
#include "entry_process.h"
#include "platform/x11/clipboard_x11.h"
#include "insertion/insert_text.h"
#include "insertion/primitives.h"
#include "insertion/target.h"
#include "platform/x11/desktop_x11.h"
#include "platform/x11/focus_desktop_x11.h"
#include "platform/x11/input_x11.h"

#include "core/text.h"
#include "dialog/x11_display.h"
#include "support/browser_page.h"
#include "support/eventually.h"

// X headers last: they define None, True and False as macros.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace quillorin::insertion::testing {
namespace {

using namespace std::chrono_literals;

// The real clipboard, with puts refused while `refuse` is set, and the next `refuse_next` ones.
class RefusingClipboard final : public platform::Clipboard {
 public:
  explicit RefusingClipboard(std::shared_ptr<platform::Clipboard> real) : real_(std::move(real)) {}
  std::atomic<bool> refuse{false};
  std::atomic<int> refuse_next{0};
  core::Result<platform::ClipboardOffers> offers() override { return real_->offers(); }
  core::Result<platform::ClipboardText> get_text() override { return real_->get_text(); }
  core::Result<platform::ClipboardImage> get_image() override { return real_->get_image(); }
  core::Result<void> set_text(std::string_view text, platform::ClipboardHistory h) override {
    if (refuse || refuse_next.fetch_sub(1) > 0) return core::err(std::string(platform::kClipboardBusyText));
    return real_->set_text(text, h);
  }
  core::Result<void> set_image(const platform::ClipboardImage& image, platform::ClipboardHistory h) override {
    return real_->set_image(image, h);
  }
  bool wait_for_fetch(platform::WindowHandle window, std::chrono::milliseconds limit) override {
    return real_->wait_for_fetch(window, limit);
  }

 private:
  std::shared_ptr<platform::Clipboard> real_;
};

void pump() {
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

// One input simulator for the insertion tests, as the application has one for its whole run: a
// simulator that ended gives back the keycodes it borrowed, and a layout switched within a few
// seconds of that left the next test's new target without the input focus.
std::shared_ptr<platform::InputSimulator> insertion_input() {
  static auto* input = new std::shared_ptr<platform::InputSimulator>(platform::x11::make_input_simulator());
  return *input;
}

// A context on this display: the desktop that watches the focus, the shared simulator, `env`, and
// `clipboard` (the X11 clipboard when none is given).
Context x11_context(core::Env& env, std::shared_ptr<platform::Clipboard> clipboard = nullptr) {
  Context ctx;
  ctx.desktop = platform::x11::make_focus_desktop(platform::x11::make_desktop());
  ctx.input = insertion_input();
  ctx.clipboard = clipboard ? std::move(clipboard) : platform::x11::make_clipboard();
  ctx.env = &env;
  return ctx;
}

TEST(InsertionOnX11, TypesAndPastesIntoAnotherApplication) {
  if (!testing_x11::x_server().ok()) GTEST_SKIP() << testing_x11::x_server().why();
  auto real_clipboard = platform::x11::make_clipboard();
  auto clipboard = std::make_shared<RefusingClipboard>(real_clipboard);
  core::Env env{{{"QUILLORIN_INSERT_TRACE", "1"}}};
  Context ctx = x11_context(env, clipboard);

  EntryProcess entry(core::process_env().get("QUILLORIN_TEXT_ENTRY"), "user's earlier text");
  ASSERT_GT(entry.pid(), 0);
  const platform::WindowHandle window = entry.wait_until_active(*ctx.desktop, 10s, pump);
  ASSERT_NE(window, 0u) << "the entry window did not become active";

  std::atomic<bool> done{false};
  bool captured = false;
  core::Result<InsertResult> typed = core::err("not run");
  core::Result<InsertResult> pasted = core::err("not run");
  core::Result<platform::ClipboardText> after = core::err("not run");
  // The capture runs on the hook thread and the insertions on the blocking pool; this thread
  // pumps the GTK loop of the test's own windows.
  std::thread worker([&] {
    captured = capture_insert_target(ctx);
    clipboard->refuse = true;
    typed = perform_text_insertion(ctx, "Grüße, world\n", true, true);
    clipboard->refuse = false;
    pasted = perform_text_insertion(ctx, "Pasted: ½ ✓", true, true);
    after = clipboard->get_text();
    done = true;
  });
  testing_x11::pump_until([&] { return done.load(); }, 20000);
  worker.join();

  EXPECT_TRUE(captured);
  ASSERT_TRUE(typed.ok()) << typed.error();
  EXPECT_EQ(*typed, (InsertResult{"direct_type", true, false, "ok_direct_type"}));
  ASSERT_TRUE(pasted.ok()) << pasted.error();
  EXPECT_EQ(*pasted, (InsertResult{"clipboard_paste", true, false, "ok_paste_at_target"}));
  EXPECT_TRUE(entry.wait_for_text("Grüße, world\nPasted: ½ ✓", 5s, pump)) << entry.text();
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_EQ(after->text, "user's earlier text");
}

// A layout without a "v": the chord's letter still reaches the target as Ctrl+V, so the text is
// pasted and the user's clipboard is back afterwards.
TEST(InsertionOnX11, PastesUnderALayoutWithoutLatinLetters) {
  if (!testing_x11::x_server().ok()) GTEST_SKIP() << testing_x11::x_server().why();
  ASSERT_EQ(std::system("setxkbmap ru"), 0);
  core::Env env;
  Context ctx = x11_context(env);
  EntryProcess entry(core::process_env().get("QUILLORIN_TEXT_ENTRY"), "user's earlier text");
  ASSERT_NE(entry.wait_until_active(*ctx.desktop, 10s, pump), 0u);

  std::atomic<bool> done{false};
  core::Result<InsertResult> pasted = core::err("not run");
  core::Result<platform::ClipboardText> after = core::err("not run");
  std::thread worker([&] {
    (void)capture_insert_target(ctx);
    pasted = perform_text_insertion(ctx, "Вставлено", true, true);
    after = ctx.clipboard->get_text();
    done = true;
  });
  testing_x11::pump_until([&] { return done.load(); }, 20000);
  worker.join();
  EXPECT_EQ(std::system("setxkbmap us"), 0);

  ASSERT_TRUE(pasted.ok()) << pasted.error();
  EXPECT_EQ(*pasted, (InsertResult{"clipboard_paste", true, false, "ok_paste_at_target"}));
  EXPECT_TRUE(entry.wait_for_text("Вставлено", 5s, pump)) << entry.text();
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_EQ(after->text, "user's earlier text");
}

// `count` characters drawn from `distinct` CJK ideographs, the same each run.
std::string cjk_text(std::size_t count, char32_t distinct) {
  std::mt19937 random(7);
  std::string out;
  for (std::size_t i = 0; i < count; ++i) core::append_utf8(out, U'\u4E00' + random() % distinct);
  return out;
}

// A program of the test's own that holds the user's clipboard and stops answering.
class HungClipboardOwner {
 public:
  explicit HungClipboardOwner(const std::string& text) {
    file_ = std::filesystem::temp_directory_path() / ("quillorin-clip-" + std::to_string(::getpid()));
    std::ofstream(file_) << text;
    std::vector<std::string> args{"xclip", "-quiet", "-selection", "clipboard", "-i", file_.string()};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "xclip", &quiet, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&quiet);
  }
  ~HungClipboardOwner() {
    if (pid_ > 0) {
      ::kill(pid_, SIGCONT);
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::filesystem::remove(file_);
  }
  // Once it owns the clipboard (`before` owned it until then), it stops.
  bool hang(Display* d, Window before) {
    const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
    const auto owner = [&] { return XGetSelectionOwner(d, clipboard); };
    if (pid_ <= 0 || !testing_x11::pump_until([&] { return owner() != 0 && owner() != before; }, 10000)) return false;
    return ::kill(pid_, SIGSTOP) == 0;
  }

 private:
  pid_t pid_ = 0;
  std::filesystem::path file_;
};

// The clipboard's owner does not answer, so the paste cannot save it and the text would be typed:
// 300 characters the layout lacks either go in exactly within the page's 7 s, or are left on the
// clipboard without a key typed; never typed and put on the clipboard both.
TEST(InsertionOnX11, AHungClipboardOwnerNeverBothTypesAndFallsBack) {
  if (!testing_x11::x_server().ok()) GTEST_SKIP() << testing_x11::x_server().why();
  core::Env env;
  Context ctx = x11_context(env);
  EntryProcess entry(core::process_env().get("QUILLORIN_TEXT_ENTRY"));
  ASSERT_NE(entry.wait_until_active(*ctx.desktop, 10s, pump), 0u);
  Display* d = XOpenDisplay(nullptr);
  const Window before = XGetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False));
  HungClipboardOwner owner("the user's clipboard");
  ASSERT_TRUE(owner.hang(d, before));
  XCloseDisplay(d);

  const std::string text = cjk_text(300, 300);
  std::atomic<bool> done{false};
  core::Result<InsertResult> r = core::err("not run");
  core::Result<platform::ClipboardText> clipboard = core::err("not read");
  std::chrono::milliseconds took{};
  std::thread worker([&] {
    (void)capture_insert_target(ctx);
    const auto start = std::chrono::steady_clock::now();
    r = perform_text_insertion(ctx, text, true, true);
    took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (r.ok() && r->fallback_copied) clipboard = ctx.clipboard->get_text();
    done = true;
  });
  testing_x11::pump_until([&] { return done.load(); }, 30000);
  worker.join();
  ASSERT_TRUE(r.ok()) << r.error();
  std::cout << "the insertion answered " << r->method << " after " << took.count() << " ms\n";
  if (r->method == "direct_type") {
    EXPECT_LT(took, 7000ms) << "typing outlasted the page's wait, which then puts the text on the clipboard too";
    EXPECT_TRUE(entry.wait_for_text(text, 10s, pump)) << entry.text().size() << " bytes";
  } else {
    EXPECT_EQ(*r, (InsertResult{"clipboard_fallback", true, true, "fallback_clipboard"}));
    ASSERT_TRUE(clipboard.ok()) << clipboard.error();
    EXPECT_EQ(clipboard->text, text);
    // Nothing was typed: a key typed now is all the entry holds.
    auto sim = ctx.input->create();
    ASSERT_TRUE(sim.ok());
    ASSERT_TRUE((*sim)->text("#").ok());
    EXPECT_TRUE(entry.wait_for_text("#", 5s, pump)) << entry.text().size() << " bytes";
  }
}

// Stops a process for `stall` each time its text has grown since it last went on, `times` times
// at most; call `step` as often as it takes.
class Staller {
 public:
  Staller(const EntryProcess& entry, std::chrono::milliseconds stall, int times)
      : entry_(entry), stall_(stall), times_(times) {}
  ~Staller() { go_on(); }
  void step() {
    const auto now = std::chrono::steady_clock::now();
    if (stopped_) {
      if (now - since_ >= stall_) go_on();
      return;
    }
    const std::size_t size = entry_.text().size();
    if (done_ < times_ && size > size_) {
      ::kill(entry_.pid(), SIGSTOP);
      stopped_ = true;
      since_ = now;
      ++done_;
    }
  }
  void go_on() {
    if (!stopped_) return;
    ::kill(entry_.pid(), SIGCONT);
    stopped_ = false;
    size_ = entry_.text().size();
  }
  int done() const { return done_; }

 private:
  const EntryProcess& entry_;
  std::chrono::milliseconds stall_;
  int times_;
  int done_ = 0;
  bool stopped_ = false;
  std::size_t size_ = 0;
  std::chrono::steady_clock::time_point since_{};
};

// Typing keeps to the page's 7 s wait, with the paste refused: a view that stalls twice for a
// moment, or once for 1.8 s, while characters the layout lacks are typed gets the whole text,
// reported typed; one that stalls for 1.8 s each time it took keys, so that the text cannot be
// typed in time, gets only its beginning, and the whole text is on the clipboard, reported so,
// before the page's wait ends. Never typed whole and reported not inserted.
TEST(InsertionOnX11, TypingIntoAStallingViewEndsWithinThePagesWait) {
  if (!testing_x11::x_server().ok()) GTEST_SKIP() << testing_x11::x_server().why();
  auto clipboard = std::make_shared<RefusingClipboard>(platform::x11::make_clipboard());
  core::Env env;
  Context ctx = x11_context(env, clipboard);
  EntryProcess entry(core::process_env().get("QUILLORIN_TEXT_ENTRY"));
  ASSERT_NE(entry.wait_until_active(*ctx.desktop, 10s, pump), 0u);

  struct Case {
    const char* name;
    std::string text;
    std::chrono::milliseconds stall;
    int times;
    bool typed;
  };
  const Case cases[] = {
      {"stalls within the wait", cjk_text(60, 60), 800ms, 2, true},
      // A pause of its own once, which it has the time for: the text is short enough that a
      // loaded machine's slower typing still ends well within the wait with it.
      {"stalls once for long within the wait", cjk_text(40, 40), 1800ms, 1, true},
      {"stalls past the wait", cjk_text(200, 200), 1800ms, 100, false},
  };
  bool first = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!first) {
      entry.clear();
      ASSERT_TRUE(entry.wait_for_text("", 10s, pump));
    }
    first = false;
    Staller staller(entry, c.stall, c.times);
    // A simulator of its own: the cost of map changes it plans with is not the other case's.
    ctx.input = platform::x11::make_input_simulator();
    std::atomic<bool> done{false};
    core::Result<InsertResult> r = core::err("not run");
    core::Result<platform::ClipboardText> after = core::err("not read");
    std::chrono::milliseconds took{};
    std::thread worker([&] {
      (void)capture_insert_target(ctx);
      // The paste's puts fail, so the text is typed; the fallback's put goes through.
      clipboard->refuse_next = 4;
      const auto start = std::chrono::steady_clock::now();
      r = perform_text_insertion(ctx, c.text, true, true);
      took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      after = clipboard->get_text();
      done = true;
    });
    testing_x11::pump_until(
        [&] {
          staller.step();
          return done.load();
        },
        30000);
    worker.join();
    staller.go_on();
    ASSERT_TRUE(r.ok()) << r.error();
    std::cout << c.name << ": " << r->insert_outcome << " after " << took.count() << " ms, " << staller.done()
              << " stalls\n";
    EXPECT_LT(took, 7000ms) << "the page puts the text on the clipboard itself by then";
    EXPECT_GE(staller.done(), 1) << "the view never stalled";
    if (c.typed) {
      EXPECT_EQ(*r, (InsertResult{"direct_type", true, false, "ok_direct_type"}));
      EXPECT_TRUE(entry.wait_for_text(c.text, 10s, pump)) << entry.text().size() << " bytes";
    } else {
      EXPECT_EQ(*r, (InsertResult{"clipboard_fallback", true, true, "fallback_clipboard"}));
      ASSERT_TRUE(after.ok()) << after.error();
      EXPECT_EQ(after->text, c.text);
      // Once it has read what it was sent: the beginning of the text, not all of it.
      std::string got;
      (void)quillorin::testing::eventually_stable([&] { return entry.text(); }, got, 10s);
      EXPECT_GT(got.size(), 0u) << "the typing did not begin";
      EXPECT_LT(got.size(), c.text.size());
      EXPECT_EQ(c.text.compare(0, got.size(), got), 0) << "the view holds other text";
    }
  }
}

// More characters the layout lacks than it has empty keycodes: typed in chunks, exactly; a NUL
// fails and types nothing; Tab and Enter are keys.
TEST(XTestTyping, ManyForeignCharactersInChunks) {
  if (!testing_x11::x_server().ok()) GTEST_SKIP() << testing_x11::x_server().why();
  std::shared_ptr<platform::Desktop> desktop;
  std::thread([&] { desktop = platform::x11::make_focus_desktop(platform::make_null_desktop()); }).join();
  auto input = platform::x11::make_input_simulator();
  EntryProcess entry(core::process_env().get("QUILLORIN_TEXT_ENTRY"));
  ASSERT_NE(entry.wait_until_active(*desktop, 10s, pump), 0u);
  const std::string text = "αβγδεζηθικλμνξοπρστυφχψω\tАБВГДЕЖЗИЙКЛМНОПРСТУФХЦЧШЩ\n😀 a\nb";
  auto sim = input->create();
  ASSERT_TRUE(sim.ok());
  EXPECT_FALSE((*sim)->text(std::string("x\0y", 3)).ok());
  ASSERT_TRUE((*sim)->text("").ok());
  ASSERT_TRUE((*sim)->text(text).ok());
  EXPECT_TRUE(entry.wait_for_text(text, 5s, pump)) << entry.text();
}

// The simulator lives as long as the application, and its connection is read only while an
// insertion awaits something: windows of the desktop moving between insertions leave nothing in
// the process (Xlib keeps a queued event until it is read), also after a wait for the target's
// answer to a ping, which takes in the root window's events for a moment.
TEST(XTestTyping, KeepsNoEventsOfTheDesktopBetweenInsertions) {
  if (!testing_x11::x_server().ok()) GTEST_SKIP() << testing_x11::x_server().why();
  std::shared_ptr<platform::Desktop> desktop;
  std::thread([&] { desktop = platform::x11::make_focus_desktop(platform::make_null_desktop()); }).join();
  auto input = insertion_input();
  EntryProcess entry(core::process_env().get("QUILLORIN_TEXT_ENTRY"));
  const platform::WindowHandle target = entry.wait_until_active(*desktop, 10s, pump);
  ASSERT_NE(target, 0u);
  {
    // Typing into the entry waits for its answer to a ping.
    auto sim = input->create();
    ASSERT_TRUE(sim.ok());
    ASSERT_TRUE((*sim)->text("a").ok());
    ASSERT_TRUE(entry.wait_for_text("a", 5s, pump)) << entry.text();
  }
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  const Window other = XCreateWindow(d, DefaultRootWindow(d), 0, 0, 50, 50, 0, CopyFromParent, InputOutput,
                                     CopyFromParent, CWOverrideRedirect, &attrs);
  XMapWindow(d, other);
  XSync(d, False);
  (void)input->is_key_down(platform::kVkShift);
  const std::size_t before = mallinfo2().uordblks;
  // 10,000 moves would queue some 2 MB of events.
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 500; ++i) {
      XMoveWindow(d, other, 10 * (i % 2), 0);
    }
    XSync(d, False);
    (void)input->is_key_down(platform::kVkShift);
    (void)input->create();
  }
  const std::size_t after = mallinfo2().uordblks;
  XDestroyWindow(d, other);
  XCloseDisplay(d);
  EXPECT_LT(after - std::min(after, before), std::size_t{1} << 20);
}

// The keycodes no key uses, as another client sees the keyboard.
std::vector<int> empty_keycodes(Display* d) {
  std::vector<int> out;
  XkbDescPtr xkb = XkbGetMap(d, XkbKeySymsMask, XkbUseCoreKbd);
  for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code) {
    if (XkbKeyNumSyms(xkb, code) == 0) out.push_back(code);
  }
  XkbFreeKeyboard(xkb, 0, True);
  return out;
}

// How long the window manager takes to take a new window in (give it WM_STATE), at most 10 s:
// every client handles each keyboard-map change, so many of them hold up the desktop.
std::chrono::milliseconds time_to_manage_a_window(Display* d) {
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 10, 10, 100, 100, 0, 0, 0);
  const Atom wm_state = XInternAtom(d, "WM_STATE", False);
  const auto start = std::chrono::steady_clock::now();
  XMapWindow(d, w);
  XFlush(d);
  bool managed = false;
  while (!managed && std::chrono::steady_clock::now() - start < 10s) {
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    managed = XGetWindowProperty(d, w, wm_state, 0, 2, False, AnyPropertyType, &type, &format, &n, &after, &data) ==
                  Success &&
              type != 0;
    if (data != nullptr) XFree(data);
    if (!managed) std::this_thread::sleep_for(5ms);
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  XDestroyWindow(d, w);
  XSync(d, False);
  // The window took the focus, which falls to the pointer's root until the window manager gives it
  // back: text typed next goes where it went before.
  if (focus != None && focus != PointerRoot) {
    for (const auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
      Window now = 0;
      XGetInputFocus(d, &now, &revert);
      if (now == focus) break;
      std::this_thread::sleep_for(5ms);
    }
  }
  return took;
}

// A page in a browser (Firefox ESR or Chromium, each a profile of its own) with a text area that
// has the focus; the page writes its text (URI-encoded) to the console, which the browser prints
// in its log (Firefox on its standard output, Chromium on its standard error), each time a burst
// of input is in, and empties it on Escape.
class BrowserPage {
 public:
  enum class Kind { Firefox, Chromium };
  static constexpr const char* kFirefox = "/usr/bin/firefox-esr";
  static constexpr const char* kChromium = "/usr/bin/chromium";

  explicit BrowserPage(Kind kind) : kind_(kind) {
    dir_ = std::filesystem::temp_directory_path() /
           ("quillorin-browser-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "profile");
    std::ofstream(dir_ / "page.html") << quillorin::testing::kBrowserEntryPage;
    const std::string page = "file://" + (dir_ / "page.html").string();
    std::vector<std::string> args;
    if (kind == Kind::Firefox) {
      std::ofstream(dir_ / "profile" / "user.js") << R"(user_pref("devtools.console.stdout.content", true);
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("browser.aboutwelcome.enabled", false);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("toolkit.telemetry.reportingpolicy.firstRun", false);
user_pref("app.update.disabledForTesting", true);
user_pref("browser.startup.homepage_override.mstone", "ignore");
)";
      args = {kFirefox, "--no-remote", "--new-instance", "--profile", (dir_ / "profile").string(), page};
    } else {
      args = quillorin::testing::chromium_app_argv((dir_ / "profile").string(), page, 200, 150);
    }
    const std::string log = (dir_ / "out.log").string();
    const int log_fd = kind == Kind::Firefox ? 1 : 2;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, log_fd, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 3 - log_fd, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // A process group of its own: the browser's helper processes end with it.
    posix_spawnattr_t attrs;
    posix_spawnattr_init(&attrs);
    posix_spawnattr_setflags(&attrs, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attrs, 0);
    if (posix_spawn(&pid_, argv[0], &actions, &attrs, argv.data(), environ) != 0) pid_ = 0;
    posix_spawnattr_destroy(&attrs);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~BrowserPage() {
    end();
    // Helpers that were still writing to the profile may leave a file behind the first pass.
    std::error_code ec;
    (void)quillorin::testing::eventually(
        [&] {
          std::filesystem::remove_all(dir_, ec);
          return !ec && !std::filesystem::exists(dir_);
        },
        5s);
  }
  BrowserPage(const BrowserPage&) = delete;
  BrowserPage& operator=(const BrowserPage&) = delete;

  void end() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      // Its helpers go too (their parent is gone: nothing waits for them here).
      (void)quillorin::testing::eventually([&] { return ::kill(-pid_, 0) != 0; }, 5s);
      ::kill(-pid_, SIGKILL);
      pid_ = 0;
    }
  }

  std::string log() const {
    std::ifstream in(dir_ / "out.log", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The text area's text as the page last wrote it (nullopt before it wrote any).
  std::optional<std::string> value() const { return quillorin::testing::browser_page_value(log()); }
  std::string text() const { return value().value_or(""); }
  bool wait_for_text(const std::string& expected, std::chrono::milliseconds limit) const {
    return testing_x11::pump_until([&] { return value() == expected; }, static_cast<int>(limit.count()));
  }
  // Its window is in front and the page has loaded.
  bool wait_until_active(platform::Desktop& desktop, std::chrono::milliseconds limit) const {
    const std::string name = kind_ == Kind::Firefox ? "firefox" : "chromium";
    return testing_x11::pump_until(
        [&] {
          const platform::WindowHandle fg = desktop.foreground_window();
          const auto cls = fg != 0 ? desktop.window_class(fg) : std::nullopt;
          return value().has_value() && cls && core::ascii_lower(cls->name).find(name) != std::string::npos;
        },
        static_cast<int>(limit.count()));
  }
  // A page just loaded may not take keys yet (the focus is still on its way to the text area):
  // a key that arrives tells it does. The text area is empty afterwards.
  bool wait_until_it_takes_keys(Display* d, const std::function<void(const std::string&)>& type) const {
    if (!testing_x11::pump_until(
            [&] {
              type("x");
              return testing_x11::pump_until([&] { return !text().empty(); }, 2000);
            },
            30000)) {
      return false;
    }
    clear(d);
    return wait_for_text("", 10s);
  }
  void clear(Display* d) const {
    const KeyCode escape = XKeysymToKeycode(d, XK_Escape);
    XTestFakeKeyEvent(d, escape, True, CurrentTime);
    XTestFakeKeyEvent(d, escape, False, CurrentTime);
    XSync(d, False);
  }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  Kind kind_;
  pid_t pid_ = 0;
  std::filesystem::path dir_;
};

class XTestTypingOnADesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_x11::x_server().ok()) GTEST_SKIP() << testing_x11::x_server().why();
    dpy_ = XOpenDisplay(nullptr);
    ASSERT_NE(dpy_, nullptr);
    std::thread([&] { desktop_ = platform::x11::make_focus_desktop(platform::make_null_desktop()); }).join();
    input_ = platform::x11::make_input_simulator();
    spare_before_ = empty_keycodes(dpy_);
    // What taking a window in costs on this machine now, without map changes.
    manage_before_ = time_to_manage_a_window(dpy_);
  }
  void TearDown() override {
    if (dpy_ == nullptr) return;
    input_.reset();
    // The keycodes the typing borrowed are empty again.
    EXPECT_EQ(empty_keycodes(dpy_), spare_before_);
    EXPECT_EQ(std::system("setxkbmap us"), 0);
    XCloseDisplay(dpy_);
  }
  void type(const std::string& text) {
    auto sim = input_->create();
    ASSERT_TRUE(sim.ok());
    const core::Result<void> typed = (*sim)->text(text);
    ASSERT_TRUE(typed.ok()) << typed.error();
  }

  Display* dpy_ = nullptr;
  std::shared_ptr<platform::Desktop> desktop_;
  std::shared_ptr<platform::InputSimulator> input_;
  std::vector<int> spare_before_;
  std::chrono::milliseconds manage_before_{};
};

// A desktop flooded by keyboard-map changes lags by tens of seconds; a loaded machine alone adds a
// few seconds to mapping a window, which is not the fault looked for.
constexpr std::chrono::milliseconds kManageSlack = 5s;

// Far more distinct characters the layout lacks than it has spare keycodes, into a GTK text view
// and an xterm, each arriving exactly, twice back to back, and again after another client
// changed the layout; the desktop keeps up with the map changes.
TEST_F(XTestTypingOnADesktop, CharactersTheLayoutLacksArriveExactly) {
  const std::string many = cjk_text(2000, 200);
  const std::string few = cjk_text(40, 40);
  {
    EntryProcess entry(core::process_env().get("QUILLORIN_TEXT_ENTRY"));
    ASSERT_NE(entry.wait_until_active(*desktop_, 10s), 0u);
    type(many);
    type(few);
    EXPECT_TRUE(entry.wait_for_text(many + few, 20s)) << "the view holds " << entry.text().size() << " bytes";
    EXPECT_LT(time_to_manage_a_window(dpy_), manage_before_ + kManageSlack);

    // Another client sets a layout: its keys and its empty keycodes are the ones used now.
    entry.clear();
    ASSERT_TRUE(entry.wait_for_text("", 20s));
    ASSERT_EQ(std::system("setxkbmap de"), 0);
    const std::string after = "yz äöü " + few;
    type(after);
    EXPECT_TRUE(entry.wait_for_text(after, 20s)) << entry.text();
  }
  ASSERT_EQ(std::system("setxkbmap us"), 0);
  // An xterm whose shell reads the keys raw into the file.
  EntryProcess xterm(std::vector<std::string>{"xterm", "-geometry", "80x10+100+100", "-e", "sh", "-c",
                                              "stty raw -echo; exec cat > '{out}'"});
  ASSERT_NE(xterm.wait_until_active(*desktop_, 10s), 0u) << "the xterm did not become active";
  type(few);
  EXPECT_TRUE(xterm.wait_for_text(few, 10s)) << xterm.text();
  ASSERT_EQ(std::system("setxkbmap de"), 0);
  type("yz" + few);
  EXPECT_TRUE(xterm.wait_for_text(few + "yz" + few, 10s)) << xterm.text();
  EXPECT_LT(time_to_manage_a_window(dpy_), manage_before_ + kManageSlack);
}

// `count` characters of words, Latin-1, Greek and CJK ideographs drawn from `distinct` (far more
// than the spare keycodes take at once), the same each run.
std::string mixed_text(std::size_t count, char32_t distinct) {
  std::mt19937 random(11);
  const std::vector<std::string> words = {"the", "quick", "brown", "fox", "jumps", "over", "Grüße", "½", "é;", "Ωμέγα"};
  std::vector<char32_t> chars;
  while (chars.size() < count) {
    std::string word;
    if (random() % 3 != 0) {
      word = words[random() % words.size()];
    } else {
      for (std::uint32_t n = 1 + random() % 4; n > 0; --n) core::append_utf8(word, U'\u4E00' + random() % distinct);
    }
    word += ' ';
    for (std::size_t i = 0; i < word.size();) chars.push_back(core::next_scalar(word, i));
  }
  chars.resize(count);
  std::string out;
  for (char32_t c : chars) core::append_utf8(out, c);
  return out;
}

// The user activates another window while a long text is typed: typing stops at the next chunk
// with the focus-moved failure, the new window gets no key, and the first one the beginning of
// the text.
TEST_F(XTestTypingOnADesktop, AFocusChangeStopsTheTyping) {
  EntryProcess first(core::process_env().get("QUILLORIN_TEXT_ENTRY"));
  const platform::WindowHandle first_window = first.wait_until_active(*desktop_, 10s);
  ASSERT_NE(first_window, 0u);
  EntryProcess second(core::process_env().get("QUILLORIN_TEXT_ENTRY"));
  const platform::WindowHandle second_window = second.wait_until_active(*desktop_, 10s);
  ASSERT_NE(second_window, 0u);
  ASSERT_EQ(std::system(("xdotool windowactivate --sync " + std::to_string(first_window)).c_str()), 0);
  ASSERT_TRUE(testing_x11::pump_until([&] { return desktop_->foreground_window() == first_window; }, 10000));

  const std::string text = mixed_text(4000, 400);
  core::Result<void> typed = core::err("not run");
  std::thread typing([&] {
    auto sim = input_->create();
    typed = sim ? (*sim)->text(text, {first_window, std::nullopt}) : core::Result<void>(std::move(sim).take_error());
  });
  EXPECT_TRUE(testing_x11::pump_until([&] { return !first.text().empty(); }, 10000));
  ASSERT_EQ(std::system(("xdotool windowactivate " + std::to_string(second_window)).c_str()), 0);
  typing.join();
  ASSERT_FALSE(typed.ok()) << "the whole text was typed before the focus moved";
  EXPECT_EQ(typed.error(), platform::kFocusMovedText);
  // A key typed into the second window now is all it holds.
  type("#");
  EXPECT_TRUE(second.wait_for_text("#", 20s)) << second.text().size() << " bytes";
  const std::string got = first.text();
  EXPECT_LT(got.size(), text.size());
  EXPECT_EQ(text.compare(0, got.size(), got), 0) << "the first window holds other text";
}

// Five runs of a 1,000-character text, most of whose characters the layout lacks, into a GTK3
// entry and into a page of Firefox (when it is installed): each arrives exactly. Keycodes are
// given other characters all the time, each only once the target has read the keys that used it.
TEST_F(XTestTypingOnADesktop, MixedTextArrivesExactlyInAGtkEntryAndFirefox) {
  const std::string text = mixed_text(1000, 150);
  {
    SCOPED_TRACE("GTK3 entry");
    EntryProcess entry(std::vector<std::string>{core::process_env().get("QUILLORIN_TEXT_ENTRY"), "--entry", "{out}"});
    ASSERT_NE(entry.wait_until_active(*desktop_, 10s), 0u);
    for (int run = 0; run < 5; ++run) {
      // Emptied once it holds the last run's text: the clear must be in before the keys.
      if (run > 0) entry.clear();
      ASSERT_TRUE(entry.wait_for_text("", 20s));
      type(text);
      EXPECT_TRUE(entry.wait_for_text(text, 20s)) << "run " << run << ": " << entry.text().size() << " bytes";
    }
  }
  // The GTK runs above stand; the page runs are reported as skipped, not passed.
  if (!std::filesystem::exists(BrowserPage::kFirefox))
    GTEST_SKIP() << "Firefox ESR is not installed (scripts/bootstrap)";
  SCOPED_TRACE("Firefox ESR");
  BrowserPage page(BrowserPage::Kind::Firefox);
  ASSERT_TRUE(page.wait_until_active(*desktop_, 60s)) << page.log();
  ASSERT_TRUE(page.wait_until_it_takes_keys(dpy_, [&](const std::string& t) { type(t); })) << page.log();
  for (int run = 0; run < 5; ++run) {
    page.clear(dpy_);
    ASSERT_TRUE(page.wait_for_text("", 10s)) << page.log();
    type(text);
    EXPECT_TRUE(page.wait_for_text(text, 30s)) << "run " << run << ": " << page.text().size() << " bytes";
  }
}

// Chromium takes its keys on one connection and reads the keyboard map on another. Accented
// sentences in turn, then a CJK text, into one Chromium: the keycodes are given other characters
// from text to text, and each text arrives exactly. Then a second Chromium, started while the
// keycodes carry the first one's characters, gets a text whose characters go on those keycodes:
// exactly too, not with what it held for them before.
TEST_F(XTestTypingOnADesktop, AccentedAndCjkTextsArriveExactlyInChromium) {
  if (!std::filesystem::exists(BrowserPage::kChromium)) GTEST_SKIP() << "Chromium is not installed (scripts/bootstrap)";
  const std::vector<std::string> texts = {
      "Où est la forêt ? Déjà là, près du château : ça coûte cher, cœur ému.",
      "Größere Äpfel schmecken süß; Übermut tut selten gut.",
      "¿Dónde está el niño? ¡Mañana iré a la montaña con él!",
      "Zażółć gęślą jaźń, a potem idź do Łodzi.",
      "Příliš žluťoučký kůň úpěl ďábelské ódy.",
      "Ξεσκεπάζω την ψυχοφθόρα βδελυγμία, είπε ο Γιώργος.",
      "Pijamalı hasta yağız şoföre çabucak güvendi.",
      cjk_text(150, 150),
  };
  {
    BrowserPage page(BrowserPage::Kind::Chromium);
    ASSERT_TRUE(page.wait_until_active(*desktop_, 60s)) << page.log();
    ASSERT_TRUE(page.wait_until_it_takes_keys(dpy_, [&](const std::string& t) { type(t); })) << page.log();
    for (const std::string& text : texts) {
      SCOPED_TRACE(text.substr(0, 24));
      type(text);
      EXPECT_TRUE(page.wait_for_text(text, 30s)) << page.text();
      page.clear(dpy_);
      ASSERT_TRUE(page.wait_for_text("", 10s)) << page.log();
    }
  }
  SCOPED_TRACE("a second Chromium");
  BrowserPage second(BrowserPage::Kind::Chromium);
  ASSERT_TRUE(second.wait_until_active(*desktop_, 60s)) << second.log();
  ASSERT_TRUE(second.wait_until_it_takes_keys(dpy_, [&](const std::string& t) { type(t); })) << second.log();
  const std::string text = "Łódź, „Zażółć” — ŁÓDŹ żółw ĘĄ ŚĆŃ ėįų ŒÆ";
  type(text);
  EXPECT_TRUE(second.wait_for_text(text, 30s)) << second.text();
}

// Qt 5 reads the map on the connection of its keys, at the server's notification of a change: a
// long mixed text and then a CJK text arrive exactly, the keycodes reused all along.
TEST_F(XTestTypingOnADesktop, MixedAndCjkTextsArriveExactlyInQt) {
  const std::string script = core::process_env().get("QUILLORIN_QT_ENTRY");
  if (std::system("/usr/bin/python3 -c 'import PyQt5.QtWidgets' 2>/dev/null") != 0) {
    GTEST_SKIP() << "PyQt5 is not installed (scripts/bootstrap)";
  }
  EntryProcess entry(std::vector<std::string>{"/usr/bin/python3", script, "{out}"});
  ASSERT_NE(entry.wait_until_active(*desktop_, 20s), 0u) << "the Qt entry did not become active";
  const std::string first = mixed_text(2001, 300);
  type(first);
  EXPECT_TRUE(entry.wait_for_text(first, 30s)) << entry.text().size() << " bytes";
  entry.clear();
  ASSERT_TRUE(entry.wait_for_text("", 10s));
  const std::string cjk = cjk_text(150, 150);
  type(cjk);
  EXPECT_TRUE(entry.wait_for_text(cjk, 30s)) << entry.text().size() << " bytes";
}

// An instance killed while it held borrowed keycodes: the next start gives them back and types
// characters the layout lacks exactly, and gives back its own when it ends.
TEST_F(XTestTypingOnADesktop, AStartAfterAKilledInstanceTypesExactly) {
  EntryProcess entry(core::process_env().get("QUILLORIN_TEXT_ENTRY"));
  ASSERT_NE(entry.wait_until_active(*desktop_, 10s), 0u);
  const std::string borrowed = cjk_text(120, 120);
  const std::filesystem::path ready =
      std::filesystem::temp_directory_path() / ("quillorin-borrower-" + std::to_string(::getpid()));
  std::filesystem::remove(ready);
  std::string program = core::process_env().get("QUILLORIN_KEYCODE_BORROWER");
  std::string text_arg = borrowed;
  std::string ready_arg = ready.string();
  char* argv[] = {program.data(), text_arg.data(), ready_arg.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
  EXPECT_TRUE(testing_x11::pump_until([&] { return std::filesystem::exists(ready); }, 30000));
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::filesystem::remove(ready);
  EXPECT_TRUE(entry.wait_for_text(borrowed, 20s)) << entry.text().size() << " bytes";
  // What the killed instance left: its keycodes keep their characters.
  EXPECT_LT(empty_keycodes(dpy_).size(), spare_before_.size());

  entry.clear();
  ASSERT_TRUE(entry.wait_for_text("", 20s));
  const std::string text = cjk_text(200, 200);
  {
    auto next_start = platform::x11::make_input_simulator();
    auto sim = next_start->create();
    ASSERT_TRUE(sim.ok());
    ASSERT_TRUE((*sim)->text(text).ok());
    EXPECT_TRUE(entry.wait_for_text(text, 20s)) << entry.text().size() << " bytes";
  }
  EXPECT_EQ(empty_keycodes(dpy_), spare_before_);
}

// No held modifier of the user's reaches a typed character, Caps Lock included; the user's
// lock state is back afterwards.
TEST_F(XTestTypingOnADesktop, HeldAndLockedModifiersDoNotReachTheText) {
  EntryProcess entry(core::process_env().get("QUILLORIN_TEXT_ENTRY"));
  ASSERT_NE(entry.wait_until_active(*desktop_, 10s), 0u);
  const KeyCode control = XKeysymToKeycode(dpy_, XK_Control_L);
  const KeyCode caps = XKeysymToKeycode(dpy_, XK_Caps_Lock);
  XTestFakeKeyEvent(dpy_, caps, True, 0);
  XTestFakeKeyEvent(dpy_, caps, False, 0);
  XTestFakeKeyEvent(dpy_, control, True, 0);
  XSync(dpy_, False);
  type("ab\tc\nA 中");
  EXPECT_TRUE(entry.wait_for_text("ab\tc\nA 中", 20s)) << entry.text();
  XkbStateRec state{};
  XkbGetState(dpy_, XkbUseCoreKbd, &state);
  EXPECT_NE(state.locked_mods & LockMask, 0u);

  // AltGr and Hyper held by the user are released before a paste, like the other modifiers.
  core::Env env;
  Context ctx;
  ctx.desktop = desktop_;
  ctx.input = input_;
  ctx.env = &env;
  const KeyCode altgr = XKeysymToKeycode(dpy_, XK_ISO_Level3_Shift);
  const KeyCode hyper = XKeysymToKeycode(dpy_, XK_Hyper_L);
  ASSERT_NE(altgr, 0);
  ASSERT_NE(hyper, 0);
  XTestFakeKeyEvent(dpy_, altgr, True, 0);
  XTestFakeKeyEvent(dpy_, hyper, True, 0);
  XSync(dpy_, False);
  EXPECT_TRUE(input_->is_key_down(platform::kVkAltGr));
  EXPECT_TRUE(input_->is_key_down(platform::kVkHyper));
  release_held_modifiers(ctx);
  EXPECT_FALSE(input_->is_key_down(platform::kVkAltGr));
  EXPECT_FALSE(input_->is_key_down(platform::kVkHyper));
  XTestFakeKeyEvent(dpy_, caps, True, 0);
  XTestFakeKeyEvent(dpy_, caps, False, 0);
  XSync(dpy_, False);
}

}  // namespace
}  // namespace quillorin::insertion::testing
