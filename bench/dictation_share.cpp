// Our share of a dictation against the least a program can do for the same result, in one
// application start, run by run.
//
// A dictation is timed from the chord's release to the display frame that shows the text in the
// target, for both targets the same way:
//   - a GtkEntry of another process (insertion_text_entry --paint-log): the entry notes the time
//     of the change of its text and the end of the first frame (GdkFrameClock "after-paint") in
//     which it was drawn after that change;
//   - xterm, whose terminal echoes what arrives (behind it this program, as a sink on the
//     terminal, notes when the text arrived): the frame is the first X Damage report of the xterm
//     window after which its content differs from what it showed before the release across more
//     than three character cells (the text, not a cursor's change), as this program's own
//     connection to the display sees it.
// Ours is the real application over the local runtime on 127.0.0.1:8710, an instantly answering
// fake speech peer; the bare pipeline (bench_bare_dictation, its header says why each of its
// steps is there) does the physical work alone: the same live WebSocket and the same 180 ms of
// fixed waits (the recording's 120 ms stop, the paste's 20 + 40 ms settles), the text put by a
// resident clipboard owner and the chord sent through XTest, its clock started once it has read
// the release. Each share is the time less those 180 ms. The runs alternate (ours first on even
// runs, the bare one first on odd runs); the whole set runs once on the machine as it is and once
// with it kept busy. Each set prints, per target, p50 and p95 of both shares and their ratio, then
// the hops: release -> stop_recording, the stop beyond its 120 ms, its answer -> transcribe_audio,
// the transcription, its answer -> insert_text, the insertion up to the change beyond its 60 ms,
// and change -> painted (ours and the bare one's), how many of the changes came less than a frame
// (17 ms) after the target had painted a frame (the text then waits for the next frame), and the
// insertion's own steps between its marks (the hand-off to its pool, the target checks, the
// settle, the clipboard's save and put, the settle before the chord, the chord, and from the
// chord to the change).
//
//   bench/dictation_share.sh [--runs N] [--busy N] [--no-idle] [--targets gtk,xterm]
// (the script gives it a private network, Xvfb with openbox and a PulseAudio microphone).
//   --runs N     dictations of each kind per target (20)
//   --busy N     processes that spin during the busy set (8; 0: no busy set)
//   --no-idle    only the busy set
// The application runs with QUILLORIN_STARTUP_TRACE for the hops (its marks go to app.err in the
// kept folder, --keep).
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <condition_variable>
#include <atomic>

#include "app/child_process.h"
#include "core/c_handle.h"
#include "core/env.h"
#include "support/fake_speech_peer.h"
#include "support/startup_trace.h"
#include "support/x11_desktop.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillorin::testing::FakeLiveScript;
using quillorin::testing::FakeSpeechPeer;
using quillorin::testing::LiveStep;
using quillorin::testing_process::Child;
using quillorin::testing_process::eventually;
using quillorin::testing_process::read_all;
using Clock = std::chrono::steady_clock;

constexpr const char* kSpoken = "hello from the bench";
constexpr double kFixedMs = 180;
constexpr auto kHold = 250ms;
constexpr const char* kLiveUrl = "ws://127.0.0.1:8710/v1/listen?encoding=linear16&sample_rate=16000&channels=1";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "dictation_share: %s\n", what.c_str());
  std::exit(1);
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double percentile(std::vector<double> v, double q) {
  v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }), v.end());
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  if (q == 0.5) return v[v.size() / 2];
  return v[std::min(v.size() - 1, static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size()))) - 1)];
}

long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

Clock::time_point at_ns(long long ns) { return Clock::time_point(std::chrono::nanoseconds(ns)); }

