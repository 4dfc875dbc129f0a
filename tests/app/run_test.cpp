// Process start-up on the headless application: exit codes, texts and the order of its steps.
#include "app/run.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "activity_log/activity_log.h"
#include "core/paths.h"
#include "framework/testing/fake_app.h"
#include "hotkey/hotkey_runtime.h"
#include "platform/desktop.h"
#include "platform/http_client.h"
#include "platform/posix/single_instance_flock.h"
#include "platform/testing/fake_protector.h"
#include "platform/testing/fake_value_store.h"
#include "platform/testing/scripted_input_hooks.h"

namespace quillorin::app {
namespace {

namespace fs = std::filesystem;
using framework::testing::FakeApp;

// Fixture that gives each test its own folder tree and environment, so run() can be driven from
// start to exit without touching the user's files. A test takes a Launch from launch(), changes
// the parts it cares about, passes it to run(env_, ...) and judges the outcome by exit code,
// stderr text and the number of activity log entries.
class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test processes apart and the test name keeps tests in one
    // process apart. A leftover folder of the same name is removed first, since old log entries
    // would upset the exact counts checked later.
    root_ = fs::temp_directory_path() / ("q-run-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "work");
    // log_size() resolves the data folder from this same env_, so it reads the log that run()
    // wrote under root_.
    env_.set("XDG_DATA_HOME", (root_ / "data").string());
    env_.set("HOME", root_.string());
  }
  void TearDown() override { fs::remove_all(root_); }

  // `prepare` sees the fake application after it is built and before run() gets it. It is captured
  // by value because build_app is called only after launch() has returned.
  Launch launch(std::function<void(FakeApp&)> prepare = {}) {
    Launch l;
    l.single_instance = platform::posix::make_single_instance(root_ / "instance.lock");
    l.dotenv_start = root_ / "work";
    l.build_app = [prepare](core::Env& env,
                            framework::AppConfig config) -> core::Result<std::unique_ptr<framework::App>> {
      auto app = std::make_unique<FakeApp>(env, std::move(config));
      // Calling an empty std::function would throw, and the default argument is empty.
      if (prepare) prepare(*app);
      return std::unique_ptr<framework::App>(std::move(app));
    };
    // Input hooks and an HTTP client are left unset here; tests that need them wrap this factory
    // and add them.
    l.make_services = [](framework::App&) {
      Services services;
      services.protector = std::make_shared<platform::testing::FakeProtector>();
      services.autostart = std::make_shared<platform::testing::FakeValueStore>();
      services.desktop = platform::make_null_desktop();
      services.hotkeys = std::make_shared<hotkey::HotkeyRuntime>();
      return services;
    };
    return l;
  }

  // A log that cannot be loaded counts as 0, the same as an empty one, so only a nonzero
  // expectation proves that the log was readable.
  std::size_t log_size() {
    auto entries = activity_log::load_activity_logs(core::resolve_app_data_dir(env_), std::nullopt);
    return entries.ok() ? entries->size() : 0;
  }

  fs::path root_;
  core::Env env_;
};

TEST_F(RunTest, StartsBuildsAndRunsTheSetupHook) {
  // The temporary stream closes at the end of this statement, so the file is complete before run()
  // reads it. One entry must get through and the other must be dropped.
  std::ofstream(root_ / "work" / ".env") << "QUILLORIN_FROM_DOTENV=1\nLD_PRELOAD=/x.so\n";
  bool built = false;
  auto l = launch([&](FakeApp& app) {
    // Set before the checks: a failing ASSERT leaves only this lambda, and `built` shows that the
    // checks were reached at all.
    built = true;
    // .env is in the environment before the application is built.
    EXPECT_EQ(app.env().get("QUILLORIN_FROM_DOTENV"), "1");
    EXPECT_FALSE(app.env().contains("LD_PRELOAD"));
    // The manifest's window and icon reach the framework.
    ASSERT_EQ(app.config().windows.size(), 1u);
    EXPECT_EQ(app.config().windows[0].label, "floating-bar");
    EXPECT_FALSE(app.config().windows[0].visible);
    // 4096 bytes are 1024 pixels at four bytes each.
    EXPECT_EQ(app.config().default_window_icon.rgba.size(), 4096u);
    EXPECT_EQ(app.config().identifier, "com.quillorin.app");
    EXPECT_EQ(app.config().version, "1.4.3");
  });
  EXPECT_EQ(run(env_, std::move(l)), 0);
  EXPECT_TRUE(built);
  EXPECT_EQ(log_size(), 2u);
}

// With a hotkey runtime and input hooks among the services, the setup hook starts the listeners
// after its two start-up lines; the hook thread's installation report follows them.
TEST_F(RunTest, TheSetupHookStartsTheHotkeyListeners) {
  Launch l = launch();
  // The original factory is copied out first, because the assignment below replaces the one it has
  // to call.
  auto make = l.make_services;
  l.make_services = [make](framework::App& app) {
    Services services = make(app);
    services.input_hooks = std::make_shared<platform::testing::ScriptedInputHooks>();
    return services;
  };
  EXPECT_EQ(run(env_, std::move(l)), 0);
  auto entries = activity_log::load_activity_logs(core::resolve_app_data_dir(env_), std::nullopt);
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].source, "runtime");
  EXPECT_EQ((*entries)[2].source, "hotkey");
  EXPECT_EQ((*entries)[2].message, "hook_install keyboard=ok mouse=ok raw_input=ok");
}

