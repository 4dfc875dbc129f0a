/*
 * Plays the user's acts by running the tray's handlers directly on the calling thread, and keeps a
 * single failure text, guarded by faults_mu_, for the tray's requests.
 */
#include "framework/testing/fake_tray.h"

namespace quillorin::framework::testing {

bool FakeTray::choose_menu_item_for_testing(std::string_view id) {
  auto fn = menu_handler();
  if (!fn) return false;
  fn(id);
  return true;
}

bool FakeTray::icon_event_for_testing(const TrayIconEvent& event) {
  auto fn = icon_handler();
  // False tells the test that the event reached no handler.
  if (!fn) return false;
  fn(event);
  return true;
}

void FakeTray::fail_for_testing(std::optional<std::string> text) {
  std::lock_guard lock(faults_mu_);
  failure_ = std::move(text);
}

std::optional<std::string> FakeTray::refusal() const {
  std::lock_guard lock(faults_mu_);
  return failure_;
}

}  // namespace quillorin::framework::testing