/// The sink behind the xterm: what the terminal delivers goes to OUT (the whole text), and each
/// read adds "changed=NS length=N" to LOG, N the bytes so far.
int pty_sink(const char* out, const char* log) {
  const int o = ::open(out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int l = ::open(log, O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (o < 0 || l < 0) return 1;
  char buf[4096];
  long long total = 0;
  for (ssize_t n; (n = ::read(0, buf, sizeof buf)) > 0;) {
    const long long at = now_ns();
    if (::write(o, buf, static_cast<std::size_t>(n)) != n) return 1;
    total += n;
    const std::string line = "changed=" + std::to_string(at) + " length=" + std::to_string(total) + "\n";
    if (::write(l, line.data(), line.size()) < 0) return 1;
  }
  return 0;
}

/// The long long after "KEY=" in `line` (-1 when missing).
long long field(const std::string& line, const std::string& key) {
  const auto at = line.find(key + "=");
  if (at == std::string::npos) return -1;
  return std::stoll(line.substr(at + key.size() + 1));
}

/// The last line of `log` whose "length" is `length`, or empty.
std::string log_line(const fs::path& log, std::size_t length) {
  std::string found;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (field(line, "length") == static_cast<long long>(length)) found = line;
  }
  return found;
}

/// Watches one window through X Damage on a connection of its own: after arm(), the first damage
/// after which the window's content differs from the armed one across more than three character
/// cells of `cells_across` is the painted frame.
class PaintWatch {
 public:
  PaintWatch(const std::string& display, Window window, int cells_across)
      : window_(window), cells_across_(cells_across) {
    dpy_.reset(XOpenDisplay(display.c_str()));
    int event_base = 0;
    int error_base = 0;
    if (!dpy_ || !XDamageQueryExtension(dpy_.get(), &event_base, &error_base)) fail("no X Damage on the display");
    damage_event_ = event_base + XDamageNotify;
    damage_ = XDamageCreate(dpy_.get(), window_, XDamageReportNonEmpty);
    XSync(dpy_.get(), False);
    thread_ = std::thread([this] { loop(); });
  }
  ~PaintWatch() {
    stop_.store(true);
    thread_.join();
  }

  /// Takes what the window shows now; painted() answers the first frame after it.
  void arm() {
    std::unique_lock lock(mu_);
    want_arm_ = true;
    painted_.reset();
    cv_.wait(lock, [&] { return !want_arm_; });
  }

  std::optional<Clock::time_point> painted(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return painted_.has_value(); });
    return painted_;
  }

 private:
  static void destroy(XImage* image) { XDestroyImage(image); }
  using Image = quillorin::core::CHandle<XImage, destroy>;

  Image grab() {
    XWindowAttributes a{};
    if (XGetWindowAttributes(dpy_.get(), window_, &a) == 0) return Image{};
    return Image{XGetImage(dpy_.get(), window_, 0, 0, a.width, a.height, AllPlanes, ZPixmap)};
  }

  // The width in pixels of the columns where the two images differ (0: alike).
  static int changed_width(const XImage* a, const XImage* b) {
    if (a == nullptr || b == nullptr || a->width != b->width || a->height != b->height ||
        a->bytes_per_line != b->bytes_per_line || a->bits_per_pixel != b->bits_per_pixel) {
      return 1 << 20;
    }
    const int px = a->bits_per_pixel / 8;
    int left = a->width;
    int right = -1;
    for (int y = 0; y < a->height; ++y) {
      const char* ra = a->data + static_cast<std::ptrdiff_t>(y) * a->bytes_per_line;
      const char* rb = b->data + static_cast<std::ptrdiff_t>(y) * b->bytes_per_line;
      if (std::memcmp(ra, rb, static_cast<std::size_t>(a->width * px)) == 0) continue;
      for (int x = 0; x < a->width; ++x) {
        if (std::memcmp(ra + x * px, rb + x * px, px) != 0) {
          left = std::min(left, x);
          right = std::max(right, x);
        }
      }
    }
    return right < 0 ? 0 : right - left + 1;
  }

  void loop() {
    const int fd = ConnectionNumber(dpy_.get());
    Image armed;
    while (!stop_.load()) {
      {
        std::lock_guard lock(mu_);
        if (want_arm_) {
          XDamageSubtract(dpy_.get(), damage_, None, None);
          armed = grab();
          want_arm_ = false;
          waiting_ = true;
          cv_.notify_all();
        }
      }
      if (XPending(dpy_.get()) == 0) {
        pollfd p{fd, POLLIN, 0};
        (void)::poll(&p, 1, 2);
        continue;
      }
      XEvent ev;
      XNextEvent(dpy_.get(), &ev);
      if (ev.type != damage_event_) continue;
      const auto at = Clock::now();
      XDamageSubtract(dpy_.get(), damage_, None, None);
      if (!waiting_) continue;
      Image now = grab();
      const int cell = now ? std::max(1, now->width / cells_across_) : 1;
      if (changed_width(armed.get(), now.get()) > 3 * cell) {
        std::lock_guard lock(mu_);
        waiting_ = false;
        painted_ = at;
        cv_.notify_all();
      }
    }
    XDamageDestroy(dpy_.get(), damage_);
  }

  quillorin::core::CHandle<Display, XCloseDisplay> dpy_;
  Window window_;
  int cells_across_;
  int damage_event_ = 0;
  Damage damage_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool want_arm_ = false;
  bool waiting_ = false;  // the watch thread's own
  std::optional<Clock::time_point> painted_;
};

