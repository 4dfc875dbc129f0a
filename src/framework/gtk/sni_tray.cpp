// The tray as a StatusNotifierItem of our own over GDBus, with its menu over the dbusmenu
// interface. libayatana-appindicator answers a host's Activate (the left click) with nothing,
// so the click could never show the bar; here Activate reaches the icon handler.

#include "framework/gtk/sni_tray.h"

#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/c_callback.h"
#include "framework/gtk/dbusmenu_args.h"
#include "framework/gtk/gtk_support.h"
#include "platform/glib/glib_error.h"

namespace quillorin::framework::gtk {
namespace {

// Both the bus name that is looked up and watched and the interface name of the registration call
// in on_watcher.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// The registration call sends only the item's bus name, not this path, so the item has to sit at
// the path hosts look for by convention.
constexpr const char* kItemPath = "/StatusNotifierItem";
// Announced to hosts through the item's Menu property, so the export in init(), the property and
// the path chosen in signal() all have to use this one constant.
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

// GDBus checks calls and replies against this description, so a type here must agree with the
// format string that builds the value. GetLayout, for instance, declares u and (ia{sv}av), and
// on_call answers with "(u@(ia{sv}av))". A method or property that is not declared here is refused
// by GDBus before on_call or on_get sees it.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
  </interface>
</node>)xml";

// Parsed once, on the first call. A failed parse leaves null, which is kept as well, so every
// later init() reports the same error.
GDBusNodeInfo* node_info() {
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);  // kept for the process
  return info;
}

/// The tray. Built, changed and called on the main thread (GDBus dispatches the host's calls to
/// the main context it was registered from); requests from other threads are posted there.
class SniTray : public Tray, public std::enable_shared_from_this<SniTray> {
 public:
  // Touches nothing on the bus: init() does the exporting and has to follow before the tray is of
  // use. The object must be owned by a shared_ptr, because on_main calls shared_from_this().
  SniTray(std::thread::id main, GRef<GDBusConnection> bus, std::string app_id, TrayConfig config)
      : main_(main), bus_(std::move(bus)), app_id_(std::move(app_id)), config_(std::move(config)) {
    static std::atomic<int> serial{0};
    // The counter keeps two trays of one process apart: with process id 4321 the first is
    // org.kde.StatusNotifierItem-4321-1 and the second ends in -2.
    name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
  }
  // GDBus holds a bare pointer to this object in the watch and in both registrations, so they have
  // to end before the members go. An id of 0 means init() never got that far, which lets the same
  // code clean up after a half-finished init().
  ~SniTray() override {
    if (watch_ != 0) g_bus_unwatch_name(watch_);
    if (owner_ != 0) g_bus_unown_name(owner_);
    if (item_id_ != 0) g_dbus_connection_unregister_object(bus_.get(), item_id_);
    if (menu_id_ != 0) g_dbus_connection_unregister_object(bus_.get(), menu_id_);
  }

  core::Result<void> init() {
    assert_main_thread(main_);
    GDBusNodeInfo* info = node_info();
    if (info == nullptr) return core::err("the tray's D-Bus description does not parse");
    // One table serves both objects; on_call and on_get tell them apart by the interface name. It
    // is static because GDBus may use it for as long as the objects are registered. The null entry
    // is the property setter: all properties are read-only.
    static const GDBusInterfaceVTable vtable = {&SniTray::on_call, &SniTray::on_get, nullptr, {}};
    GError* error = nullptr;
    // The registrations hold a weak reference: the tray lives as long as the application.
    item_id_ = g_dbus_connection_register_object(
        bus_.get(), kItemPath, g_dbus_node_info_lookup_interface(info, kItemInterface), &vtable, this, nullptr, &error);
    // The menu is tried only once the item is exported, since both calls share `error` and a
    // GError that is already set must not be passed on to another call. If the item fails,
    // menu_id_ stays 0 and the check below reports the first error.
    if (item_id_ != 0) {
      menu_id_ = g_dbus_connection_register_object(bus_.get(), kMenuPath,
                                                   g_dbus_node_info_lookup_interface(info, kMenuInterface), &vtable,
                                                   this, nullptr, &error);
    }
    std::string why = platform::glib::take_error_text(error, "cannot export the tray item");
    if (item_id_ == 0 || menu_id_ == 0) return core::err(std::move(why));
    // The name is requested after both objects are exported, so a host that reaches the tray by
    // this name finds the item and its menu already answering.
    owner_ = g_bus_own_name_on_connection(bus_.get(), name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr,
                                          nullptr, nullptr);
    // Registered with every watcher that appears, so a restarted panel shows the icon again.
    watch_ = g_bus_watch_name_on_connection(bus_.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                            &SniTray::on_watcher, nullptr, this, nullptr);
    return core::ok();
  }

