/*
 * Lists, as compile-time tables, which framework operations the app's windows may call. One array
 * of names per plugin feeds kGrantTable, and app_capability() joins that table with the window
 * labels and the opener's URL prefixes in a single constant object. The arrays have static storage
 * and nothing is built at run time, so there is no start-up order to keep and no lock to take.
 */
#include "app/capability_table.h"

namespace quillorin::app {
namespace {

// The bar and the four dialog windows.
constexpr std::string_view kLabels[] = {
    "floating-bar", "settings-dialog", "settings-dialog-tool-1", "settings-dialog-tool-2", "settings-dialog-tool-3",
};

// Names count only within the plugin whose row in kGrantTable holds the array. The same word may
// therefore stand in several arrays as separate grants: "close" is in kResources and kWindow,
// "new" in kImage, kMenu and kTray.
constexpr std::string_view kApp[] = {"bundle_type",     "identifier",        "name",   "register_listener",
                                     "remove_listener", "framework_version", "version"};
constexpr std::string_view kDialog[] = {"message", "open", "save"};
// listen and unlisten go together: without the second, a page could subscribe but would have no
// grant to drop the subscription again.
constexpr std::string_view kEvent[] = {"emit", "emit_to", "listen", "unlisten"};
// Apart from mkdir, these entries test or read. No write, rename or remove operation is listed, so
// a page feature that saves files through this plugin needs a new entry first.
constexpr std::string_view kFs[] = {
    "exists", "mkdir", "read_dir", "read_file", "read_text_file", "read_text_file_lines", "read_text_file_lines_next"};
constexpr std::string_view kImage[] = {"from_bytes", "from_path", "new", "rgba", "size"};
constexpr std::string_view kMenu[] = {"append",
                                      "create_default",
                                      "get",
                                      "insert",
                                      "is_checked",
                                      "is_enabled",
                                      "items",
                                      "new",
                                      "popup",
                                      "prepend",
                                      "remove",
                                      "remove_at",
                                      "set_accelerator",
                                      "set_as_app_menu",
                                      "set_as_help_menu_for_nsapp",
                                      "set_as_window_menu",
                                      "set_as_windows_menu_for_nsapp",
                                      "set_checked",
                                      "set_enabled",
                                      "set_icon",
                                      "set_text",
                                      "text"};
constexpr std::string_view kOpener[] = {"open_url", "reveal_item_in_dir"};
constexpr std::string_view kPath[] = {"basename", "dirname",   "extname", "is_absolute",
                                      "join",     "normalize", "resolve", "resolve_directory"};
// Labels and grants are two flat lists, not matched to each other, so these two are declared for
// the dialog windows as much as for the bar.
constexpr std::string_view kProcess[] = {"exit", "restart"};
constexpr std::string_view kResources[] = {"close"};
constexpr std::string_view kTray[] = {"get_by_id",
                                      "new",
                                      "remove_by_id",
                                      "set_icon",
                                      "set_icon_as_template",
                                      "set_menu",
                                      "set_show_menu_on_left_click",
                                      "set_temp_dir_path",
                                      "set_title",
                                      "set_tooltip",
                                      "set_visible"};
constexpr std::string_view kUpdater[] = {"check", "download", "download_and_install", "install"};
constexpr std::string_view kWebview[] = {"get_all_webviews", "internal_toggle_devtools", "webview_position",
                                         "webview_size"};
// Some pairs are granted on one side only: show without hide, unminimize without minimize, title
// without set_title. Page code that starts to use the other half needs its name added here.
constexpr std::string_view kWindow[] = {"available_monitors",
                                        "close",
                                        "current_monitor",
                                        "cursor_position",
                                        "get_all_windows",
                                        "inner_position",
                                        "inner_size",
                                        "internal_toggle_maximize",
                                        "is_always_on_top",
                                        "is_closable",
                                        "is_decorated",
                                        "is_enabled",
                                        "is_focused",
                                        "is_fullscreen",
                                        "is_maximizable",
                                        "is_maximized",
                                        "is_minimizable",
                                        "is_minimized",
                                        "is_resizable",
                                        "is_visible",
                                        "monitor_from_point",
                                        "outer_position",
                                        "outer_size",
                                        "primary_monitor",
                                        "scale_factor",
                                        "set_always_on_top",
                                        "set_focus",
                                        "set_position",
                                        "set_size",
                                        "show",
                                        "start_dragging",
                                        "theme",
                                        "title",
                                        "unminimize"};

// An array grants nothing until a row here ties it to its plugin name; {"process", kProcess}, for
// example, declares exit and restart under "process". The arrays share one element type, so a row
// that names the wrong array still compiles. Rows are kept in alphabetical order.
constexpr framework::PluginGrant kGrantTable[] = {
    {"app", kApp},   {"dialog", kDialog},   {"event", kEvent},     {"fs", kFs},           {"image", kImage},
    {"menu", kMenu}, {"opener", kOpener},   {"path", kPath},       {"process", kProcess}, {"resources", kResources},
    {"tray", kTray}, {"updater", kUpdater}, {"webview", kWebview}, {"window", kWindow},
};

constexpr std::string_view kOpenerPrefixes[] = {"http://", "https://", "mailto:", "tel:"};

}  // namespace

const framework::Capability& app_capability() {
  // The order of the braces matters: labels, grants, then prefixes. The first and last are both
  // arrays of string_view, so the types give little protection against swapping them. Being
  // constexpr, the object needs no set-up on the first call.
  static constexpr framework::Capability kCapability{kLabels, kGrantTable, kOpenerPrefixes};
  return kCapability;
}

}  // namespace quillorin::app
