#pragma once
// The FakeApp's tray icon.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/tray.h"

namespace quillorin::framework::testing {

/// The fake tray: records its configuration and changes; the tests act as the user.
class FakeTray : public Tray {
 public:
  explicit FakeTray(TrayConfig config) : config_(std::move(config)) {}
  core::Result<void> set_icon(const Image& icon) override;
  core::Result<void> set_tooltip(std::string_view tooltip) override;
  core::Result<void> set_menu(const std::vector<TrayMenuItem>& items) override;
  core::Result<void> set_visible(bool visible) override;

  Image icon() const;
  std::string tooltip() const;
  std::vector<TrayMenuItem> menu() const;
  bool visible() const;
  bool menu_on_left_click() const;
  /// Acts as the user choosing the menu item `id` (calls the menu handler; the id need not be
  /// in the menu, as a platform could report any id). Answers false when no handler is set.
  bool choose_menu_item_for_testing(std::string_view id);
  /// Acts as a mouse event on the icon.
  bool icon_event_for_testing(const TrayIconEvent& event);
  /// Every later set_* call fails with `text` while set.
  void fail_for_testing(std::optional<std::string> text);

 private:
  mutable std::mutex mu_;
  TrayConfig config_;
  bool visible_ = true;
  std::optional<std::string> failure_;
};

}  // namespace quillorin::framework::testing
