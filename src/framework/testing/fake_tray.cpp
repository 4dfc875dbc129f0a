#include "framework/testing/fake_tray.h"

namespace quillorin::framework::testing {

core::Result<void> FakeTray::set_icon(const Image& icon) {
  std::lock_guard lock(mu_);
  if (failure_) return core::err(*failure_);
  config_.icon = icon;
  return core::ok();
}

core::Result<void> FakeTray::set_tooltip(std::string_view tooltip) {
  std::lock_guard lock(mu_);
  if (failure_) return core::err(*failure_);
  config_.tooltip = std::string(tooltip);
  return core::ok();
}

core::Result<void> FakeTray::set_menu(const std::vector<TrayMenuItem>& items) {
  std::lock_guard lock(mu_);
  if (failure_) return core::err(*failure_);
  config_.menu = items;
  return core::ok();
}

core::Result<void> FakeTray::set_visible(bool visible) {
  std::lock_guard lock(mu_);
  if (failure_) return core::err(*failure_);
  visible_ = visible;
  return core::ok();
}

Image FakeTray::icon() const {
  std::lock_guard lock(mu_);
  return config_.icon;
}
std::string FakeTray::tooltip() const {
  std::lock_guard lock(mu_);
  return config_.tooltip;
}
std::vector<TrayMenuItem> FakeTray::menu() const {
  std::lock_guard lock(mu_);
  return config_.menu;
}
bool FakeTray::visible() const {
  std::lock_guard lock(mu_);
  return visible_;
}
bool FakeTray::menu_on_left_click() const {
  std::lock_guard lock(mu_);
  return config_.menu_on_left_click;
}

bool FakeTray::choose_menu_item_for_testing(std::string_view id) {
  std::function<void(std::string_view)> fn;
  {
    std::lock_guard lock(mu_);
    fn = config_.on_menu;
  }
  if (!fn) return false;
  fn(id);
  return true;
}

bool FakeTray::icon_event_for_testing(const TrayIconEvent& event) {
  std::function<void(const TrayIconEvent&)> fn;
  {
    std::lock_guard lock(mu_);
    fn = config_.on_icon;
  }
  if (!fn) return false;
  fn(event);
  return true;
}

void FakeTray::fail_for_testing(std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  failure_ = std::move(text);
}
}  // namespace quillorin::framework::testing
