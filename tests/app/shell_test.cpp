// The setup hook, the tray and the window-event hook on the headless application.
#include "app/shell.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <functional>
#include <string>
#include <vector>

#include "activity_log/activity_log.h"
#include "app/manifest.h"
#include "app/run.h"
#include "core/build_info.h"
#include "core/paths.h"
#include "platform/testing/fake_protector.h"
#include "framework/testing/fake_app.h"

namespace quillorin::app {
namespace {

namespace fs = std::filesystem;
using framework::Plugin;
using framework::WindowEventKind;
using framework::testing::FakeApp;
using framework::testing::FakeWindow;
using framework::testing::WindowOp;

// Each test gets a home folder and a core::Env of its own, so the keys file and activity log that
// start-up touches belong to that test. A test sets variables or writes files first, then calls
// make_app and run, and afterwards reads the windows, tray, emits and log. The two pieces under
// test are wired in by make_app: setup_app as the setup hook and handle_window_event as the
// window-event handler. Work that setup hands to spawn is queued in tasks_ and acts once run_tasks
// is called, so the state can be checked on both sides of it.
class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test runs side by side apart, and the test name does the same for tests
    // within one process.
    home_ = fs::temp_directory_path() / ("q-shell-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids come round again. Log lines left by an earlier run would upset the tests that
    // count entries exactly.
    fs::remove_all(home_);
    fs::create_directories(home_);
    // This variable decides where the records go: the tests expect them in
    // home_/data/com.quillorin.app.
    env_.set("XDG_DATA_HOME", (home_ / "data").string());
    env_.set("HOME", home_.string());
  }
  void TearDown() override { fs::remove_all(home_); }

  /// A headless app built from the real manifest, with the shell's hooks set.
  std::unique_ptr<FakeApp> make_app(bool with_bar = true) {
    // What start-up merges into the environment shows up in env_ afterwards;
    // KeysMergeBeforeTheKeySourceLine relies on that.
    framework::AppConfig config = build_app_context(env_);
    // The bar is a window of the manifest, so an empty window list gives an application without
    // "floating-bar".
    if (!with_bar) config.windows.clear();
    auto app = std::make_unique<FakeApp>(env_, std::move(config));
    FakeApp* raw = app.get();
    // The handler is stored inside the application it points to, so a plain pointer is enough: it
    // stays valid when the unique_ptr is moved out to the caller.
    raw->set_window_event_handler([raw](framework::WindowEvent& e) { handle_window_event(*raw, e); });
    // services_ is looked up when the hook runs, not here. The hook holds the fixture's this, so
    // an application must not outlive its test.
    raw->set_setup_hook([this](framework::App& a) { return setup_app(a, services_); });
    return app;
  }

  // A log that cannot be loaded is reported as a failure before the empty list is returned.
  // Without that check, a test expecting an empty log would also pass on an unreadable one.
  std::vector<activity_log::LogEntry> log() {
    auto entries = activity_log::load_activity_logs(core::resolve_app_data_dir(env_), std::nullopt);
    EXPECT_TRUE(entries.ok());
    return entries.ok() ? *entries : std::vector<activity_log::LogEntry>{};
  }

  // The queue is moved out before the loop because a task may call spawn again, and a push_back
  // into the vector being walked would invalidate its iterators. Tasks added meanwhile wait for
  // the next call.
  void run_tasks() {
    auto tasks = std::move(tasks_);
    // A moved-from vector is valid, but its content is unspecified; clearing makes it certainly
    // empty.
    tasks_.clear();
    for (auto& t : tasks) t();
  }

