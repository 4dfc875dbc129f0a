// The paste on a private Xvfb display with openbox, into what a user dictates into: terminal
// emulators (xterm pastes only the primary selection, with Shift+Insert; sakura, a VTE terminal,
// pastes the clipboard with Ctrl+Shift+V), with the program reading the terminal receiving the
// text and no control character of it; a target closed before the insertion; and a user's image
// too large to save, which stays with the program that holds it; and the clipboard handed to a
// clipboard manager when the app ends.

#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <utility>

#include "core/env.h"
#include "entry_process.h"
#include "platform/x11/clipboard_x11.h"
#include "insertion/insert_text.h"
#include "insertion/target.h"
#include "platform/x11/desktop_x11.h"
#include "platform/x11/focus_desktop_x11.h"
#include "platform/x11/input_x11.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "dialog/x11_display.h"
#include "support/command_output.h"

namespace quillorin::insertion {

void PrintTo(const InsertResult& r, std::ostream* os) { *os << core::write_json_compact(to_json(r)); }

namespace testing {
namespace {

using namespace std::chrono_literals;
using quillorin::testing::command_output;

void pump() {
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

// A reply of the speech service or the language model carrying every kind of control: Ctrl+C,
// Ctrl+D, carriage returns, BEL, DEL, C1 CSI and the markers of a bracketed paste.
const std::string kHostile =
    "echo one\x03two\x04 three\rfour\x07\x14\x17\x7f five\x1b[201~six\x1b[200~\tseven\u009b\x15\r\n";
// What a terminal gets of it: the controls taken out, the line breaks as spaces.
const std::string kCleanInATerminal = "echo onetwo three four five[201~six[200~ seven ";

// The real clipboard, whose save can be made to fail: the paste then gives way to typing.
class UnsavableClipboard final : public platform::Clipboard {
 public:
  explicit UnsavableClipboard(std::shared_ptr<platform::Clipboard> real) : real_(std::move(real)) {}
  std::atomic<bool> unsavable{false};
  /// Runs once while the user's clipboard is being saved, as a slow owner gives the user time.
  std::function<void()> during_save;
  core::Result<platform::ClipboardOffers> offers() override {
    if (unsavable) return core::err("the owner does not answer");
    if (during_save) std::exchange(during_save, nullptr)();
    return real_->offers();
  }
  core::Result<platform::ClipboardText> get_text() override { return real_->get_text(); }
  core::Result<platform::ClipboardImage> get_image() override { return real_->get_image(); }
  core::Result<void> set_text(std::string_view t, platform::ClipboardHistory h) override {
    return real_->set_text(t, h);
  }
  core::Result<void> set_image(const platform::ClipboardImage& i, platform::ClipboardHistory h) override {
    return real_->set_image(i, h);
  }
  core::Result<std::optional<platform::ClipboardText>> get_primary_text() override { return real_->get_primary_text(); }
  core::Result<void> set_primary_text(std::string_view t, platform::ClipboardHistory h) override {
    return real_->set_primary_text(t, h);
  }
  void clear_primary() override { real_->clear_primary(); }
  bool wait_for_fetch(platform::WindowHandle window, std::chrono::milliseconds limit) override {
    return real_->wait_for_fetch(window, limit);
  }

 private:
  std::shared_ptr<platform::Clipboard> real_;
};

struct X11Session {
  std::shared_ptr<UnsavableClipboard> clipboard = std::make_shared<UnsavableClipboard>(platform::x11::make_clipboard());
  core::Env env{{{"QUILLORIN_INSERT_TRACE", "1"}}};
  Context ctx;
  X11Session() {
    ctx.desktop = platform::x11::make_focus_desktop(platform::x11::make_desktop());
    ctx.input = platform::x11::make_input_simulator();
    ctx.clipboard = clipboard;
    ctx.env = &env;
  }
  struct Inserted {
    core::Result<InsertResult> result = core::err("not run");
    core::Result<platform::ClipboardText> clipboard_after = core::err("not run");
  };
  // Captures the window in front, inserts `text` there and reads the clipboard afterwards.
  Inserted insert(const std::string& text) {
    Inserted out;
    off_main([&] {
      (void)capture_insert_target(ctx);
      out.result = perform_text_insertion(ctx, text, true, true);
      out.clipboard_after = clipboard->get_text();
    });
    return out;
  }
  // Runs `work` where the insertion runs (off the GTK main thread, which pumps meanwhile).
  void off_main(const std::function<void()>& work, int ms = 20000) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
      work();
      done = true;
    });
    testing_x11::pump_until([&] { return done.load(); }, ms);
    worker.join();
  }
};

// The same size and colours, with or without an alpha channel.
bool same_pixels(GdkPixbuf* a, GdkPixbuf* b) {
  const int w = gdk_pixbuf_get_width(a);
  const int h = gdk_pixbuf_get_height(a);
  if (w != gdk_pixbuf_get_width(b) || h != gdk_pixbuf_get_height(b)) return false;
  const int na = gdk_pixbuf_get_n_channels(a);
  const int nb = gdk_pixbuf_get_n_channels(b);
  const guchar* pa = gdk_pixbuf_read_pixels(a);
  const guchar* pb = gdk_pixbuf_read_pixels(b);
  for (int y = 0; y < h; ++y) {
    const guchar* ra = pa + static_cast<std::size_t>(y) * gdk_pixbuf_get_rowstride(a);
    const guchar* rb = pb + static_cast<std::size_t>(y) * gdk_pixbuf_get_rowstride(b);
    for (int x = 0; x < w; ++x) {
      if (std::memcmp(ra + x * na, rb + x * nb, 3) != 0) return false;
    }
  }
  return true;
}

// Each terminal: the dictated text typed (the user's clipboard cannot be saved) and then pasted
// reaches `cat`, which writes what the terminal hands it to a file; no control of the reply is
// among it and its line breaks came as spaces, so nothing ended cat or ran as a command, and the
// user's clipboard and primary selection are as they were.
TEST(PasteIntoTerminals, TheProgramReadingTheTerminalGetsTheCleanText) {
  if (!testing_x11::x_server().ok()) GTEST_SKIP() << testing_x11::x_server().why();
  struct Terminal {
    std::vector<std::string> command;
  };
  // Bytes as they come: a line break no longer ends the line.
  const std::string reader = "stty -echo -icanon min 1; exec cat > {out}";
  for (const Terminal& t : std::vector<Terminal>{
           {{"xterm", "-geometry", "80x24+100+100", "-e", "sh", "-c", reader}},
           {{"sakura", "-c", "80", "-r", "24", "-x", "sh -c '" + reader + "'"}},
       }) {
    SCOPED_TRACE(t.command.front());
    X11Session s;
    EntryProcess terminal(t.command);
    ASSERT_GT(terminal.pid(), 0);
    ASSERT_NE(terminal.wait_until_active(*s.ctx.desktop, 15s, pump), 0u) << "the terminal did not become active";
    // The user's own clipboard and selection, held by this process.
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "user's clipboard", -1);
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_PRIMARY), "user's selection", -1);
    pump();

    core::Result<InsertResult> typed = core::err("not run");
    core::Result<InsertResult> pasted = core::err("not run");
    core::Result<platform::ClipboardText> clipboard_after = core::err("not run");
    core::Result<std::optional<platform::ClipboardText>> primary_after = core::err("not run");
    s.off_main([&] {
      (void)capture_insert_target(s.ctx);
      s.clipboard->unsavable = true;
      typed = perform_text_insertion(s.ctx, kHostile, true, true);
      s.clipboard->unsavable = false;
      pasted = perform_text_insertion(s.ctx, kHostile, true, true);
      clipboard_after = s.clipboard->get_text();
      primary_after = s.clipboard->get_primary_text();
    });
    ASSERT_TRUE(typed.ok()) << typed.error();
    EXPECT_EQ(typed->method, "direct_type");
    ASSERT_TRUE(pasted.ok()) << pasted.error();
    EXPECT_EQ(pasted->method, "clipboard_paste");
    EXPECT_TRUE(terminal.wait_for_text(kCleanInATerminal + kCleanInATerminal, 5s, pump))
        << ::testing::PrintToString(terminal.text());
    ASSERT_TRUE(clipboard_after.ok()) << clipboard_after.error();
    EXPECT_EQ(clipboard_after->text, "user's clipboard");
    ASSERT_TRUE(primary_after.ok()) << primary_after.error();
    ASSERT_TRUE(primary_after->has_value());
    EXPECT_EQ((*primary_after)->text, "user's selection");
  }
}

