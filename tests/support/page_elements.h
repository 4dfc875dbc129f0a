#pragma once
// The real application's elements as the accessibility bus shows them (AT-SPI), as a screen reader
// reads them: their role, name, text and place on the screen, so that a test clicks a button where
// the user sees it instead of guessing it from the page's layout.
//
// The application must run with the session bus of the test and without NO_AT_BRIDGE
// (`accessible_env`); the bus launcher is started on demand by the session bus.

#include <atspi/atspi.h>
#include <dbus/dbus.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/x11_desktop.h"

namespace quillorin::testing {

/// One element: its role ("push button", "check box", "dialog", "frame", ...), its accessible
/// name, its own text (without its children's), its extents on the screen, the name of the dialog
/// it sits in ("" outside one) and of the nearest dialog or frame.
struct Element {
  std::string role;
  std::string name;
  std::string text;
  std::string description;  // of a text field, read with its text
  Rect rect;
  std::string dialog;
  std::string window;
  bool showing = false;  // on screen: not hidden, not scrolled out of sight (read in lean looks)
  bool active = false;   // a window that has the keyboard focus (read in lean looks)
  bool focused = false;  // the control that has the keyboard focus (read in lean looks)
};

/// `env` with the session bus `session_bus` and the accessibility bridge on.
inline std::map<std::string, std::string> accessible_env(std::map<std::string, std::string> env,
                                                         const std::string& session_bus) {
  env["DBUS_SESSION_BUS_ADDRESS"] = session_bus;
  env.erase("NO_AT_BRIDGE");
  return env;
}

using WindowFilter = std::function<bool(const Rect&)>;

/// What one look at the tree reads.
struct Look {
  bool with_text = false;  // each element's text (a round trip on the bus for each)
  // Names and places only of windows and controls, and nothing under a page's part that is not
  // showing (a scrolled-out entry, a closed list of options) unless texts are wanted.
  bool lean = false;
  std::string window;    // only this dialog's content ("": every dialog's)
  int depth = 64;        // below the application's node
  WindowFilter windows;  // when set, only the frames whose extents it takes are read inside
};

/// The accessibility bus of one test. The bus launcher that the session bus starts on demand puts
/// its socket in `runtime_dir` (0700): under the shared home folder it is named after the display
/// alone, and tests on other servers with the same number would take each other's. Then waits (up
/// to about half a minute on a loaded machine) until the registry of the accessibility bus
/// answers, so that an application started afterwards registers at once.
class Screen {
 public:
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
  std::vector<Element> windows(const std::string& app) {
    Look look;
    look.lean = true;
    look.depth = 1;
    return elements(app, look);
  }

  /// The elements of the applications named `app` (their program name), in tree order, as the bus
  /// shows them now; none while it has not registered.
  std::vector<Element> elements(const std::string& app, const Look& look) {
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
      if (take(atspi_accessible_get_name(a, nullptr)) == app) walk(a, "", "", look, 0, false, out);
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

  static void walk(AtspiAccessible* node, const std::string& dialog, std::string window, const Look& look, int depth,
                   bool in_page, std::vector<Element>& out) {
    if (depth > look.depth) return;
    Element e;
    e.role = take(atspi_accessible_get_role_name(node, nullptr));
    // Each part read is a round trip on the bus: a lean look reads names and places only where it
    // asks for them.
    const bool named = !look.lean || look.with_text || e.role == "dialog" || e.role == "frame" ||
                       e.role == "push button" || e.role == "file chooser" || e.role == "check box" ||
                       e.role == "toggle button";
    if (named) e.name = take(atspi_accessible_get_name(node, nullptr));
    if (e.role == "dialog" && !look.window.empty() && e.name != look.window) return;
    if (e.role == "dialog" || e.role == "frame") window = e.name;
    e.dialog = dialog;
    e.window = window;
    if (look.lean) {
      if (AtspiStateSet* states = atspi_accessible_get_state_set(node)) {
        e.showing = atspi_state_set_contains(states, ATSPI_STATE_SHOWING) != 0;
        e.active = atspi_state_set_contains(states, ATSPI_STATE_ACTIVE) != 0;
        e.focused = atspi_state_set_contains(states, ATSPI_STATE_FOCUSED) != 0;
        g_object_unref(states);
      }
      if (in_page && !e.showing && !look.with_text) return;
    }
    in_page = in_page || e.role == "document web";
    if (!look.lean || (e.showing && named)) {
      if (AtspiComponent* c = atspi_accessible_get_component_iface(node)) {
        if (AtspiRect* r = atspi_component_get_extents(c, ATSPI_COORD_TYPE_SCREEN, nullptr)) {
          e.rect = {r->x, r->y, r->width, r->height};
          g_free(r);
        }
        g_object_unref(c);
      }
    }
    if (AtspiText* t = look.with_text ? atspi_accessible_get_text_iface(node) : nullptr) {
      e.text = take(atspi_text_get_text(t, 0, -1, nullptr));
      g_object_unref(t);
    }
    if (look.with_text && e.role.ends_with(" text"))
      e.description = take(atspi_accessible_get_description(node, nullptr));
    const std::string inner = e.role == "dialog" ? e.name : dialog;
    out.push_back(e);
    // A window's content only when the filter takes the window (a hidden one keeps its tree).
    if (e.role == "frame" && look.windows && !look.windows(e.rect)) return;
    const int n = atspi_accessible_get_child_count(node, nullptr);
    for (int i = 0; i < n; ++i) {
      AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr);
      if (child == nullptr) continue;
      walk(child, inner, window, look, depth + 1, in_page, out);
      g_object_unref(child);
    }
  }

  bool ok_;
  bool registry_ = false;
};

/// One accessibility bus for the whole test program, for a program whose cases start the
/// application one after another: the launcher keeps running between them, so its runtime folder
/// is made once for this process and removed when the program ends.
inline Screen& program_screen() {
  struct Held {
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("quillorin-a11y-" + std::to_string(::getpid()));
    std::optional<Screen> screen;
    Held() {
      std::filesystem::create_directories(dir);
      std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
      screen.emplace(dir.string());
    }
    ~Held() {
      screen.reset();
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  };
  static Held held;
  return *held.screen;
}

/// An element of `role` named `name` inside the dialog titled `dialog` ("": anywhere).
inline std::function<bool(const Element&)> named(std::string role, std::string name, std::string dialog = "") {
  return [role = std::move(role), name = std::move(name), dialog = std::move(dialog)](const Element& e) {
    return e.role == role && e.name == name && (dialog.empty() || e.dialog == dialog);
  };
}

/// The elements as lines, for a failure's message.
inline std::string describe(const std::vector<Element>& elements) {
  std::string out;
  for (const auto& e : elements)
    out += "  [" + e.dialog + "] " + e.role + " '" + e.name + "' \"" + e.text + "\" " +
           (e.description.empty() ? "" : "(" + e.description + ") ") + std::to_string(e.rect.x) + "," +
           std::to_string(e.rect.y) + " " + std::to_string(e.rect.w) + "x" + std::to_string(e.rect.h) + "\n";
  return out;
}

}  // namespace quillorin::testing
