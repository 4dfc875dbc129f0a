#pragma once
// The tray icon with its menu. Real (framework/gtk): a StatusNotifierItem of our own over
// GDBus, libayatana-appindicator3 for an XEmbed tray, a null tray when no tray host runs; a
// recording one in framework/headless.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace quillorin::framework {

/// An image of 8-bit RGBA pixels, row by row, no padding (width * height * 4 bytes).
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
  bool operator==(const Image&) const = default;
};

/// One entry of the tray menu.
struct TrayMenuItem {
  std::string id = {};
  std::string label = {};
  bool enabled = true;
  /// Keyboard accelerator text; empty for none.
  std::string accelerator = {};
  bool operator==(const TrayMenuItem&) const = default;
};

enum class MouseButton { Left, Right, Middle };
enum class MouseButtonState { Up, Down };
enum class TrayIconEventKind { Click, DoubleClick, Enter, Move, Leave };

/// A mouse event on the icon itself (not on its menu).
struct TrayIconEvent {
  TrayIconEventKind kind = TrayIconEventKind::Click;
  MouseButton button = MouseButton::Left;
  MouseButtonState state = MouseButtonState::Up;
};

/// How a tray is built. The handlers run on the main thread.
struct TrayConfig {
  Image icon;
  std::string tooltip = {};
  std::vector<TrayMenuItem> menu = {};
  /// Whether a left click also opens the menu.
  bool menu_on_left_click = true;
  /// Called with the id of the chosen menu item.
  std::function<void(std::string_view id)> on_menu;
  /// Called for mouse events on the icon. A StatusNotifierItem host reports only the primary
  /// click (as a left-button release); an XEmbed tray reports none (a click opens the menu).
  std::function<void(const TrayIconEvent&)> on_icon;
};

/// A tray icon registered with the application; it stays registered until the application
/// exits, also when every handle to it is dropped. Members may be called from any thread.
class Tray {
 public:
  virtual ~Tray() = default;
  virtual core::Result<void> set_icon(const Image& icon) = 0;
  virtual core::Result<void> set_tooltip(std::string_view tooltip) = 0;
  virtual core::Result<void> set_menu(const std::vector<TrayMenuItem>& items) = 0;
  virtual core::Result<void> set_visible(bool visible) = 0;
};

}  // namespace quillorin::framework