/// The bare pipeline, driven through its standard input and output.
class Bare {
 public:
  Bare(const std::string& exe, const fs::path& err) {
    int in[2];
    int out[2];
    if (pipe(in) != 0 || pipe(out) != 0) fail("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> args{const_cast<char*>(exe.c_str()), nullptr};
    if (posix_spawn(&pid_, exe.c_str(), &actions, nullptr, args.data(), environ) != 0) fail("cannot start " + exe);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
  }
  ~Bare() {
    say("quit");
    std::fclose(to_);
    std::fclose(from_);
    int st = 0;
    waitpid(pid_, &st, 0);
  }
  void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), to_);
    std::fflush(to_);
  }
  std::string hear() {
    char buf[256];
    if (std::fgets(buf, sizeof buf, from_) == nullptr) return "";
    std::string s(buf);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

struct Options {
  int runs = 20;
  int busy = 8;
  bool idle = true;
  bool keep = false;
  std::vector<std::string> targets{"gtk", "xterm"};
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail(a + " needs a value");
      return argv[++i];
    };
    if (a == "--runs") {
      o.runs = std::max(1, std::stoi(value()));
    } else if (a == "--busy") {
      o.busy = std::max(0, std::stoi(value()));
    } else if (a == "--no-idle") {
      o.idle = false;
    } else if (a == "--keep") {
      o.keep = true;
    } else if (a == "--targets") {
      o.targets.clear();
      std::istringstream list(value());
      for (std::string t; std::getline(list, t, ',');) o.targets.push_back(t);
    } else {
      fail("unknown option " + a);
    }
  }
  return o;
}

class Bench {
 public:
  explicit Bench(Options o) : opt_(std::move(o)) {
    const auto& env = quillorin::core::process_env();
    display_ = env.get("QUILLORIN_TEST_PRIVATE_DISPLAY");
    if (display_.empty() || env.get("QUILLORIN_TEST_PULSE") != "1") {
      fail("run it through bench/dictation_share.sh (a private display and microphone)");
    }
    dpy_.reset(XOpenDisplay(display_.c_str()));
    if (!dpy_) fail("no display");
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    dir_ = fs::temp_directory_path() / ("q-share-" + std::to_string(::getpid()));
    quillorin::testing_process::make_user_dirs(dir_, {"data/com.quillorin.app"});
  }
  ~Bench() {
    bare_.reset();
    app_.reset();
    watch_.reset();
    xterm_.reset();
    entry_.reset();
    if (!opt_.keep)
      quillorin::testing_process::remove_tree(dir_);
    else
      std::printf("dictation_share kept %s\n", dir_.c_str());
  }

