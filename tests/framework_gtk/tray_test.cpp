// The tray against a stand-in tray host on a private session bus (tests/support/
// with_session_bus.sh): the host owns the StatusNotifierWatcher name, takes the item's
// registration, reads its properties and menu, clicks the icon and a menu entry.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "framework/gtk/gtk_support.h"

namespace quillorin::framework::gtk {
namespace {

// The constructor registers the first interface of this XML, so the watcher has to stay first.
// GDBus checks incoming calls against it: a method or property that is not declared here is
// refused before on_call or on_get runs.
constexpr const char* kWatcherXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)xml";

/// The stand-in host: a connection of its own that owns the watcher name. Its calls to the item
/// go out from a worker thread while the main thread runs the main context the item answers on.
class StandInHost {
 public:
  // Each early return leaves owned_ false, so a missing bus shows up as ready() being false rather
  // than as a crash in the test body.
  StandInHost() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address == nullptr) return;
    // g_bus_get_sync would hand out the connection shared by the whole process. A private one has
    // its own unique name, so traffic between host and item really crosses the bus.
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (bus_ == nullptr) return;
    info_ = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    // The empty third slot is the property setter; the XML declares read access only, so no setter
    // is needed.
    static const GDBusInterfaceVTable vtable = {&StandInHost::on_call, &StandInHost::on_get, nullptr, {}};
    // The object is registered before the name is requested, so whoever sees the name appear finds
    // the watcher already there. Its callbacks run on the main context, which means they run only
    // while that context is iterated.
    g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", info_->interfaces[0], &vtable, this, nullptr,
                                      nullptr);
    // Flag 4 asks the bus not to queue the request. If another watcher already holds the name, the
    // reply is a code other than 1 and owned_ stays false.
    GVariant* r =
        g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r != nullptr) {
      guint32 code = 0;
      g_variant_get(r, "(u)", &code);
      owned_ = code == 1;
      g_variant_unref(r);
    }
  }
  ~StandInHost() {
    // Either pointer may still be null here, because the constructor can return before setting it.
    if (info_ != nullptr) g_dbus_node_info_unref(info_);
    if (bus_ != nullptr) g_object_unref(bus_);
  }
  bool ready() const { return owned_; }

  /// Runs the main context until `done` holds (at most 10 s).
  bool pump_until(const std::function<bool()>& done) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      // The iteration does not block, and the short sleep follows it, so `done` is tested again
      // even when no event arrives on the context.
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  /// Calls the registered item from a worker thread, pumping meanwhile; the reply or nullptr.
  GVariant* call(const char* path, const char* interface, const char* method, GVariant* args) {
    GVariant* reply = nullptr;
    bool finished = false;
    // A synchronous call blocks its thread until the reply comes. Made on the main thread it would
    // stop the context that has to produce that reply, and would end in a timeout.
    std::thread worker([&] {
      // The 5 s limit is shorter than the 10 s of pump_until, so an unanswered call gives up first
      // and leaves the reply null. The call takes over a floating `args`, so callers pass a fresh
      // variant and do not release it.
      reply = g_dbus_connection_call_sync(bus_, item_.c_str(), path, interface, method, args, nullptr,
                                          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      finished = true;
    });
    pump_until([&] { return finished; });
    // The worker holds references to locals of this frame, so it has to end before the function
    // returns. The caller owns the reply.
    worker.join();
    return reply;
  }
  GVariant* property(const char* path, const char* interface, const char* name) {
    GVariant* reply = call(path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, name));
    if (reply == nullptr) return nullptr;
    GVariant* value = nullptr;
    // Get wraps its answer as a variant inside a tuple. Unpacking yields a reference of its own,
    // so the reply can be released while the caller keeps and later releases the value.
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
  }

  // Empty until a registration arrives. call() uses it as the destination, so a test waits for it
  // to fill before asking the item anything.
  std::string item_;  // the bus name the item registered

 private:
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
    auto* host = static_cast<StandInHost*>(self);
    if (std::string_view(method) == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      // The `&` borrows the string from `params`, so nothing is freed here; the assignment to
      // item_ makes the lasting copy.
      g_variant_get(params, "(&s)", &service);
      // A service given as a path names the caller's own connection.
      host->item_ = service[0] == '/' ? sender : service;
    }
    // Both declared methods have no output, so an empty reply fits either one, and a host
    // registration is simply acknowledged.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                          gpointer) {
    if (std::string_view(name) == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (std::string_view(name) == "ProtocolVersion") return g_variant_new_int32(0);
    // What remains of the declared properties is the list of registered items, answered as an
    // empty string array.
    return g_variant_new_strv(nullptr, 0);
  }

  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  bool owned_ = false;
};

// Takes over the reference to `v` and copies the text before releasing it. Null or another type
// gives "", so a failed property read shows as a mismatch in the expectation.
std::string string_of(GVariant* v) {
  std::string out =
      v != nullptr && g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ? g_variant_get_string(v, nullptr) : "";
  if (v != nullptr) g_variant_unref(v);
  return out;
}