  fs::path home_;
  core::Env env_;
  std::vector<std::function<void()>> tasks_;
  // Called at the moment setup starts the hotkey listeners, which gives a test a look at the
  // half-finished setup. No listener threads are started here.
  std::function<void(framework::App&)> on_hotkeys_;
  // Both lambdas read the fixture's fields when called, so a test may still assign on_hotkeys_
  // after make_app.
  ShellServices services_{
      .spawn = [this](std::function<void()> task) { tasks_.push_back(std::move(task)); },
      .spawn_hotkey_listeners =
          [this](framework::App& a) {
            // Most tests leave this empty, and calling an empty std::function throws.
            if (on_hotkeys_) on_hotkeys_(a);
          },
      .protector = std::make_shared<platform::testing::FakeProtector>(),
  };
};

TEST_F(ShellTest, SetupRunsItsStepsInOrderAndLogsBothLines) {
  auto app = make_app();
  bool hotkeys_started = false;
  // The callback borrows the locals by reference; that holds because it is called from within run
  // below.
  on_hotkeys_ = [&](framework::App&) {
    hotkeys_started = true;
    // Before the hotkey threads: the updater and both lines. After them: the bar and the tray.
    EXPECT_TRUE(app->has_plugin(Plugin::Updater));
    // This reads the file back, so both lines must already be written by now, not merely queued.
    EXPECT_EQ(log().size(), 2u);
    EXPECT_TRUE(app->fake_window("floating-bar")->requests().empty());
    EXPECT_TRUE(app->trays().empty());
  };
  ASSERT_EQ(app->run(), 0);
  // Without this, the expectations inside the callback would pass unnoticed if it were never
  // called.
  EXPECT_TRUE(hotkeys_started);

  auto entries = log();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].level, "info");
  EXPECT_EQ(entries[0].source, "runtime");
  EXPECT_EQ(entries[0].message, "rewrite_key_source=missing");
  EXPECT_EQ(entries[1].level, "info");
  EXPECT_EQ(entries[1].source, "runtime");
  // The build id is asked for because it differs between builds; the version and the model are
  // spelled out, so changing either means changing this line.
  EXPECT_EQ(entries[1].message, "startup_fingerprint version=1.4.3 build_id=" + std::string(core::build_id()) +
                                    " rewrite_timeout_mode=backend_only rewrite_effective_model=gpt-6-luna");

  auto bar = app->fake_window("floating-bar");
  ASSERT_TRUE(bar);
  auto requests = bar->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].op, WindowOp::SetMinimizable);
  EXPECT_EQ(requests[0].flag, false);
  EXPECT_FALSE(bar->state().visible);  // created hidden; the page shows it
  EXPECT_TRUE(bar->evals().empty());   // no test hook set

  ASSERT_EQ(app->trays().size(), 1u);
  auto tray = app->trays()[0];
  EXPECT_EQ(tray->icon(), default_window_icon());
  EXPECT_EQ(tray->tooltip(), "Quillorin");
  EXPECT_TRUE(tray->menu_on_left_click());
  EXPECT_EQ(tray->menu(), (std::vector<framework::TrayMenuItem>{{"show", "Show Quillorin", true, ""},
                                                                {"hide", "Hide Quillorin", true, ""},
                                                                {"quit", "Quit Quillorin", true, ""}}));
  // Only the variable for opening a dialog queues a task, and no such variable is set here.
  EXPECT_TRUE(tasks_.empty());
  EXPECT_TRUE(app->emits().empty());
}

TEST_F(ShellTest, StartUpRemovesTheTemporariesOfKilledSaves) {
  // A child that has ended and been waited for yields a process id that was real and now names no
  // running process.
  pid_t child = ::fork();
  // _exit skips the exit handlers and the flushing of stdio buffers copied from the parent, so the
  // child repeats none of the test's output.
  if (child == 0) ::_exit(0);
  // This has to come before waitpid: a failed fork returns -1, which waitpid would take as "any
  // child".
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  const fs::path dir = home_ / "data" / "com.quillorin.app";
  fs::create_directories(dir);
  // The name carries the dead process's id: child 4321 gives ".config.json.tmp-4321-4".
  const std::string stale = ".config.json.tmp-" + std::to_string(child) + "-4";
  // The stream is a temporary, so the file is closed and complete at the end of the statement,
  // before the application starts.
  std::ofstream(dir / stale) << "{\"language\":";
  std::ofstream(dir / "config.json") << "{}";

  auto app = make_app();
  ASSERT_EQ(app->run(), 0);
  EXPECT_FALSE(fs::exists(dir / stale));
  EXPECT_TRUE(fs::exists(dir / "config.json"));
  auto entries = log();
  // The clean-up line comes ahead of the usual two. Other tests count exactly two entries, so it
  // is written only when something was removed.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].level, "info");
  EXPECT_EQ(entries[0].source, "runtime");
  EXPECT_EQ(entries[0].message, "stale_temporaries_removed count=1 files=" + stale);
}

