#pragma once
// A headless app with its own application directory, the shared state, a runtime and a scripted
// chat call, for the tests of the rewrite run, the rewrite command and translation.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "activity_log/activity_log.h"
#include "core/env.h"
#include "core/runtime.h"
#include "framework/testing/fake_app.h"
#include "language_model/rewrite_run.h"
#include "state/app_state.h"

namespace quillorin::language_model {

/// One chat call as the scripted call saw it.
struct SeenCall {
  std::optional<std::string> key;
  std::string model;
  std::string prompt;
  std::string text;
  std::uint64_t time_limit_ms = 0;
};

/// Starts an asynchronous operation with a completion and waits for what it hands back (at most
/// 30 s, then an error).
template <class T, class Start>
core::Result<T> settle(Start start) {
  auto promise = std::make_shared<std::promise<core::Result<T>>>();
  auto future = promise->get_future();
  start([promise](core::Result<T> r) { promise->set_value(std::move(r)); });
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return core::err("never answered");
  return future.get();
}

class RewriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quillorin-rewrite-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    env_.set("XDG_DATA_HOME", root_.string());
    app_ = std::make_unique<framework::testing::FakeApp>(env_);
  }
  void TearDown() override {
    runtime_.reset();  // lets abandoned calls end before the app goes
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  /// The backend with a call that records each request and answers with `answer`.
  RewriteBackend backend(std::function<core::Result<std::string>(const SeenCall&)> answer) {
    RewriteBackend b;
    b.app = app_.get();
    b.state = state_.get();
    b.runtime = runtime_.get();
    b.call = [this, answer = std::move(answer)](const std::optional<std::string>& key, const std::string& model,
                                                const std::string& prompt, const std::string& text, std::uint64_t t) {
      SeenCall seen{key, model, prompt, text, t};
      {
        std::lock_guard lock(mu_);
        calls_.push_back(seen);
      }
      return answer(seen);
    };
    return b;
  }

  std::vector<SeenCall> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  /// The messages of the activity log, oldest first, with their level in front ("info ...").
  std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    auto entries = activity_log::load_activity_logs(app_->app_data_dir(), std::nullopt);
    if (!entries.ok()) return out;
    for (const activity_log::LogEntry& e : *entries) {
      EXPECT_EQ(e.source, "rewrite");
      out.push_back(e.level + " " + e.message);
    }
    return out;
  }

  /// The run, waited for; an escaped failure reads "escaped".
  static core::Result<std::string> run(const RewriteBackend& b, RewriteInputs in) {
    return settle<std::string>(
        [&](RewriteDone done) { run_rewrite_backend(b, std::move(in), done, [done] { done(core::err("escaped")); }); });
  }

  RewriteInputs inputs(std::string text, std::string id = "r1") {
    RewriteInputs in;
    in.text = std::move(text);
    in.request_id = std::move(id);
    in.request_clock = std::chrono::steady_clock::now();
    return in;
  }

  std::filesystem::path root_;
  core::Env env_;
  std::unique_ptr<framework::testing::FakeApp> app_;
  std::shared_ptr<state::AppState> state_ = state::AppState::create();
  std::unique_ptr<core::Runtime> runtime_ = std::make_unique<core::Runtime>(2, 2);
  std::mutex mu_;
  std::vector<SeenCall> calls_;
};

/// A gate a scripted call waits on until the test opens it (or the limit passes).
class Gate {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace quillorin::language_model
