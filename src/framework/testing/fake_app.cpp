#include "framework/testing/fake_app.h"

#include "core/paths.h"

namespace quillorin::framework::testing {

core::Result<std::filesystem::path> FakeApp::app_data_dir() const { return core::resolve_app_data_dir(env_); }

core::Result<void> FakeApp::emit(std::string_view event, const core::Json& payload) {
  std::vector<std::function<void(const core::Json&)>> to_call;
  {
    std::lock_guard lock(mu_);
    if (emit_failure_) return core::err(*emit_failure_);
    emits_.push_back({"", std::string(event), payload});
    for (auto& [id, l] : listeners_) {
      if (l.first == event) to_call.push_back(l.second);
    }
  }
  for (auto& fn : to_call) fn(payload);
  return core::ok();
}

core::Result<void> FakeApp::emit_to(std::string_view label, std::string_view event, const core::Json& payload) {
  std::lock_guard lock(mu_);
  if (emit_failure_) return core::err(*emit_failure_);
  emits_.push_back({std::string(label), std::string(event), payload});
  return core::ok();
}

void FakeApp::exit(int code) {
  std::lock_guard lock(mu_);
  if (!exit_code_) exit_code_ = code;
}

std::shared_ptr<Window> FakeApp::get_window(std::string_view label) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Window>> FakeApp::windows() {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<Window>> out;
  for (auto& [label, w] : windows_) out.push_back(w);
  return out;
}

core::Result<std::shared_ptr<Window>> FakeApp::create_window(const WindowConfig& config) {
  return core::err("a window with label `" + config.label + "` cannot be created headless");
}

core::Result<std::vector<Monitor>> FakeApp::monitors() {
  std::lock_guard lock(mu_);
  return monitors_;
}

core::Result<PhysicalPosition> FakeApp::cursor_position() { return PhysicalPosition{}; }

std::uint64_t FakeApp::listen(std::string_view event, std::function<void(const core::Json&)> fn) {
  std::lock_guard lock(mu_);
  auto id = next_listener_++;
  listeners_.emplace(id, std::make_pair(std::string(event), std::move(fn)));
  return id;
}

void FakeApp::unlisten(std::uint64_t id) {
  std::lock_guard lock(mu_);
  listeners_.erase(id);
}

std::vector<EmitRecord> FakeApp::emits() const {
  std::lock_guard lock(mu_);
  return emits_;
}

std::vector<EmitRecord> FakeApp::take_emits() {
  std::lock_guard lock(mu_);
  return std::exchange(emits_, {});
}

std::optional<int> FakeApp::exit_code() const {
  std::lock_guard lock(mu_);
  return exit_code_;
}

void FakeApp::fail_emits_for_testing(std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  emit_failure_ = std::move(text);
}

void FakeApp::set_monitors_for_testing(std::vector<Monitor> monitors) {
  std::lock_guard lock(mu_);
  monitors_ = std::move(monitors);
}

}  // namespace quillorin::framework::testing
