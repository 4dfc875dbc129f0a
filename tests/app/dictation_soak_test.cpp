// Many dictations in the real application, to watch every process's memory: under Xvfb with
// openbox and a private PulseAudio server, the fake relay answering speech and rewrite at once,
// and a GTK text entry of another process focused. Each dictation holds the default chord for a
// moment (the microphone hears silence; the fake relay's live result is the text), releases it,
// and waits until the rewritten text has landed in the entry and the run has ended.
//
// Skipped unless QUILLORIN_SOAK_RUNS=N is set (about a second per dictation, too long for CI):
// then it runs N dictations and reads, every 10, the resident size, threads and open files of
// the application process, its web processes and its network process. It prints them (with the
// threads by name) after the first 50 and every 100, and at the end each one's growth after the
// 50th with the straight line fitted through the readings (per dictation, and over 950
// dictations). It fails when a process grew by more than 10 MiB over 950 dictations after the
// first 50, scaled to the run's length (N - 50) / 950 for another N, or kept more than a small
// pool's worth of threads or open files.
// QUILLORIN_SOAK_HOLD_MS sets how long the chord is held once recording runs (150 ms), and
// QUILLORIN_SOAK_APP_ENV="NAME=VALUE ..." adds variables to the application's environment (to
// compare library switches), e.g.
//   QUILLORIN_SOAK_RUNS=1000 ctest --preset default -R app_dictation_soak_test -V
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <map>
#include <functional>
#include <optional>
#include <sstream>

#include "core/env.h"
#include "support/app_session.h"
#include "support/fake_speech_peer.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillorin::testing::AppSession;
using quillorin::testing::FakeSpeechPeer;
using quillorin::testing_process::read_all;

constexpr const char* kSpoken = "hello from the soak";
constexpr const char* kRewritten = "Hello from the soak.";

/// What /proc/PID/stat says of a process: its parent, command name and CPU time (user and system).
struct ProcStat {
  pid_t parent = 0;
  std::string name;
  double cpu_seconds = 0;
};

std::optional<ProcStat> stat_of(pid_t pid) {
  const std::string text = read_all(fs::path("/proc") / std::to_string(pid) / "stat");
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 4 >= text.size()) return std::nullopt;
  ProcStat out;
  out.name = text.substr(open + 1, close - open - 1);
  // After the name: the state (field 3), the parent (4), ten more, then utime (14) and stime (15).
  std::istringstream fields(text.substr(close + 2));
  std::string skipped;
  fields >> skipped >> out.parent;
  for (int field = 5; field <= 13; ++field) fields >> skipped;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  fields >> utime >> stime;
  out.cpu_seconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  return out;
}

/// The end of a long text, for failure messages.
std::string tail(const std::string& text, std::size_t n = 4000) {
  return text.size() <= n ? text : text.substr(text.size() - n);
}

/// A number field of /proc/PID/status, such as "VmRSS:" in KiB or "Threads:" (0 when gone).
long status_field(pid_t pid, const std::string& field) {
  const std::string text = read_all(fs::path("/proc") / std::to_string(pid) / "status");
  const auto at = text.find("\n" + field);
  return at == std::string::npos ? 0 : std::atol(text.c_str() + at + 1 + field.size());
}

/// Open file descriptors of a process (0 when gone).
long open_files(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (auto it = fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

/// The threads of a process by name, the digits that number a pool's threads dropped
/// ("q-blocking-3" counts as "q-blocking-"), so that a pool that grows shows as one name.
std::map<std::string, int> threads_by_name(pid_t pid) {
  std::map<std::string, int> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = read_all(it->path() / "comm");
    while (!name.empty() && (name.back() == '\n' || std::isdigit(static_cast<unsigned char>(name.back())))) {
      name.pop_back();
    }
    ++out[name];
  }
  return out;
}

/// The application process `app` and the WebKit processes it started, by kind: "app", "web"
/// (every web process summed) and "network".
std::map<std::string, std::vector<pid_t>> processes_of(pid_t app) {
  std::map<pid_t, ProcStat> procs;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string n = e.path().filename().string();
    if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::atol(n.c_str()));
    if (auto st = stat_of(pid)) procs[pid] = std::move(*st);
  }
  std::map<std::string, std::vector<pid_t>> out{{"app", {app}}, {"web", {}}, {"network", {}}};
  for (const auto& [pid, info] : procs) {
    bool ours = false;
    for (pid_t p = info.parent; p > 1 && procs.count(p); p = procs[p].parent) ours = ours || p == app;
    if (!ours) continue;
    if (info.name.rfind("WebKitWebProces", 0) == 0) out["web"].push_back(pid);
    if (info.name.rfind("WebKitNetworkPr", 0) == 0) out["network"].push_back(pid);
  }
  return out;
}

/// One reading of a kind of process: resident KiB, threads and open files, summed.
struct Reading {
  int dictations = 0;
  long rss_kib = 0;
  long threads = 0;
  long fds = 0;
  double cpu_s = 0;
};