// A key counts as present only if it is valid UTF-8 and something is left besides white space,
// where the no-break space U+00A0 counts as white space too. Padding around a real key does no
// harm.
TEST_F(ShellTest, RewriteKeySource) {
  struct Case {
    const char* value;  // nullptr: unset
    const char* expected;
  } cases[] = {
      {nullptr, "rewrite_key_source=missing"},       {"", "rewrite_key_source=missing"},
      {" \t\n\u00a0", "rewrite_key_source=missing"}, {"\xff\xfe", "rewrite_key_source=missing"},
      {"sk-test", "rewrite_key_source=env"},         {"  sk-test  ", "rewrite_key_source=env"},
  };
  for (const auto& c : cases) {
    // A fresh environment for each case, so that the nullptr case is truly unset and no value
    // carries over.
    core::Env env;
    if (c.value) env.set("OPENAI_API_KEY", c.value);
    EXPECT_EQ(rewrite_key_source_message(env), c.expected) << (c.value ? c.value : "(unset)");
  }
}

TEST_F(ShellTest, KeysMergeBeforeTheKeySourceLine) {
  // A key only in keys.env is in the environment when the first line is written.
  fs::create_directories(home_ / "data" / "com.quillorin.app");
  // The quotes belong to the file's syntax: the environment ends up with sk-from-file without
  // them.
  std::ofstream(home_ / "data" / "com.quillorin.app" / "keys.env") << "OPENAI_API_KEY=\"sk-from-file\"\n";
  auto app = make_app();
  ASSERT_EQ(app->run(), 0);
  EXPECT_EQ(env_.get("OPENAI_API_KEY"), "sk-from-file");
  auto entries = log();
  ASSERT_GE(entries.size(), 2u);
  // Counted from the end, since the fingerprint is last and the key source comes just before it;
  // extra lines ahead of them would not shift this.
  EXPECT_EQ(entries[entries.size() - 2].message, "rewrite_key_source=env");
}

TEST_F(ShellTest, FingerprintIgnoresTheSettings) {
  env_.set("QUILLORIN_REWRITE_MODEL", "another-model");
  env_.set("QUILLORIN_REWRITE_TIMEOUT_MS", "1");
  auto first = make_app();
  ASSERT_EQ(first->run(), 0);
  auto second = make_app();
  ASSERT_EQ(second->run(), 0);
  auto entries = log();
  // Both starts append to the same log, two lines each, so the fingerprints are at indexes 1 and
  // 3.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[1].message, entries[3].message);
  EXPECT_NE(entries[1].message.find("rewrite_effective_model=gpt-6-luna"), std::string::npos);
}

TEST_F(ShellTest, TestHookScripts) {
  EXPECT_EQ(qa_dialog_script("history"),
            "setTimeout(() => window.dispatchEvent(new CustomEvent('quillorin-qa-dialog', { detail: \"history\" })), "
            "1500);");
  // The detail stands between double quotes, so the double quote and the backslash are escaped
  // while the single quote passes as it is.
  EXPECT_EQ(qa_settings_dialog_script("a\"b\\c'd"),
            "setTimeout(() => window.dispatchEvent(new CustomEvent('quillorin-qa-settings-dialog', { detail: "
            "\"a\\\"b\\\\c'd\" })), 1500);");
  // The literal is split after \0 because C++ would read "\01" as one octal escape. The length 4
  // (x, NUL, 1, newline) is given because a plain C string would end at the NUL.
  EXPECT_EQ(qa_dialog_script(std::string("x\0"
                                         "1\n",
                                         4)),
            "setTimeout(() => window.dispatchEvent(new CustomEvent('quillorin-qa-dialog', { detail: \"x\\u{0}1\\n\" "
            "})), 1500);");
  EXPECT_EQ(qa_update_panel_script(),
            "setTimeout(() => window.dispatchEvent(new CustomEvent('quillorin-qa-update-panel')), 1500);");
}

