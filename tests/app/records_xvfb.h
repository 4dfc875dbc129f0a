#pragma once
// The real application's elements as the accessibility bus shows them (AT-SPI): their role, name,
// text and place on the screen, so that a test clicks a button where the user sees it instead of
// guessing it from the page's layout. The application must run with the session bus of the test
// and without NO_AT_BRIDGE; the bus launcher is started on demand by the session bus.

#include <atspi/atspi.h>
#include <dbus/dbus.h>

#include <string>
#include <vector>

namespace quillorin::testing_a11y {

/// One element, with the title of the dialog (or window) it belongs to.
struct Element {
  std::string window;  // the nearest enclosing dialog's or frame's name
  std::string role;    // "push button", "dialog", "frame", ...
  std::string name;
  std::string text;      // the element's own text, without its children's
  bool showing = false;  // on screen: not hidden, not scrolled out of sight
  bool active = false;   // a window that has the keyboard focus
  int x = 0, y = 0, w = 0, h = 0;
  int cx() const { return x + w / 2; }
  int cy() const { return y + h / 2; }
};

class Screen {
 public:
  // The bus launcher that the session bus starts on demand puts its socket in `runtime_dir`
  // (0700): under the shared home folder it is named after the display alone, and tests on other
  // servers with the same number would take each other's. Then waits (up to about half a minute
  // on a loaded machine) until the registry of the accessibility bus answers, so that an
  // application started afterwards registers at once.
  explicit Screen(const std::string& runtime_dir) : ok_(activation_runtime_dir(runtime_dir) && atspi_init() >= 0) {
    for (int i = 0; ok_ && i < 30; ++i) {
      AtspiAccessible* desktop = atspi_get_desktop(0);
      GError* error = nullptr;
      if (desktop != nullptr) atspi_accessible_get_child_count(desktop, &error);
      if (desktop != nullptr) g_object_unref(desktop);
      if (desktop != nullptr && error == nullptr) {
        registry_ = true;
        return;
      }
      if (error != nullptr) g_error_free(error);
      g_usleep(1000 * 1000);
    }
  }
  ~Screen() { atspi_exit(); }
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  /// The accessibility bus and its registry answer.
  bool ok() const { return ok_ && registry_; }

  /// The windows of the applications named `app` (frames, dialogs, file choosers), not their
  /// content.
  std::vector<Element> windows(const std::string& app) { return elements(app, "", false, 1); }

  /// The elements of the applications named `app`, in tree order: those of every window, or with
  /// `window` those of that dialog and of the windows that hold none (the bar); their text only
  /// when `with_text` (each part read costs a round trip on the bus).
  std::vector<Element> elements(const std::string& app, const std::string& window = "", bool with_text = false,
                                int depth = 40) {
    std::vector<Element> out;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (desktop == nullptr) return out;
    // Windows come and go between looks: every look reads afresh. (Turning the cache off instead
    // makes the library's own event handlers call the bus while they dispatch, which deadlocks.)
    atspi_accessible_clear_cache(desktop);
    const int n = atspi_accessible_get_child_count(desktop, nullptr);
    for (int i = 0; i < n; ++i) {
      AtspiAccessible* a = atspi_accessible_get_child_at_index(desktop, i, nullptr);
      if (a == nullptr) continue;
      if (take(atspi_accessible_get_name(a, nullptr)) == app) walk(a, "", {window, with_text, depth}, 0, false, out);
      g_object_unref(a);
    }
    g_object_unref(desktop);
    return out;
  }

 private:
  // Sets XDG_RUNTIME_DIR for the services the session bus starts from now on.
  static bool activation_runtime_dir(const std::string& dir) {
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* bus = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
    if (bus == nullptr) {
      dbus_error_free(&error);
      return false;
    }
    DBusMessage* call = dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                     "org.freedesktop.DBus", "UpdateActivationEnvironment");
    DBusMessageIter args, dict, entry;
    const char* key = "XDG_RUNTIME_DIR";
    const char* value = dir.c_str();
    dbus_message_iter_init_append(call, &args);
    dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{ss}", &dict);
    dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
    dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
    dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &value);
    dbus_message_iter_close_container(&dict, &entry);
    dbus_message_iter_close_container(&args, &dict);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, call, 30000, &error);
    dbus_message_unref(call);
    if (reply != nullptr) dbus_message_unref(reply);
    const bool ok = reply != nullptr;
    dbus_error_free(&error);
    dbus_connection_close(bus);
    dbus_connection_unref(bus);
    return ok;
  }

  static std::string take(gchar* s) {
    std::string out = s != nullptr ? s : "";
    g_free(s);
    return out;
  }

  struct Want {
    std::string window;
    bool text;
    int depth;  // below the application's node
  };

  // Inside a page, what is not showing holds nothing that shows (a scrolled-out entry, a closed
  // list of options): without text wanted, its subtree is passed over.
  static void walk(AtspiAccessible* node, std::string window, const Want& want, int depth, bool in_page,
                   std::vector<Element>& out) {
    if (depth > want.depth) return;
    Element e;
    e.role = take(atspi_accessible_get_role_name(node, nullptr));
    // Each part read is a round trip on the bus: names and places only where a look asks for them.
    const bool named = want.text || e.role == "dialog" || e.role == "frame" || e.role == "push button" ||
                       e.role == "file chooser" || e.role == "check box" || e.role == "toggle button";
    if (named) e.name = take(atspi_accessible_get_name(node, nullptr));
    if (e.role == "dialog" && !want.window.empty() && e.name != want.window) return;
    if (e.role == "dialog" || e.role == "frame") window = e.name;
    e.window = window;
    if (AtspiStateSet* states = atspi_accessible_get_state_set(node)) {
      e.showing = atspi_state_set_contains(states, ATSPI_STATE_SHOWING) != 0;
      e.active = atspi_state_set_contains(states, ATSPI_STATE_ACTIVE) != 0;
      g_object_unref(states);
    }
    if (in_page && !e.showing && !want.text) return;
    in_page = in_page || e.role == "document web";
    if (e.showing && named) {
      if (AtspiComponent* c = atspi_accessible_get_component_iface(node)) {
        if (AtspiRect* r = atspi_component_get_extents(c, ATSPI_COORD_TYPE_SCREEN, nullptr)) {
          e.x = r->x;
          e.y = r->y;
          e.w = r->width;
          e.h = r->height;
          g_free(r);
        }
        g_object_unref(c);
      }
    }
    if (AtspiText* t = want.text ? atspi_accessible_get_text_iface(node) : nullptr) {
      e.text = take(atspi_text_get_text(t, 0, -1, nullptr));
      g_object_unref(t);
    }
    out.push_back(e);
    const int n = atspi_accessible_get_child_count(node, nullptr);
    for (int i = 0; i < n; ++i) {
      AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr);
      if (child == nullptr) continue;
      walk(child, window, want, depth + 1, in_page, out);
      g_object_unref(child);
    }
  }

  bool ok_;
  bool registry_ = false;
};

}  // namespace quillorin::testing_a11y
