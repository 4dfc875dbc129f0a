#pragma once
// The real application's elements as the accessibility bus shows them (AT-SPI): their role, name,
// text and place on the screen, so that a test clicks a button where the user sees it instead of
// guessing it from the page's layout. The application must run with the session bus of the test
// and without NO_AT_BRIDGE; the bus launcher is started on demand by the session bus.

#include <atspi/atspi.h>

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
  int x = 0, y = 0, w = 0, h = 0;
  int cx() const { return x + w / 2; }
  int cy() const { return y + h / 2; }
};

class Screen {
 public:
  Screen() : ok_(atspi_init() >= 0) {}
  ~Screen() { atspi_exit(); }
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  bool ok() const { return ok_; }

  /// Every element of the applications named `app`, in tree order.
  std::vector<Element> elements(const std::string& app) {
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
      if (take(atspi_accessible_get_name(a, nullptr)) == app) walk(a, "", 0, out);
      g_object_unref(a);
    }
    g_object_unref(desktop);
    return out;
  }

 private:
  static std::string take(gchar* s) {
    std::string out = s != nullptr ? s : "";
    g_free(s);
    return out;
  }

  static void walk(AtspiAccessible* node, std::string window, int depth, std::vector<Element>& out) {
    if (depth > 40) return;
    Element e;
    e.role = take(atspi_accessible_get_role_name(node, nullptr));
    e.name = take(atspi_accessible_get_name(node, nullptr));
    if (e.role == "dialog" || e.role == "frame") window = e.name;
    e.window = window;
    if (AtspiStateSet* states = atspi_accessible_get_state_set(node)) {
      e.showing = atspi_state_set_contains(states, ATSPI_STATE_SHOWING) != 0;
      g_object_unref(states);
    }
    if (e.showing) {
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
    if (AtspiText* t = atspi_accessible_get_text_iface(node)) {
      e.text = take(atspi_text_get_text(t, 0, -1, nullptr));
      g_object_unref(t);
    }
    out.push_back(e);
    const int n = atspi_accessible_get_child_count(node, nullptr);
    for (int i = 0; i < n; ++i) {
      AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr);
      if (child == nullptr) continue;
      walk(child, window, depth + 1, out);
      g_object_unref(child);
    }
  }

  bool ok_;
};

}  // namespace quillorin::testing_a11y
