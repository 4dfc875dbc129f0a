/*
 * Narrows the headless application to fakes and keeps its table of injected failures. The two
 * make_ overrides build FakeWindow and FakeTray objects, which is what lets the accessors cast the
 * base class's pointers statically. fail() writes the table and refusal() reads it, both under
 * faults_mu_.
 */
#include "framework/testing/fake_app.h"

namespace quillorin::framework::testing {
namespace {

// Every window and tray of a FakeApp is built by its make_window and make_tray.
template <class Fake, class Headless>
std::vector<std::shared_ptr<Fake>> as_fakes(const std::vector<std::shared_ptr<Headless>>& all) {
  std::vector<std::shared_ptr<Fake>> out;
  out.reserve(all.size());
  for (const auto& one : all) out.push_back(std::static_pointer_cast<Fake>(one));
  return out;
}

}  // namespace

std::shared_ptr<FakeWindow> FakeApp::fake_window(std::string_view label) {
  // A null pointer stays null through the cast, so the caller must check the answer.
  return std::static_pointer_cast<FakeWindow>(headless_window(label));
}

std::vector<std::shared_ptr<FakeWindow>> FakeApp::created_windows() const {
  return as_fakes<FakeWindow>(HeadlessApp::created_windows());
}

std::vector<std::shared_ptr<FakeTray>> FakeApp::trays() const { return as_fakes<FakeTray>(HeadlessApp::trays()); }

WindowEvent FakeApp::send_window_event_for_testing(WindowEvent event) {
  // The handler works on this function's copy: read prevent_close from the returned event, as the
  // caller's own stays unchanged.
  window_event(event);
  return event;
}

void FakeApp::fail(std::string op, std::optional<std::string> text) {
  std::lock_guard lock(faults_mu_);
  // A second text for the same op replaces the first; clearing an op that was never set does
  // nothing.
  if (text) {
    failures_[std::move(op)] = std::move(*text);
  } else {
    failures_.erase(op);
  }
}

std::optional<std::string> FakeApp::refusal(std::string_view op) const {
  std::lock_guard lock(faults_mu_);
  auto it = failures_.find(op);
  if (it == failures_.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<headless::HeadlessWindow> FakeApp::make_window(WindowConfig config, FakeWindowState state,
                                                               std::uint64_t native_handle) {
  return std::make_shared<FakeWindow>(window_host(), std::move(config), std::move(state), native_handle);
}

std::shared_ptr<headless::HeadlessTray> FakeApp::make_tray(TrayConfig config) {
  return std::make_shared<FakeTray>(std::move(config));
}

}  // namespace quillorin::framework::testing
