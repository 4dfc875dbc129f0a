// The page bridge under Xvfb: a trivial command's round trip from the page, and a 60 s
// recording's worth of bytes (5,760,000) each way, through the app's scheme and, side by side,
// as a JSON number array. The page measures (performance.now) from holding the bytes to the
// backend having them, and from the backend holding them to the page having a Uint8Array; and
// a recording's whole trip: a reply's byte list to the page and back as a command argument
// (stop_recording, then transcribe_audio), unread as the bar does (no download at all) and read
// first; and twenty trivial calls made in one go (one batch) against one after another.
//
// Run: build/<dir>/bench/bench_bridge (it starts its own Xvfb through with_xvfb.sh when no
// display is set).

#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <thread>

#include <benchmark/benchmark.h>

#include "core/env.h"
#include "xvfb_rerun.h"
#include "framework/assets.h"
#include "framework/gtk/gtk_app.h"

namespace quillorin::framework {
AssetTable bridge_test_assets();
}

namespace {

using quillorin::core::Json;
namespace fw = quillorin::framework;

constexpr std::size_t kBytes = 5'760'000;

struct Bench {
  quillorin::core::Env env{std::map<std::string, std::string>{{"XDG_DATA_HOME", "/tmp/quillorin-bench-bridge"}}};
  std::unique_ptr<fw::App> app;
  std::shared_ptr<fw::Window> window;
  std::vector<Json> reports;
  std::vector<std::uint8_t> payload = std::vector<std::uint8_t>(kBytes);
  std::map<std::string, std::vector<double>> samples;

  bool start() {
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 13);
    auto made = fw::gtk::make_app(env, fw::AppConfig{}, fw::bridge_test_assets(), {"bench_bridge"});
    if (!made) {
      std::cerr << "bench_bridge: " << made.error() << "\n";
      return false;
    }
    app = std::move(*made);
    app->set_command_handler([this](fw::Invocation inv) { return handle(std::move(inv)); });
    fw::WindowConfig c;
    c.label = "floating-bar";
    c.width = 320;
    c.height = 120;
    auto w = app->create_window(c);
    if (!w) {
      std::cerr << "bench_bridge: " << w.error() << "\n";
      return false;
    }
    window = *w;
    // The page's module defines `report` once it has loaded; ask it to say so then.
    (void)window->eval("(function ready(){ if (window.report) report('ready'); else setTimeout(ready, 20); })();");
    if (!wait("ready")) return false;
    (void)window->eval(R"(
      window.benchUp = new Uint8Array(5760000).map((_, i) => (i * 13) & 0xff);
      window.benchRun = async (kind) => {
        const t0 = performance.now();
        let ok = true;
        if (kind === "ping") {
          await bridge.invoke("ping");
        } else if (kind === "up-scheme") {
          ok = (await bridge.invoke("bytes_sink", { wavBytes: benchUp })) === 5760000;
        } else if (kind === "up-json") {
          ok = (await bridge.invoke("bytes_sink", { wavBytes: Array.from(benchUp) })) === 5760000;
        } else if (kind === "calls-batched") {
          const calls = [];
          for (let i = 0; i < 20; i++) calls.push(bridge.invoke("ping"));
          await Promise.all(calls);
        } else if (kind === "calls-apart") {
          for (let i = 0; i < 20; i++) await bridge.invoke("ping");
        } else if (kind === "down-scheme") {
          const b = await (await bridge.invoke("bytes_source")).bytes();
          ok = b instanceof Uint8Array && b.length === 5760000;
        } else if (kind === "trip-scheme") {
          // The recording's trip: its length checked, handed back unread.
          const b = await bridge.invoke("bytes_source");
          ok = b.length === 5760000 && (await bridge.invoke("bytes_sink", { wavBytes: b })) === 5760000;
        } else if (kind === "trip-read-scheme") {
          const list = await bridge.invoke("bytes_source");
          const b = await list.bytes();
          ok = (await bridge.invoke("bytes_sink", { wavBytes: b })) === 5760000;
        } else if (kind === "down-json") {
          const b = new Uint8Array(await bridge.invoke("bytes_source_json"));
          ok = b.length === 5760000;
        }
        const ms = performance.now() - t0;
        await report("bench", { kind, ms, ok });
      };
      report("bench-ready");
    )");
    return wait("bench-ready");
  }

