#pragma once
// Headless application handle for tests and qcmd: no screen, a journal of what was asked.
// Thread-safe. run_on_main runs inline (the caller's thread stands in for the main thread).

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/app.h"

namespace quillorin::framework::testing {

/// One emitted event: `target` is empty for emit-to-all.
struct EmitRecord {
  std::string target;
  std::string event;
  core::Json payload;
};

class FakeApp : public App {
 public:
  /// `env` must outlive the app.
  explicit FakeApp(core::Env& env) : env_(env) {}

  core::Env& env() override { return env_; }
  core::Result<std::filesystem::path> app_data_dir() const override;
  core::Result<void> emit(std::string_view event, const core::Json& payload) override;
  core::Result<void> emit_to(std::string_view label, std::string_view event, const core::Json& payload) override;
  void exit(int code) override;
  void run_on_main(std::function<void()> fn) override { fn(); }
  bool on_main_thread() const override { return true; }

  std::shared_ptr<Window> get_window(std::string_view label) override;
  std::vector<std::shared_ptr<Window>> windows() override;
  core::Result<std::shared_ptr<Window>> create_window(const WindowConfig& config) override;
  core::Result<std::vector<Monitor>> monitors() override;
  core::Result<PhysicalPosition> cursor_position() override;
  std::uint64_t listen(std::string_view event, std::function<void(const core::Json&)> fn) override;
  void unlisten(std::uint64_t id) override;

  /// Journal.
  std::vector<EmitRecord> emits() const;
  /// Removes and returns the emits recorded so far.
  std::vector<EmitRecord> take_emits();
  std::optional<int> exit_code() const;

  /// Failure injection: the next emits fail with `text` while set.
  void fail_emits_for_testing(std::optional<std::string> text);
  void set_monitors_for_testing(std::vector<Monitor> monitors);

 private:
  core::Env& env_;
  mutable std::mutex mu_;
  std::vector<EmitRecord> emits_;
  std::optional<int> exit_code_;
  std::optional<std::string> emit_failure_;
  std::vector<Monitor> monitors_;
  std::map<std::string, std::shared_ptr<Window>, std::less<>> windows_;
  std::map<std::uint64_t, std::pair<std::string, std::function<void(const core::Json&)>>> listeners_;
  std::uint64_t next_listener_ = 1;
};

}  // namespace quillorin::framework::testing
