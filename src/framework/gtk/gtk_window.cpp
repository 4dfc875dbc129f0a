// One app window: a GtkWindow holding a WebKitWebView, its signals and its page's scripts.
#include "framework/gtk/gtk_app_impl.h"

namespace quillorin::framework::gtk::detail {

// The message handler lives in a script world of its own, reached only by the bridge script
// that runs in that world of the top frame: no frame inside an app window (a document the
// page wrote into, a frame that navigated elsewhere) has a handler to post to.
const char* const kBridgeWorld = "quillorin-bridge";

// Everything a page gets before its own scripts: the window's label and the hub through which
// the backend delivers events. Only pages of the app's origin get it. Calls leave the page's
// world as DOM events that the bridge world's script answers (strings cross worlds whole).
std::string bootstrap_script(const std::string& label) {
  Json l = label;
  return "(function(){if(location.protocol!=='" + std::string(kAppScheme) +
         ":'||window.__QUILLORIN_IPC__)return;"
         "var pending=new Map(),next=1,sink=null;"
         "document.addEventListener('quillorin-ipc-reply',function(e){var d=e.detail;"
         "if(typeof d!=='string')return;var i=d.indexOf(':'),id=+d.slice(0,i),done=pending.get(id);"
         "if(!done)return;pending.delete(id);done(d.slice(i+1));});"
         "Object.defineProperty(window,'__QUILLORIN_IPC__',{value:Object.freeze({label:" +
         core::write_json_compact(l) +
         ",post:function(t){return new Promise(function(done){var id=next++;pending.set(id,done);"
         "document.dispatchEvent(new CustomEvent('quillorin-ipc-call',{detail:id+':'+String(t)}));});},"
         "batches:true,deliver:function(e){if(sink)sink(e);},attach:function(f){sink=f;}})});})();";
}

// The bridge world's half: posts each call to the handler and answers with the reply text.
std::string bridge_world_script() {
  return "(function(){if(location.protocol!=='" + std::string(kAppScheme) +
         ":')return;"
         "var h=window.webkit&&window.webkit.messageHandlers&&window.webkit.messageHandlers." +
         kMessageHandler +
         ";if(!h)return;"
         "document.addEventListener('quillorin-ipc-call',function(e){var d=e.detail;"
         "if(typeof d!=='string')return;var i=d.indexOf(':');if(i<1)return;var id=d.slice(0,i);"
         "var answer=function(r){document.dispatchEvent(new CustomEvent('quillorin-ipc-reply',"
         "{detail:id+':'+r}));};"
         "Promise.resolve(h.postMessage(d.slice(i+1))).then(function(r){answer(String(r));},"
         "function(x){answer(JSON.stringify({err:String(x)}));});});})();";
}

// --- GtkWindowImpl ---------------------------------------------------------------------------

// How long after a window appears a place other than the one asked for, in a configure that is
// not the window manager's own word, is taken for the window manager's, not for the user's drag.
constexpr std::chrono::milliseconds kPlaceWhenMappedWithin{500};

template <class T, class F>
core::Result<T> GtkWindowImpl::on_main(F f) const {
  auto self = std::const_pointer_cast<GtkWindowImpl>(shared_from_this());
  return app_.call_main<T>([self, f]() -> core::Result<T> {
    if (self->destroyed_) return core::err(closed_text(self->config_.label));
    return f(*self);
  });
}

core::Result<void> GtkWindowImpl::act(std::function<void(GtkWindowImpl&)> f) {
  return on_main<std::monostate>([f](GtkWindowImpl& w) -> core::Result<std::monostate> {
    f(w);
    return std::monostate{};
  });
}

int GtkWindowImpl::scale() const { return std::max(1, gtk_widget_get_scale_factor(window_)); }

PhysicalPosition GtkWindowImpl::outer_position_now() const {
  const int s = scale();
  GdkWindow* g = gtk_widget_get_window(window_);
  if (g != nullptr && gtk_widget_get_mapped(window_)) {
    GdkRectangle r;
    gdk_window_get_frame_extents(g, &r);
    return {r.x * s, r.y * s};
  }
  // Not shown: where it will be shown, else where it was last seen. GTK would answer the origin
  // for a window hidden since, and a page that places itself from that (a dialog fitting its
  // height while hidden behind a tool) would move it there.
  if (place_when_mapped_) return {place_when_mapped_->first * s, place_when_mapped_->second * s};
  if (last_position_) return *last_position_;
  int x = 0;
  int y = 0;
  gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
  return {x * s, y * s};
}

PhysicalSize GtkWindowImpl::inner_size_now() const {
  const int s = scale();
  int w = 0;
  int h = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
  return {static_cast<std::uint32_t>(std::max(0, w * s)), static_cast<std::uint32_t>(std::max(0, h * s))};
}

core::Result<PhysicalPosition> GtkWindowImpl::outer_position() const {
  return on_main<PhysicalPosition>(
      [](const GtkWindowImpl& w) -> core::Result<PhysicalPosition> { return w.outer_position_now(); });
}

core::Result<PhysicalPosition> GtkWindowImpl::inner_position() const {
  return on_main<PhysicalPosition>([](const GtkWindowImpl& w) -> core::Result<PhysicalPosition> {
    GdkWindow* g = gtk_widget_get_window(w.window_);
    if (g == nullptr || !gtk_widget_get_mapped(w.window_)) return w.outer_position_now();
    const int s = w.scale();
    int x = 0;
    int y = 0;
    gdk_window_get_origin(g, &x, &y);
    return PhysicalPosition{x * s, y * s};
  });
}

core::Result<PhysicalSize> GtkWindowImpl::outer_size() const {
  return on_main<PhysicalSize>([](const GtkWindowImpl& w) -> core::Result<PhysicalSize> {
    GdkWindow* g = gtk_widget_get_window(w.window_);
    if (g == nullptr || !gtk_widget_get_mapped(w.window_)) return w.inner_size_now();
    const int s = w.scale();
    GdkRectangle r;
    gdk_window_get_frame_extents(g, &r);
    return PhysicalSize{static_cast<std::uint32_t>(r.width * s), static_cast<std::uint32_t>(r.height * s)};
  });
}

core::Result<PhysicalSize> GtkWindowImpl::inner_size() const {
  return on_main<PhysicalSize>([](const GtkWindowImpl& w) -> core::Result<PhysicalSize> { return w.inner_size_now(); });
}

core::Result<double> GtkWindowImpl::scale_factor() const {
  return on_main<double>([](const GtkWindowImpl& w) -> core::Result<double> { return static_cast<double>(w.scale()); });
}

core::Result<std::optional<Monitor>> GtkWindowImpl::current_monitor() const {
  return on_main<std::optional<Monitor>>([](const GtkWindowImpl& w) -> core::Result<std::optional<Monitor>> {
    GdkWindow* g = gtk_widget_get_window(w.window_);
    GdkDisplay* display = gtk_widget_get_display(w.window_);
    if (g == nullptr || display == nullptr) return std::optional<Monitor>();
    auto m = w.app_.monitor_of(gdk_display_get_monitor_at_window(display, g));
    if (m && m->name.empty()) m->name = "monitor";
    return m;
  });
}

core::Result<bool> GtkWindowImpl::is_visible() const {
  return on_main<bool>(
      [](const GtkWindowImpl& w) -> core::Result<bool> { return gtk_widget_get_visible(w.window_) != 0; });
}

core::Result<bool> GtkWindowImpl::is_minimized() const {
  return on_main<bool>([](const GtkWindowImpl& w) -> core::Result<bool> {
    GdkWindow* g = gtk_widget_get_window(w.window_);
    return g != nullptr && (gdk_window_get_state(g) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  });
}

core::Result<bool> GtkWindowImpl::is_focused() const {
  return on_main<bool>([](const GtkWindowImpl& w) -> core::Result<bool> {
    return gtk_window_has_toplevel_focus(GTK_WINDOW(w.window_)) != 0;
  });
}

core::Result<bool> GtkWindowImpl::is_focusable() const {
  return on_main<bool>([](const GtkWindowImpl& w) -> core::Result<bool> {
    return gtk_window_get_accept_focus(GTK_WINDOW(w.window_)) != FALSE;
  });
}

core::Result<void> GtkWindowImpl::show() {
  return act([](GtkWindowImpl& w) {
    core::startup_mark(w.config_.label + " show");
    gtk_widget_show(w.window_);
  });
}

core::Result<void> GtkWindowImpl::hide() {
  return act([](GtkWindowImpl& w) { gtk_widget_hide(w.window_); });
}

core::Result<void> GtkWindowImpl::close() {
  return act([](GtkWindowImpl& w) { w.app_.request_close(w.shared_from_this(), true); });
}

core::Result<void> GtkWindowImpl::destroy() {
  return act([](GtkWindowImpl& w) { w.app_.request_close(w.shared_from_this(), false); });
}

core::Result<void> GtkWindowImpl::set_focus() {
  return act(
      [](GtkWindowImpl& w) { gtk_window_present_with_time(GTK_WINDOW(w.window_), gtk_get_current_event_time()); });
}

core::Result<void> GtkWindowImpl::unminimize() {
  return act([](GtkWindowImpl& w) { gtk_window_deiconify(GTK_WINDOW(w.window_)); });
}

void GtkWindowImpl::move_now(int x, int y) {
  gtk_window_move(GTK_WINDOW(window_), x, y);
  if (gtk_widget_get_mapped(window_)) {
    place_when_mapped_.reset();
  } else {
    place_when_mapped_ = std::pair{x, y};
    first_mapped_configure_.reset();
  }
  gdk_display_flush(gtk_widget_get_display(window_));
}

core::Result<void> GtkWindowImpl::set_position(PhysicalPosition p) {
  return act([p](GtkWindowImpl& w) {
    const double s = w.scale();
    w.move_now(round_i32(p.x / s), round_i32(p.y / s));
  });
}

core::Result<void> GtkWindowImpl::set_position_logical(LogicalPosition p) {
  return act([p](GtkWindowImpl& w) { w.move_now(round_i32(p.x), round_i32(p.y)); });
}

void GtkWindowImpl::set_size_now(int w, int h) {
  w = std::max(1, w);
  h = std::max(1, h);
  if (!config_.resizable) fix_size_hints(w, h);
  gtk_window_resize(GTK_WINDOW(window_), w, h);
}

void GtkWindowImpl::fix_size_hints(int w, int h) {
  // A window the user may not resize still takes every size from the program. GTK's own
  // non-resizable mode would pin it to the web view's natural size, which follows the page and
  // so never lets the window shrink; equal minimum and maximum hints keep the user out instead.
  GdkGeometry hints{};
  hints.min_width = hints.max_width = w;
  hints.min_height = hints.max_height = h;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

core::Result<void> GtkWindowImpl::set_size(PhysicalSize s) {
  return act([s](GtkWindowImpl& w) {
    const double k = w.scale();
    w.set_size_now(round_i32(s.width / k), round_i32(s.height / k));
  });
}

core::Result<void> GtkWindowImpl::set_size_logical(LogicalSize s) {
  return act([s](GtkWindowImpl& w) { w.set_size_now(round_i32(s.width), round_i32(s.height)); });
}

core::Result<void> GtkWindowImpl::set_always_on_top(bool on) {
  return act([on](GtkWindowImpl& w) { gtk_window_set_keep_above(GTK_WINDOW(w.window_), on); });
}

// GTK's accept-focus is the ICCCM input hint, and a window without it also leaves
// WM_TAKE_FOCUS unanswered; GTK writes it again on every map, so it survives hide and show.
core::Result<void> GtkWindowImpl::set_focusable(bool on) {
  return act([on](GtkWindowImpl& w) { gtk_window_set_accept_focus(GTK_WINDOW(w.window_), on ? TRUE : FALSE); });
}

core::Result<void> GtkWindowImpl::set_minimizable(bool on) {
  return act([on](GtkWindowImpl& w) {
    w.minimizable_ = on;
    w.apply_functions();
  });
}

core::Result<void> GtkWindowImpl::start_dragging() {
  return on_main<std::monostate>([](GtkWindowImpl& w) -> core::Result<std::monostate> {
    if (!w.last_press_) return core::err("no pointer press to start a drag with");
    const GdkEventButton p = w.last_press_->button;
    // The window manager takes the pointer for the drag, so the view never sees the button come
    // up: it would take the button as still held, and the page would get no pointerdown for the
    // next press (no second drag). The view is handed the release now.
    GdkEvent* release = gdk_event_copy(w.last_press_.get());
    release->type = GDK_BUTTON_RELEASE;
    release->button.state |= GDK_BUTTON1_MASK << (p.button - 1);
    gtk_widget_event(GTK_WIDGET(w.view_), release);
    gdk_event_free(release);
    gtk_window_begin_move_drag(GTK_WINDOW(w.window_), static_cast<gint>(p.button), static_cast<gint>(p.x_root),
                               static_cast<gint>(p.y_root), p.time);
    return std::monostate{};
  });
}

core::Result<void> GtkWindowImpl::eval(std::string_view script) {
  if (destroyed_) return core::err(closed_text(config_.label));
  // Not awaited: the script's own result is of no interest to the caller.
  auto self = shared_from_this();
  app_.run_on_main([self, s = std::string(script)] {
    if (self->destroyed_) return;
    if (!self->loaded_) {
      self->pending_evals_.push_back(s);
      return;
    }
    self->eval_now(s);
  });
  return core::ok();
}

core::Result<void> GtkWindowImpl::reload() {
  return act([](GtkWindowImpl& w) {
    // Scripts asked for from now on are for the new page; they wait for it as for the first.
    w.loaded_ = false;
    w.committed_ = false;
    w.expected_uri_ = w.page_uri_;
    webkit_web_view_load_uri(w.view_, w.page_uri_.c_str());
  });
}

core::Result<void> GtkWindowImpl::emit(std::string_view event, const core::Json& payload) {
  if (destroyed_) return core::err(closed_text(config_.label));
  return app_.emit_to(config_.label, event, payload);
}

void GtkWindowImpl::eval_now(const std::string& script) {
  assert_main_thread(app_.main_thread());
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

bool GtkWindowImpl::page_trusted() const {
  assert_main_thread(app_.main_thread());
  const char* uri = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
  return uri != nullptr && is_app_origin_uri(uri);
}

void GtkWindowImpl::apply_functions() {
  GdkWindow* g = gtk_widget_get_window(window_);
  if (g == nullptr) return;
  int f = GDK_FUNC_MOVE;
  if (config_.resizable) f |= GDK_FUNC_RESIZE;
  if (minimizable_) f |= GDK_FUNC_MINIMIZE;
  if (config_.maximizable) f |= GDK_FUNC_MAXIMIZE;
  if (config_.closable) f |= GDK_FUNC_CLOSE;
  gdk_window_set_functions(g, static_cast<GdkWMFunction>(f));
}

void GtkWindowImpl::tear_down() {
  assert_main_thread(app_.main_thread());
  if (destroyed_.exchange(true)) return;
  if (window_ == nullptr) return;
  gtk_widget_hide(window_);
  // Disconnect first: nothing of this object may run while GTK takes the widgets apart.
  g_signal_handlers_disconnect_by_data(window_, this);
  g_signal_handlers_disconnect_by_data(gtk_widget_get_screen(window_), this);
  stop_frames();
  if (view_ != nullptr) {
    g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view_), this);
  }
  GtkWidget* widget = window_;
  post_to_main([widget, self = shared_from_this()] { gtk_widget_destroy(widget); });
}

core::Result<void> GtkWindowImpl::build(WebKitWebContext* context, WebKitWebView* related) {
  assert_main_thread(app_.main_thread());
  const auto& c = config_;
  minimizable_ = c.minimizable;
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  auto* win = GTK_WINDOW(window_);
  gtk_window_set_title(win, c.title.c_str());
  if (c.transparent) {
    // Only what the page paints may be seen: the window shows renderings of its page and takes
    // their shape (gtk_window_frame.cpp). With the screen's alpha visual a compositing manager,
    // whenever one runs, shows the desktop through what the page leaves clear.
    GdkScreen* screen = gtk_widget_get_screen(window_);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen); visual != nullptr)
      gtk_widget_set_visual(window_, visual);
    gtk_widget_set_app_paintable(window_, TRUE);
    g_signal_connect(window_, "draw", G_CALLBACK(on_draw), this);
    g_signal_connect(screen, "composited-changed", G_CALLBACK(on_composited_changed), this);
  }
  gtk_window_set_decorated(win, c.decorations);
  gtk_window_set_keep_above(win, c.always_on_top);
  gtk_window_set_keep_below(win, c.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(win, c.skip_taskbar);
  // Always resizable for GTK; fix_size_hints keeps a non-resizable window at the program's size.
  gtk_window_set_resizable(win, TRUE);
  gtk_window_set_deletable(win, c.closable);
  gtk_window_set_accept_focus(win, c.focusable);
  gtk_window_set_focus_on_map(win, c.focus && c.focusable);
  const int w = std::max(1, round_i32(c.width));
  const int h = std::max(1, round_i32(c.height));
  gtk_window_set_default_size(win, w, h);
  if (!c.resizable) fix_size_hints(w, h);
  if (c.position) {
    gtk_window_move(win, round_i32(c.position->x), round_i32(c.position->y));
    place_when_mapped_ = std::pair{round_i32(c.position->x), round_i32(c.position->y)};
  } else if (c.center) {
    gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  }
  if (const GRef<GdkPixbuf> icon = pixbuf_from_image(app_.icon()); icon != nullptr) {
    gtk_window_set_icon(win, icon.get());
  }

  const GRef<WebKitUserContentManager> ucm_owner(webkit_user_content_manager_new());
  WebKitUserContentManager* ucm = ucm_owner.get();
  const char* allow[] = {"quillorin://*/*", nullptr};
  using UserScript = core::CHandle<WebKitUserScript, webkit_user_script_unref>;
  auto add_script = [&](const std::string& source) {
    const UserScript s(webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr));
    webkit_user_content_manager_add_script(ucm, s.get());
  };
  add_script(bootstrap_script(c.label));
  for (const auto& s : c.init_scripts) add_script(s);
  {
    const UserScript s(
        webkit_user_script_new_for_world(bridge_world_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, allow, nullptr));
    webkit_user_content_manager_add_script(ucm, s.get());
  }
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kMessageHandler, kBridgeWorld);
  g_signal_connect(ucm, (std::string("script-message-with-reply-received::") + kMessageHandler).c_str(),
                   G_CALLBACK(on_message), this);

  const GRef<WebKitSettings> settings_owner(webkit_settings_new());
  WebKitSettings* settings = settings_owner.get();
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // Small pages of the application's own: no GPU compositing, WebGL or page cache, which cost
  // the web process tens of megabytes and buy these pages nothing.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_page_cache(settings, FALSE);

  view_ = related != nullptr
              ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager", ucm,
                                             "settings", settings, nullptr))
              : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm,
                                             "settings", settings, nullptr));
  if (c.transparent) {
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(on_scale), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button_press), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_process_terminated), this);

  gtk_widget_realize(window_);
  apply_functions();
  xid_ = platform::gdk::native_window_id(gtk_widget_get_window(window_));
  last_scale_ = scale();
  if (c.transparent) start_frames();
  gtk_widget_show(GTK_WIDGET(view_));

  // An address without a scheme is a page of the asset table.
  expected_uri_ =
      c.url.find("://") == std::string::npos
          ? std::string(kAppOrigin) + "/" + (c.url.empty() || c.url.front() != '/' ? c.url : c.url.substr(1))
          : c.url;
  page_uri_ = expected_uri_;
  core::startup_mark(c.label + " view built");
  webkit_web_view_load_uri(view_, expected_uri_.c_str());
  core::startup_mark(c.label + " load asked");
  if (c.visible) {
    gtk_widget_show(window_);
    if (c.focus && c.focusable) gtk_window_present(win);
  }
  return core::ok();
}

