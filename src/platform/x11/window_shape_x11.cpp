#include "platform/x11/window_shape_x11.h"

#include <gdk/gdkx.h>
#include <X11/extensions/shape.h>

namespace quillorin::platform::x11 {

void shape_window(std::uint64_t xid, const std::optional<std::vector<Rect>>& rects) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display) || xid == 0) return;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  int event_base = 0, error_base = 0;
  if (!XShapeQueryExtension(x, &event_base, &error_base)) return;
  const auto window = static_cast<::Window>(xid);
  // GDK is not told: it would clip the window's redraws to the shape, and a look that grows
  // beyond its last shape would then never be drawn.
  gdk_x11_display_error_trap_push(display);
  if (!rects) {
    XShapeCombineMask(x, window, ShapeBounding, 0, 0, None, ShapeSet);
  } else {
    std::vector<XRectangle> xr;
    xr.reserve(rects->size());
    for (const Rect& r : *rects) {
      if (r.right <= r.left || r.bottom <= r.top) continue;
      xr.push_back(XRectangle{static_cast<short>(r.left), static_cast<short>(r.top),
                              static_cast<unsigned short>(r.right - r.left),
                              static_cast<unsigned short>(r.bottom - r.top)});
    }
    XShapeCombineRectangles(x, window, ShapeBounding, 0, 0, xr.data(), static_cast<int>(xr.size()), ShapeSet, Unsorted);
  }
  gdk_x11_display_error_trap_pop_ignored(display);
}

}  // namespace quillorin::platform::x11