// The user's default hold-to-talk chord, Ctrl+Shift pressed and released alone, as the keyboard
// sends it.
void press_and_release_ctrl_shift() {
  Display* d = XOpenDisplay(nullptr);
  const KeyCode ctrl = XKeysymToKeycode(d, XK_Control_L);
  const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
  XTestFakeKeyEvent(d, ctrl, True, CurrentTime);
  XTestFakeKeyEvent(d, shift, True, CurrentTime);
  XTestFakeKeyEvent(d, shift, False, CurrentTime);
  XTestFakeKeyEvent(d, ctrl, False, CurrentTime);
  XSync(d, False);
  XCloseDisplay(d);
}

// rxvt-unicode (ISO 14755 on, as Debian builds it) takes the default chord pressed and released
// alone as the start of its keycap picture mode: the dictation after it, typed or pasted, lands
// exactly all the same.
TEST(PasteIntoTerminals, UrxvtTakesTheDictationAfterTheDefaultChord) {
  if (!testing_x11::x_server().ok()) GTEST_SKIP() << testing_x11::x_server().why();
  X11Session s;
  EntryProcess terminal(std::vector<std::string>{"urxvt", "-geometry", "80x24+100+100", "-e", "sh", "-c",
                                                 "stty raw -echo; exec cat > {out}"});
  ASSERT_GT(terminal.pid(), 0);
  ASSERT_NE(terminal.wait_until_active(*s.ctx.desktop, 15s, pump), 0u) << "urxvt did not become active";
  const std::string dictated = "Grüße aus urxvt. ";
  core::Result<InsertResult> typed = core::err("not run");
  core::Result<InsertResult> pasted = core::err("not run");
  s.off_main([&] {
    press_and_release_ctrl_shift();
    (void)capture_insert_target(s.ctx);
    s.clipboard->unsavable = true;
    typed = perform_text_insertion(s.ctx, dictated, true, true);
    s.clipboard->unsavable = false;
    press_and_release_ctrl_shift();
    pasted = perform_text_insertion(s.ctx, dictated, true, true);
  });
  ASSERT_TRUE(typed.ok()) << typed.error();
  EXPECT_EQ(typed->method, "direct_type");
  ASSERT_TRUE(pasted.ok()) << pasted.error();
  EXPECT_EQ(pasted->method, "clipboard_paste");
  EXPECT_TRUE(terminal.wait_for_text(dictated + dictated, 5s, pump)) << ::testing::PrintToString(terminal.text());
}