gboolean GtkWindowImpl::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  return core::guard_c_callback("window delete-event", TRUE, [&]() -> gboolean {
    auto* w = static_cast<GtkWindowImpl*>(self);
    w->app_.request_close(w->shared_from_this(), true);
    return TRUE;  // the window goes, if at all, through request_close
  });
}

gboolean GtkWindowImpl::on_configure(GtkWidget*, GdkEventConfigure* e, gpointer self) {
  return core::guard_c_callback("window configure-event", FALSE, [&]() -> gboolean {
    auto* w = static_cast<GtkWindowImpl*>(self);
    if (w->destroyed_) return FALSE;
    const int s = w->scale();
    if (w->place_when_mapped_ && gtk_widget_get_mapped(w->window_)) {
      // GTK reports its own request first; the window manager's word is the synthetic configure
      // it sends once it has placed the window (or, without one, a move of its own soon after).
      const auto now = std::chrono::steady_clock::now();
      if (!w->first_mapped_configure_) w->first_mapped_configure_ = now;
      const auto [x, y] = *w->place_when_mapped_;
      const PhysicalPosition at = w->outer_position_now();
      const bool there = at.x == x * s && at.y == y * s;
      const bool managers_word = e->send_event != 0;
      if (!there && (managers_word || now - *w->first_mapped_configure_ < kPlaceWhenMappedWithin)) {
        w->place_when_mapped_.reset();
        // GTK takes the place for already asked and would send nothing: the window itself moves.
        gdk_window_move(gtk_widget_get_window(w->window_), x, y);
        return FALSE;  // the window manager's answer to the move comes as the next configure
      }
      // Placed as asked, or moved by the user since.
      if (!there || managers_word) w->place_when_mapped_.reset();
    }
    const PhysicalPosition pos = w->outer_position_now();
    const PhysicalSize size{static_cast<std::uint32_t>(e->width * s), static_cast<std::uint32_t>(e->height * s)};
    if (!w->last_position_ || !(*w->last_position_ == pos)) {
      w->last_position_ = pos;
      WindowEvent ev{WindowEventKind::Moved, w->config_.label};
      ev.position = pos;
      w->app_.window_event(ev);
    }
    if (!w->last_size_ || !(*w->last_size_ == size)) {
      w->last_size_ = size;
      WindowEvent ev{WindowEventKind::Resized, w->config_.label};
      ev.size = size;
      w->app_.window_event(ev);
    }
    return FALSE;
  });
}

