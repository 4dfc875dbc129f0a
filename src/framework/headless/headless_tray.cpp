/*
 * Stores what a tray would show: the setters go through change(), which may refuse them, and the
 * getters return copies taken under the same mutex.
 */
#include "framework/headless/headless_tray.h"

namespace quillorin::framework::headless {

// refusal() runs before the lock is taken, so an override may use the getters, which lock mu_
// themselves. A refused change leaves the configuration as it was.
template <class Change>
core::Result<void> HeadlessTray::change(Change change) {
  if (auto refused = refusal()) return core::err(std::move(*refused));
  std::lock_guard lock(mu_);
  change();
  return core::ok();
}

core::Result<void> HeadlessTray::set_icon(const Image& icon) {
  return change([&] { config_.icon = icon; });
}

core::Result<void> HeadlessTray::set_tooltip(std::string_view tooltip) {
  return change([&] { config_.tooltip = std::string(tooltip); });
}

core::Result<void> HeadlessTray::set_menu(const std::vector<TrayMenuItem>& items) {
  return change([&] { config_.menu = items; });
}

core::Result<void> HeadlessTray::set_visible(bool visible) {
  return change([&] { visible_ = visible; });
}

Image HeadlessTray::icon() const {
  std::lock_guard lock(mu_);
  return config_.icon;
}
std::string HeadlessTray::tooltip() const {
  std::lock_guard lock(mu_);
  return config_.tooltip;
}
std::vector<TrayMenuItem> HeadlessTray::menu() const {
  std::lock_guard lock(mu_);
  return config_.menu;
}
bool HeadlessTray::visible() const {
  std::lock_guard lock(mu_);
  return visible_;
}
bool HeadlessTray::menu_on_left_click() const {
  std::lock_guard lock(mu_);
  return config_.menu_on_left_click;
}

// Returns a copy so the caller runs the handler without mu_ held; a handler may then call set_menu
// without deadlock. It is empty when the configuration set none.
std::function<void(std::string_view)> HeadlessTray::menu_handler() const {
  std::lock_guard lock(mu_);
  return config_.on_menu;
}

std::function<void(const TrayIconEvent&)> HeadlessTray::icon_handler() const {
  std::lock_guard lock(mu_);
  return config_.on_icon;
}

}  // namespace quillorin::framework::headless