// The page's own script parser reads every detail back unchanged (strict mode, where a legacy
// octal escape such as "\0" before a digit would not even parse).
TEST_F(ShellTest, TestHookScriptsReadBackInAPage) {
  // The NUL entry needs its explicit length: "nul" and a NUL are 4 bytes, "1 then" and a NUL are
  // 7, together 11. The others test line separators, characters outside the basic plane, and text
  // that would matter in HTML or in a template literal.
  const std::string values[] = {
      "history",
      "",
      "a\"b\\c'd",
      "line\nbreak\ttab\rcr",
      std::string("nul\0"
                  "1 then\0",
                  11),
      "\u2028\u2029 sep",
      "e\u0301 combining",
      "\U0001F600 emoji",
      "</script><script>alert(1)</script>",
      "${x} `tpl`",
  };
  core::Json expected = core::Json::array();
  std::string script =
      "const seen = [];\n"
      "globalThis.setTimeout = (fn, ms) => { if (ms !== 1500) throw new Error('delay ' + ms); fn(); };\n"
      "globalThis.CustomEvent = class { constructor(type, init) { this.type = type; this.detail = init?.detail; } };\n"
      "globalThis.window = { dispatchEvent: (e) => seen.push([e.type, e.detail ?? null]) };\n";
  for (const auto& v : values) {
    script += qa_dialog_script(v) + "\n" + qa_settings_dialog_script(v) + "\n";
    // The pairs are added in the order the scripts are joined, so the comparison covers order as
    // well as content.
    expected.push_back({"quillorin-qa-dialog", v});
    expected.push_back({"quillorin-qa-settings-dialog", v});
  }
  script += qa_update_panel_script() + "\n";
  // This event has no detail; the recorder turns undefined into null, because JSON has no
  // undefined.
  expected.push_back({"quillorin-qa-update-panel", nullptr});
  script += "process.stdout.write(JSON.stringify(seen));\n";

  // The .mjs ending makes node load the file as a module, and module code is always strict.
  fs::path file = home_ / "hooks.mjs";
  std::ofstream(file) << script;
  // Error output joins the pipe, so a syntax error from node appears in the failure message below.
  std::string command = "node " + file.string() + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  // The output is read to its end first, so node cannot block on a full pipe. A status of 0 means
  // that node was found and that the whole script parsed and ran.
  ASSERT_EQ(::pclose(pipe), 0) << out;
  EXPECT_EQ(core::Json::parse(out), expected);
}

TEST_F(ShellTest, AllFourTestHooksActInOrder) {
  env_.set(kOpenDialogVar, "theme");
  env_.set(kOpenDialogFromUiVar, "history");
  env_.set(kOpenSettingsAndDialogVar, "say \"hi\"");
  env_.set(kOpenUpdatePanelVar, "ignored value");
  auto app = make_app();
  ASSERT_EQ(app->run(), 0);

  auto bar = app->fake_window("floating-bar");
  // The scripts run in a fixed order. The update panel's script has no place for a value, so
  // "ignored value" leaves no trace.
  EXPECT_EQ(bar->evals(),
            (std::vector<std::string>{qa_dialog_script("history"), qa_settings_dialog_script("say \"hi\""),
                                      qa_update_panel_script()}));
  // The dialog hook is a task of its own: nothing opened until it runs.
  EXPECT_FALSE(app->get_window("settings-dialog"));
  ASSERT_EQ(tasks_.size(), 1u);
  run_tasks();
  auto dialog = app->fake_window("settings-dialog");
  ASSERT_TRUE(dialog);
  ASSERT_FALSE(dialog->config().init_scripts.empty());
  EXPECT_NE(dialog->config().init_scripts[0].find("kind: \"theme\", mode: null"), std::string::npos);
  EXPECT_EQ(dialog->config().width, 320);
  EXPECT_EQ(dialog->config().height, 500);
}