// The pages keep the minimised state from these notifications, so the bar's un-minimise guard
// asks the backend nothing four times a second.
gboolean GtkWindowImpl::on_window_state(GtkWidget*, GdkEventWindowState* e, gpointer self) {
  return core::guard_c_callback("window window-state-event", FALSE, [&]() -> gboolean {
    auto* w = static_cast<GtkWindowImpl*>(self);
    if (w->destroyed_ || (e->changed_mask & GDK_WINDOW_STATE_ICONIFIED) == 0) return FALSE;
    WindowEvent ev{WindowEventKind::MinimizedChanged, w->config_.label};
    ev.minimized = (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    w->app_.window_event(ev);
    return FALSE;
  });
}

gboolean GtkWindowImpl::on_focus_in(GtkWidget*, GdkEventFocus*, gpointer self) {
  return core::guard_c_callback("window focus-in-event", FALSE, [&]() -> gboolean {
    auto* w = static_cast<GtkWindowImpl*>(self);
    if (!w->destroyed_) {
      WindowEvent ev{WindowEventKind::Focused, w->config_.label};
      w->app_.window_event(ev);
    }
    return FALSE;
  });
}

gboolean GtkWindowImpl::on_focus_out(GtkWidget*, GdkEventFocus*, gpointer self) {
  return core::guard_c_callback("window focus-out-event", FALSE, [&]() -> gboolean {
    auto* w = static_cast<GtkWindowImpl*>(self);
    if (!w->destroyed_) {
      WindowEvent ev{WindowEventKind::Unfocused, w->config_.label};
      w->app_.window_event(ev);
    }
    return FALSE;
  });
}

void GtkWindowImpl::on_scale(GObject*, GParamSpec*, gpointer self) {
  core::guard_c_callback("window notify::scale-factor", [&] {
    auto* w = static_cast<GtkWindowImpl*>(self);
    const int s = w->scale();
    if (w->destroyed_ || s == w->last_scale_) return;
    w->last_scale_ = s;
    WindowEvent ev{WindowEventKind::ScaleChanged, w->config_.label};
    ev.scale_factor = s;
    ev.size = w->inner_size_now();
    w->app_.window_event(ev);
  });
}

// A native drag needs the press that starts it; the page asks only after its own mousedown,
// which passed through here first.
gboolean GtkWindowImpl::on_button_press(GtkWidget*, GdkEventButton* e, gpointer self) {
  return core::guard_c_callback("view button-press-event", FALSE, [&]() -> gboolean {
    auto* w = static_cast<GtkWindowImpl*>(self);
    if (e->type == GDK_BUTTON_PRESS) w->last_press_.reset(gdk_event_copy(reinterpret_cast<GdkEvent*>(e)));
    return FALSE;
  });
}

gboolean GtkWindowImpl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                         gpointer self) {
  // A decision left open would stall the load: one that failed is refused.
  constexpr gboolean kFailed = -1;
  const gboolean handled = core::guard_c_callback("view decide-policy", kFailed, [&]() -> gboolean {
    auto* w = static_cast<GtkWindowImpl*>(self);
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        auto* nav =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
        const std::string uri = raw != nullptr ? raw : "";
        // The one load the app itself asked for is let through once, whatever its address.
        if (!w->expected_uri_.empty() && uri == w->expected_uri_) {
          if (!is_app_origin_uri(uri)) w->expected_uri_.clear();
          webkit_policy_decision_use(decision);
          return TRUE;
        }
        if (is_app_origin_uri(uri) || uri == "about:blank") {
          webkit_policy_decision_use(decision);
          return TRUE;
        }
        // A link clicked with Ctrl or Shift (not Alt or Super) goes to the opener, as a link
        // with target "_blank" does; every other navigation away from the app is refused.
        const guint mods = webkit_navigation_action_get_modifiers(nav);
        if (webkit_navigation_action_get_navigation_type(nav) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
            webkit_navigation_action_get_mouse_button(nav) == 1 && (mods & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0 &&
            (mods & (GDK_MOD1_MASK | GDK_SUPER_MASK | GDK_MOD4_MASK)) == 0 && w->page_trusted() &&
            w->app_.has_plugin(Plugin::Opener) && opener_scope_allows(w->app_.config().capability, uri)) {
          (void)open_with_default_handler(uri);
        }
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
        auto* nav =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
        const std::string uri = raw != nullptr ? raw : "";
        if (w->page_trusted() && w->app_.has_plugin(Plugin::Opener) &&
            opener_scope_allows(w->app_.config().capability, uri)) {
          (void)open_with_default_handler(uri);
        }
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        // Nothing is downloaded: a response the view cannot show is dropped.
        if (!webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
          webkit_policy_decision_ignore(decision);
          return TRUE;
        }
        return FALSE;
      }
    }
    return FALSE;
  });
  if (handled != kFailed) return handled;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void GtkWindowImpl::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  core::guard_c_callback("view load-changed", [&] {
    auto* w = static_cast<GtkWindowImpl*>(self);
    if (w->destroyed_) return;
    core::startup_mark(w->config_.label + " load event " + std::to_string(event));
    switch (event) {
      case WEBKIT_LOAD_STARTED:
      case WEBKIT_LOAD_REDIRECTED: w->committed_ = false; break;
      case WEBKIT_LOAD_COMMITTED:
        w->committed_ = true;
        w->zoom_fitted_for_ = 0;
        break;
      case WEBKIT_LOAD_FINISHED: {
        w->committed_ = true;
        if (w->loaded_) break;
        w->loaded_ = true;
        auto pending = std::exchange(w->pending_evals_, {});
        for (const auto& s : pending) w->eval_now(s);
        break;
      }
    }
  });
}

