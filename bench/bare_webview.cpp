// The reference for the application's idle cost (bench/app_footprint.py): one bare WebKitGTK
// window of the bar's size with the library switches and web settings the application gives its
// own, showing a static page of the bar's dormant look. No script, no bridge, no polls.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "core/c_handle.h"

namespace {

// Opens one undecorated, keep-above window that holds a WebKit view of a fixed page, then sits in
// the GTK main loop until that window is destroyed. Process-wide choices come first: the X11
// backend, then the environment switches, then GTK's start. The web context and settings follow,
// since the view is built from both, and the page is loaded before the window is shown.
constexpr const char* kPage = R"(<!doctype html><html><head><style>
html,body{margin:0;padding:0;width:100%;height:100%;overflow:hidden;background:transparent}
.bar{box-sizing:border-box;width:36px;height:9px;margin:11px auto 1px;border-radius:4px;
background:rgba(64,64,64,.97);border:1px solid rgba(186,186,186,.75)}
</style></head><body><div class="bar"></div></body></html>)";

// The application's switches, each unless the environment already sets it.
void library_defaults() {
  // Only the first entry names its type; the others are converted to the same pair of C strings,
  // which setenv takes directly.
  for (const auto& [name, value] : {std::pair{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
                                    {"GDK_GL", "disable"},
                                    {"WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/null"},
                                    {"WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1"},
                                    {"JSC_useGenerationalGC", "0"}}) {
    // The last argument 0 keeps a value already in the environment, so a switch can be overridden
    // from the shell for one run.
    setenv(name, value, 0);
  }
  const char* no_at = std::getenv("NO_AT_BRIDGE");
  if (no_at != nullptr && std::string(no_at) == "1") {
    setenv("AT_SPI_BUS_ADDRESS", "unix:path=/dev/null", 0);
    setenv("WEBKIT_A11Y_BUS_ADDRESS", "", 0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before gtk_init_check, which opens the display with one of the allowed backends.
  gdk_set_allowed_backends("x11");
  library_defaults();
  if (!gtk_init_check(&argc, &argv)) return 2;
  // The handle keeps this function's reference until main returns, so the context outlives the
  // main loop.
  quillorin::core::CHandle<WebKitWebContext, g_object_unref> context{webkit_web_context_new()};
  webkit_web_context_set_cache_model(context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  // The context can only be given while the view is constructed, hence g_object_new with
  // properties and no later setter.
  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(), "settings", settings, nullptr));
  // The view holds its own reference to the settings, so the one from webkit_settings_new is
  // dropped here.
  g_object_unref(settings);
  GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(view, &clear);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare webview");
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
  gtk_window_set_accept_focus(GTK_WINDOW(window), FALSE);
  // The height is the page's bar with its margins: 11 above, 9 for the bar (its border is inside,
  // by border-box) and 1 below make 21.
  gtk_window_set_default_size(GTK_WINDOW(window), 160, 21);
  gtk_widget_set_app_paintable(window, TRUE);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_html(view, kPage, "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
