// load_config of a full config.json and save_config, per call, on the headless app with the
// real secretbox protector (key-file store); and the text reader and the writer alone.

#include <unistd.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "config/config_reader.h"
#include "config/config_store.h"
#include "config/config_writer.h"
#include "core/env.h"
#include "framework/testing/fake_app.h"
#include "platform/sodium/sodium_protector.h"

namespace {

namespace fs = std::filesystem;
using namespace quillorin;

// Times loading and saving the configuration through the file system, and parsing and writing its
// text in memory alone. The file-backed runs each build a fixture on a fresh temporary directory,
// which is deleted with everything in it when the run ends. All four work on the same filled-in
// record, so their times can be set side by side.
struct Tree {
  Tree() {
    std::string pattern = (fs::temp_directory_path() / "quillorin-bench-XXXXXX").string();
    // mkdtemp overwrites the X's in place and needs a terminated, writable buffer; root copies the
    // resulting path before the buffer goes.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    root = ::mkdtemp(buf.data());
  }
  ~Tree() {
    // With an error code, a failed removal is ignored; the throwing form would end the process
    // from a destructor.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
};

// Starts from the defaults, so fields not set here keep their default values. The device name
// holds a non-ASCII letter, which takes the text through multi-byte characters as well.
config::AppConfig full_record() {
  config::AppConfig c = config::default_app_config();
  c.language = "fr";
  c.output_language = "de";
  c.device = "Microphone (USB Audio Device) \u00e9";
  c.privacy_mode = true;
  c.toggle_hotkey = "Mouse 4";
  c.toggle_hotkey_type = "mouse";
  c.toggle_hotkey_value = "mouse4";
  c.profanity_mode = "mod";
  c.theme_opacity = 80;
  c.toggle_color = "#ff8800";
  c.privacy_compliance_profile = "customer_endpoint";
  c.privacy_customer_endpoint_url = "https://stt.example.com/v1/listen";
  c.privacy_customer_endpoint_auth = "customer-token-0123456789abcdef";
  c.bar_x = 812.5;
  c.bar_y = 1040.0;
  return c;
}

// Member order matters: the environment needs the tree's path, the app needs the environment, and
// the protector needs the app's data directory. Destruction runs in reverse, so the directory is
// removed last.
struct Fixture {
  Fixture()
      : env(std::map<std::string, std::string>{{"XDG_DATA_HOME", (tree.root / "data").string()}}),
        app(env),
        protector(platform::sodium::make_protector(core::Env(), app.app_data_dir(), [](std::string_view) {})) {}
  Tree tree;
  core::Env env;
  framework::testing::FakeApp app;
  std::shared_ptr<state::AppState> state = state::AppState::create();
  std::shared_ptr<platform::Protector> protector;
};

void BM_LoadConfig(benchmark::State& s) {
  Fixture f;
  // One untimed save gives the loop a file to read. If it fails, the skip makes the loop below run
  // no iterations.
  if (!config::save_config(f.app, *f.state, *f.protector, full_record())) s.SkipWithError("save failed");
  for (auto _ : s) {
    auto c = config::load_config(f.app, *f.state, *f.protector);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_LoadConfig)->Unit(benchmark::kMicrosecond);

void BM_SaveConfig(benchmark::State& s) {
  Fixture f;
  // Built once outside the loop, so only the save is timed; each iteration saves the same record
  // again.
  config::AppConfig c = full_record();
  for (auto _ : s) {
    auto r = config::save_config(f.app, *f.state, *f.protector, c);
    if (!r) s.SkipWithError("save failed");
  }
}
BENCHMARK(BM_SaveConfig)->Unit(benchmark::kMicrosecond);

void BM_ParseAppConfig(benchmark::State& s) {
  // The input comes from the writer itself, so the parser is timed on the layout that the writer
  // produces.
  std::string text = config::write_app_config_indented(full_record());
  for (auto _ : s) {
    auto c = config::parse_app_config(text);
    benchmark::DoNotOptimize(c);
  }
  // Gives throughput beside the time per call: 2,000 parses of a 1,000-byte text would count as
  // 2,000,000 bytes.
  s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * text.size()));
}
BENCHMARK(BM_ParseAppConfig);

void BM_WriteIndented(benchmark::State& s) {
  config::AppConfig c = full_record();
  for (auto _ : s) {
    std::string text = config::write_app_config_indented(c);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_WriteIndented);

}  // namespace
