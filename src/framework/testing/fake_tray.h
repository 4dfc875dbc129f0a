#pragma once
// The FakeApp's tray icon: the headless tray that tests act on as the user, with failure
// injection.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "framework/headless/headless_tray.h"

namespace quillorin::framework::testing {

class FakeTray : public headless::HeadlessTray {
 public:
  using HeadlessTray::HeadlessTray;

  /// Acts as the user choosing the menu item `id` (calls the menu handler; the id need not be
  /// in the menu, as a platform could report any id). Answers false when no handler is set.
  bool choose_menu_item_for_testing(std::string_view id);
  /// Acts as a mouse event on the icon.
  bool icon_event_for_testing(const TrayIconEvent& event);
  /// Every later set_* call fails with `text` while set.
  void fail_for_testing(std::optional<std::string> text);

 protected:
  std::optional<std::string> refusal() const override;

 private:
  mutable std::mutex faults_mu_;
  std::optional<std::string> failure_;
};

}  // namespace quillorin::framework::testing