TEST_F(ShellTest, TestHookEdgeValues) {
  // An empty kind still opens the settings window; values that are not UTF-8 count as unset.
  env_.set(kOpenDialogVar, "");
  // 0xC3 opens a two-byte sequence, but 0x28 is no continuation byte, so the value is not UTF-8
  // and no script runs for it.
  env_.set(kOpenDialogFromUiVar, "\xc3\x28");
  // For this hook being set is enough, even with an empty value.
  env_.set(kOpenUpdatePanelVar, "");
  auto app = make_app();
  ASSERT_EQ(app->run(), 0);
  EXPECT_EQ(app->fake_window("floating-bar")->evals(), (std::vector<std::string>{qa_update_panel_script()}));
  run_tasks();
  auto dialog = app->fake_window("settings-dialog");
  ASSERT_TRUE(dialog);
  EXPECT_NE(dialog->config().init_scripts[0].find("kind: \"\""), std::string::npos);
}

TEST_F(ShellTest, WithoutTheBarTheBarStepsAreSkipped) {
  env_.set(kOpenDialogVar, "main");
  env_.set(kOpenDialogFromUiVar, "history");
  env_.set(kOpenSettingsAndDialogVar, "theme");
  env_.set(kOpenUpdatePanelVar, "1");
  auto app = make_app(/*with_bar=*/false);
  ASSERT_EQ(app->run(), 0);
  // Only the steps that need the bar drop out; both log lines and the tray are still there.
  EXPECT_EQ(log().size(), 2u);
  EXPECT_EQ(app->trays().size(), 1u);
  run_tasks();  // open_qa_dialog fails without the bar; the failure is dropped
  EXPECT_FALSE(app->get_window("settings-dialog"));
}

TEST_F(ShellTest, IgnoredFailuresDoNotStopSetup) {
  // The activity log cannot be written (a file where the app directory should be), the bar
  // refuses every request, and every emit fails: setup still succeeds.
  fs::create_directories(home_ / "data");
  // With a plain file in the folder's place, no log file can be created beneath it.
  std::ofstream(home_ / "data" / "com.quillorin.app") << "not a folder";
  env_.set(kOpenDialogFromUiVar, "history");
  auto app = make_app();
  app->fail_emits_for_testing("emit refused");
  // Make the bar exist first so failures can be injected before the hook runs.
  app->set_setup_hook([this](framework::App& a) {
    // The cast is sound because the hook is handed the very FakeApp that make_app built. This hook
    // replaces the one set there, so it has to call setup_app itself.
    auto& fake = static_cast<FakeApp&>(a);
    fake.fake_window("floating-bar")->fail_for_testing(WindowOp::SetMinimizable, "refused");
    fake.fake_window("floating-bar")->fail_for_testing(WindowOp::Eval, "refused");
    return setup_app(a, services_);
  });
  EXPECT_EQ(app->run(), 0);
  EXPECT_EQ(app->trays().size(), 1u);
  EXPECT_EQ(app->startup_failure(), std::nullopt);
}