// A window's WM_CLASS taken away, as some programs and wrappers leave it.
void remove_class(platform::WindowHandle window) {
  (void)command_output("xprop -id " + std::to_string(window) + " -remove WM_CLASS");
}

// A reply with line breaks and a tab, typed and then pasted at the prompt of bash (which knows
// bracketed paste and completes a word on Tab) and of dash (which does neither), in xterm, in
// pterm (a terminal no list names) and in an xterm whose WM_CLASS was taken away: the shell runs
// nothing of it and completes nothing. The line it holds is run only by the user's own Enter
// afterwards, and reads back as the whole reply on one line.
TEST(PasteIntoTerminals, LineBreaksAndTabsRunNothingInAShell) {
  if (!testing_x11::x_server().ok()) GTEST_SKIP() << testing_x11::x_server().why();
  struct Case {
    const char* name;
    std::vector<std::string> terminal;
    const char* shell;
    bool without_class;
  };
  const std::vector<std::string> xterm{"xterm", "-geometry", "100x24+100+100", "-e"};
  const std::vector<std::string> pterm{"pterm", "-geometry", "100x24+100+100", "-e"};
  for (const Case& c : std::vector<Case>{
           {"xterm, bash", xterm, "bash --norc --noprofile -i", false},
           {"xterm, dash", xterm, "dash -i", false},
           {"pterm, bash", pterm, "bash --norc --noprofile -i", false},
           {"xterm without its class, bash", xterm, "bash --norc --noprofile -i", true},
       }) {
    SCOPED_TRACE(c.name);
    X11Session s;
    std::vector<std::string> command = c.terminal;
    command.insert(command.end(), {"sh", "-c", std::string(": > {out}; exec ") + c.shell});
    EntryProcess terminal(command);
    const platform::WindowHandle window = terminal.wait_until_active(*s.ctx.desktop, 15s, pump);
    ASSERT_NE(window, 0u) << "the terminal did not become active";
    if (c.without_class) remove_class(window);
    const std::string ran = terminal.out() + ".ran";
    // bash would complete "/usr/shar" to "/usr/share/".
    const std::string reply = "echo dictated >> " + terminal.out() + "\ntouch " + ran + " /usr/shar\tdone\n";
    const std::string line = "dictated touch " + ran + " /usr/shar done\n";
    Display* d = XOpenDisplay(nullptr);
    auto user_presses_enter = [&] {
      const KeyCode enter = XKeysymToKeycode(d, XK_Return);
      XTestFakeKeyEvent(d, enter, True, CurrentTime);
      XTestFakeKeyEvent(d, enter, False, CurrentTime);
      XSync(d, False);
    };
    for (const bool typing : {true, false}) {
      SCOPED_TRACE(typing ? "typed" : "pasted");
      core::Result<InsertResult> r = core::err("not run");
      s.off_main([&] {
        (void)capture_insert_target(s.ctx);
        s.clipboard->unsavable = typing;
        r = perform_text_insertion(s.ctx, reply, true, true);
      });
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->method, typing ? "direct_type" : "clipboard_paste");
      // Had a line break arrived as one, the shell would have run both lines by now.
      EXPECT_EQ(terminal.text(), typing ? "" : line);
      user_presses_enter();
      EXPECT_TRUE(terminal.wait_for_text(typing ? line : line + line, 10s, pump))
          << ::testing::PrintToString(terminal.text());
      EXPECT_FALSE(std::filesystem::exists(ran)) << "the reply's second line ran";
    }
    XCloseDisplay(d);
  }
}

