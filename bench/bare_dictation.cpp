// The least a program can do for the result of one dictation, which bench_dictation_share sets
// beside the application's own. Each step is there because the result needs it, and no more:
//   - a WebSocket to the same speech peer, opened on the press, with silence streamed up in 10 ms
//     blocks while the chord is held: the live stream whose final answer is the text;
//   - on the release, the stream's last block and CloseStream sent from the thread that heard it
//     (as the application ends its live stream when the stop is asked), under the pump's lock so
//     that no block follows them; the pump is not joined (it sees its flag at its next block) and
//     the connection stays open (closing it is no part of getting the text);
//   - the recording's 120 ms stop wait (the audio's tail), then the final answer, which came
//     meanwhile, read where the peer's reply landed;
//   - the paste's 20 ms modifier settle, then one hop to the resident GTK main loop, which owns
//     the clipboard (and, for xterm, the primary selection) as a desktop program does, puts the
//     text, flushes that to the display, waits the paste's 40 ms settle and sends the chord
//     through XTest on its own connection (Ctrl+V; Shift+Insert for xterm), all four keys in one
//     flush; the main loop then serves the target's request for the text.
// No page, no bridge, no clipboard save or restore, no target restore. The clock starts where
// this program learns of the release (the line read), so the pipe it crossed is not counted.
//
// Driven by lines on standard input, answered on standard output:
//   press URL      opens the live session at URL and streams silence ("pressed" or "failed"); a
//                  session of an earlier press is closed here, outside any timed stretch
//   release KIND   as above (KIND "xterm": Shift+Insert and the primary selection); answers
//                  "done NS" once the chord went, NS the monotonic nanoseconds of the release
//   quit
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/c_callback.h"
#include "platform/beast/beast_ws_client.h"

namespace {

using namespace std::chrono_literals;
namespace platform = quillorin::platform;
namespace core = quillorin::core;

// The recording's stop wait and the paste's two settle waits, as the application has them.
constexpr auto kStopWait = 120ms;
constexpr auto kModifierSettle = 20ms;
constexpr auto kPutSettle = 40ms;

/// The live session of one press: silence goes up every 10 ms until the release.
class Session {
 public:
  Session(platform::WsClient& client, const std::string& url) {
    auto parsed = platform::parse_ws_url(url);
    if (!parsed) return;
    auto conn = client.connect({*parsed, {}}, 5s, [this](platform::WsIncoming in) { arrived(std::move(in)); });
    if (!conn) return;
    conn_ = std::move(*conn);
    pump_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "bare-pump");
      while (true) {
        {
          std::lock_guard lock(send_mu_);
          if (ended_audio_) return;
          (void)conn_->send_binary(block_);
        }
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  ~Session() {
    end_audio();
    if (pump_.joinable()) pump_.join();
  }
  bool ok() const { return conn_ != nullptr; }

  /// The last block and CloseStream, the stop wait, then the transcript of the first final result
  /// (empty after 5 s).
  std::string finish() {
    {
      std::lock_guard lock(send_mu_);
      ended_audio_ = true;
      (void)conn_->send_binary(block_);
      (void)conn_->send_text(R"({"type":"CloseStream"})");
    }
    std::this_thread::sleep_for(kStopWait);
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 5s, [&] { return !transcript_.empty() || ended_; });
    return transcript_;
  }

 private:
  void end_audio() {
    std::lock_guard lock(send_mu_);
    ended_audio_ = true;
  }

  void arrived(platform::WsIncoming in) {
    std::lock_guard lock(mu_);
    if (in.kind != platform::WsIncoming::Kind::Text) {
      ended_ = true;
    } else if (transcript_.empty()) {
      // {"channel":{"alternatives":[{"transcript":"...", ...
      const std::string key = "\"transcript\":\"";
      if (const auto at = in.data.find(key); at != std::string::npos) {
        transcript_ = in.data.substr(at + key.size(), in.data.find('"', at + key.size()) - at - key.size());
      }
    }
    cv_.notify_all();
  }

  const std::vector<std::uint8_t> block_ = std::vector<std::uint8_t>(320, 0);  // 10 ms of 16 kHz mono silence
  std::unique_ptr<platform::WsConnection> conn_;
  std::thread pump_;
  std::mutex send_mu_;
  bool ended_audio_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string transcript_;
  bool ended_ = false;
};

struct Paste {
  std::string text;
  bool terminal = false;
  long long released_ns = 0;
};

void chord(Display* dpy, bool terminal) {
  const KeyCode mod = XKeysymToKeycode(dpy, terminal ? XK_Shift_L : XK_Control_L);
  const KeyCode key = XKeysymToKeycode(dpy, terminal ? XK_Insert : XK_v);
  XTestFakeKeyEvent(dpy, mod, True, CurrentTime);
  XTestFakeKeyEvent(dpy, key, True, CurrentTime);
  XTestFakeKeyEvent(dpy, key, False, CurrentTime);
  XTestFakeKeyEvent(dpy, mod, False, CurrentTime);
  XFlush(dpy);
}

// On the main loop: put, settle, chord; the loop goes on to serve the target's request.
gboolean paste_on_main(gpointer data) {
  std::unique_ptr<Paste> paste(static_cast<Paste*>(data));
  core::guard_c_callback("bare paste", [&] {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), paste->text.c_str(), -1);
    if (paste->terminal) gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_PRIMARY), paste->text.c_str(), -1);
    GdkDisplay* display = gdk_display_get_default();
    gdk_display_flush(display);
    std::this_thread::sleep_for(kPutSettle);
    chord(gdk_x11_display_get_xdisplay(display), paste->terminal);
    std::printf("done %lld\n", paste->released_ns);
    std::fflush(stdout);
  });
  return G_SOURCE_REMOVE;
}

gboolean quit_on_main(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void drive() {
  pthread_setname_np(pthread_self(), "bare-drive");
  auto client = platform::beast::make_ws_client();
  std::unique_ptr<Session> session;
  for (std::string line; std::getline(std::cin, line);) {
    if (line.rfind("press ", 0) == 0) {
      session.reset();
      session = std::make_unique<Session>(*client, line.substr(6));
      std::cout << (session->ok() ? "pressed" : "failed") << std::endl;
    } else if (line.rfind("release ", 0) == 0 && session && session->ok()) {
      auto paste = std::make_unique<Paste>();
      paste->released_ns = now_ns();
      paste->terminal = line.substr(8) == "xterm";
      paste->text = session->finish() + " ";
      std::this_thread::sleep_for(kModifierSettle);
      g_idle_add_full(G_PRIORITY_HIGH, paste_on_main, paste.release(), nullptr);
    } else if (line == "quit") {
      break;
    } else {
      std::cout << "failed" << std::endl;
    }
  }
  session.reset();
  g_idle_add(quit_on_main, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) return 2;
  std::thread driver(drive);
  gtk_main();
  driver.join();
  return 0;
}
