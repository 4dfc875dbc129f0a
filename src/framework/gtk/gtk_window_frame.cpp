// What a transparent window shows: renderings of its page, painted with their alpha where a
// compositing manager shows the desktop through them, else made solid and cut to their shape.
#include <cmath>
#include <cstring>

#include "framework/frame_pixels.h"
#include "framework/gtk/gtk_app_impl.h"

namespace quillorin::framework::gtk::detail {

namespace {

// The window object a GdkWindow's invalidations are told to (the handler takes no data of its own).
constexpr const char* kFrameOwner = "quillorin-frame-owner";

}  // namespace

// The web view's own store of the page cannot be shown: WebKit 2.50 without accelerated
// compositing lays each partial update over what the store held ("over", not "copy"), so
// wherever a new frame is clear or partly clear the old one goes on showing (rows of an earlier
// list under a new one, outlines of a larger look). So the window never draws the view: each
// time the view reports a change (an invalidation of the window), the page is rendered afresh
// over a clear background, and the window shows that rendering. Renderings are asked for one at
// a time; changes while one is on its way ask for the next when it arrives.
void GtkWindowImpl::start_frames() {
  GdkWindow* g = gtk_widget_get_window(window_);
  if (g == nullptr) return;
  frames_cancel_.reset(g_cancellable_new());
  g_object_set_data(G_OBJECT(g), kFrameOwner, this);
  gdk_window_set_invalidate_handler(g, on_invalidate);
  // Nothing shows before the page's first frame.
  set_shape({});
}

void GtkWindowImpl::stop_frames() {
  if (frames_cancel_ != nullptr) g_cancellable_cancel(frames_cancel_.get());
  GdkWindow* g = window_ != nullptr ? gtk_widget_get_window(window_) : nullptr;
  if (g == nullptr) return;
  gdk_window_set_invalidate_handler(g, nullptr);
  g_object_set_data(G_OBJECT(g), kFrameOwner, nullptr);
}

void GtkWindowImpl::on_invalidate(GdkWindow* g, cairo_region_t*) {
  core::guard_c_callback("window invalidate", [&] {
    auto* w = static_cast<GtkWindowImpl*>(g_object_get_data(G_OBJECT(g), kFrameOwner));
    if (w == nullptr || w->destroyed_ || w->redrawing_) return;
    w->frame_wanted_ = true;
    if (!w->frame_pending_) w->take_frame();
  });
}

void GtkWindowImpl::take_frame() {
  frame_wanted_ = false;
  frame_pending_ = true;
  webkit_web_view_get_snapshot(
      view_, WEBKIT_SNAPSHOT_REGION_VISIBLE,
      static_cast<WebKitSnapshotOptions>(WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND |
                                         WEBKIT_SNAPSHOT_OPTIONS_INCLUDE_SELECTION_HIGHLIGHTING),
      frames_cancel_.get(), on_frame, new std::weak_ptr<GtkWindowImpl>(weak_from_this()));
}

void GtkWindowImpl::on_frame(GObject* view, GAsyncResult* result, gpointer weak_self) {
  const std::unique_ptr<std::weak_ptr<GtkWindowImpl>> weak(static_cast<std::weak_ptr<GtkWindowImpl>*>(weak_self));
  core::guard_c_callback("view snapshot", [&] {
    GError* error = nullptr;
    Surface frame(webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error));
    if (error != nullptr) g_error_free(error);
    const auto w = weak->lock();
    if (w == nullptr || w->destroyed_) return;
    w->frame_pending_ = false;
    // A page that cannot be rendered now (not yet loaded, its process gone) keeps its last frame.
    if (frame != nullptr && cairo_surface_get_type(frame.get()) == CAIRO_SURFACE_TYPE_IMAGE &&
        cairo_image_surface_get_format(frame.get()) == CAIRO_FORMAT_ARGB32) {
      w->frame_ = std::move(frame);
      w->show_frame();
    }
    if (w->frame_wanted_) w->take_frame();
  });
}

bool GtkWindowImpl::see_through() const {
  GdkScreen* screen = gtk_widget_get_screen(window_);
  GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
  return rgba != nullptr && gtk_widget_get_visual(window_) == rgba && gdk_screen_is_composited(screen);
}

