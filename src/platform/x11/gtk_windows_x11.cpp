/*
 * Resolves an X window id to its GtkWindow afresh on each call, then reads or sets that window's
 * hints through GTK, so no window pointer is kept between calls.
 */
#include "platform/x11/gtk_windows_x11.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "core/c_handle.h"

namespace quillorin::platform::x11 {
namespace {

class GtkOwnWindows final : public OwnWindows {
 public:
  // Takes a reference of its own, which display_ gives back on destruction.
  explicit GtkOwnWindows(GdkDisplay* display) : display_(GDK_DISPLAY(g_object_ref(display))) {}

  // Nullopt means no GtkWindow has this id; false is a found window that refuses focus.
  std::optional<bool> accepts_focus(WindowHandle window) override {
    GtkWindow* own = find(window);
    if (own == nullptr) return std::nullopt;
    return gtk_window_get_accept_focus(own) != FALSE;
  }

  bool set_accepts_focus(WindowHandle window, bool accept) override {
    GtkWindow* own = find(window);
    if (own == nullptr) return false;
    gtk_window_set_accept_focus(own, accept ? TRUE : FALSE);
    return true;
  }

  bool keep_above(WindowHandle window) override {
    GtkWindow* own = find(window);
    if (own == nullptr) return false;
    gtk_window_set_keep_above(own, TRUE);
    return true;
  }

 private:
  GtkWindow* find(WindowHandle window) const {
    if (window == 0) return nullptr;
    GdkWindow* gdk_window = gdk_x11_window_lookup_for_display(display_.get(), window);
    if (gdk_window == nullptr) return nullptr;
    gpointer widget = nullptr;
    // GTK keeps the owning widget as user data: a button's own GdkWindow gives the button, which
    // the type check below turns into null.
    gdk_window_get_user_data(gdk_window, &widget);
    return widget != nullptr && GTK_IS_WINDOW(widget) ? GTK_WINDOW(widget) : nullptr;
  }

  core::CHandle<GdkDisplay, g_object_unref> display_;
};

}  // namespace

std::shared_ptr<OwnWindows> make_gtk_own_windows(GdkDisplay* display) {
  return std::make_shared<GtkOwnWindows>(display);
}

}  // namespace quillorin::platform::x11
