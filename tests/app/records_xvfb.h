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
  bool active = false;   // a window that has the keyboard focus
  int x = 0, y = 0, w = 0, h = 0;
  int cx() const { return x + w / 2; }
  int cy() const { return y + h / 2; }
};

class Screen {
 public:
  // Waits (up to about a minute on a loaded machine) until the registry of the accessibility bus
  // answers, so that an application started afterwards registers at once.
  Screen() : ok_(atspi_init() >= 0) {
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