// The windows share one web process, so each of them hears of its end.
void GtkWindowImpl::on_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
  core::guard_c_callback("view web-process-terminated", [&] {
    auto* w = static_cast<GtkWindowImpl*>(self);
    if (w->destroyed_) return;
    // No document is left for events or scripts until the page is loaded again.
    w->committed_ = false;
    w->loaded_ = false;
    WindowEvent ev{WindowEventKind::PageProcessEnded, w->config_.label};
    switch (reason) {
      case WEBKIT_WEB_PROCESS_CRASHED: ev.reason = "crashed"; break;
      case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: ev.reason = "exceeded memory limit"; break;
      case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: ev.reason = "terminated by API"; break;
      default: ev.reason = "ended (" + std::to_string(static_cast<int>(reason)) + ")"; break;
    }
    w->app_.window_event(ev);
  });
}

gboolean GtkWindowImpl::on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer self) {
  // A request left open would stall the page: one that failed is denied.
  constexpr gboolean kFailed = -1;
  const gboolean handled = core::guard_c_callback("view permission-request", kFailed, [&]() -> gboolean {
    auto* w = static_cast<GtkWindowImpl*>(self);
    bool allow = false;
    if (w->page_trusted()) {
      if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
        auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
        allow = webkit_user_media_permission_is_for_audio_device(media) &&
                !webkit_user_media_permission_is_for_video_device(media);
      } else if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request) || WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) {
        allow = true;
      }
    }
    if (allow) {
      webkit_permission_request_allow(request);
    } else {
      webkit_permission_request_deny(request);
    }
    return TRUE;
  });
  if (handled != kFailed) return handled;
  webkit_permission_request_deny(request);
  return TRUE;
}

