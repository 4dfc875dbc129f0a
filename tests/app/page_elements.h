#pragma once
// The elements of the application's pages where the screen shows them, read through the
// accessibility bus (AT-SPI) as a screen reader reads them: a test clicks a button at its real
// place, found by its role and accessible name, instead of at an offset guessed from the style.
//
// The application must run with a session bus (`with_session_bus.sh`) and without NO_AT_BRIDGE:
// `accessible_env` adjusts the environment `user_env` gives.

#include <atspi/atspi.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/xvfb_session.h"

namespace quillorin::testing_xvfb {

/// One element: its role ("push button", "check box", "dialog", ...), its accessible name, its
/// text (what it shows itself, for elements that have text), its extents on the screen, and the
/// name of the dialog it sits in ("" outside one).
struct Element {
  std::string role;
  std::string name;
  std::string text;
  Rect rect;
  std::string dialog;
};

/// `env` with the session bus of this process and the accessibility bridge on.
inline std::map<std::string, std::string> accessible_env(std::map<std::string, std::string> env,
                                                         const std::string& session_bus) {
  env["DBUS_SESSION_BUS_ADDRESS"] = session_bus;
  env.erase("NO_AT_BRIDGE");
  return env;
}

namespace detail {

inline std::string take_string(gchar* s) {
  std::string out = s != nullptr ? s : "";
  g_free(s);
  return out;
}

using WindowFilter = std::function<bool(const Rect&)>;

inline void collect(AtspiAccessible* node, const std::string& dialog, int depth, bool with_text,
                    const WindowFilter& windows, std::vector<Element>& out) {
  if (depth > 64) return;
  Element e;
  e.role = take_string(atspi_accessible_get_role_name(node, nullptr));
  e.name = take_string(atspi_accessible_get_name(node, nullptr));
  e.dialog = dialog;
  if (AtspiComponent* c = atspi_accessible_get_component_iface(node)) {
    if (AtspiRect* r = atspi_component_get_extents(c, ATSPI_COORD_TYPE_SCREEN, nullptr)) {
      e.rect = {r->x, r->y, r->width, r->height};
      g_free(r);
    }
    g_object_unref(c);
  }
  AtspiText* t = with_text ? atspi_accessible_get_text_iface(node) : nullptr;
  if (t != nullptr) {
    const int count = atspi_text_get_character_count(t, nullptr);
    if (count > 0 && count < 4096) e.text = take_string(atspi_text_get_text(t, 0, count, nullptr));
    g_object_unref(t);
  }
  const std::string inner = e.role == "dialog" ? e.name : dialog;
  out.push_back(e);
  // A window's content only when the filter takes the window (a hidden one keeps its tree).
  if (e.role == "frame" && windows && !windows(e.rect)) return;
  const int n = atspi_accessible_get_child_count(node, nullptr);
  for (int i = 0; i < n; ++i) {
    if (AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr)) {
      collect(child, inner, depth + 1, with_text, windows, out);
      g_object_unref(child);
    }
  }
}

}  // namespace detail

/// Every element of the application named `app` (its program name) as the bus shows it now;
/// none while it has not registered. Texts are read only `with_text` (two more round trips for
/// each element); with `windows`, only the windows whose extents it takes are read inside.
inline std::vector<Element> page_elements(bool with_text = false, const detail::WindowFilter& windows = {},
                                          const std::string& app = "quillorin") {
  static const bool initialised = (atspi_init(), true);
  (void)initialised;
  std::vector<Element> out;
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (desktop == nullptr) return out;
  // The pages change under the test: every reading asks afresh.
  atspi_accessible_clear_cache(desktop);
  const int n = atspi_accessible_get_child_count(desktop, nullptr);
  for (int i = 0; i < n; ++i) {
    AtspiAccessible* a = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (a == nullptr) continue;
    if (detail::take_string(atspi_accessible_get_name(a, nullptr)) == app)
      detail::collect(a, "", 0, with_text, windows, out);
    g_object_unref(a);
  }
  g_object_unref(desktop);
  return out;
}

/// The first element shown on the screen (not empty) that `match` takes.
inline std::optional<Element> find_element(const std::vector<Element>& elements,
                                           const std::function<bool(const Element&)>& match) {
  for (const auto& e : elements)
    if (!e.rect.empty() && match(e)) return e;
  return std::nullopt;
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
  for (const auto& e : elements) {
    out += "  [" + e.dialog + "] " + e.role + " '" + e.name + "' \"" + e.text + "\" " + std::to_string(e.rect.x) + "," +
           std::to_string(e.rect.y) + " " + std::to_string(e.rect.w) + "x" + std::to_string(e.rect.h) + "\n";
  }
  return out;
}

}  // namespace quillorin::testing_xvfb
