// The bare work of one dictation, which bench_dictation_share sets beside the application's own:
// a WebSocket to the same speech peer, the same fixed waits, the text put on the clipboard by
// this resident GTK owner and the paste chord sent through XTest. Nothing else: no page, no
// bridge, no clipboard save, no target restore.
//
// Driven by lines on standard input, answered on standard output:
//   press URL      opens the live session at URL and streams silence in 10 ms blocks ("pressed")
//   release KIND   CloseStream, 120 ms, the transcript of the result; then 20 ms, the text as the
//                  clipboard (KIND "xterm": and as the primary selection), 40 ms, the paste chord
//                  (Ctrl+V; Shift+Insert for xterm) ("done" once the chord went)
//   quit
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gtk/gtk.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/c_callback.h"
#include "core/c_handle.h"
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
      const std::vector<std::uint8_t> block(320, 0);  // 10 ms of 16 kHz mono 16-bit silence
      while (!stop_.load()) {
        (void)conn_->send_binary(block);
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  ~Session() {
    stop_.store(true);
    if (pump_.joinable()) pump_.join();
  }
  bool ok() const { return conn_ != nullptr; }

  /// Ends the audio and answers the transcript of the first final result (empty after 5 s).
  std::string finish() {
    stop_.store(true);
    if (pump_.joinable()) pump_.join();
    (void)conn_->send_text(R"({"type":"CloseStream"})");
    std::this_thread::sleep_for(kStopWait);
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 5s, [&] { return !transcript_.empty() || ended_; });
    return transcript_;
  }

 private:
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

  std::unique_ptr<platform::WsConnection> conn_;
  std::thread pump_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::string transcript_;
  bool ended_ = false;
};

struct Put {
  std::string text;
  bool primary = false;
  std::promise<void> done;
};

gboolean put_on_main(gpointer data) {
  auto* put = static_cast<Put*>(data);
  core::guard_c_callback("bare put", [&] {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), put->text.c_str(), -1);
    if (put->primary) gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_PRIMARY), put->text.c_str(), -1);
  });
  put->done.set_value();
  return G_SOURCE_REMOVE;
}

/// The text on the clipboard from this process's main loop, as a resident owner puts it.
void put_text(const std::string& text, bool primary) {
  Put put{text, primary, {}};
  auto done = put.done.get_future();
  g_idle_add_full(G_PRIORITY_HIGH, put_on_main, &put, nullptr);
  done.wait();
}

void chord(Display* dpy, bool terminal) {
  const KeySym mod = terminal ? XK_Shift_L : XK_Control_L;
  const KeySym key = terminal ? XK_Insert : XK_v;
  XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, mod), True, CurrentTime);
  XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, key), True, CurrentTime);
  XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, key), False, CurrentTime);
  XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, mod), False, CurrentTime);
  XFlush(dpy);
}

gboolean quit_on_main(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

void drive() {
  pthread_setname_np(pthread_self(), "bare-drive");
  core::CHandle<Display, XCloseDisplay> dpy{XOpenDisplay(nullptr)};
  auto client = platform::beast::make_ws_client();
  std::unique_ptr<Session> session;
  for (std::string line; std::getline(std::cin, line);) {
    if (line.rfind("press ", 0) == 0) {
      session = std::make_unique<Session>(*client, line.substr(6));
      std::cout << (session->ok() ? "pressed" : "failed") << std::endl;
    } else if (line.rfind("release ", 0) == 0 && session && session->ok() && dpy) {
      const bool terminal = line.substr(8) == "xterm";
      const std::string text = session->finish() + " ";
      session.reset();
      std::this_thread::sleep_for(kModifierSettle);
      put_text(text, terminal);
      std::this_thread::sleep_for(kPutSettle);
      chord(dpy.get(), terminal);
      std::cout << "done" << std::endl;
    } else if (line == "quit") {
      break;
    } else {
      std::cout << "failed" << std::endl;
    }
  }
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