TEST_F(ShellTest, UpdaterOrTrayFailureFailsSetup) {
  {
    auto app = make_app();
    app->fail_plugin_for_testing("register_plugin", "updater refused");
    ::testing::internal::CaptureStderr();
    // A failed setup hook ends run with 101, and the step's own message is kept behind a fixed
    // prefix.
    EXPECT_EQ(app->run(), 101);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(app->startup_failure(), "Failed to setup app: error encountered during setup hook: updater refused");
    EXPECT_NE(err.find("Failed to setup app: error encountered during setup hook: updater refused"), std::string::npos);
    // Nothing after the failed step ran.
    EXPECT_TRUE(log().empty());
    EXPECT_TRUE(app->trays().empty());
  }
  {
    // This start shares the home folder with the first, and the tray comes after the log lines, so
    // the check for an empty log had to be made in the block above.
    auto app = make_app();
    app->fail_tray_creation_for_testing("no tray for you");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(app->run(), 101);
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(app->startup_failure(), "Failed to setup app: error encountered during setup hook: no tray for you");
  }
}

TEST_F(ShellTest, TrayMenu) {
  auto app = make_app();
  ASSERT_EQ(app->run(), 0);
  auto tray = app->trays().at(0);
  auto bar = app->fake_window("floating-bar");
  ASSERT_TRUE(bar);

  // show: show and focus, then reset-position to every page.
  bar->take_requests();
  ASSERT_TRUE(tray->choose_menu_item_for_testing("show"));
  EXPECT_EQ(bar->ops(), (std::vector<WindowOp>{WindowOp::Show, WindowOp::SetFocus}));
  auto emits = app->take_emits();
  ASSERT_EQ(emits.size(), 1u);
  EXPECT_EQ(emits[0].target, "");
  EXPECT_EQ(emits[0].event, "reset-position");
  EXPECT_TRUE(emits[0].payload.is_null());

  // hide: the dialog windows close first, then the bar hides.
  services_.spawn = [](std::function<void()> task) { task(); };
  open_qa_dialog(*app, "main");
  ASSERT_TRUE(app->get_window("settings-dialog"));
  // Drops whatever opening the dialog asked of the bar, so that the list checked below holds the
  // menu's requests alone.
  bar->take_requests();
  tray->choose_menu_item_for_testing("hide");
  EXPECT_FALSE(app->get_window("settings-dialog"));
  EXPECT_EQ(bar->ops(), (std::vector<WindowOp>{WindowOp::Hide}));
  EXPECT_FALSE(bar->state().visible);

  // Unknown ids do nothing.
  bar->take_requests();
  // Ids are compared exactly: "Show" is not "show".
  tray->choose_menu_item_for_testing("Show");
  tray->choose_menu_item_for_testing("");
  EXPECT_TRUE(bar->ops().empty());
  EXPECT_TRUE(app->take_emits().empty());
  EXPECT_EQ(app->exit_code(), std::nullopt);

  // quit: dialogs close, then exit with 0.
  open_qa_dialog(*app, "main");
  ASSERT_TRUE(app->get_window("settings-dialog"));
  // Two levels tell three outcomes apart: outer empty, the dialog was never destroyed; inner
  // empty, it was destroyed before an exit code was set; inner filled, the exit came first.
  std::optional<std::optional<int>> exit_code_when_dialog_closed;
  FakeApp* raw = app.get();
  // This replaces the handler from make_app, so it passes every event on to handle_window_event to
  // keep the ordinary behaviour.
  app->set_window_event_handler([&, raw](framework::WindowEvent& e) {
    if (e.kind == WindowEventKind::Destroyed && e.label == "settings-dialog") {
      exit_code_when_dialog_closed = raw->exit_code();
    }
    handle_window_event(*raw, e);
  });
  tray->choose_menu_item_for_testing("quit");
  EXPECT_FALSE(app->get_window("settings-dialog"));
  ASSERT_TRUE(exit_code_when_dialog_closed.has_value());
  EXPECT_EQ(*exit_code_when_dialog_closed, std::nullopt);
  EXPECT_EQ(app->exit_code(), 0);
}