  // The setters capture copies, because a posted change runs after the caller's arguments may be
  // gone. Each one updates the state first and signals second: NewIcon carries no data, and the
  // host answers it by reading IconPixmap again through on_get.
  core::Result<void> set_icon(const Image& icon) override {
    return on_main([icon](SniTray& t) {
      t.config_.icon = icon;
      t.signal(kItemInterface, "NewIcon", nullptr);
    });
  }
  core::Result<void> set_tooltip(std::string_view tooltip) override {
    // The view is turned into an owned string here, as the text behind it may not outlive the
    // call.
    return on_main([text = std::string(tooltip)](SniTray& t) {
      t.config_.tooltip = text;
      // Both signals are needed because Title and ToolTip are served from the same text.
      t.signal(kItemInterface, "NewTitle", nullptr);
      t.signal(kItemInterface, "NewToolTip", nullptr);
    });
  }
  core::Result<void> set_menu(const std::vector<TrayMenuItem>& items) override {
    return on_main([items](SniTray& t) {
      t.config_.menu = items;
      // The revision starts at 1, so the first change announces 2, and GetLayout then answers with
      // that same number. The 0 is the root's id: the whole menu is to be fetched again, not a
      // single entry.
      t.signal(kMenuInterface, "LayoutUpdated", g_variant_new("(ui)", ++t.revision_, 0));
    });
  }
  core::Result<void> set_visible(bool visible) override {
    return on_main([visible](SniTray& t) {
      t.visible_ = visible;
      // Visibility is only a status: a hidden tray stays exported and registered, and asks the
      // host not to show it by reporting "Passive".
      t.signal(kItemInterface, "NewStatus", g_variant_new("(s)", t.status()));
    });
  }

 private:
  // Runs `f` on the main thread, the only one that may touch the tray's state. A caller on that
  // thread sees the change done on return; for another thread, ok means only that the change was
  // queued.
  template <class F>
  core::Result<void> on_main(F f) {
    if (std::this_thread::get_id() == main_) {
      f(*this);
      return core::ok();
    }
    // The closure shares ownership, so the tray cannot be destroyed while a change is still
    // waiting in the main loop.
    post_to_main([self = shared_from_this(), f]() mutable { f(*self); });
    return core::ok();
  }

  const char* status() const { return visible_ ? "Active" : "Passive"; }

  // Sent without a destination, so every listener on the bus gets it. A floating `args` is
  // consumed by the emit call and must not be released by the caller; null stands for a signal
  // without arguments.
  void signal(const char* interface, const char* name, GVariant* args) {
    const char* path = std::string_view(interface) == kMenuInterface ? kMenuPath : kItemPath;
    g_dbus_connection_emit_signal(bus_.get(), nullptr, path, interface, name, args, nullptr);
  }