// The window manager goes on naming the closed window as the active one; the text must still
// go to the clipboard, not into nowhere. The insertion's desktop found that very window in front
// before it closed, which must not make it count as there afterwards.
TEST(PasteOnX11, ClosedTargetGivesTheClipboardFallback) {
  if (!testing_x11::x_server().ok()) GTEST_SKIP() << testing_x11::x_server().why();
  X11Session s;
  EntryProcess entry(core::process_env().get("QUILLORIN_TEXT_ENTRY"));
  const platform::WindowHandle window = entry.wait_until_active(*s.ctx.desktop, 10s, pump);
  ASSERT_NE(window, 0u);
  bool captured = false;
  platform::WindowHandle in_front = 0;
  s.off_main([&] {
    captured = capture_insert_target(s.ctx);
    in_front = s.ctx.desktop->foreground_window();
  });
  ASSERT_TRUE(captured);
  EXPECT_EQ(in_front, window);
  entry.end();
  testing_x11::pump_until([&] { return !s.ctx.desktop->is_window(window); }, 5000);

  core::Result<InsertResult> r = core::err("not run");
  core::Result<platform::ClipboardText> clipboard = core::err("not run");
  platform::WindowHandle foreground = 1;
  s.off_main([&] {
    foreground = s.ctx.desktop->foreground_window();
    r = perform_text_insertion(s.ctx, "dictated", true, true);
    clipboard = s.clipboard->get_text();
  });
  EXPECT_EQ(foreground, 0u);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, (InsertResult{"clipboard_fallback", false, true, "focus_mismatch_after_restore"}));
  ASSERT_TRUE(clipboard.ok()) << clipboard.error();
  EXPECT_EQ(clipboard->text, "dictated");
}