Reading read_kind(const std::vector<pid_t>& pids, int dictations) {
  Reading r;
  r.dictations = dictations;
  for (pid_t p : pids) {
    r.rss_kib += status_field(p, "VmRSS:");
    r.threads += status_field(p, "Threads:");
    r.fds += open_files(p);
    if (auto st = stat_of(p)) r.cpu_s += st->cpu_seconds;
  }
  return r;
}

/// The least-squares line through (dictations, value): its slope and r squared.
std::pair<double, double> fit(const std::vector<Reading>& rs, long Reading::*field) {
  const double n = static_cast<double>(rs.size());
  double sx = 0, sy = 0, sxx = 0, sxy = 0, syy = 0;
  for (const auto& r : rs) {
    const double x = r.dictations;
    const double y = static_cast<double>(r.*field);
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
    syy += y * y;
  }
  const double vx = n * sxx - sx * sx;
  const double vy = n * syy - sy * sy;
  if (n < 2 || vx <= 0) return {0, 0};
  const double slope = (n * sxy - sx * sy) / vx;
  const double r2 = vy <= 0 ? 1 : (n * sxy - sx * sy) * (n * sxy - sx * sy) / (vx * vy);
  return {slope, r2};
}

class Soak : public AppSession {
 protected:
  Soak() : AppSession("soak", quillorin::testing::kPulse | quillorin::testing::kAppFolder) {}

  void SetUp() override {
    const auto& env = quillorin::core::process_env();
    const std::string runs = env.get("QUILLORIN_SOAK_RUNS");
    if (runs.empty()) GTEST_SKIP() << "set QUILLORIN_SOAK_RUNS=N to run N dictations";
    runs_ = std::max(1, std::stoi(runs));
    if (const std::string hold = env.get("QUILLORIN_SOAK_HOLD_MS"); !hold.empty()) {
      hold_ = std::chrono::milliseconds(std::max(0, std::stoi(hold)));
    }
    AppSession::SetUp();
  }
  void prepare() override { dir_ = fs::canonical(dir_); }

  std::size_t entry_size() const {
    std::error_code ec;
    const auto n = fs::file_size(dir_ / "entry.txt", ec);
    return ec ? 0 : static_cast<std::size_t>(n);
  }

  int runs_ = 0;
  std::chrono::milliseconds hold_{150};
};

