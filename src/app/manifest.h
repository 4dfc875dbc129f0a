#pragma once
// The application manifest, compiled in: identity, the one declared window, the icons and the
// update plugin's configuration. The pages' capability is app/capability_table.h; the embedded
// pages are the framework's asset table.

#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "dialog/labels.h"
#include "framework/tray.h"
#include "framework/window.h"

namespace quillorin::app {

/// Label of the floating bar, the one window the manifest declares.
inline constexpr std::string_view kFloatingBarLabel = dialog::kFloatingBarLabel;
/// The environment variable that names the update feed's host (a host name, optionally with
/// ":port").
inline constexpr std::string_view kUpdateFeedHostVar = "QUILLORIN_UPDATE_FEED_HOST";
inline constexpr std::string_view kDefaultUpdateFeedHost = "updates.quillorin.app";

/// The environment variable that names the usage telemetry collector's host (a host name,
/// optionally with ":port"). Unset or invalid: the bar sends no usage events.
inline constexpr std::string_view kTelemetryHostVar = "QUILLORIN_TELEMETRY_HOST";
/// Where on the collector the events go.
inline constexpr std::string_view kTelemetryEventPath = "/metrics/event";

/// Package information.
struct PackageInfo {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string description;
  std::string package_name;
  std::string authors;
};

/// Every setting of a declared window (sizes in logical pixels).
struct DeclaredWindow {
  std::string label;
  std::string url;
  std::string title;
  double width = 0;
  double height = 0;
  bool create = true;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool transparent = false;
  bool decorations = true;
  bool shadow = true;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool skip_taskbar = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool center = false;
  bool fullscreen = false;
  bool maximized = false;
  bool drag_drop_enabled = true;
  bool content_protected = false;
  bool visible_on_all_workspaces = false;
  bool incognito = false;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool use_https_scheme = false;
  bool javascript_disabled = false;
  // Settings of other platforms, kept so the manifest stays whole.
  bool hidden_title = false;
  bool accept_first_mouse = false;
  bool allow_link_preview = true;
  bool disable_input_accessory_view = false;
};

/// What the update plugin reads when the setup hook registers it.
struct UpdaterConfig {
  /// The feed addresses, tried in order.
  std::vector<std::string> endpoints;
  /// Base64 of a minisign public-key file (comment line and key line).
  std::string pubkey;
};

struct Manifest {
  PackageInfo package;
  std::vector<DeclaredWindow> windows;
  /// The bundle icon list, in order (paths under assets/).
  std::vector<std::string> bundle_icons;
  UpdaterConfig updater;
};

/// The manifest; the update feed's host comes from kUpdateFeedHostVar when that holds a valid
/// host (else the default). Changes nothing.
Manifest build_manifest(const core::Env& env);

/// The update feed's host: the variable's value when it is a host name with an optional port,
/// else kDefaultUpdateFeedHost.
std::string update_feed_host(const core::Env& env);

/// The telemetry collector's origin: "https://" and the host of kTelemetryHostVar, or "http://"
/// for a loopback host (127.0.0.1, localhost: a collector that never leaves the machine);
/// empty when the variable is unset or not a host.
std::string telemetry_origin(const core::Env& env);

/// The script that hands the bar page its telemetry endpoint as
/// `window.__QUILLORIN_TELEMETRY__ = {endpoint}`: the origin and kTelemetryEventPath, or empty.
std::string telemetry_init_script(std::string_view origin);

/// The default window icon: 32 x 32 RGBA of the application icon (also the tray icon).
const framework::Image& default_window_icon();

/// How the framework creates a declared window.
framework::WindowConfig to_window_config(const DeclaredWindow& window);

}  // namespace quillorin::app
