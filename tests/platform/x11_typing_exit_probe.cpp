// The application's start-up and exit over a headless app with the real XTest input: it types
// characters the layout lacks (so spare keycodes are borrowed), prints "typed", and then either
// quits at once through the app ("quit") or waits for a signal ("wait").
//   x11_typing_exit_probe quit|wait WORKDIR

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "app/run.h"
#include "framework/testing/fake_app.h"
#include "hotkey/hotkey_runtime.h"
#include "platform/desktop.h"
#include "platform/posix/single_instance_flock.h"
#include "platform/testing/fake_protector.h"
#include "platform/testing/fake_value_store.h"
#include "platform/x11/input_x11.h"

int main(int argc, char** argv) {
  using namespace quillorin;
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  const std::filesystem::path dir = argv[2];
  core::Env& env = core::process_env();
  env.set("XDG_DATA_HOME", (dir / "data").string());
  env.set("HOME", dir.string());

  std::shared_ptr<platform::InputSimulator> input;
  app::Launch launch;
  launch.single_instance = platform::posix::make_single_instance(dir / "instance.lock");
  launch.dotenv_start = dir;
  launch.build_app = [](core::Env& e, framework::AppConfig config) -> core::Result<std::unique_ptr<framework::App>> {
    return std::unique_ptr<framework::App>(std::make_unique<framework::testing::FakeApp>(e, std::move(config)));
  };
  launch.make_services = [&input](framework::App&) {
    app::Services services;
    services.protector = std::make_shared<platform::testing::FakeProtector>();
    services.autostart = std::make_shared<platform::testing::FakeValueStore>();
    services.desktop = platform::make_null_desktop();
    services.hotkeys = std::make_shared<hotkey::HotkeyRuntime>();
    services.input = input = platform::x11::make_input_simulator();
    return services;
  };
  launch.before_loop = [&](framework::App& a) {
    auto sim = input->create();
    if (!sim || !(*sim)->text("中文字符")) {
      std::printf("typing failed\n");
      std::fflush(stdout);
      a.exit(3);
      return;
    }
    std::printf("typed\n");
    std::fflush(stdout);
    auto& fake = static_cast<framework::testing::FakeApp&>(a);
    if (mode == "quit") {
      a.exit(0);
      return;
    }
    // The headless loop has ended by the time it runs; here the probe waits for the quit.
    while (!fake.exit_code()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  launch.end_process_on_exit = true;
  launch.exit_signals = true;
  return app::run(env, std::move(launch));
}