  void run() {
    FakeLiveScript live;
    live.after_close_stream = {LiveStep{quillorin::testing::live_result_json(kSpoken, 0.97, true, "en"), 0ms, 0}};
    peer_.set_live_script(live);
    peer_.set_listen_reply({200, quillorin::testing::prerecorded_json(kSpoken, 0.97, "en")});
    std::ofstream(app_dir() / "config.json") << R"({"privacy_mode": true, "privacy_compliance_profile": "local_runtime",
              "privacy_local_runtime_enabled": true, "language": "en", "output_language": "en", "device": "",
              "check_updates_on_startup": false})";
    start_targets();
    auto env = base_env();
    env["QUILLORIN_STARTUP_TRACE"] = "1";
    app_ = std::make_unique<Child>(std::vector<std::string>{QUILLORIN_APP}, env, dir_, dir_ / "app.err");
    if (!eventually([&] { return quillorin::testing_process::startup_completed(log_text()); }, 90s, app_.get())) {
      fail("the application did not start:\n" + read_all(dir_ / "app.err"));
    }
    bare_ = std::make_unique<Bare>(QUILLORIN_BARE, dir_ / "bare.err");
    // The first dictation after a start warms what later ones reuse; it is not counted, only
    // shown (its hops with QUILLORIN_STARTUP_TRACE).
    for (const auto& t : opt_.targets) {
      activate(t);
      const Take first = ours(t, 1500ms);
      bare(t);
      if (&t == &opt_.targets.front()) {
        std::printf("dictation_share first dictation after the start: target=%s total_ms=%.0f own_share_ms=%.1f\n",
                    t.c_str(), first.total_ms, first.total_ms - kFixedMs);
        print_hops();
      }
      ours_.clear();
      theirs_.clear();
    }
    if (opt_.idle) measure("idle");
    if (opt_.busy > 0) {
      std::vector<std::unique_ptr<Child>> spinners;
      for (int i = 0; i < opt_.busy; ++i) {
        spinners.push_back(std::make_unique<Child>(std::vector<std::string>{"/bin/sh", "-c", "while :; do :; done"},
                                                   std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}}, dir_,
                                                   "/dev/null"));
      }
      std::this_thread::sleep_for(2s);
      measure("busy(" + std::to_string(opt_.busy) + " spinning)");
    }
  }

 private:
  fs::path app_dir() const { return dir_ / "data" / "com.quillorin.app"; }
  std::string log_text() const { return read_all(app_dir() / "activity_logs.txt"); }
  fs::path target_file(const std::string& t) const { return dir_ / (t + ".txt"); }
  std::string target_text(const std::string& t) const { return read_all(target_file(t)); }

  std::map<std::string, std::string> base_env() const {
    auto env = quillorin::testing_process::user_env(dir_, display_);
    env["PULSE_SERVER"] = quillorin::core::process_env().get("PULSE_SERVER");
    return env;
  }

  fs::path log_of(const std::string& t) const { return dir_ / (t + ".frames"); }

  void start_targets() {
    const auto env = base_env();
    for (const auto& t : opt_.targets) {
      if (t == "gtk") {
        entry_ = std::make_unique<Child>(std::vector<std::string>{QUILLORIN_TEXT_ENTRY, "--entry", "--paint-log",
                                                                  log_of(t).string(), target_file(t).string()},
                                         env, dir_, dir_ / "entry.err");
      } else if (t == "xterm") {
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        xterm_ = std::make_unique<Child>(
            std::vector<std::string>{"/usr/bin/xterm", "-geometry", "80x10+600+80", "-e", "sh", "-c",
                                     "stty -icanon min 1; exec '" + self + "' --pty-sink '" + target_file(t).string() +
                                         "' '" + log_of(t).string() + "'"},
            env, dir_, dir_ / "xterm.err");
      } else {
        fail("unknown target " + t);
      }
      if (!eventually([&] { return fs::exists(target_file(t)) && window_of(t) != 0; }, 20s)) {
        fail("the " + t + " target did not start");
      }
      if (t == "xterm") watch_ = std::make_unique<PaintWatch>(display_, window_of(t), 80);
    }
  }

  Window window_of(const std::string& t) {
    const std::string cls = t == "gtk" ? "Insertion_text_entry" : "XTerm";
    for (Window w : quillorin::testing::client_windows(dpy_.get())) {
      XClassHint hint{};
      if (XGetClassHint(dpy_.get(), w, &hint) == 0) continue;
      const bool match = hint.res_class != nullptr && cls == hint.res_class;
      if (hint.res_name != nullptr) XFree(hint.res_name);
      if (hint.res_class != nullptr) XFree(hint.res_class);
      if (match && quillorin::testing::viewable(dpy_.get(), w)) return w;
    }
    return 0;
  }

  void activate(const std::string& t) {
    const Window w = window_of(t);
    Child act({"/usr/bin/xdotool", "windowactivate", "--sync", std::to_string(w)}, base_env(), dir_, dir_ / "act.err");
    act.wait(10s);
    if (!eventually([&] { return quillorin::testing::active_window(dpy_.get()) == w; }, 10s)) {
      fail("the " + t + " target did not become active");
    }
  }

  /// Waits up to `limit` for `expected` to be the target's whole text; the milliseconds since
  /// `from`, or -1.
  double until_text(const std::string& t, const std::string& expected, Clock::time_point from,
                    std::chrono::milliseconds limit = 30s) {
    const auto end = Clock::now() + limit;
    const fs::path file = target_file(t);
    while (true) {
      std::error_code ec;
      if (fs::file_size(file, ec) == expected.size() && read_all(file) == expected) return ms_since(from);
      if (Clock::now() > end) return -1;
      std::this_thread::sleep_for(500us);
    }
  }

  void key(KeySym sym, bool down) { quillorin::testing::key(dpy_.get(), sym, down); }

  /// One dictation as the target saw it, in milliseconds from the release.
  struct Take {
    Clock::time_point released;
    double total_ms = NAN;    // to the painted frame
    double changed_ms = NAN;  // to the text's change in the target
    double before_ms = NAN;   // from the target's last paint before the change to the change (GTK)
  };

  /// Readies the target's end point before a release.
  void arm(const std::string& t) {
    if (t == "xterm") watch_->arm();
  }

  /// The take of a dictation whose text `expected` is in the target: when it changed and when the
  /// frame that shows it was painted.
  Take take(const std::string& t, const std::string& expected, Clock::time_point released) {
    Take k{released};
    std::string line;
    if (!eventually([&] { return !(line = log_line(log_of(t), expected.size())).empty(); }, 5s)) {
      fail("the " + t + " target noted no change to " + std::to_string(expected.size()) + " bytes");
    }
    auto ms = [&](long long ns) { return std::chrono::duration<double, std::milli>(at_ns(ns) - released).count(); };
    k.changed_ms = ms(field(line, "changed"));
    if (t == "gtk") {
      k.total_ms = ms(field(line, "painted"));
      if (const long long before = field(line, "before"); before > 0) k.before_ms = k.changed_ms - ms(before);
    } else {
      const auto painted = watch_->painted(5s);
      if (!painted) fail("the xterm showed no text");
      k.total_ms = std::chrono::duration<double, std::milli>(*painted - released).count();
    }
    return k;
  }

  /// One dictation of ours: the chord held while the live session streams, released, timed.
  /// A take in which the microphone delivered nothing yet ("No audio heard.", on a fresh sound
  /// server) is dictated again.
  Take ours(const std::string& t, std::chrono::milliseconds hold = kHold) {
    const std::string expected = target_text(t) + kSpoken + " ";
    for (int attempt = 0; attempt < 5; ++attempt) {
      const std::size_t before = peer_.requests().size();
      const std::size_t log_before = log_text().size();
      key(XK_Control_L, true);
      key(XK_Shift_L, true);
      if (!peer_.wait_for_requests(before + 1, 20s)) fail("no live session for our dictation\n" + log_text());
      arm(t);
      std::this_thread::sleep_for(hold);
      // The chord ends with its first key up: the time is taken before it, as the application
      // may hear the release before this thread runs again.
      const auto released = Clock::now();
      key(XK_Shift_L, false);
      key(XK_Control_L, false);
      const std::string end = "|info|pipeline|pipeline_run_end run_id=" + std::to_string(++run_id_) + "\n";
      double ms = -1;
      bool silent = false;
      while (ms < 0 && !silent && ms_since(released) < 30000) {
        ms = until_text(t, expected, released, 5ms);
        silent = log_text().find("|info|bar|No audio heard.", log_before) != std::string::npos;
      }
      // The run ends once insert_text answered (after the clipboard's restore); the bar rests then.
      if (!eventually([&] { return log_text().find(end) != std::string::npos; }, 30s, app_.get())) {
        fail("our run did not end\n" + log_text());
      }
      if (silent) {
        std::this_thread::sleep_for(3500ms);  // the error look's time
        continue;
      }
      if (ms < 0) fail("our dictation did not reach " + t + ": [" + target_text(t) + "]\n" + log_text());
      Take k = take(t, expected, released);
      ours_.push_back(k);
      std::this_thread::sleep_for(1200ms);
      return k;
    }
    fail("the microphone stayed silent\n" + log_text());
  }

  /// One dictation of the bare pipeline into the same target, timed from its reading the release.
  Take bare(const std::string& t) {
    const std::string expected = target_text(t) + kSpoken + " ";
    bare_->say(std::string("press ") + kLiveUrl);
    if (bare_->hear() != "pressed") fail("the bare pipeline found no live session");
    arm(t);
    std::this_thread::sleep_for(kHold);
    bare_->say("release " + t);
    const double ms = until_text(t, expected, Clock::now());
    const std::string done = bare_->hear();
    if (done.rfind("done ", 0) != 0) fail("the bare pipeline failed");
    if (ms < 0) fail("the bare dictation did not reach " + t + ": [" + target_text(t) + "]");
    Take k = take(t, expected, at_ns(std::stoll(done.substr(5))));
    theirs_.push_back(k);
    std::this_thread::sleep_for(300ms);
    return k;
  }

  void measure(const std::string& phase) {
    for (const auto& t : opt_.targets) {
      double load = 0;
      std::ifstream("/proc/loadavg") >> load;
      activate(t);
      for (int i = 0; i < opt_.runs; ++i) {
        if (i % 2 == 0) {
          ours(t);
          bare(t);
        } else {
          bare(t);
          ours(t);
        }
      }
      double load_after = 0;
      std::ifstream("/proc/loadavg") >> load_after;
      auto share = [](const std::vector<Take>& v) {
        std::vector<double> out;
        for (const auto& k : v) out.push_back(k.total_ms - kFixedMs);
        return out;
      };
      const double o50 = percentile(share(ours_), 0.5), o95 = percentile(share(ours_), 0.95);
      const double b50 = percentile(share(theirs_), 0.5), b95 = percentile(share(theirs_), 0.95);
      std::printf(
          "dictation_share %s load=%.1f-%.1f target=%s runs=%d | own_share_ms (release to the painted frame, less "
          "180) ours p50=%.1f p95=%.1f bare p50=%.1f p95=%.1f | ratio p50=%.2f p95=%.2f\n",
          phase.c_str(), load, load_after, t.c_str(), opt_.runs, o50, o95, b50, b95, o50 / b50, o95 / b95);
      std::fflush(stdout);
      print_hops();
    }
  }

  // The medians (p95) of our dictations' hops since the last call, from the application's marks
  // (on the same monotonic clock as ours), the fixed waits taken out of the stop and the insertion;
  // then change -> painted of ours and of the bare pipeline's.
  void print_hops() {
    std::vector<Take> runs;
    runs.swap(ours_);
    std::vector<Take> bare_runs;
    bare_runs.swap(theirs_);
    const auto traced = quillorin::testing::startup_trace_marks(read_all(dir_ / "app.err"));
    if (!traced) return;
    auto after = [&marks = *traced](double t, std::string_view prefix, std::string_view holding = {}) {
      return quillorin::testing::mark_after(marks, t, prefix, holding);
    };
    const std::vector<std::string> names = {"release->stop_call", "stop(-120)",          "stop->transcribe_call",
                                            "transcribe",         "transcribe->insert",  "insertion(-60)",
                                            "change->painted",    "bare_change->painted"};
    std::vector<std::vector<double>> hops(names.size());
    int early = 0;
    for (const auto& r : runs) {
      const double rel = std::chrono::duration<double, std::milli>(r.released.time_since_epoch()).count();
      const double stop_call = after(rel, "bridge message", "stop_recording");
      const double stop_answer = after(stop_call, "bridge answer stop_recording");
      const double tr_call = after(stop_answer, "bridge message", "transcribe_audio");
      const double tr_answer = after(tr_call, "bridge answer transcribe_audio");
      const double ins_call = after(tr_answer, "bridge message", "insert_text");
      const double v[] = {stop_call - rel,          stop_answer - stop_call - 120, tr_call - stop_answer,
                          tr_answer - tr_call,      ins_call - tr_answer,          rel + r.changed_ms - ins_call - 60,
                          r.total_ms - r.changed_ms};
      for (std::size_t i = 0; i < std::size(v); ++i) hops[i].push_back(v[i]);
      if (r.before_ms < 17) ++early;
    }
    for (const auto& r : bare_runs) hops.back().push_back(r.total_ms - r.changed_ms);
    // The insertion's steps, between its marks, the fixed waits taken out.
    const std::vector<std::string> step_names = {"handoff", "checks",    "settle(-20)", "save",
                                                 "put",     "wait(-40)", "chord",       "chord->change"};
    const std::vector<std::pair<std::string, double>> step_marks = {
        {"insert run", 0}, {"insert paste", 0},  {"insert settled", 20},  {"insert saved", 0},
        {"insert put", 0}, {"insert chord", 40}, {"insert chord sent", 0}};
    std::vector<std::vector<double>> steps(step_names.size());
    for (const auto& r : runs) {
      const double rel = std::chrono::duration<double, std::milli>(r.released.time_since_epoch()).count();
      double prev = after(after(rel, "bridge message", "stop_recording"), "bridge message", "insert_text");
      for (std::size_t i = 0; i < step_marks.size(); ++i) {
        const double at = after(prev, step_marks[i].first);
        steps[i].push_back(at - prev - step_marks[i].second);
        prev = at;
      }
      steps.back().push_back(rel + r.changed_ms - prev);
    }
    std::printf("  hops_ms median (p95):");
    for (std::size_t i = 0; i < names.size(); ++i) {
      std::printf(" %s=%.1f (%.1f)", names[i].c_str(), percentile(hops[i], 0.5), percentile(hops[i], 0.95));
    }
    int bare_early = 0;
    for (const auto& r : bare_runs) bare_early += r.before_ms < 17 ? 1 : 0;
    std::printf(" | changes within a frame of a paint: ours %d/%zu bare %d/%zu\n", early, runs.size(), bare_early,
                bare_runs.size());
    std::printf("  insertion_ms median (p95):");
    for (std::size_t i = 0; i < step_names.size(); ++i) {
      std::printf(" %s=%.1f (%.1f)", step_names[i].c_str(), percentile(steps[i], 0.5), percentile(steps[i], 0.95));
    }
    std::printf("\n");
    std::fflush(stdout);
  }

  Options opt_;
  FakeSpeechPeer peer_{8710};
  std::string display_;
  quillorin::core::CHandle<Display, XCloseDisplay> dpy_;
  fs::path dir_;
  std::unique_ptr<Child> entry_;
  std::unique_ptr<Child> xterm_;
  std::unique_ptr<Child> app_;
  std::unique_ptr<Bare> bare_;
  std::unique_ptr<PaintWatch> watch_;
  int run_id_ = 0;
  // The measured dictations since the last print_hops.
  std::vector<Take> ours_;
  std::vector<Take> theirs_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--pty-sink") return pty_sink(argv[2], argv[3]);
  Bench bench(parse(argc, argv));
  bench.run();
  return 0;
}
