// A whole dictation in the real application: under Xvfb with openbox and a private PulseAudio
// server whose null-sink monitor is the microphone, the fake speech service on the local-runtime
// address 127.0.0.1:8710 (privacy mode on), and a text-entry window of another process focused.
// The default chord is held through XTest while synthesised speech plays into the microphone; the
// recognised text must land in the entry and in history.txt, and the activity log must show the
// run from its start to its end.
//
// QUILLORIN_E2E_RUNS=N repeats the dictation N times and prints the time from the chord's
// release to the last character inserted (median and p95): the benchmark of the whole trip.
// Without it the test is skipped: the end-to-end suite (tests/e2e) makes the same dictation and
// the relay's in one application start.
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "core/env.h"
#include "support/app_session.h"
#include "support/fake_speech_peer.h"
#include "support/startup_trace.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillorin::testing::AppSession;
using quillorin::testing::FakeSpeechPeer;
using quillorin::testing::mark_after;
using quillorin::testing::startup_trace_marks;
using quillorin::testing::TraceMark;
using quillorin::testing_process::read_all;

constexpr const char* kSpoken = "hello from the test";

class Dictation : public AppSession {
 protected:
  Dictation() : AppSession("dictation", quillorin::testing::kPulse | quillorin::testing::kAppFolder) {}

  Env app_env() const {
    auto env = base_env();
    // The benchmark's hop marks (the app writes them to app.err).
    if (auto trace = quillorin::core::process_env().get("QUILLORIN_STARTUP_TRACE"); !trace.empty()) {
      env["QUILLORIN_STARTUP_TRACE"] = trace;
    }
    return env;
  }

  // With QUILLORIN_STARTUP_TRACE set: each dictation's hops from the release on (the app's marks
  // placed on this process's clock), the page's own [latency] stages, and the share that is ours
  // once the fixed waits (120 ms after stop, 60 ms in the insertion) are taken out.
  void print_hops(const std::vector<double>& sorted_totals) const {
    const std::optional<std::vector<TraceMark>> traced = startup_trace_marks(app_err());
    if (!traced) return;
    const std::vector<TraceMark>& marks = *traced;
    auto after = [&](double t, std::string_view prefix, std::string_view holding = {}) {
      return mark_after(marks, t, prefix, holding);
    };
    std::vector<double> hop[4];
    std::vector<double> stop_ms, to_insert_ms;  // stop_recording's call to its answer; that to insert_text
    for (const auto& r : releases_) {
      const double rel = std::chrono::duration<double, std::milli>(r.time_since_epoch()).count();
      const double queued = after(rel - 5, "hotkey queued hotkey-released");
      const double emitted = after(queued, "hotkey emit hotkey-released");
      const double delivered = after(emitted, "deliver", "hotkey-released");
      const double called = after(delivered, "bridge message", "stop_recording");
      // QUILLORIN_E2E_DUMP=N: dictation N's marks (1 the first, 0 every one) from its press to its
      // end (the next press, or 3 s on).
      const std::size_t k = &r - releases_.data();
      if (const char* dump = std::getenv("QUILLORIN_E2E_DUMP");
          dump != nullptr && (std::atoi(dump) == 0 || std::atoi(dump) == static_cast<int>(k) + 1)) {
        auto ms = [](std::chrono::steady_clock::time_point t) {
          return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count();
        };
        const double press = ms(presses_[k]);
        const double end = k + 1 < presses_.size() ? ms(presses_[k + 1]) : rel + 3000;
        std::printf("  dictation %zu\n", k + 1);
        for (const auto& m : marks) {
          if (m.ms >= press && m.ms < end) std::printf("  %+.1f %s\n", m.ms - rel, m.what.substr(0, 150).c_str());
        }
      }
      hop[0].push_back(queued - rel);
      hop[1].push_back(emitted - queued);
      hop[2].push_back(delivered - emitted);
      hop[3].push_back(called - delivered);
      const double answered = after(called, "bridge answer stop_recording");
      stop_ms.push_back(answered - called);
      to_insert_ms.push_back(after(answered, "bridge message", "insert_text") - answered);
    }
    if (std::getenv("QUILLORIN_E2E_DUMP") != nullptr) {
      std::istringstream log(log_text());
      for (std::string line; std::getline(log, line);) {
        if (line.find("pipeline_run_start") != std::string::npos || line.find("[latency]") != std::string::npos) {
          std::printf("  %s\n", line.c_str());
        }
      }
    }
    auto med = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v.empty() ? NAN : v[v.size() / 2];
    };
    std::printf(
        "dictation_e2e hops_ms median: release->hook_queued=%.2f ->forwarder_emit=%.2f ->main_deliver=%.2f "
        "->page_stop_recording=%.2f\n",
        med(hop[0]), med(hop[1]), med(hop[2]), med(hop[3]));
    auto p95_of = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v.empty() ? NAN : v[std::min(v.size() - 1, static_cast<std::size_t>(std::ceil(0.95 * v.size())) - 1)];
    };
    std::printf(
        "dictation_e2e stop_recording_ms median=%.1f p95=%.1f stop_answer->insert_text_ms median=%.1f p95=%.1f\n",
        med(stop_ms), p95_of(stop_ms), med(to_insert_ms), p95_of(to_insert_ms));
    // The recording's 120 ms stop wait (audio/recording.cpp) and the insertion's settle waits
    // (about 60 ms, insertion/insert_text.cpp and primitives.cpp).
    constexpr double kFixedMs = 180;
    const double p95 = sorted_totals[std::min(sorted_totals.size() - 1,
                                              static_cast<std::size_t>(std::ceil(0.95 * sorted_totals.size())) - 1)];
    std::printf("dictation_e2e fixed_waits_ms=%.0f own_ms median=%.0f p95=%.0f\n", kFixedMs,
                sorted_totals[sorted_totals.size() / 2] - kFixedMs, p95 - kFixedMs);
    // Script messages and the calls they carry (a batch is one message), per dictation from the
    // first press on: all of them, and those of the run alone (the bar's guards left out).
    const double first = std::chrono::duration<double, std::milli>(presses_.front().time_since_epoch()).count();
    const std::vector<std::string> guards = {"get_effective_work_bottom", "ensure_on_current_desktop", "window.",
                                             "get_monitor_work_area"};
    std::size_t messages = 0, calls = 0, run_messages = 0, run_calls = 0;
    for (const auto& m : marks) {
      if (m.what.rfind("bridge message ", 0) != 0 || m.ms < first) continue;
      std::size_t n = 0, own = 0;
      std::istringstream names(m.what.substr(15));
      for (std::string name; std::getline(names, name, ',');) {
        ++n;
        own += std::none_of(guards.begin(), guards.end(), [&](const std::string& g) { return name.rfind(g, 0) == 0; });
      }
      ++messages;
      calls += n;
      run_messages += own > 0;
      run_calls += own;
    }
    const double runs = static_cast<double>(presses_.size());
    std::printf("dictation_e2e per_dictation messages=%.1f calls=%.1f run_messages=%.1f run_calls=%.1f\n",
                messages / runs, calls / runs, run_messages / runs, run_calls / runs);
  }

  void start() {
    start_entry(app_env());
    if (HasFatalFailure()) return;
    launch(app_env());
    ASSERT_TRUE(started_up_within(60s)) << log_text() << app_err();
  }

  /// One dictation: hold the chord while the words play, release, and wait for `expected` to be
  /// the entry's whole text. Answers the time from the release to the text, or a negative time.
  double dictate(FakeSpeechPeer& peer, std::size_t requests_before, const std::string& expected) {
    presses_.push_back(std::chrono::steady_clock::now());
    chord(true);
    // Recording runs once the live session has connected.
    const bool connected = peer.wait_for_requests(requests_before + 1, 10s);
    EXPECT_TRUE(connected) << log_text();
    speak(kSpoken);
    chord(false);
    const auto released = std::chrono::steady_clock::now();
    releases_.push_back(released);
    // A close watch (the usual 20 ms poll would add its own wait to the time measured).
    const auto end = released + 30s;
    while (entry_text() != expected) {
      if (std::chrono::steady_clock::now() > end) return -1;
      std::this_thread::sleep_for(1ms);
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - released).count();
  }

  std::vector<std::chrono::steady_clock::time_point> presses_;
  std::vector<std::chrono::steady_clock::time_point> releases_;
};

