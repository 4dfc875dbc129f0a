// Local records: one activity-log append, and one history append on a full 500-entry history.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "activity_log/activity_log.h"
#include "core/env.h"
#include "framework/testing/fake_app.h"
#include "history/history.h"

namespace {

namespace fs = std::filesystem;
using namespace quillorin;

// A fresh XDG_DATA_HOME, removed when the benchmark ends.
struct TempRoot {
  TempRoot() {
    // mkdtemp writes the generated name over the six X's in place, so the template must be a
    // mutable string; path is set only once the directory exists.
    std::string tmpl = (fs::temp_directory_path() / "quillorin-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path = tmpl;
  }
  ~TempRoot() {
    // With an error_code a failed removal is ignored; the throwing overload could end the program
    // from inside a destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

void BM_AppendActivityLog(benchmark::State& state) {
  // Declared before app, so destroyed after it: the directory outlasts the app that uses it.
  TempRoot root;
  core::Env env;
  env.set("XDG_DATA_HOME", root.path.string());
  framework::testing::FakeApp app(env);
  const std::string message = "rewrite_req_id=abc123 stage=done elapsed_ms=412 model=gpt-5-nano";
  for (auto _ : state) {
    // Nothing is reset between iterations, so each append meets the log the earlier ones left.
    auto r = activity_log::append_activity_log(app, "info", "rewrite", message);
    if (!r.ok()) state.SkipWithError(r.error().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendActivityLog);

void BM_AppendHistoryFull(benchmark::State& state) {
  TempRoot root;
  core::Env env;
  env.set("XDG_DATA_HOME", root.path.string());
  framework::testing::FakeApp app(env);
  // Dictations of a typical length: about 40 words each.
  const std::string text =
      "Please send the quarterly report to the whole team before Friday and mention that the numbers for "
      "the northern region are still preliminary until finance signs them off next week.";
  // The timer starts with the range loop below, so filling up to kMaxEntries is not measured. A
  // failed fill returns early, as a partly filled history would time a different case.
  for (std::size_t i = 0; i < history::kMaxEntries; ++i) {
    if (!history::append_history(app, text, 5200).ok()) {
      state.SkipWithError("could not fill the history");
      return;
    }
  }
  for (auto _ : state) {
    // Same text and duration as the fill, so entry size stays constant throughout.
    auto r = history::append_history(app, text, 5200);
    if (!r.ok()) state.SkipWithError(r.error().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendHistoryFull)->Unit(benchmark::kMicrosecond);

}  // namespace