// A target that acts on the chord late, stopped for 0.6 s or 3 s during the paste (as a busy
// program or a loaded machine makes it), gets the dictation, or the dictation stays on the
// clipboard with the clipboard fallback; it never gets the user's clipboard. A clipboard manager
// runs that copies every new clipboard at once: its copy is not the target's paste.
TEST(PasteOnX11, ALateTargetGetsTheDictationNeverTheUsersClipboard) {
  if (!testing_x11::x_server().ok()) GTEST_SKIP() << testing_x11::x_server().why();
  EntryProcess copier(std::vector<std::string>{core::process_env().get("QUILLORIN_CLIPBOARD_COPIER"), "{out}"});
  struct Case {
    bool terminal;
    std::chrono::milliseconds stopped;
  };
  for (const Case& c : std::vector<Case>{{false, 600ms}, {false, 3000ms}, {true, 600ms}, {true, 3000ms}}) {
    SCOPED_TRACE(std::string(c.terminal ? "xterm" : "GTK view") + " stopped " + std::to_string(c.stopped.count()) +
                 " ms");
    X11Session s;
    std::optional<EntryProcess> target;
    if (c.terminal) {
      target.emplace(std::vector<std::string>{"xterm", "-geometry", "80x24+100+100", "-e", "sh", "-c",
                                              "stty -echo -icanon; exec cat > {out}"});
    } else {
      target.emplace(core::process_env().get("QUILLORIN_TEXT_ENTRY"));
    }
    ASSERT_NE(target->wait_until_active(*s.ctx.desktop, 15s, pump), 0u) << "the target did not become active";
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "user's clipboard", -1);
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_PRIMARY), "user's selection", -1);
    pump();
    core::Result<InsertResult> r = core::err("not run");
    core::Result<platform::ClipboardText> after = core::err("not run");
    s.off_main([&] {
      (void)capture_insert_target(s.ctx);
      ::kill(target->pid(), SIGSTOP);
      // The stop's length is the fault itself, not a wait for something.
      std::thread resume([&] {
        std::this_thread::sleep_for(c.stopped);
        ::kill(target->pid(), SIGCONT);
      });
      r = perform_text_insertion(s.ctx, "dictated", true, true);
      resume.join();
      after = s.clipboard->get_text();
    });
    // What the target received once it ran again: the dictation, nothing of the user's.
    EXPECT_TRUE(target->wait_for_text("dictated", 10s, pump)) << ::testing::PrintToString(target->text());
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(after.ok()) << after.error();
    if (r->fallback_copied) {
      EXPECT_EQ(*r, (InsertResult{"clipboard_fallback", true, true, "fallback_clipboard"}));
      EXPECT_EQ(after->text, "dictated");
    } else {
      EXPECT_EQ(r->method, "clipboard_paste");
      EXPECT_EQ(after->text, "user's clipboard");
    }
    EXPECT_NE(copier.text().find("dictated\n"), std::string::npos) << "the clipboard manager copied nothing";
  }
}