TEST(StatusNotifierTray, TheHostsClickShowsTheBarAndItsMenuIsTheTrayMenu) {
  StandInHost host;
  ASSERT_TRUE(host.ready()) << "needs with_session_bus.sh";

  std::vector<TrayIconEvent> clicks;
  // Both vectors and the host are declared before the tray. Locals are destroyed in reverse order,
  // so the tray and its handlers, which refer to the vectors, go first.
  std::vector<std::string> chosen;
  TrayConfig config;
  // Two RGBA pixels: opaque red, then blue with alpha 128. Differing channels and a partial alpha
  // make a wrong byte order or a premultiplied colour visible below.
  config.icon = Image{2, 1, {255, 0, 0, 255, 0, 0, 255, 128}};
  config.tooltip = "Quillorin";
  config.menu = {{"show", "Show Quillorin", true, ""},
                 {"hide", "Hide Quillorin", true, ""},
                 {"quit", "Quit Quillorin", false, ""}};
  config.on_icon = [&](const TrayIconEvent& e) { clicks.push_back(e); };
  config.on_menu = [&](std::string_view id) { chosen.emplace_back(id); };
  auto tray = make_tray(std::this_thread::get_id(), "com.quillorin.app", config);
  ASSERT_TRUE(tray.ok()) << tray.error();
  ASSERT_TRUE(host.pump_until([&] { return !host.item_.empty(); })) << "the item never registered";

  const char* item = "org.kde.StatusNotifierItem";
  EXPECT_EQ(string_of(host.property("/StatusNotifierItem", item, "Id")), "com.quillorin.app");
  EXPECT_EQ(string_of(host.property("/StatusNotifierItem", item, "Title")), "Quillorin");
  EXPECT_EQ(string_of(host.property("/StatusNotifierItem", item, "Status")), "Active");
  GVariant* tooltip = host.property("/StatusNotifierItem", item, "ToolTip");
  ASSERT_NE(tooltip, nullptr);
  const gchar* title = nullptr;
  // The title is the third member of the tooltip tuple, after the icon name and the icon pixmaps.
  // It is borrowed, so the tuple is released only after the comparison.
  g_variant_get_child(tooltip, 2, "&s", &title);
  EXPECT_STREQ(title, "Quillorin");
  g_variant_unref(tooltip);
  GVariant* pixmaps = host.property("/StatusNotifierItem", item, "IconPixmap");
  ASSERT_NE(pixmaps, nullptr);
  ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
  gint32 w = 0, h = 0;
  GVariant* bytes = nullptr;
  g_variant_get_child(pixmaps, 0, "(ii@ay)", &w, &h, &bytes);
  gsize n = 0;
  const auto* argb = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
  // The item sends ARGB: red 255,0,0,255 becomes 255,255,0,0 and blue 0,0,255,128 becomes
  // 128,0,0,255. The vector copies the bytes while `bytes` still holds them.
  EXPECT_EQ(std::vector<std::uint8_t>(argb, argb + n), (std::vector<std::uint8_t>{255, 255, 0, 0, 128, 0, 0, 255}));
  EXPECT_EQ(w, 2);
  EXPECT_EQ(h, 1);
  g_variant_unref(bytes);
  g_variant_unref(pixmaps);
  GVariant* menu_path = host.property("/StatusNotifierItem", item, "Menu");
  ASSERT_NE(menu_path, nullptr);
  const std::string menu = g_variant_get_string(menu_path, nullptr);
  g_variant_unref(menu_path);

  // The primary click: one left-button release reaches the icon handler, which shows the bar.
  GVariant* r = host.call("/StatusNotifierItem", item, "Activate", g_variant_new("(ii)", 10, 20));
  ASSERT_NE(r, nullptr);
  g_variant_unref(r);
  ASSERT_EQ(clicks.size(), 1u);
  EXPECT_EQ(clicks[0].kind, TrayIconEventKind::Click);
  EXPECT_EQ(clicks[0].button, MouseButton::Left);
  EXPECT_EQ(clicks[0].state, MouseButtonState::Up);

  // The menu, as a host reads it, and a click on an entry.
  GVariant* layout = host.call(menu.c_str(), "com.canonical.dbusmenu", "GetLayout",
                               g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  ASSERT_NE(layout, nullptr);
  // The reply is a revision followed by the root node; a node is its id, its properties and its
  // children, hence the indices 1 and 2.
  GVariant* root = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  std::vector<std::string> labels;
  std::vector<gint32> ids;
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    // Children arrive boxed as variants, so each needs unwrapping before its fields can be read.
    // Both steps return references that are released at the end of the round.
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    g_variant_get_child(child, 0, "i", &id);
    GVariant* props = g_variant_get_child_value(child, 1);
    const gchar* label = nullptr;
    // A lookup leaves its target untouched when the key is absent, so an entry without "enabled"
    // counts as enabled, which is the protocol's default.
    gboolean enabled = TRUE;
    g_variant_lookup(props, "label", "&s", &label);
    g_variant_lookup(props, "enabled", "b", &enabled);
    labels.push_back(std::string(label != nullptr ? label : "") + (enabled ? "" : " (off)"));
    ids.push_back(id);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(layout);
  EXPECT_EQ(labels, (std::vector<std::string>{"Show Quillorin", "Hide Quillorin", "Quit Quillorin (off)"}));
  ASSERT_EQ(ids.size(), 3u);
  // Ids come from the layout just read, not from assumed numbers. The first is "hide", the second
  // the disabled "quit"; both events must be answered, though only one may reach on_menu.
  for (gint32 id : {ids[1], ids[2]}) {
    r = host.call(menu.c_str(), "com.canonical.dbusmenu", "Event",
                  g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    ASSERT_NE(r, nullptr);
    g_variant_unref(r);
  }
  EXPECT_EQ(chosen, (std::vector<std::string>{"hide"}));  // a disabled entry does nothing
  EXPECT_EQ(clicks.size(), 1u);                           // and the menu is no click on the icon
}

}  // namespace
}  // namespace quillorin::framework::gtk