  // Also runs when the watcher was already there as the watch began, so init() needs no separate
  // first registration. The call goes to the owner's unique name, which is the very process that
  // appeared, and its reply is not waited for.
  static void on_watcher(GDBusConnection* bus, const gchar*, const gchar* owner, gpointer self) {
    core::guard_c_callback("tray watcher appeared", [&] {
      auto* t = static_cast<SniTray*>(self);
      g_dbus_connection_call(bus, owner, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                             g_variant_new("(s)", t->name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                             nullptr, nullptr);
    });
  }

  // ARGB32 in network byte order, as the protocol carries pixmaps.
  GVariant* icon_pixmaps() const {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
    const Image& icon = config_.icon;
    // Width is widened before multiplying so the product is computed in size_t. A 22 by 22 icon
    // must have exactly 1936 bytes; with any other size the list stays empty, which keeps the loop
    // below from reading past the buffer.
    if (icon.width > 0 && icon.height > 0 && icon.rgba.size() == std::size_t{icon.width} * icon.height * 4) {
      std::vector<std::uint8_t> argb(icon.rgba.size());
      // Moves alpha from the last byte of each pixel to the first: R G B A of 10 20 30 255 becomes
      // 255 10 20 30. Working on single bytes gives the same order on any machine.
      for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
        argb[i] = icon.rgba[i + 3];
        argb[i + 1] = icon.rgba[i];
        argb[i + 2] = icon.rgba[i + 1];
        argb[i + 3] = icon.rgba[i + 2];
      }
      // The bytes are copied into the variant, so `argb` may go out of scope. The "@ay" below then
      // takes over the floating reference.
      GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
      g_variant_builder_add(&list, "(ii@ay)", static_cast<gint32>(icon.width), static_cast<gint32>(icon.height), bytes);
    }
    return g_variant_builder_end(&list);
  }