TEST_F(RunTest, ASecondInstanceLeavesAtOnce) {
  // `holder` lives until the test ends, so the lock stays taken throughout run().
  auto holder = platform::posix::make_single_instance(root_ / "instance.lock");
  ASSERT_EQ(holder->acquire(), platform::InstanceLock::Acquired);
  bool built = false;
  auto l = launch([&](FakeApp&) { built = true; });
  std::ofstream(root_ / "work" / ".env") << "QUILLORIN_FROM_DOTENV=1\n";
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run(env_, std::move(l)), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[startup] Another instance is already running. Exiting.\n");
  EXPECT_FALSE(built);
  EXPECT_FALSE(env_.contains("QUILLORIN_FROM_DOTENV"));  // nothing else was loaded
  EXPECT_EQ(log_size(), 0u);
}

TEST_F(RunTest, AnUnusableLockFileRunsUnguarded) {
  fs::create_directories(root_ / "instance.lock");  // a folder where the lock file goes
  EXPECT_EQ(run(env_, launch()), 0);
  EXPECT_EQ(log_size(), 2u);
}

// Only a start that holds the instance lock removes what an interrupted update left: one that
// runs unguarded may run beside an instance whose download is under way.
TEST_F(RunTest, OnlyAStartThatHoldsTheLockRemovesUpdateLeftovers) {
  const fs::path tmp = root_ / "tmp";
  const fs::path download = tmp / "quillorin-update-Ab12Cd";
  // The download folder is chosen from the environment the run is given.
  env_.set("TMPDIR", tmp.string());
  // The unguarded start comes first and must keep the partial file; the guarded one must then
  // delete it. Each pass rebuilds the lock path and the leftover, so neither depends on the
  // other's result.
  for (const bool lock_usable : {false, true}) {
    SCOPED_TRACE(lock_usable ? "lock held" : "lock unavailable");
    fs::remove_all(root_ / "instance.lock");
    if (!lock_usable) fs::create_directories(root_ / "instance.lock");  // a folder where the lock file goes
    fs::create_directories(download);
    std::ofstream(download / ".download-Ef34Gh") << "partial";
    Launch l = launch();
    // The init-capture copies the old factory before the assignment overwrites it.
    l.make_services = [make = l.make_services](framework::App& app) {
      Services services = make(app);
      services.http = platform::make_null_http_client();
      return services;
    };
    EXPECT_EQ(run(env_, std::move(l)), 0);
    EXPECT_EQ(fs::exists(download / ".download-Ef34Gh"), !lock_usable);
  }
}

// Three failing steps share exit code 101 but differ in text: building the application, creating
// the tray and creating a window. Only the tray error carries the setup hook prefix.
TEST_F(RunTest, FailuresEndWith101AndTheirText) {
  {
    Launch l = launch();
    l.build_app = [](core::Env&, framework::AppConfig) -> core::Result<std::unique_ptr<framework::App>> {
      return core::err("cannot open display");
    };
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run(env_, std::move(l)), 101);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "error while running Quillorin: cannot open display\n");
  }
  {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run(env_, launch([](FakeApp& app) { app.fail_tray_creation_for_testing("no tray"); })), 101);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Failed to setup app: error encountered during setup hook: no tray\n");
  }
  {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run(env_, launch([](FakeApp& app) { app.fail_window_creation_for_testing("no window"); })), 101);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to setup app: no window\n");
  }
}

TEST_F(RunTest, ContextThreadHasAnExplicit8MiBStack) {
  std::size_t stack = 0;
  // `stack` is written on the new thread and read right after the call, which relies on the call
  // returning only once the body has finished. If a pthread query fails, `stack` stays 0 and the
  // lower bound below catches it.
  auto r = run_on_thread_with_stack(kContextThreadStack, [&] {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    ASSERT_EQ(pthread_attr_getstacksize(&attr, &stack), 0);
    pthread_attr_destroy(&attr);
  });
  ASSERT_TRUE(r.ok());
  // Accepts 8388608 up to 9437183 bytes, leaving room for rounding by the system while still
  // rejecting a larger default stack.
  EXPECT_GE(stack, 8u * 1024 * 1024);
  EXPECT_LT(stack, 9u * 1024 * 1024);

  // A stack the system cannot give: the thread does not start, and the text says why.
  bool ran = false;
  // 2^62 bytes is 4 EiB, more than a process can map.
  auto failed = run_on_thread_with_stack(std::size_t(1) << 62, [&] { ran = true; });
  ASSERT_FALSE(failed.ok());
  EXPECT_FALSE(ran);
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
  // system's own reason after it open.
  EXPECT_EQ(failed.error().rfind("unable to create thread with 8MiB stack: ", 0), 0u) << failed.error();
}

}  // namespace
}  // namespace quillorin::app
