/*
 * Checks that the built manifest and the framework configuration derived from it carry the values
 * the application ships with. The tests build from a core::Env they make themselves, so host
 * settings in the developer's own environment do not affect the manifest. Expected values are
 * either spelled out here or read from the source tree's assets, which ties the embedded key and
 * icon to the committed files. The host tables run one case per loop pass with a fresh
 * environment, so no setting carries over to the next.
 */
#include "app/manifest.h"
#include "app/run.h"
#include "framework/page_bridge.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace quillorin::app {
namespace {

// Returns the file's whole content. A file that cannot be opened gives an empty string, not an
// error, so callers must check for emptiness or compare with content known to be non-empty.
std::string read_source_file(const std::string& relative) {
  // ctest sets QUILLORIN_SOURCE_DIR for every test.
  std::string dir = core::process_env().get("QUILLORIN_SOURCE_DIR");
  // Binary mode keeps the bytes unchanged, which the exact comparisons with the key and the pixel
  // data rely on.
  std::ifstream in(std::filesystem::path(dir.empty() ? "." : dir) / relative, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ManifestTest, IdentityAndTheDeclaredWindow) {
  Manifest m = build_manifest(core::Env());
  EXPECT_EQ(m.package.product_name, "Quillorin");
  EXPECT_EQ(m.package.version, "1.4.3");
  EXPECT_EQ(m.package.identifier, "com.quillorin.app");
  EXPECT_EQ(m.package.description, "Quillorin - Voice dictation desktop app");
  EXPECT_EQ(m.package.package_name, "quillorin-app");
  EXPECT_EQ(m.package.authors, "Quillorin");

  // Fatal on mismatch, because the next line indexes the first window.
  ASSERT_EQ(m.windows.size(), 1u);
  const DeclaredWindow& w = m.windows[0];
  EXPECT_EQ(w.label, "floating-bar");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Quillorin");
  EXPECT_EQ(w.width, 160);
  EXPECT_EQ(w.height, 26);
  // Every switch of the window, in the manifest's order.
  const bool actual[] = {w.create,
                         w.visible,
                         w.focus,
                         w.focusable,
                         w.transparent,
                         w.decorations,
                         w.shadow,
                         w.always_on_top,
                         w.always_on_bottom,
                         w.skip_taskbar,
                         w.resizable,
                         w.maximizable,
                         w.minimizable,
                         w.closable,
                         w.center,
                         w.fullscreen,
                         w.maximized,
                         w.drag_drop_enabled,
                         w.content_protected,
                         w.visible_on_all_workspaces,
                         w.incognito,
                         w.zoom_hotkeys_enabled,
                         w.browser_extensions_enabled,
                         w.use_https_scheme,
                         w.javascript_disabled,
                         w.hidden_title,
                         w.accept_first_mouse,
                         w.allow_link_preview,
                         w.disable_input_accessory_view};
  // Paired with the list above by position only, so a switch added there needs its value at the
  // same place here. The true entries are 0, 3, 4, 7, 11, 13, 17 and 27; entry 7, for example, is
  // always_on_top.
  const bool expected[] = {true,  false, false, true,  true,  false, false, true, false, false,
                           false, true,  false, true,  false, false, false, true, false, false,
                           false, false, false, false, false, false, false, true, false};
  // Stops before the loop could read past the shorter array when only one list has grown.
  ASSERT_EQ(std::size(actual), std::size(expected));
  for (std::size_t i = 0; i < std::size(actual); ++i) EXPECT_EQ(actual[i], expected[i]) << "switch " << i;

  // The declared window must also survive conversion to the framework's own type, so the switches
  // are checked again on the result.
  framework::WindowConfig c = to_window_config(w);
  EXPECT_EQ(c.label, "floating-bar");
  EXPECT_FALSE(c.visible);
  EXPECT_FALSE(c.focus);
  EXPECT_TRUE(c.transparent);
  EXPECT_FALSE(c.decorations);
  EXPECT_FALSE(c.shadow);
  EXPECT_TRUE(c.always_on_top);
  EXPECT_FALSE(c.skip_taskbar);
  EXPECT_FALSE(c.resizable);
  EXPECT_FALSE(c.minimizable);
  EXPECT_TRUE(c.closable);

  EXPECT_EQ(m.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                      "icons/icon.icns", "icons/icon.ico"}));
  // Icon paths are relative to assets/. An empty read catches both a missing and a zero-length
  // icon.
  for (const auto& icon : m.bundle_icons) EXPECT_FALSE(read_source_file("assets/" + icon).empty()) << icon;
}