TEST_F(ShellTest, TrayMenuWithoutTheBar) {
  auto app = make_app();
  ASSERT_EQ(app->run(), 0);
  auto tray = app->trays().at(0);
  open_qa_dialog(*app, "main");
  ASSERT_TRUE(app->get_window("settings-dialog"));
  // destroy is used because an ordinary close request on the bar would be refused.
  ASSERT_TRUE(app->fake_window("floating-bar")->destroy().ok());

  app->take_emits();
  tray->choose_menu_item_for_testing("show");
  // Without the bar, "show" does not send reset-position either.
  EXPECT_TRUE(app->take_emits().empty());
  tray->choose_menu_item_for_testing("hide");  // the dialogs close all the same
  EXPECT_FALSE(app->get_window("settings-dialog"));
}

TEST_F(ShellTest, TrayIconOnlyTheLeftReleaseShowsTheBar) {
  using framework::MouseButton;
  using framework::MouseButtonState;
  using framework::TrayIconEvent;
  using framework::TrayIconEventKind;
  auto app = make_app();
  ASSERT_EQ(app->run(), 0);
  auto tray = app->trays().at(0);
  auto bar = app->fake_window("floating-bar");
  // The first four entries each miss on one point, be it the state, the button or the kind; the
  // rest are pointer movements. Only Click, Left and Up together count, so one press and release
  // shows the bar once.
  const TrayIconEvent ignored[] = {
      {TrayIconEventKind::Click, MouseButton::Left, MouseButtonState::Down},
      {TrayIconEventKind::Click, MouseButton::Right, MouseButtonState::Up},
      {TrayIconEventKind::Click, MouseButton::Middle, MouseButtonState::Up},
      {TrayIconEventKind::DoubleClick, MouseButton::Left, MouseButtonState::Up},
      {TrayIconEventKind::Enter, MouseButton::Left, MouseButtonState::Up},
      {TrayIconEventKind::Move, MouseButton::Left, MouseButtonState::Up},
      {TrayIconEventKind::Leave, MouseButton::Left, MouseButtonState::Up},
  };
  bar->take_requests();
  for (const auto& e : ignored) tray->icon_event_for_testing(e);
  EXPECT_TRUE(bar->ops().empty());
  tray->icon_event_for_testing({TrayIconEventKind::Click, MouseButton::Left, MouseButtonState::Up});
  EXPECT_EQ(bar->ops(), (std::vector<WindowOp>{WindowOp::Show, WindowOp::SetFocus}));
  EXPECT_TRUE(app->emits().empty());  // no reset-position from the icon
}

TEST_F(ShellTest, CloseRequestOnTheBarIsRefusedAndAnnounced) {
  auto app = make_app();
  ASSERT_EQ(app->run(), 0);
  auto bar = app->fake_window("floating-bar");

  // false means the close was prevented, so the window must still be there.
  EXPECT_FALSE(bar->request_close_for_testing());  // Alt+F4 on the bar
  EXPECT_TRUE(app->get_window("floating-bar"));
  auto emits = app->take_emits();
  ASSERT_EQ(emits.size(), 1u);
  EXPECT_EQ(emits[0].target, "");
  EXPECT_EQ(emits[0].event, "app-close-requested");
  EXPECT_TRUE(emits[0].payload.is_null());

  // Other events of the bar and any event of a dialog take their ordinary course.
  auto moved = app->send_window_event_for_testing({WindowEventKind::Moved, "floating-bar"});
  EXPECT_FALSE(moved.prevent_close);
  open_qa_dialog(*app, "main");
  auto dialog = app->fake_window("settings-dialog");
  ASSERT_TRUE(dialog);
  EXPECT_TRUE(dialog->request_close_for_testing());
  EXPECT_FALSE(app->get_window("settings-dialog"));
  // Closing a dialog must not send app-close-requested, which is kept for the bar.
  EXPECT_TRUE(app->take_emits().empty());

  // A failing emit is dropped; the close is still refused.
  app->fail_emits_for_testing("emit refused");
  // The refusal must not depend on the announcement: if a failed emit let the close through, the
  // bar would be gone.
  EXPECT_FALSE(bar->request_close_for_testing());
  EXPECT_TRUE(app->get_window("floating-bar"));
}

}  // namespace
}  // namespace quillorin::app