  bool handle(fw::Invocation inv) {
    const Json args = std::holds_alternative<Json>(inv.body) ? std::get<Json>(inv.body) : Json();
    if (inv.name == "report") {
      reports.push_back(args);
      inv.reply(Json(nullptr));
    } else if (inv.name == "ping" || inv.name == "echo") {
      inv.reply(inv.name == "ping" ? Json(nullptr) : args);
    } else if (inv.name == "bytes_sink") {
      const Json& b = args["wavBytes"];
      std::vector<std::uint8_t> bytes;
      if (b.is_binary()) {
        bytes.assign(b.get_binary().begin(), b.get_binary().end());
      } else if (b.is_array()) {
        // What the dispatcher's byte-list decoder does with a number array.
        bytes.reserve(b.size());
        for (const auto& v : b) bytes.push_back(v.get<std::uint8_t>());
      }
      inv.reply(Json(bytes.size()));
    } else if (inv.name == "bytes_source") {
      inv.reply(Json::binary(payload));
    } else if (inv.name == "bytes_source_json") {
      inv.reply(Json(payload));
    } else {
      return false;
    }
    return true;
  }

  bool wait(std::string_view what, double seconds = 120) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // Blocking iterations, as the real loop runs: a polling loop with sleeps would add its
    // own latency to every step of a transfer.
    const guint tick = g_timeout_add(
        50, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (std::chrono::steady_clock::now() < end) {
      for (auto it = reports.begin(); it != reports.end(); ++it) {
        if ((*it)["what"] == what) {
          last = *it;
          reports.erase(it);
          g_source_remove(tick);
          return true;
        }
      }
      g_main_context_iteration(nullptr, TRUE);
    }
    g_source_remove(tick);
    std::cerr << "bench_bridge: no report " << what << "\n";
    return false;
  }

  /// One measured run in the page; answers the page's time in milliseconds.
  double run(const std::string& kind) {
    (void)window->eval("benchRun(" + Json(kind).dump() + ")");
    if (!wait("bench") || last["data"]["ok"] != true) return -1;
    const double ms = last["data"]["ms"].get<double>();
    samples[kind].push_back(ms);
    return ms;
  }

  Json last;
};

Bench* bench = nullptr;

void measure(benchmark::State& state, const std::string& kind) {
  for (auto _ : state) {
    const double ms = bench->run(kind);
    if (ms < 0) {
      state.SkipWithError("the page run failed");
      return;
    }
    state.SetIterationTime(ms / 1000.0);
  }
  auto s = bench->samples[kind];
  std::sort(s.begin(), s.end());
  if (!s.empty()) state.counters["median_us"] = s[s.size() / 2] * 1000.0;
  if (kind != "ping" && !kind.starts_with("calls"))
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

void BM_RoundTrip_Trivial(benchmark::State& s) { measure(s, "ping"); }
void BM_Bytes_PageToBackend_Scheme(benchmark::State& s) { measure(s, "up-scheme"); }
void BM_Bytes_PageToBackend_JsonArray(benchmark::State& s) { measure(s, "up-json"); }
void BM_Bytes_BackendToPage_Scheme(benchmark::State& s) { measure(s, "down-scheme"); }
void BM_Bytes_BackendToPage_JsonArray(benchmark::State& s) { measure(s, "down-json"); }
void BM_Bytes_BackendToPageAndBack_Scheme(benchmark::State& s) { measure(s, "trip-scheme"); }
void BM_Bytes_BackendToPageReadAndBack_Scheme(benchmark::State& s) { measure(s, "trip-read-scheme"); }
void BM_Calls20_OneBatch(benchmark::State& s) { measure(s, "calls-batched"); }
void BM_Calls20_OneAfterAnother(benchmark::State& s) { measure(s, "calls-apart"); }

BENCHMARK(BM_RoundTrip_Trivial)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bytes_PageToBackend_Scheme)->UseManualTime()->Iterations(15)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bytes_PageToBackend_JsonArray)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bytes_BackendToPage_Scheme)->UseManualTime()->Iterations(15)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bytes_BackendToPage_JsonArray)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bytes_BackendToPageAndBack_Scheme)->UseManualTime()->Iterations(15)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bytes_BackendToPageReadAndBack_Scheme)->UseManualTime()->Iterations(15)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Calls20_OneBatch)->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Calls20_OneAfterAnother)->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Without a display the benchmark runs itself again under a private Xvfb.
  if (int rc = quillorin::bench::rerun_under_xvfb_without_display(argc, argv, false); rc != 0) return rc;
  benchmark::Initialize(&argc, argv);
  Bench b;
  if (!b.start()) return 1;
  bench = &b;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