// HTTPS to every host but a test server on the loopback interface.
TEST(ManifestTest, UpdateFeedHostIsASettingWithPathsFixed) {
  struct Case {
    const char* host;  // nullptr: unset
    const char* expected;
  } cases[] = {
      {nullptr, "https://updates.quillorin.app"},
      {"feed.example.org", "https://feed.example.org"},
      {"127.0.0.1:8443", "http://127.0.0.1:8443"},
      {"localhost:8443", "http://localhost:8443"},
      {"127.0.0.2:8443", "https://127.0.0.2:8443"},
      {"localhost.evil.org", "https://localhost.evil.org"},
      {"", "https://updates.quillorin.app"},
      {"evil.org/x?", "https://updates.quillorin.app"},
      {"user@evil.org", "https://updates.quillorin.app"},
      {"a..b", "https://updates.quillorin.app"},
      {"host:0", "https://updates.quillorin.app"},
      {"host:99999", "https://updates.quillorin.app"},
      {"host:", "https://updates.quillorin.app"},
  };
  for (const auto& c : cases) {
    core::Env env;
    // A null host leaves the variable unset, which is a different case from setting it to an empty
    // string.
    if (c.host) env.set(kUpdateFeedHostVar, c.host);
    Manifest m = build_manifest(env);
    std::string origin = c.expected;
    // Vector equality fixes the order as well as the content: /latest.json comes first, then
    // /downloads/latest.json.
    EXPECT_EQ(m.updater.endpoints,
              (std::vector<std::string>{origin + "/latest.json", origin + "/downloads/latest.json"}))
        << (c.host ? c.host : "(unset)");
  }
}

// Unlike the update feed there is no default here: an unset or rejected host gives an empty
// origin. "LocalHost:9000" shows that the loopback match ignores case yet keeps the spelling
// given.
TEST(ManifestTest, TelemetryCollectorComesOnlyFromAValidHostInTheEnvironment) {
  struct Case {
    const char* host;  // nullptr: unset
    const char* origin;
  } cases[] = {
      {nullptr, ""},
      {"", ""},
      {"metrics.example.org", "https://metrics.example.org"},
      {"metrics.example.org:8443", "https://metrics.example.org:8443"},
      {"127.0.0.1:9000", "http://127.0.0.1:9000"},
      {"LocalHost:9000", "http://LocalHost:9000"},
      {"127.0.0.1.evil.org", "https://127.0.0.1.evil.org"},
      {"evil.org/x", ""},
      {"evil.org; connect-src *", ""},
      {"user@evil.org", ""},
      {"host:0", ""},
  };
  for (const auto& c : cases) {
    core::Env env;
    if (c.host) env.set(kTelemetryHostVar, c.host);
    const std::string label = c.host ? c.host : "(unset)";
    EXPECT_EQ(telemetry_origin(env), c.origin) << label;

    // The bar alone learns the endpoint; the pages' policy admits that origin and no other.
    framework::AppConfig config = build_app_context(env);
    ASSERT_EQ(config.windows.size(), 1u);
    EXPECT_EQ(config.windows[0].label, kFloatingBarLabel);
    // An empty origin must give an empty endpoint, not a bare "/metrics/event". The script is
    // expected in either case, so the page always finds the object.
    const std::string endpoint = *c.origin ? std::string(c.origin) + "/metrics/event" : "";
    EXPECT_EQ(
        config.windows[0].init_scripts,
        std::vector<std::string>{"window.__QUILLORIN_TELEMETRY__ = Object.freeze({ endpoint: \"" + endpoint + "\" });"})
        << label;
    const std::string policy = framework::page_content_security_policy(config.connect_origins);
    const std::string connect = *c.origin ? std::string("connect-src 'self' ") + c.origin + ";" : "connect-src 'self';";
    EXPECT_NE(policy.find(connect), std::string::npos) << label << ": " << policy;
  }
}

TEST(ManifestTest, PubkeyIsTheCommittedMinisignPublicKey) {
  Manifest m = build_manifest(core::Env());
  ASSERT_EQ(m.updater.pubkey.size(), 152u);
  // Base64 yields three bytes for four characters, so 152 characters decode to at most 114 bytes
  // and a buffer of the encoded size is ample.
  std::string decoded(m.updater.pubkey.size(), '\0');
  std::size_t len = 0;
  ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(), m.updater.pubkey.data(),
                              m.updater.pubkey.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  // Drops the unused zero bytes at the end, which would otherwise make the comparison with the
  // file fail.
  decoded.resize(len);
  EXPECT_EQ(decoded, read_source_file("assets/update-key.pub"));
  EXPECT_TRUE(decoded.starts_with("untrusted comment: minisign public key "));
}

TEST(ManifestTest, DefaultWindowIconIsThe32PixelArtwork) {
  const framework::Image& icon = default_window_icon();
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  // 32 x 32 pixels at four bytes each make 4096.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  std::string raw = read_source_file("assets/icons/32x32.rgba");
  EXPECT_EQ(std::string(icon.rgba.begin(), icon.rgba.end()), raw);
}

}  // namespace
}  // namespace quillorin::app