// The user switches to another window while a slow owner gives up the user's clipboard: no chord
// reaches that window, the dictation is left on the clipboard and the answer names the focus.
TEST(PasteOnX11, AWindowSwitchDuringTheSaveGetsNoChord) {
  if (!testing_x11::x_server().ok()) GTEST_SKIP() << testing_x11::x_server().why();
  X11Session s;
  EntryProcess target(core::process_env().get("QUILLORIN_TEXT_ENTRY"));
  const platform::WindowHandle target_window = target.wait_until_active(*s.ctx.desktop, 15s, pump);
  ASSERT_NE(target_window, 0u);
  EntryProcess other(std::vector<std::string>{"xterm", "-geometry", "80x24+500+100", "-e", "sh", "-c",
                                              "stty -echo -icanon min 1; exec cat > {out}"});
  const platform::WindowHandle other_window = other.wait_until_active(*s.ctx.desktop, 15s, pump);
  ASSERT_NE(other_window, 0u);
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "user's clipboard", -1);
  pump();
  core::Result<InsertResult> r = core::err("not run");
  core::Result<platform::ClipboardText> after = core::err("not run");
  bool back = false;
  bool switched = false;
  s.off_main([&] {
    (void)s.ctx.desktop->set_foreground_window(target_window);
    back = target.wait_until_active(*s.ctx.desktop, 5s) == target_window;
    (void)capture_insert_target(s.ctx);
    s.clipboard->during_save = [&] {
      (void)s.ctx.desktop->set_foreground_window(other_window);
      switched = other.wait_until_active(*s.ctx.desktop, 5s) == other_window;
    };
    r = perform_text_insertion(s.ctx, "dictated", true, true);
    after = s.clipboard->get_text();
  });
  ASSERT_TRUE(back) << "the target did not take the focus back";
  ASSERT_TRUE(switched) << "the other window did not take the focus";
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, (InsertResult{"clipboard_fallback", true, true, "focus_mismatch_after_restore"}));
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_EQ(after->text, "dictated");
  EXPECT_EQ(other.text(), "") << "a key reached the other window";
  EXPECT_EQ(target.text(), "");
}

// Keys of other clients while the paste is under way never change its chord: a user who presses
// Alt while the clipboard is saved (Ctrl+Alt+V pastes nothing), and a client that releases
// Control over and over (a V without it types "v"); the entry gets the dictation exactly.
TEST(PasteOnX11, OtherKeysDuringThePasteLeaveTheChordAsItIs) {
  if (!testing_x11::x_server().ok()) GTEST_SKIP() << testing_x11::x_server().why();
  for (const bool hold_alt : {true, false}) {
    SCOPED_TRACE(hold_alt ? "Alt pressed during the save" : "Control released over and over");
    X11Session s;
    EntryProcess entry(core::process_env().get("QUILLORIN_TEXT_ENTRY"));
    ASSERT_NE(entry.wait_until_active(*s.ctx.desktop, 15s, pump), 0u);
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "user's clipboard", -1);
    pump();
    Display* user = XOpenDisplay(nullptr);
    const KeyCode alt = XKeysymToKeycode(user, XK_Alt_L);
    const KeyCode ctrl = XKeysymToKeycode(user, XK_Control_L);
    std::atomic<bool> stop{false};
    std::thread releaser;
    if (hold_alt) {
      s.clipboard->during_save = [&] {
        XTestFakeKeyEvent(user, alt, True, CurrentTime);
        XSync(user, False);
      };
    } else {
      releaser = std::thread([&] {
        Display* other = XOpenDisplay(nullptr);
        while (!stop) {
          XTestFakeKeyEvent(other, ctrl, False, CurrentTime);
          XSync(other, False);
        }
        XCloseDisplay(other);
      });
    }
    core::Result<InsertResult> r = core::err("not run");
    s.off_main([&] {
      (void)capture_insert_target(s.ctx);
      r = perform_text_insertion(s.ctx, "dictated", true, true);
    });
    stop = true;
    if (releaser.joinable()) releaser.join();
    XTestFakeKeyEvent(user, alt, False, CurrentTime);
    XSync(user, False);
    XCloseDisplay(user);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->method, "clipboard_paste");
    EXPECT_TRUE(entry.wait_for_text("dictated", 5s, pump)) << ::testing::PrintToString(entry.text());
  }
}

