/*
 * Builds the app's description of itself: package data, the declared window, icons and updater
 * settings. The environment can change two hosts, with different fallbacks: the update feed
 * returns to a built-in host, while telemetry gets an empty origin. build_manifest gathers the
 * parts, and to_window_config carries a declared window over to the framework's own type.
 */
#include "app/manifest.h"

#include <cstdint>

#include "core/app_identity.h"
#include "core/build_info.h"
#include "core/host.h"
#include "core/js_literal.h"
#include "core/text.h"

namespace quillorin::app {

// Defined in the generated default_icon.cpp (from assets/icons/32x32.rgba).
extern const std::uint8_t kDefaultIconRgba[];
// The array above is declared without a bound, so sizeof cannot give its length here.
extern const std::size_t kDefaultIconRgbaSize;

namespace {

// Base64 of assets/update-key.pub. The private half is kept off the repository by whoever
// signs releases.
constexpr std::string_view kUpdatePubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgODIzM0VEMTJDM0EwRDIxNgpSV1FXMHFEREV1MHpndDZuZE83MmwzVkxDdDNtcl"
    "B1Wm5LWVp1V1hOV09zZjhpN3dsUWVEaWJHYgo=";

DeclaredWindow floating_bar() {
  DeclaredWindow w;
  w.label = std::string(kFloatingBarLabel);
  w.url = "index.html";
  w.title = std::string(core::kProductName);
  w.width = 160;
  w.height = 26;
  // create and visible are separate: the window is declared to be made but hidden, so it appears
  // only once something shows it.
  w.create = true;
  w.visible = false;
  w.focus = false;
  w.focusable = true;
  w.transparent = true;
  w.decorations = false;
  w.shadow = false;
  w.always_on_top = true;
  w.always_on_bottom = false;
  w.skip_taskbar = false;
  w.resizable = false;
  w.maximizable = true;
  w.minimizable = false;
  w.closable = true;
  w.center = false;
  w.fullscreen = false;
  w.maximized = false;
  w.drag_drop_enabled = true;
  w.content_protected = false;
  w.visible_on_all_workspaces = false;
  w.incognito = false;
  w.zoom_hotkeys_enabled = false;
  w.browser_extensions_enabled = false;
  w.use_https_scheme = false;
  w.javascript_disabled = false;
  w.hidden_title = false;
  w.accept_first_mouse = false;
  w.allow_link_preview = true;
  w.disable_input_accessory_view = false;
  return w;
}

// Plain HTTP only to a test server on this machine; every other host is reached over HTTPS.
std::string origin_of(const std::string& host) {
  std::string_view name = std::string_view(host).substr(0, host.find(':'));
  bool loopback = name == "127.0.0.1" || core::ascii_iequals(name, "localhost");
  return (loopback ? "http://" : "https://") + host;
}

}  // namespace

std::string update_feed_host(const core::Env& env) {
  auto host = env.lookup(kUpdateFeedHostVar);
  if (host && core::is_valid_host(*host)) return *host;
  return std::string(kDefaultUpdateFeedHost);
}

// An unset or invalid host gives an empty string, which telemetry_init_script turns into an empty
// endpoint.
std::string telemetry_origin(const core::Env& env) {
  auto host = env.lookup(kTelemetryHostVar);
  if (!host || !core::is_valid_host(*host)) return {};
  return origin_of(*host);
}

std::string telemetry_init_script(std::string_view origin) {
  std::string s = "window.__QUILLORIN_TELEMETRY__ = Object.freeze({ endpoint: ";
  // The path is added only to a real origin; alone, it would be a relative address that resolves
  // against the page's own. Quoting keeps characters in the origin from ending the script's string
  // early.
  core::append_js_quoted_literal(
      s, origin.empty() ? std::string() : std::string(origin) + std::string(kTelemetryEventPath));
  s += " });";
  return s;
}

Manifest build_manifest(const core::Env& env) {
  Manifest m;
  m.package = PackageInfo{
      .product_name = std::string(core::kProductName),
      // The one copy the fingerprint line and the telemetry identity read too.
      .version = std::string(core::app_version()),
      .identifier = std::string(core::kAppIdentifier),
      .description = std::string(core::kProductName) + " - Voice dictation desktop app",
      .package_name = "quillorin-app",
      .authors = std::string(core::kProductName),
  };
  m.windows.push_back(floating_bar());
  m.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  std::string origin = origin_of(update_feed_host(env));
  m.updater.endpoints = {origin + "/latest.json", origin + "/downloads/latest.json"};
  m.updater.pubkey = std::string(kUpdatePubkey);
  return m;
}

const framework::Image& default_window_icon() {
  // The pixels are copied once, on the first call, and the reference stays valid afterwards. A 32
  // by 32 RGBA image takes 32 * 32 * 4 = 4096 bytes, so an icon of another size needs these
  // numbers changed too.
  static const framework::Image icon{
      .width = 32,
      .height = 32,
      .rgba = std::vector<std::uint8_t>(kDefaultIconRgba, kDefaultIconRgba + kDefaultIconRgbaSize),
  };
  return icon;
}

// Fields are copied one by one, so a new DeclaredWindow field reaches the framework only when it
// gets a line here. create, center and fullscreen, among others, stay behind.
framework::WindowConfig to_window_config(const DeclaredWindow& window) {
  framework::WindowConfig c;
  c.label = window.label;
  c.url = window.url;
  c.title = window.title;
  c.width = window.width;
  c.height = window.height;
  c.visible = window.visible;
  c.focus = window.focus;
  c.focusable = window.focusable;
  c.transparent = window.transparent;
  c.decorations = window.decorations;
  c.shadow = window.shadow;
  c.always_on_top = window.always_on_top;
  c.skip_taskbar = window.skip_taskbar;
  c.resizable = window.resizable;
  c.maximizable = window.maximizable;
  c.minimizable = window.minimizable;
  c.closable = window.closable;
  return c;
}

}  // namespace quillorin::app