TEST_F(Dictation, PrivateLocalRuntimeFromChordToEntryAndHistory) {
  if (quillorin::core::process_env().get("QUILLORIN_E2E_RUNS").empty()) {
    GTEST_SKIP() << "the benchmark runs with QUILLORIN_E2E_RUNS=N";
  }
  FakeSpeechPeer peer(8710);
  quillorin::testing::answer_each_dictation(peer, kSpoken);
  write_config(quillorin::testing::local_runtime_config(true));
  start();

  int runs = 1;
  if (auto n = quillorin::core::process_env().get("QUILLORIN_E2E_RUNS"); !n.empty()) runs = std::max(1, std::stoi(n));
  std::vector<double> times;
  std::string expected;
  for (int i = 0; i < runs; ++i) {
    expected += std::string(kSpoken) + " ";
    const double ms = dictate(peer, peer.requests().size(), expected);
    ASSERT_GE(ms, 0) << "entry: [" << entry_text() << "]\n" << log_text();
    times.push_back(ms);
  }

  // The entry shows the text before insert_text has answered: the run's last lines follow.
  ASSERT_TRUE(eventually(
      [&] {
        return log_text().find("|info|pipeline|pipeline_run_end run_id=" + std::to_string(runs)) != std::string::npos;
      },
      10s))
      << log_text();
  const std::string log = log_text();
  const auto start = log.find("|info|pipeline|pipeline_run_start run_id=1");
  const auto end = log.find("|info|pipeline|pipeline_run_end run_id=1");
  ASSERT_NE(start, std::string::npos) << log;
  ASSERT_NE(end, std::string::npos) << log;
  EXPECT_LT(start, end);
  EXPECT_NE(log.find("privacy_profile=local_runtime privacy_route=local_runtime"), std::string::npos);
  // Privacy mode: nothing went to a language model.
  EXPECT_EQ(log.find("rewrite_frontend_invoke_dispatch"), std::string::npos);
  EXPECT_NE(read_all(app_dir() / "history.txt").find(std::string("\"text\":\"") + kSpoken + " \""), std::string::npos)
      << read_all(app_dir() / "history.txt");

  if (runs > 1) {
    std::sort(times.begin(), times.end());
    const double median = times[times.size() / 2];
    const double p95 = times[std::min(times.size() - 1, static_cast<std::size_t>(std::ceil(0.95 * times.size())) - 1)];
    std::printf("dictation_e2e runs=%d release_to_inserted_ms median=%.0f p95=%.0f\n", runs, median, p95);
    print_hops(times);
  }
}

}  // namespace
