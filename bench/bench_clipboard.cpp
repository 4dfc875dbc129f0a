// The clipboard steps of a paste under Xvfb, as the insertion thread makes them while the GTK
// main loop is idle and while it is busy (a 30 ms task at a time, as when it lays out and paints
// the bar for its "Inserting" look):
// - BM_PutAndFetch: the dictated text put on the clipboard, then fetched by another client (a
//   target's paste: a conversion to UTF8_STRING answered and its property read);
// - BM_SaveUsersText: the user's text read back from another client that owns the clipboard
//   (what the paste saves before its put).
// Each reports the mean of its iterations as real time and their p50 and p95 in ms.
//
// Run: build/<dir>/bench/bench_clipboard (it starts its own Xvfb through with_xvfb.sh when no
// display is set).

#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/x11/clipboard_x11.h"
#include "xvfb_rerun.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::shared_ptr<quillorin::platform::Clipboard> clipboard;

// A client of its own, as a target is: asks for the clipboard's text and reads it.
class Fetcher {
 public:
  Fetcher() : d_(XOpenDisplay(nullptr)) {
    w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    clipboard_ = XInternAtom(d_, "CLIPBOARD", False);
    utf8_ = XInternAtom(d_, "UTF8_STRING", False);
    slot_ = XInternAtom(d_, "BENCH_SLOT", False);
  }
  ~Fetcher() { XCloseDisplay(d_); }
  std::string fetch() {
    XConvertSelection(d_, clipboard_, utf8_, slot_, w_, CurrentTime);
    XEvent e;
    XIfEvent(
        d_, &e, [](Display*, XEvent* ev, XPointer) { return ev->type == SelectionNotify ? True : False; }, nullptr);
    if (e.xselection.property == None) return {};
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(d_, w_, slot_, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format, &n, &after, &data) ==
            Success &&
        data != nullptr) {
      out.assign(reinterpret_cast<char*>(data), n);
    }
    if (data != nullptr) XFree(data);
    return out;
  }

 private:
  Display* d_;
  Window w_ = 0;
  Atom clipboard_, utf8_, slot_;
};

// Another program's clipboard: it owns CLIPBOARD with a text and answers TARGETS and
// UTF8_STRING on a thread of its own.
class Owner {
 public:
  explicit Owner(std::string text) : text_(std::move(text)), d_(XOpenDisplay(nullptr)) {
    w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    thread_ = std::thread([this] { run(); });
  }
  ~Owner() {
    stop_ = true;
    thread_.join();
    XCloseDisplay(d_);
  }
  // Takes the clipboard (again, after a put of the app's took it away).
  void own() {
    std::unique_lock lock(mu_);
    want_ = true;
    cv_.wait(lock, [&] { return !want_; });
  }

 private:
  void run() {
    const Atom clipboard = XInternAtom(d_, "CLIPBOARD", False);
    const Atom targets = XInternAtom(d_, "TARGETS", False);
    const Atom utf8 = XInternAtom(d_, "UTF8_STRING", False);
    while (!stop_) {
      {
        std::lock_guard lock(mu_);
        if (want_) {
          XSetSelectionOwner(d_, clipboard, w_, CurrentTime);
          XSync(d_, False);
          want_ = false;
          cv_.notify_all();
        }
      }
      if (XPending(d_) == 0) {
        std::this_thread::sleep_for(100us);
        continue;
      }
      XEvent e;
      XNextEvent(d_, &e);
      if (e.type != SelectionRequest) continue;
      const XSelectionRequestEvent& r = e.xselectionrequest;
      XEvent n{};
      n.xselection = {SelectionNotify, 0, True, d_, r.requestor, r.selection, r.target, r.property, r.time};
      if (r.target == targets) {
        const Atom list[] = {targets, utf8};
        XChangeProperty(d_, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list), 2);
      } else if (r.target == utf8) {
        XChangeProperty(d_, r.requestor, r.property, utf8, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text_.data()), static_cast<int>(text_.size()));
      } else {
        n.xselection.property = None;
      }
      XSendEvent(d_, r.requestor, False, 0, &n);
      XFlush(d_);
    }
  }
  std::string text_;
  Display* d_;
  Window w_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool want_ = false;
};

// Runs `work` on a thread of its own while this (the main) thread runs the GTK loop, busy with
// a 30 ms task between turns when `busy`.
void off_main(bool busy, const std::function<void()>& work) {
  std::atomic<bool> done{false};
  std::thread worker([&] {
    work();
    done = true;
  });
  while (!done) {
    if (busy) {
      const auto until = Clock::now() + 30ms;
      while (Clock::now() < until && !done) {
      }
    }
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    std::this_thread::sleep_for(100us);
  }
  worker.join();
}

// Times `step` (which answers whether it did its work) off the main loop, `prepare` before each
// run; reports each run's real time and their p50 and p95 in ms.
void time_steps(benchmark::State& state, const std::function<void()>& prepare, const std::function<bool()>& step) {
  const bool busy = state.range(0) != 0;
  std::vector<double> times;
  for (auto _ : state) {
    prepare();
    double seconds = 0;
    bool ok = false;
    off_main(busy, [&] {
      const auto start = Clock::now();
      ok = step();
      seconds = std::chrono::duration<double>(Clock::now() - start).count();
    });
    if (!ok) {
      state.SkipWithError("the clipboard step failed");
      return;
    }
    state.SetIterationTime(seconds);
    times.push_back(seconds);
  }
  std::sort(times.begin(), times.end());
  state.counters["p50_ms"] = 1000 * times[times.size() / 2];
  state.counters["p95_ms"] = 1000 * times[(times.size() * 95) / 100];
}

void BM_PutAndFetch(benchmark::State& state) {
  Fetcher fetcher;
  int i = 0;
  std::string text;
  time_steps(
      state, [&] { text = "dictated text " + std::to_string(i++); },
      [&] {
        return clipboard->set_text(text, quillorin::platform::ClipboardHistory::Excluded).ok() &&
               fetcher.fetch() == text;
      });
}
BENCHMARK(BM_PutAndFetch)
    ->ArgName("main_loop_busy")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(40)
    ->Unit(benchmark::kMillisecond);

void BM_SaveUsersText(benchmark::State& state) {
  Owner owner("the user's own text");
  time_steps(
      state, [&] { owner.own(); },
      [&] {
        auto content = clipboard->get_content();
        return content && std::holds_alternative<quillorin::platform::ClipboardText>(*content);
      });
}
BENCHMARK(BM_SaveUsersText)
    ->ArgName("main_loop_busy")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(40)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (int rc = quillorin::bench::rerun_under_xvfb_without_display(argc, argv, false); rc != 0) return rc;
  if (!gtk_init_check(&argc, &argv)) return 1;
  clipboard = quillorin::platform::x11::make_clipboard();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  clipboard.reset();
  return 0;
}