// A clipboard manager that takes the clipboard over after every change (and ignores the mark that
// keeps the dictation out of its history) serves the dictation to the target: that request is the
// target's paste, so the paste is reported as done and the user's clipboard is put back.
TEST(PasteOnX11, AManagerThatTakesEachCopyServesTheTargetsPaste) {
  if (!testing_x11::x_server().ok()) GTEST_SKIP() << testing_x11::x_server().why();
  EntryProcess manager(
      std::vector<std::string>{core::process_env().get("QUILLORIN_CLIPBOARD_COPIER"), "--take", "{out}"});
  X11Session s;
  EntryProcess entry(core::process_env().get("QUILLORIN_TEXT_ENTRY"));
  ASSERT_NE(entry.wait_until_active(*s.ctx.desktop, 15s, pump), 0u);
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "user's clipboard", -1);
  ASSERT_TRUE(testing_x11::pump_until([&] { return manager.text() == "user's clipboard\n"; }, 10000));
  const auto [r, after] = s.insert("dictated");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->method, "clipboard_paste");
  EXPECT_TRUE(entry.wait_for_text("dictated", 5s, pump)) << ::testing::PrintToString(entry.text());
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_EQ(after->text, "user's clipboard");
  EXPECT_NE(manager.text().find("dictated\n"), std::string::npos) << "the manager did not take the dictation";
}

// A frozen client that holds the keyboard takes the chord: no paste comes, so the dictation stays
// on the clipboard and the user is told; the target gets nothing.
TEST(PasteOnX11, AKeyboardGrabLeavesTheTextOnTheClipboard) {
  if (!testing_x11::x_server().ok()) GTEST_SKIP() << testing_x11::x_server().why();
  X11Session s;
  EntryProcess entry(core::process_env().get("QUILLORIN_TEXT_ENTRY"));
  ASSERT_NE(entry.wait_until_active(*s.ctx.desktop, 10s, pump), 0u);
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "user's clipboard", -1);
  pump();
  EntryProcess grabber(std::vector<std::string>{core::process_env().get("QUILLORIN_KEYBOARD_GRABBER"), "{out}"});
  ASSERT_TRUE(testing_x11::pump_until([&] { return grabber.text() == "grabbed"; }, 10000));
  const auto [r, after] = s.insert("dictated");
  grabber.end();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, (InsertResult{"clipboard_fallback", true, true, "fallback_clipboard"}));
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_EQ(after->text, "dictated");
  EXPECT_EQ(entry.text(), "");
}

