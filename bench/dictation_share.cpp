// Our share of a dictation against the bare work's, in one application start, run by run.
//
// A dictation is timed from the chord's release to the text in the target: a GTK text view of
// another process (its file is written once the input is handled and painted) and xterm (behind
// it `cat` writes what arrives). Ours is the real application over the local runtime on
// 127.0.0.1:8710, an instantly answering fake speech peer; the bare pipeline
// (bench_bare_dictation) does the same physical work beside it: a WebSocket to the same peer,
// the same 180 ms of fixed waits (the recording's 120 ms stop, the paste's 20 + 40 ms settles),
// the text on the clipboard from a resident GTK owner and the chord through XTest. Each share is
// the time less those 180 ms. The runs alternate (ours first on even runs, the bare one first on
// odd runs); the whole set runs once on the machine as it is and once with it kept busy.
//
//   bench/dictation_share.sh [--runs N] [--busy N] [--no-idle] [--targets gtk,xterm]
// (the script gives it a private network, Xvfb with openbox and a PulseAudio microphone).
//   --runs N     dictations of each kind per target (20)
//   --busy N     processes that spin during the busy set (8; 0: no busy set)
//   --no-idle    only the busy set
// With QUILLORIN_STARTUP_TRACE set the application's marks go to app.err in the kept folder
// (--keep), for a closer look at the hops.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/child_process.h"
#include "core/c_handle.h"
#include "core/env.h"
#include "support/fake_speech_peer.h"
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
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  if (q == 0.5) return v[v.size() / 2];
  return v[std::min(v.size() - 1, static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size()))) - 1)];
}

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
    if (auto trace = quillorin::core::process_env().get("QUILLORIN_STARTUP_TRACE"); !trace.empty()) {
      env["QUILLORIN_STARTUP_TRACE"] = trace;
    }
    app_ = std::make_unique<Child>(std::vector<std::string>{QUILLORIN_APP}, env, dir_, dir_ / "app.err");
    if (!eventually([&] { return quillorin::testing_process::startup_completed(log_text()); }, 90s, app_.get())) {
      fail("the application did not start:\n" + read_all(dir_ / "app.err"));
    }
    bare_ = std::make_unique<Bare>(QUILLORIN_BARE, dir_ / "bare.err");
    // The first dictation after a start warms what later ones reuse; it is not counted, only
    // shown (its hops with QUILLORIN_STARTUP_TRACE).
    for (const auto& t : opt_.targets) {
      activate(t);
      const double first = ours(t, 1500ms);
      bare(t);
      if (&t == &opt_.targets.front()) {
        std::printf("dictation_share first dictation after the start: target=%s total_ms=%.0f own_share_ms=%.1f\n",
                    t.c_str(), first, first - kFixedMs);
        releases_.resize(1);
        print_hops();
      }
    }
    releases_.clear();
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

  void start_targets() {
    const auto env = base_env();
    for (const auto& t : opt_.targets) {
      if (t == "gtk") {
        entry_ = std::make_unique<Child>(std::vector<std::string>{QUILLORIN_TEXT_ENTRY, target_file(t).string()}, env,
                                         dir_, dir_ / "entry.err");
      } else if (t == "xterm") {
        xterm_ = std::make_unique<Child>(
            std::vector<std::string>{"/usr/bin/xterm", "-geometry", "80x10+600+80", "-e", "sh", "-c",
                                     "stty -echo -icanon min 1; exec cat > " + target_file(t).string()},
            env, dir_, dir_ / "xterm.err");
      } else {
        fail("unknown target " + t);
      }
      if (!eventually([&] { return fs::exists(target_file(t)) && window_of(t) != 0; }, 20s)) {
        fail("the " + t + " target did not start");
      }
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

  /// One dictation of ours: the chord held while the live session streams, released, timed.
  /// A take in which the microphone delivered nothing yet ("No audio heard.", on a fresh sound
  /// server) is dictated again.
  double ours(const std::string& t, std::chrono::milliseconds hold = kHold) {
    const std::string expected = target_text(t) + kSpoken + " ";
    for (int take = 0; take < 5; ++take) {
      const std::size_t before = peer_.requests().size();
      const std::size_t log_before = log_text().size();
      key(XK_Control_L, true);
      key(XK_Shift_L, true);
      if (!peer_.wait_for_requests(before + 1, 20s)) fail("no live session for our dictation\n" + log_text());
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
      releases_.push_back({released, ms});
      std::this_thread::sleep_for(1200ms);
      return ms;
    }
    fail("the microphone stayed silent\n" + log_text());
  }

  /// One dictation of the bare pipeline into the same target.
  double bare(const std::string& t) {
    const std::string expected = target_text(t) + kSpoken + " ";
    bare_->say(std::string("press ") + kLiveUrl);
    if (bare_->hear() != "pressed") fail("the bare pipeline found no live session");
    std::this_thread::sleep_for(kHold);
    const auto released = Clock::now();
    bare_->say("release " + t);
    const double ms = until_text(t, expected, released);
    if (bare_->hear() != "done") fail("the bare pipeline failed");
    if (ms < 0) fail("the bare dictation did not reach " + t + ": [" + target_text(t) + "]");
    std::this_thread::sleep_for(300ms);
    return ms;
  }

  void measure(const std::string& phase) {
    double load = 0;
    std::ifstream("/proc/loadavg") >> load;
    for (const auto& t : opt_.targets) {
      activate(t);
      std::vector<double> mine;
      std::vector<double> theirs;
      for (int i = 0; i < opt_.runs; ++i) {
        if (i % 2 == 0) {
          mine.push_back(ours(t));
          theirs.push_back(bare(t));
        } else {
          theirs.push_back(bare(t));
          mine.push_back(ours(t));
        }
      }
      auto share = [](std::vector<double> v) {
        for (auto& x : v) x -= kFixedMs;
        return v;
      };
      const double o50 = percentile(share(mine), 0.5), o95 = percentile(share(mine), 0.95);
      const double b50 = percentile(share(theirs), 0.5), b95 = percentile(share(theirs), 0.95);
      std::printf(
          "dictation_share %s load=%.1f target=%s runs=%d total_ms ours p50=%.0f p95=%.0f bare p50=%.0f p95=%.0f | "
          "own_share_ms ours p50=%.1f p95=%.1f bare p50=%.1f p95=%.1f | ratio p50=%.2f p95=%.2f\n",
          phase.c_str(), load, t.c_str(), opt_.runs, percentile(mine, 0.5), percentile(mine, 0.95),
          percentile(theirs, 0.5), percentile(theirs, 0.95), o50, o95, b50, b95, o50 / b50, o95 / b95);
      std::fflush(stdout);
      print_hops();
    }
  }

  // With QUILLORIN_STARTUP_TRACE: the medians of our dictations' hops (the application's marks,
  // on the same monotonic clock as ours), the fixed waits taken out of the stop and the insert.
  void print_hops() {
    std::vector<Release> runs;
    runs.swap(releases_);
    const std::string err = read_all(dir_ / "app.err");
    const auto at = err.find("startup_trace origin_ns=");
    if (at == std::string::npos) return;
    const double origin_ms = std::stod(err.substr(at + 24)) / 1e6;
    struct Mark {
      double ms;
      std::string what;
    };
    std::vector<Mark> marks;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("startup_trace +", 0) != 0) continue;
      const auto space = line.find(' ', 15);
      marks.push_back({origin_ms + std::stod(line.substr(15, space - 15)), line.substr(space + 1)});
    }
    auto after = [&](double t, std::string_view prefix, std::string_view holding = {}) -> double {
      for (const auto& m : marks) {
        if (m.ms >= t && m.what.rfind(prefix, 0) == 0 &&
            (holding.empty() || m.what.find(holding) != std::string::npos)) {
          return m.ms;
        }
      }
      return NAN;
    };
    const std::vector<std::string> names = {"release->deliver",      "deliver->stop_call", "stop(-120)",
                                            "stop->transcribe_call", "transcribe",         "transcribe->insert_call",
                                            "insert_call->text(-60)"};
    std::vector<std::vector<double>> hops(names.size());
    for (const auto& r : runs) {
      const double rel = std::chrono::duration<double, std::milli>(r.at.time_since_epoch()).count();
      const double delivered = after(after(rel, "hotkey queued hotkey-released"), "deliver", "hotkey-released");
      const double stop_call = after(delivered, "bridge message", "stop_recording");
      const double stop_answer = after(stop_call, "bridge answer stop_recording");
      const double tr_call = after(stop_answer, "bridge message", "transcribe_audio");
      const double tr_answer = after(tr_call, "bridge answer transcribe_audio");
      const double ins_call = after(tr_answer, "bridge message", "insert_text");
      const double text = rel + r.total_ms;
      const double v[] = {delivered - rel,       stop_call - delivered, stop_answer - stop_call - 120,
                          tr_call - stop_answer, tr_answer - tr_call,   ins_call - tr_answer,
                          text - ins_call - 60};
      for (std::size_t i = 0; i < names.size(); ++i) hops[i].push_back(v[i]);
    }
    std::printf("  hops_ms median (p95):");
    for (std::size_t i = 0; i < names.size(); ++i) {
      std::printf(" %s=%.1f (%.1f)", names[i].c_str(), percentile(hops[i], 0.5), percentile(hops[i], 0.95));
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
  int run_id_ = 0;
  struct Release {
    Clock::time_point at;
    double total_ms;
  };
  // Our measured dictations since the last print_hops.
  std::vector<Release> releases_;
};

}  // namespace

int main(int argc, char** argv) {
  Bench bench(parse(argc, argv));
  bench.run();
  return 0;
}
