// The insertion on a private Xvfb display with openbox, into a real GTK text view of another
// process: the target is captured, the first text is typed through XTest (the paste is
// refused, so the run falls back to typing), the second is pasted through the X11 clipboard,
// and the user's earlier clipboard text is back afterwards.

#include <gtest/gtest.h>

#include <spawn.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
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

// X headers last: they define None, True and False as macros.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace quillorin::insertion::testing {
namespace {

using namespace std::chrono_literals;

// The real clipboard, with puts refused while `refuse` is set.
class RefusingClipboard final : public platform::Clipboard {
 public:
  explicit RefusingClipboard(std::shared_ptr<platform::Clipboard> real) : real_(std::move(real)) {}
  std::atomic<bool> refuse{false};
  core::Result<platform::ClipboardOffers> offers() override { return real_->offers(); }
  core::Result<platform::ClipboardText> get_text() override { return real_->get_text(); }
  core::Result<platform::ClipboardImage> get_image() override { return real_->get_image(); }
  core::Result<void> set_text(std::string_view text, platform::ClipboardHistory h) override {
    if (refuse) return core::err(std::string(platform::kClipboardBusyText));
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

TEST(InsertionOnX11, TypesAndPastesIntoAnotherApplication) {
  if (!testing_x11::x_server().ok()) GTEST_SKIP() << testing_x11::x_server().why();
  auto real_clipboard = platform::x11::make_clipboard();
  auto clipboard = std::make_shared<RefusingClipboard>(real_clipboard);
  core::Env env{{{"QUILLORIN_INSERT_TRACE", "1"}}};
  Context ctx;
  ctx.desktop = platform::x11::make_focus_desktop(platform::x11::make_desktop());
  ctx.input = insertion_input();
  ctx.clipboard = clipboard;
  ctx.env = &env;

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
  Context ctx;
  ctx.desktop = platform::x11::make_focus_desktop(platform::x11::make_desktop());
  ctx.input = insertion_input();
  ctx.clipboard = platform::x11::make_clipboard();
  ctx.env = &env;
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

// `count` characters drawn from `distinct` CJK ideographs, the same each run.
std::string cjk_text(std::size_t count, char32_t distinct) {
  std::mt19937 random(7);
  std::string out;
  for (std::size_t i = 0; i < count; ++i) core::append_utf8(out, U'\u4E00' + random() % distinct);
  return out;
}

// An xterm whose shell reads the keys raw into a file.
class Xterm {
 public:
  Xterm() {
    out_ = std::filesystem::temp_directory_path() / ("quillorin-xterm-" + std::to_string(::getpid()));
    std::filesystem::remove(out_);
    const std::string script = "stty raw -echo; exec cat > '" + out_.string() + "'";
    std::vector<std::string> args{"xterm", "-geometry", "80x10+100+100", "-e", "sh", "-c", script};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "xterm", nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
  }
  ~Xterm() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::filesystem::remove(out_);
  }
  pid_t pid() const { return pid_; }
  bool active(platform::Desktop& desktop) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      const platform::WindowHandle fg = desktop.foreground_window();
      if (fg != 0 && desktop.window_process_id(fg) == static_cast<std::uint32_t>(pid_) &&
          std::filesystem::exists(out_)) {
        return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::string text() const {
    std::ifstream in(out_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool wait_for_text(const std::string& expected) const {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (text() != expected && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    return text() == expected;
  }

 private:
  pid_t pid_ = 0;
  std::filesystem::path out_;
};

// How long the window manager takes to take a new window in (give it WM_STATE), at most 10 s:
// every client handles each keyboard-map change, so many of them hold up the desktop.
std::chrono::milliseconds time_to_manage_a_window(Display* d) {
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
  return took;
}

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
    ASSERT_TRUE((*sim)->text(text).ok());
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
    ASSERT_TRUE(entry.wait_for_text("", 5s));
    ASSERT_EQ(std::system("setxkbmap de"), 0);
    const std::string after = "yz äöü " + few;
    type(after);
    EXPECT_TRUE(entry.wait_for_text(after, 10s)) << entry.text();
  }
  ASSERT_EQ(std::system("setxkbmap us"), 0);
  Xterm xterm;
  ASSERT_TRUE(xterm.active(*desktop_)) << "the xterm did not become active";
  type(few);
  EXPECT_TRUE(xterm.wait_for_text(few)) << xterm.text();
  ASSERT_EQ(std::system("setxkbmap de"), 0);
  type("yz" + few);
  EXPECT_TRUE(xterm.wait_for_text(few + "yz" + few)) << xterm.text();
  EXPECT_LT(time_to_manage_a_window(dpy_), manage_before_ + kManageSlack);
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
  EXPECT_TRUE(entry.wait_for_text("ab\tc\nA 中", 5s)) << entry.text();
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
