#pragma once
// The HeadlessApp's tray icon.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/tray.h"

namespace quillorin::framework::headless {

/// The headless tray: records its configuration and changes; nobody clicks it.
class HeadlessTray : public Tray {
 public:
  explicit HeadlessTray(TrayConfig config) : config_(std::move(config)) {}
  core::Result<void> set_icon(const Image& icon) override;
  core::Result<void> set_tooltip(std::string_view tooltip) override;
  core::Result<void> set_menu(const std::vector<TrayMenuItem>& items) override;
  core::Result<void> set_visible(bool visible) override;

  Image icon() const;
  std::string tooltip() const;
  std::vector<TrayMenuItem> menu() const;
  bool visible() const;
  bool menu_on_left_click() const;

 protected:
  /// Why the set_* calls are refused (nullopt: they are not). The headless tray refuses none.
  virtual std::optional<std::string> refusal() const { return std::nullopt; }
  /// The handlers of the configuration, for one that acts as the user.
  std::function<void(std::string_view)> menu_handler() const;
  std::function<void(const TrayIconEvent&)> icon_handler() const;

 private:
  /// Takes the lock and runs `change` on the configuration unless refused.
  template <class Change>
  core::Result<void> change(Change change);

  mutable std::mutex mu_;
  TrayConfig config_;
  bool visible_ = true;
};

}  // namespace quillorin::framework::headless