namespace {

// A page message's reply and the script context it answers in, held until the bridge's answer ends.
// The bridge may answer on another thread or drop the answer unanswered (a dialog destroyed with
// its window), so the two references are released on the main thread, the only one where WebKit's
// objects may be, and without the application, which may have gone by then.
class PageReply {
 public:
  // Main thread.
  PageReply(WebKitScriptMessageReply* reply, JSCContext* ctx)
      : main_(std::this_thread::get_id()),
        reply_(webkit_script_message_reply_ref(reply)),
        ctx_(JSC_CONTEXT(g_object_ref(ctx))) {}
  ~PageReply() {
    if (std::this_thread::get_id() == main_) return;  // the members release them here
    try {
      post_to_main([reply = reply_.get(), ctx = ctx_.get()] {
        const Reply owned_reply(reply);
        const Context owned_ctx(ctx);
      });
    } catch (...) {  // no memory to post the release: the two references stay
    }
    (void)reply_.release();
    (void)ctx_.release();
  }
  PageReply(const PageReply&) = delete;
  PageReply& operator=(const PageReply&) = delete;

  // Main thread.
  void answer(const std::string& text) const {
    const GRef<JSCValue> v(jsc_value_new_string(ctx_.get(), text.c_str()));
    webkit_script_message_reply_return_value(reply_.get(), v.get());
  }

 private:
  using Reply = core::CHandle<WebKitScriptMessageReply, webkit_script_message_reply_unref>;
  using Context = GRef<JSCContext>;
  std::thread::id main_;
  Reply reply_;
  Context ctx_;
};

}  // namespace

gboolean GtkWindowImpl::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                   gpointer self) {
  return core::guard_c_callback("script message", FALSE, [&]() -> gboolean {
    auto* w = static_cast<GtkWindowImpl*>(self);
    GtkAppImpl& app = w->app_;
    const bool trusted = w->trusted();
    std::string text;
    if (jsc_value_is_string(value)) {
      const core::CHandle<char, g_free> s(jsc_value_to_string(value));
      text = s != nullptr ? s.get() : "";
    }
    auto pending = std::make_shared<const PageReply>(reply, jsc_value_get_context(value));
    app.bridge().handle_message(w->config_.label, trusted, text, [&app, pending](std::string out) {
      app.run_on_main([pending, out = std::move(out)] { pending->answer(out); });
    });
    return TRUE;
  });
}

}  // namespace quillorin::framework::gtk::detail