  // Values are returned floating, for GDBus to take over. Null means an unknown name, which on_get
  // turns into a D-Bus error.
  GVariant* item_property(std::string_view name) const {
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(app_id_.c_str());
    if (name == "Title") return g_variant_new_string(config_.tooltip.c_str());
    if (name == "Status") return g_variant_new_string(status());
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconName" || name == "OverlayIconName" || name == "AttentionIconName") return g_variant_new_string("");
    if (name == "IconPixmap") return icon_pixmaps();
    if (name == "ToolTip") {
      return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                           config_.tooltip.c_str(), "");
    }
    // Tells the host that the primary click is to arrive as Activate and not simply open the menu.
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (name == "Menu") return g_variant_new_object_path(kMenuPath);
    return nullptr;
  }

  GVariant* menu_property(std::string_view name) const {
    if (name == "Version") return g_variant_new_uint32(3);
    if (name == "TextDirection") return g_variant_new_string("ltr");
    if (name == "Status") return g_variant_new_string("normal");
    if (name == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    return nullptr;
  }

  // Menu entries are numbered from 1 in table order; 0 is the root.
  GVariant* entry_properties(int id) const {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    if (id == 0) {
      g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
    } else if (id >= 1 && static_cast<std::size_t>(id) <= config_.menu.size()) {
      const TrayMenuItem& item = config_.menu[static_cast<std::size_t>(id) - 1];
      g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(item.label.c_str()));
      g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(item.enabled));
      g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
    }
    return g_variant_builder_end(&props);
  }

  // The menu is flat, so the recursion goes one level deep: children are built with
  // `with_children` false. For two entries, layout(0, true) is the root holding nodes 1 and 2,
  // while layout(2, true) is entry 2 with an empty child list.
  GVariant* layout(int id, bool with_children) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (id == 0 && with_children) {
      for (std::size_t i = 1; i <= config_.menu.size(); ++i) {
        g_variant_builder_add(&children, "v", layout(static_cast<int>(i), false));
      }
    }
    return g_variant_new("(i@a{sv}av)", id, entry_properties(id), &children);
  }

  void menu_event(const MenuEvent& event) {
    // The index counts from 0, unlike the ids on the bus, and is used on the table directly, so
    // clicked_item has to keep it below the size passed in.
    const std::optional<std::size_t> index = clicked_item(event, config_.menu.size());
    if (!index) return;
    // A copy, because the handler may call set_menu, which on this thread replaces the table at
    // once and would leave a reference dangling.
    const TrayMenuItem item = config_.menu[*index];
    if (item.enabled && config_.on_menu) config_.on_menu(item.id);
  }

  void item_call(std::string_view method) {
    // A host calls Activate for the primary (left) click; the handler sees the release of the
    // left button, as a click on the icon reports it.
    if (method == "Activate" && config_.on_icon) {
      config_.on_icon(TrayIconEvent{TrayIconEventKind::Click, MouseButton::Left, MouseButtonState::Up});
    }
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
    core::guard_c_callback("tray D-Bus call", [&] {
      auto* t = static_cast<SniTray*>(self);
      assert_main_thread(t->main_);
      const std::string_view m = method;
      if (std::string_view(interface) == kItemInterface) {
        // Every item method is answered with an empty reply, including ContextMenu,
        // SecondaryActivate and Scroll, for which item_call does nothing.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        t->item_call(m);  // after the answer: the handler may take a while (it shows a window)
        return;
      }
      if (m == "GetLayout") {
        const LayoutRequest r = layout_request(params);
        return g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(u@(ia{sv}av))", t->revision_, t->layout(r.parent, r.with_children)));
      }
      if (m == "GetGroupProperties") {
        GVariantBuilder out;
        g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
        for (const gint32 id : group_ids(params)) {
          g_variant_builder_add(&out, "(i@a{sv})", id, t->entry_properties(id));
        }
        return g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
      }
      if (m == "GetProperty") {
        const std::optional<PropertyRequest> r = property_request(params);
        GVariant* value = nullptr;
        if (r) {
          // Builds the entry's whole dictionary and picks one name from it. An unknown id gives an
          // empty dictionary, so it ends in the same error as an unknown name.
          GVariant* props = t->entry_properties(r->id);
          value = g_variant_lookup_value(props, r->name.c_str(), nullptr);
          // No container took the dictionary, so it is still floating: it is sunk first, to make
          // the unref drop a reference held here.
          g_variant_unref(g_variant_ref_sink(props));
        }
        if (value == nullptr) {
          return g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs",
                                                            "no such property");
        }
        return g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
      }
      if (m == "Event") {
        // Read before the reply, because answering gives up the invocation, and the parameters may
        // go with it. The handler runs after the reply so that the host does not wait for it.
        const std::optional<MenuEvent> event = event_call(params);
        g_dbus_method_invocation_return_value(invocation, nullptr);
        if (event) t->menu_event(*event);
        return;
      }
      if (m == "EventGroup") {
        const std::vector<MenuEvent> events = event_group_call(params);
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
        for (const MenuEvent& e : events) t->menu_event(e);
        return;
      }
      // Always "no update needed": set_menu announces each change with LayoutUpdated, so nothing
      // is left to refresh when the menu opens.
      if (m == "AboutToShow") return g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
      if (m == "AboutToShowGroup") {
        GVariant* none = g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0);
        GVariant* none2 = g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0);
        return g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai@ai)", none, none2));
      }
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    });
  }

  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* name,
                          GError** error, gpointer self) {
    return core::guard_c_callback("tray D-Bus property", static_cast<GVariant*>(nullptr), [&]() -> GVariant* {
      auto* t = static_cast<SniTray*>(self);
      GVariant* v = std::string_view(interface) == kItemInterface ? t->item_property(name) : t->menu_property(name);
      if (v == nullptr) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no such property");
      return v;
    });
  }

  const std::thread::id main_;
  GRef<GDBusConnection> bus_;
  std::string app_id_;
  TrayConfig config_;
  std::string name_;
  bool visible_ = true;
  guint32 revision_ = 1;
  guint item_id_ = 0;
  guint menu_id_ = 0;
  guint owner_ = 0;
  guint watch_ = 0;
};

}  // namespace

// Blocks the calling thread for up to two seconds. A failed or timed-out call counts as no
// watcher.
bool status_notifier_watcher_present(GDBusConnection* bus) {
  const core::CHandle<GVariant, g_variant_unref> reply(g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr));
  if (reply == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(reply.get(), "(b)", &owned);
  return owned != FALSE;
}

core::Result<std::shared_ptr<Tray>> make_status_notifier_tray(std::thread::id main, GDBusConnection* bus,
                                                              const std::string& app_id, TrayConfig config) {
  // GRef takes over the reference it is given, so one is added here and the caller keeps its own.
  // Has to be called on the thread named by `main`, which init() asserts.
  auto tray = std::make_shared<SniTray>(main, GRef<GDBusConnection>(G_DBUS_CONNECTION(g_object_ref(bus))), app_id,
                                        std::move(config));
  // If init() fails partway, the tray's last reference goes with this function and the destructor
  // withdraws whatever was already exported.
  Q_TRY_VOID(tray->init());
  return std::shared_ptr<Tray>(tray);
}

}  // namespace quillorin::framework::gtk