TEST_F(Soak, EveryProcessStaysFlatOverManyDictations) {
  FakeSpeechPeer relay;
  quillorin::testing::answer_each_dictation(relay, kSpoken);
  relay.set_path_reply("/rewrite",
                       {200, std::string(R"({"choices":[{"index":0,"message":{"role":"assistant","content":")") +
                                 kRewritten + R"("},"finish_reason":"stop"}]})"});
  std::ofstream(app_dir() / "config.json") << R"({"privacy_mode": false, "language": "en", "output_language": "en",
                                                 "device": "", "check_updates_on_startup": false})";

  auto env = base_env();
  ASSERT_NO_FATAL_FAILURE(start_entry(env));
  env["QUILLORIN_RELAY_URL"] = relay.http_base();
  {
    std::istringstream extra(quillorin::core::process_env().get("QUILLORIN_SOAK_APP_ENV"));
    for (std::string kv; extra >> kv;) {
      if (const auto eq = kv.find('='); eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  }
  ASSERT_NO_FATAL_FAILURE(launch(env));
  ASSERT_TRUE(started_up_within(60s)) << log_text() << app_err();

  const std::size_t per_run = std::string(kRewritten).size() + 1;
  const pid_t app_pid = app_->pid();
  std::map<std::string, std::vector<Reading>> readings;  // by kind, from the 50th dictation on
  const auto sample = [&](int done, bool print) {
    for (const auto& [kind, pids] : processes_of(app_pid)) {
      const Reading r = read_kind(pids, done);
      if (done >= 50) readings[kind].push_back(r);
      if (print) {
        std::printf("soak dictations=%d %s processes=%zu rss_mib=%.1f threads=%ld fds=%ld cpu_s=%.1f\n", done,
                    kind.c_str(), pids.size(), r.rss_kib / 1024.0, r.threads, r.fds, r.cpu_s);
        std::map<std::string, int> names;
        for (pid_t p : pids) {
          for (const auto& [name, n] : threads_by_name(p)) names[name] += n;
        }
        std::printf("soak dictations=%d %s threads:", done, kind.c_str());
        for (const auto& [name, n] : names) std::printf(" %s=%d", name.c_str(), n);
        std::printf("\n");
      }
    }
    std::fflush(stdout);
  };
  int run_id = 0;  // the bar's run counter: one per release, inserted or not
  int short_takes = 0;
  for (int i = 1; i <= runs_; ++i) {
    chord(true);
    ASSERT_TRUE(relay.wait_for_requests(relay.requests().size() + 1, 10s)) << "run " << i << "\n" << log_text();
    // The length of the take, as a hand holds the chord: nothing is waited for.
    std::this_thread::sleep_for(hold_);
    chord(false);
    const std::string end = "|info|pipeline|pipeline_run_end run_id=" + std::to_string(++run_id) + "\n";
    ASSERT_TRUE(quillorin::testing_process::eventually([&] { return log_text().find(end) != std::string::npos; }, 30s,
                                                       app_.get()))
        << "run " << run_id << "\n"
        << tail(log_text()) << "\n"
        << tail(app_err());
    // On a loaded machine the silent microphone may deliver nothing within the hold: that take
    // ends in "No audio heard." and is dictated again.
    if (entry_size() < per_run * i && log_text().find("|info|bar|No audio heard.") != std::string::npos) {
      ++short_takes;
      --i;
      std::ofstream(app_dir() / "activity_logs.txt", std::ios::trunc);
      // The error look over (the bar back at its resting width), so that the next take starts clean.
      ASSERT_TRUE(quillorin::testing_process::eventually(
          [&] {
            for (Window w : quillorin::testing::client_windows(dpy_)) {
              const auto r = quillorin::testing::rect_of(dpy_, w);
              if (quillorin::testing::viewable(dpy_, w) && r.h <= 40) return r.w == 160;
            }
            return false;
          },
          10s, app_.get()))
          << "the bar did not come back to rest after \"No audio heard.\"\n"
          << tail(log_text());
      continue;
    }
    ASSERT_TRUE(quillorin::testing_process::eventually([&] { return entry_size() >= per_run * i; }, 10s, app_.get()))
        << "run " << run_id << " entry bytes " << entry_size() << "\n"
        << tail(log_text());
    if (i % 10 == 0 || i == runs_) sample(i, i == 50 || i % 100 == 0 || i == runs_);
    // The log grows with every run; keep reading it cheap.
    if (i % 50 == 0) std::ofstream(app_dir() / "activity_logs.txt", std::ios::trunc);
  }
  if (short_takes > 0) std::printf("soak short_takes_dictated_again=%d\n", short_takes);
  // 10 MiB over 950 dictations, scaled to the run's length. A single reading moves with every
  // collection, so the growth is taken between the means of the first and the last five.
  const double bound_mib = 10.0 * (runs_ - 50) / 950.0;
  const auto mean_rss = [](auto first, auto last) {
    double sum = 0;
    for (auto it = first; it != last; ++it) sum += static_cast<double>(it->rss_kib);
    return sum / static_cast<double>(last - first) / 1024.0;
  };
  // Threads and open files come and go with a dictation and a collection (JavaScriptCore's
  // helpers, a session's connection), so a reading may catch a few in flight: what was kept
  // raises the fewest of five readings, and that floor may rise by a small pool's worth at most.
  constexpr long kPoolSlack = 4;
  const auto floor_of = [](auto first, auto last, long Reading::*field) {
    long least = (*first).*field;
    for (auto it = first; it != last; ++it) least = std::min(least, (*it).*field);
    return least;
  };
  const auto peak_of = [](const std::vector<Reading>& rs, long Reading::*field) {
    long most = 0;
    for (const auto& r : rs) most = std::max(most, r.*field);
    return most;
  };
  for (const auto& [kind, rs] : readings) {
    if (rs.size() < 10) continue;
    const auto [rss_slope, rss_r2] = fit(rs, &Reading::rss_kib);
    const auto [thread_slope, thread_r2] = fit(rs, &Reading::threads);
    const auto [fd_slope, fd_r2] = fit(rs, &Reading::fds);
    const double grown_mib = mean_rss(rs.end() - 5, rs.end()) - mean_rss(rs.begin(), rs.begin() + 5);
    const long threads_from = floor_of(rs.begin(), rs.begin() + 5, &Reading::threads);
    const long threads_to = floor_of(rs.end() - 5, rs.end(), &Reading::threads);
    const long fds_from = floor_of(rs.begin(), rs.begin() + 5, &Reading::fds);
    const long fds_to = floor_of(rs.end() - 5, rs.end(), &Reading::fds);
    std::printf(
        "soak fit %s after_50: rss grew %.1f MiB over %d dictations (bound %.1f MiB), line %.2f KiB per dictation "
        "r2=%.3f (%.1f MiB over 950); threads floor %ld -> %ld peak %ld (%.4f per dictation r2=%.3f); fds floor "
        "%ld -> %ld peak %ld (%.4f per dictation r2=%.3f)\n",
        kind.c_str(), grown_mib, rs.back().dictations - rs.front().dictations, bound_mib, rss_slope, rss_r2,
        rss_slope * 950 / 1024.0, threads_from, threads_to, peak_of(rs, &Reading::threads), thread_slope, thread_r2,
        fds_from, fds_to, peak_of(rs, &Reading::fds), fd_slope, fd_r2);
    EXPECT_LT(grown_mib, bound_mib) << "the " << kind << " process grew by more than " << bound_mib << " MiB";
    EXPECT_LE(threads_to - threads_from, kPoolSlack) << "the " << kind << " process kept threads";
    EXPECT_LE(fds_to - fds_from, kPoolSlack) << "the " << kind << " process kept open files";
  }
}

}  // namespace
