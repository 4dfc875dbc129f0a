// The X11 clipboard on a private Xvfb display, with no GTK loop anywhere: the clipboard contract,
// who took a put (the requesting client, not another one), transfers in pieces both ways, and
// puts, reads and other clients' fetches from several threads at once.

#include "platform/x11/clipboard_x11.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/env.h"
#include "insertion/clipboard_contract.h"
#include "support/command_output.h"

#include <X11/Xlib.h>

namespace quillorin::platform::x11 {
namespace {

using namespace std::chrono_literals;
using quillorin::testing::command_output;

bool on_private_display() {
  const core::Env& env = core::process_env();
  const std::string name = env.get("QUILLORIN_TEST_PRIVATE_DISPLAY");
  return !name.empty() && env.get("DISPLAY") == name;
}

// Another client that pastes: it asks for the clipboard's text into a property of its window and
// reads it, pieces (INCR) included.
class Requestor {
 public:
  Requestor() : d_(XOpenDisplay(nullptr)) {
    XSetWindowAttributes a{};
    a.event_mask = PropertyChangeMask;
    w_ = XCreateWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent, CWEventMask,
                       &a);
    XSync(d_, False);
  }
  ~Requestor() { XCloseDisplay(d_); }
  Window window() const { return w_; }

  std::string paste(const char* selection = "CLIPBOARD") {
    const Atom property = XInternAtom(d_, "REQUESTOR_SLOT", False);
    XConvertSelection(d_, XInternAtom(d_, selection, False), XInternAtom(d_, "UTF8_STRING", False), property, w_,
                      CurrentTime);
    XEvent e;
    XIfEvent(
        d_, &e, [](Display*, XEvent* ev, XPointer) { return ev->type == SelectionNotify ? True : False; }, nullptr);
    if (e.xselection.property == None) return "<refused>";
    Atom type = None;
    std::string out = take(property, type);
    if (type != XInternAtom(d_, "INCR", False)) return out;
    out.clear();
    for (;;) {
      XIfEvent(
          d_, &e,
          [](Display*, XEvent* ev, XPointer) {
            return ev->type == PropertyNotify && ev->xproperty.state == PropertyNewValue ? True : False;
          },
          nullptr);
      const std::string piece = take(property, type);
      if (type == None) continue;  // the notice of the INCR property itself, taken already
      if (piece.empty()) return out;
      out += piece;
    }
  }

 private:
  std::string take(Atom property, Atom& type) {
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    type = None;
    if (XGetWindowProperty(d_, w_, property, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format, &n, &after,
                           &data) == Success &&
        data != nullptr && format == 8) {
      out.assign(reinterpret_cast<char*>(data), n);
    }
    if (data != nullptr) XFree(data);
    return out;
  }
  Display* d_;
  Window w_ = 0;
};

TEST(X11Clipboard, KeepsTheClipboardContract) {
  if (!on_private_display()) GTEST_SKIP() << "not on a private X server (run through ctest)";
  auto clipboard = make_clipboard();
  insertion::testing::check_clipboard_contract(*clipboard, [](std::function<void()> calls) { calls(); });
}

// Only the program that asked took the put (through any connection of its own), and only the
// latest put counts; a text larger than one request goes in pieces to it and comes back whole
// from another owner.
TEST(X11Clipboard, TellsWhoTookThePut) {
  if (!on_private_display()) GTEST_SKIP() << "not on a private X server (run through ctest)";
  auto clipboard = make_clipboard();
  Requestor target;
  ASSERT_TRUE(clipboard->set_text("dictated", ClipboardHistory::Excluded).ok());
  EXPECT_FALSE(clipboard->wait_for_fetch(target.window(), 0ms));
  EXPECT_EQ(command_output("timeout 10 xclip -selection clipboard -o"), "dictated");
  EXPECT_FALSE(clipboard->wait_for_fetch(target.window(), 100ms)) << "another program's transfer counted";
  EXPECT_EQ(target.paste(), "dictated");
  EXPECT_TRUE(clipboard->wait_for_fetch(target.window(), 0ms));
  // A later put is not taken yet; the same program asking through another connection takes it.
  ASSERT_TRUE(clipboard->set_text("user's", ClipboardHistory::Allowed).ok());
  EXPECT_FALSE(clipboard->wait_for_fetch(target.window(), 0ms));
  Requestor same_program;
  EXPECT_EQ(same_program.paste(), "user's");
  EXPECT_TRUE(clipboard->wait_for_fetch(target.window(), 0ms));

  std::string large(3 << 20, 'x');
  for (std::size_t i = 0; i < large.size(); i += 4096) large[i] = static_cast<char>('a' + (i / 4096) % 26);
  ASSERT_TRUE(clipboard->set_text(large, ClipboardHistory::Allowed).ok());
  const std::string got = target.paste();
  EXPECT_EQ(got.size(), large.size());
  EXPECT_TRUE(got == large);
  EXPECT_TRUE(clipboard->wait_for_fetch(target.window(), 0ms));
  // Read back from another owner of the clipboard: its text in pieces.
  auto other = make_clipboard();
  auto read = other->get_text();
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_TRUE(read->text == large);
}

// Puts and reads from several threads while other clients paste: every answer is whole.
TEST(X11Clipboard, ServesAndReadsFromSeveralThreadsAtOnce) {
  if (!on_private_display()) GTEST_SKIP() << "not on a private X server (run through ctest)";
  auto clipboard = make_clipboard();
  auto reader = make_clipboard();
  ASSERT_TRUE(clipboard->set_primary_text("text first", ClipboardHistory::Allowed).ok());
  ASSERT_TRUE(clipboard->set_text("text first", ClipboardHistory::Allowed).ok());
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        const std::string text = "text " + std::to_string(t) + "." + std::to_string(i);
        if (!clipboard->set_text(text, ClipboardHistory::Allowed).ok()) ++bad;
        if (!clipboard->set_primary_text(text, ClipboardHistory::Excluded).ok()) ++bad;
        auto back = reader->get_text();
        if (!back.ok() || back->text.rfind("text ", 0) != 0) ++bad;
        (void)clipboard->wait_for_fetch(1, 0ms);
      }
    });
  }
  threads.emplace_back([&] {
    Requestor requestor;
    for (int i = 0; i < 30; ++i) {
      if (requestor.paste("PRIMARY").rfind("text ", 0) != 0) ++bad;
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace quillorin::platform::x11