// A user's image on the clipboard, held by xclip: one past the pixel bound (4100 x 4100) cannot be saved, so
// the text is typed and xclip keeps the image; a 10 MB one is saved and put back.
TEST(PasteOnX11, LargeImagesOfTheUserSurvive) {
  if (!testing_x11::x_server().ok()) GTEST_SKIP() << testing_x11::x_server().why();
  const std::string dir = ::testing::TempDir();
  struct Case {
    int width;
    int height;
    bool noise;
    const char* method;
  };
  for (const Case& c : std::vector<Case>{{4100, 4100, false, "direct_type"}, {2000, 1600, true, "clipboard_paste"}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    GdkPixbuf* image = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, c.width, c.height);
    ASSERT_NE(image, nullptr);
    gdk_pixbuf_fill(image, 0x3366ccff);
    if (c.noise) {
      guchar* px = gdk_pixbuf_get_pixels(image);
      const std::size_t n = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(image)) * c.height;
      std::uint32_t x = 2463534242u;
      for (std::size_t i = 0; i < n; ++i) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        px[i] = static_cast<guchar>(x);
      }
    }
    const std::string png = dir + "/user-image.png";
    // Noise stored without compression: 10 MB; the plain colour compresses to little.
    ASSERT_TRUE(gdk_pixbuf_save(image, png.c_str(), "png", nullptr, "compression", c.noise ? "0" : "6", nullptr));
    ASSERT_EQ(std::system(("xclip -selection clipboard -t image/png -i " + png).c_str()), 0);

    X11Session s;
    EntryProcess entry(core::process_env().get("QUILLORIN_TEXT_ENTRY"));
    ASSERT_NE(entry.wait_until_active(*s.ctx.desktop, 10s, pump), 0u);
    core::Result<InsertResult> r = core::err("not run");
    s.off_main([&] {
      (void)capture_insert_target(s.ctx);
      r = perform_text_insertion(s.ctx, "dictated", true, true);
    });
    ASSERT_TRUE(r.ok()) << r.error();
    // On a loaded machine reading the 10 MB image can pass the save's 2 s limit too: then the text
    // is typed and the image stays with xclip, which keeps the user's pixels all the same.
    if (std::string_view(c.method) == "clipboard_paste") {
      EXPECT_TRUE(r->method == "clipboard_paste" || r->method == "direct_type") << r->method;
    } else {
      EXPECT_EQ(r->method, c.method);
    }
    EXPECT_TRUE(entry.wait_for_text("dictated", 5s, pump)) << entry.text();

    // What a paste of the image gives now: the user's pixels.
    const std::string back = dir + "/back.png";
    // What xclip gave shows in the file it wrote.
    s.off_main([&] {
      if (std::system(("timeout 60 xclip -selection clipboard -t image/png -o > " + back).c_str()) != 0) return;
    });
    GdkPixbuf* after = gdk_pixbuf_new_from_file(back.c_str(), nullptr);
    ASSERT_NE(after, nullptr);
    EXPECT_TRUE(same_pixels(image, after));
    g_object_unref(after);
    g_object_unref(image);
  }
}

// Neither the put nor another program's paste of it waits for the GTK main loop: this thread
// runs none meanwhile, as when a long task holds it.
TEST(X11Clipboard, APasteNeedsNoMainLoop) {
  if (!testing_x11::x_server().ok()) GTEST_SKIP() << testing_x11::x_server().why();
  X11Session s;
  ASSERT_TRUE(s.clipboard->set_text("served off the loop", platform::ClipboardHistory::Excluded).ok());
  EXPECT_EQ(command_output("timeout 10 xclip -selection clipboard -o"), "served off the loop");
}

// The user's clipboard that the app put back after a paste outlives the app where a clipboard
// manager runs; content kept out of clipboard history is never handed on; without a manager it
// ends with the app.
TEST(ClipboardAfterExit, TheRestoredClipboardGoesToTheClipboardManager) {
  if (!testing_x11::x_server().ok()) GTEST_SKIP() << testing_x11::x_server().why();
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const Atom manager_selection = XInternAtom(d, "CLIPBOARD_MANAGER", False);
  struct Case {
    bool manager;
    bool secret;
    bool survives;
  };
  for (const Case& c : std::vector<Case>{{true, false, true}, {true, true, false}, {false, false, false}}) {
    SCOPED_TRACE(std::string(c.manager ? "manager" : "no manager") + (c.secret ? ", secret" : ""));
    std::optional<EntryProcess> manager;
    if (c.manager) {
      manager.emplace(std::vector<std::string>{core::process_env().get("QUILLORIN_CLIPBOARD_MANAGER")});
      ASSERT_TRUE(testing_x11::pump_until([&] { return XGetSelectionOwner(d, manager_selection) != None; }, 5000));
    }
    const std::string keeper = core::process_env().get("QUILLORIN_CLIPBOARD_KEEPER");
    ASSERT_EQ(std::system((keeper + " 'restored text'" + (c.secret ? " --secret" : "")).c_str()), 0);
    EXPECT_EQ(command_output("xclip -selection clipboard -o 2>/dev/null") == "restored text", c.survives);
  }
  XCloseDisplay(d);
}

}  // namespace
}  // namespace testing
}  // namespace quillorin::insertion