// A compositing manager (GDK follows the owner of _NET_WM_CM_Sn) shows the rendering with its
// alpha: the desktop shows through a card of a theme's transparency. Without one the window's
// pixels are shown as they are, so a partly clear pixel would be seen darkened (over black): the
// window shows the pixels that are nearly opaque or more, solid in their own colour, and takes
// their shape. Either way the shape leaves out what the page left clear, so that a click there
// reaches what is below.
void GtkWindowImpl::show_frame() {
  if (frame_ == nullptr || window_ == nullptr) return;
  cairo_surface_t* frame = frame_.get();
  cairo_surface_flush(frame);
  const int width = cairo_image_surface_get_width(frame);
  const int height = cairo_image_surface_get_height(frame);
  Surface shown(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
  if (cairo_surface_status(shown.get()) != CAIRO_STATUS_SUCCESS) return;
  const int from_stride = cairo_image_surface_get_stride(frame);
  const int to_stride = cairo_image_surface_get_stride(shown.get());
  const unsigned char* from = cairo_image_surface_get_data(frame);
  unsigned char* to = cairo_image_surface_get_data(shown.get());
  if (from == nullptr || to == nullptr) return;
  for (int y = 0; y < height; ++y) {
    std::memcpy(to + static_cast<std::ptrdiff_t>(y) * to_stride, from + static_cast<std::ptrdiff_t>(y) * from_stride,
                static_cast<std::size_t>(width) * 4);
  }
  FramePixels pixels{reinterpret_cast<std::uint32_t*>(to), width, height, to_stride / 4};
  const bool through = see_through();
  if (!through) make_solid(pixels, kSolidAlpha);
  cairo_surface_mark_dirty(shown.get());
  // The rendering is in device pixels; the window draws in GDK's units.
  const int s = scale();
  cairo_surface_set_device_scale(shown.get(), s, s);
  set_shape(painted_region(pixels, through ? 1 : kSolidAlpha));
  shown_ = std::move(shown);
  redrawing_ = true;
  gtk_widget_queue_draw(window_);
  redrawing_ = false;
  fit_page_zoom();
}

// The pages are laid out in the window's own (logical) pixels, which the framework sizes the
// windows in. WebKitGTK zooms a page by what it takes for the display's density (from the font
// resolution or the monitor's size) and takes it wrongly where GDK scales: at GDK_SCALE=2 a
// dialog was laid out at twice its window's width, its rows squeezed into the top half. So once a
// page shows, and again when its width changes, the width of its viewport in CSS pixels is
// compared with the view's, and the zoom set so that they agree.
void GtkWindowImpl::fit_page_zoom() {
  const int width = gtk_widget_get_allocated_width(GTK_WIDGET(view_));
  if (zoom_asking_ || !committed_ || width <= 1 || width == zoom_fitted_for_) return;
  zoom_asking_ = true;
  static constexpr char kViewportWidth[] = "window.visualViewport?visualViewport.width*visualViewport.scale:innerWidth";
  // Asked in the bridge's own script world: the page's scripts cannot answer for it.
  webkit_web_view_evaluate_javascript(view_, kViewportWidth, -1, kBridgeWorld, nullptr, frames_cancel_.get(),
                                      on_page_width, new std::weak_ptr<GtkWindowImpl>(weak_from_this()));
}

void GtkWindowImpl::on_page_width(GObject* view, GAsyncResult* result, gpointer weak_self) {
  const std::unique_ptr<std::weak_ptr<GtkWindowImpl>> weak(static_cast<std::weak_ptr<GtkWindowImpl>*>(weak_self));
  core::guard_c_callback("view viewport width", [&] {
    GError* error = nullptr;
    const GRef<JSCValue> value(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error));
    if (error != nullptr) g_error_free(error);
    const auto w = weak->lock();
    if (w == nullptr || w->destroyed_) return;
    w->zoom_asking_ = false;
    const double page = value != nullptr && jsc_value_is_number(value.get()) ? jsc_value_to_double(value.get()) : 0;
    const int width = gtk_widget_get_allocated_width(GTK_WIDGET(w->view_));
    if (!(page > 0) || width <= 1) return;
    if (std::abs(page - width) < 0.5) {
      w->zoom_fitted_for_ = width;
      return;
    }
    // Zoomed now: the next frame looks again.
    webkit_web_view_set_zoom_level(w->view_, webkit_web_view_get_zoom_level(w->view_) * page / width);
  });
}

gboolean GtkWindowImpl::on_draw(GtkWidget*, cairo_t* cr, gpointer self) {
  return core::guard_c_callback("window draw", FALSE, [&]() -> gboolean {
    auto* w = static_cast<GtkWindowImpl*>(self);
    // Every paint replaces all it covers: nothing of an earlier frame stays.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    if (w->shown_ != nullptr) {
      cairo_set_source_surface(cr, w->shown_.get(), 0, 0);
    } else {
      cairo_set_source_rgba(cr, 0, 0, 0, 0);
    }
    cairo_paint(cr);
    return TRUE;
  });
}

void GtkWindowImpl::on_composited_changed(GdkScreen*, gpointer self) {
  core::guard_c_callback("screen composited-changed", [&] {
    auto* w = static_cast<GtkWindowImpl*>(self);
    if (!w->destroyed_) w->show_frame();
  });
}

void GtkWindowImpl::set_shape(std::vector<platform::Rect> rects) {
  const auto& shaper = app_.window_shaper();
  if (!shaper || (shape_ && *shape_ == rects)) return;
  shaper(xid_.load(), rects);
  shape_ = std::move(rects);
}

}  // namespace quillorin::framework::gtk::detail
