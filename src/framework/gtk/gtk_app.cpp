#include "framework/gtk/gtk_app.h"

#include "framework/gtk/gtk_app_impl.h"

#include <iostream>

namespace quillorin::framework::gtk {
namespace detail {

// --- GtkAppImpl ------------------------------------------------------------------------------

core::Result<void> GtkAppImpl::init() {
  assert_main_thread(main_);
  loop_.reset(g_main_loop_new(nullptr, FALSE));
  bridge_.set_expiry_timer(
      [this](std::chrono::milliseconds after) { run_on_main([this, after] { start_bytes_expiry(after); }); });

  // Local storage and the other website data live in the application directory, so the
  // pages' storage persists; without a known directory the session keeps it in memory.
  GRef<WebKitWebsiteDataManager> data;
  auto dir = app_data_dir();
  // What the pages store is the user's alone, as the records beside it are: a storage folder
  // another user owns or may write is not used (the session keeps the storage in memory).
  core::Result<void> storage = dir ? core::check_private_dir(*dir / "webview") : core::ok();
  if (!storage) std::cerr << "web view storage not used: " << storage.error() << '\n';
  if (dir && storage) {
    (void)core::create_private_dir(*dir / "webview");
    const std::string base = (*dir / "webview").string();
    const std::string cache = (*dir / "webview" / "cache").string();
    data.reset(webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                               cache.c_str(), nullptr));
  } else {
    data.reset(webkit_website_data_manager_new_ephemeral());
  }
  context_.reset(webkit_web_context_new_with_website_data_manager(data.get()));
  webkit_web_context_set_cache_model(context_.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  // Secure: the pages need a secure context for the clipboard and the microphone. CORS-enabled:
  // fetch() of the bridge's byte paths from the page's own origin.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
  const std::string scheme(kAppScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_local(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_web_context_register_uri_scheme(
      context_.get(), scheme.c_str(),
      +[](WebKitURISchemeRequest* request, gpointer self) {
        core::guard_c_callback("scheme request", [&] { static_cast<GtkAppImpl*>(self)->serve(request); });
      },
      this, nullptr);
  return core::ok();
}

void GtkAppImpl::run_on_main(std::function<void()> fn) {
  if (on_main_thread()) return fn();
  post_to_main(std::move(fn));
}

core::Result<void> GtkAppImpl::emit(std::string_view event, const core::Json& payload) {
  deliver("", event_script(event, payload, ""));
  tell_listeners(event, payload);
  return core::ok();
}

core::Result<void> GtkAppImpl::emit_to(std::string_view label, std::string_view event, const core::Json& payload) {
  deliver(label, event_script(event, payload, label));
  return core::ok();
}

// Events reach only pages of the app's own origin; a foreign page never hears them.
void GtkAppImpl::deliver(std::string_view target, const std::string& script) {
  run_on_main([this, target = std::string(target), script] {
    if (core::startup_trace_on()) core::startup_mark("deliver " + script.substr(0, 120));
    for (auto& w : windows_as<GtkWindowImpl>()) {
      if ((target.empty() || w->label() == target) && w->committed() && w->trusted()) w->eval_now(script);
    }
  });
}

void GtkAppImpl::end_loop() {
  if (running_) g_main_loop_quit(loop_.get());  // thread-safe
}

std::shared_ptr<GtkWindowImpl> GtkAppImpl::window_of_view(WebKitWebView* view) {
  for (auto& w : windows_as<GtkWindowImpl>()) {
    if (w->view() == view) return w;
  }
  return nullptr;
}

core::Result<std::shared_ptr<Window>> GtkAppImpl::create_window(const WindowConfig& config) {
  return call_main<std::shared_ptr<Window>>([this, config]() -> core::Result<std::shared_ptr<Window>> {
    if (stopped_) return core::err(std::string(kStoppedText));
    Q_TRY_VOID(check_label(config.label));
    auto w = std::make_shared<GtkWindowImpl>(*this, config);
    // Every window of the application runs its page in one web process: the pages are the
    // application's own, and each further process would cost tens of megabytes.
    WebKitWebView* related = nullptr;
    for (auto& other : windows_as<GtkWindowImpl>()) {
      if ((related = other->web_view()) != nullptr) break;
    }
    // Main thread, as every creation: the label checked above is still free.
    Q_TRY_VOID(add_window(w));
    if (auto r = w->build(context_.get(), related); !r) {
      remove_window(*w);
      return std::move(r).take_error();
    }
    return std::shared_ptr<Window>(w);
  });
}

std::optional<Monitor> GtkAppImpl::monitor_of(GdkMonitor* m) const {
  if (m == nullptr) return std::nullopt;
  return platform::gdk::read_monitor(m);
}

core::Result<std::vector<Monitor>> GtkAppImpl::monitors() {
  return call_main<std::vector<Monitor>>([]() -> core::Result<std::vector<Monitor>> {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return core::err("no display");
    std::vector<Monitor> out = platform::gdk::read_monitors(display);
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (out[i].name.empty()) out[i].name = "monitor-" + std::to_string(i);
    }
    // The primary monitor first, as callers take the first as the default.
    std::stable_partition(out.begin(), out.end(), [](const Monitor& m) { return m.primary; });
    return out;
  });
}

core::Result<PhysicalPosition> GtkAppImpl::cursor_position() {
  return call_main<PhysicalPosition>([]() -> core::Result<PhysicalPosition> {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return core::err("no pointer device");
    GdkScreen* screen = nullptr;
    int x = 0;
    int y = 0;
    gdk_device_get_position(pointer, &screen, &x, &y);
    GdkMonitor* m = gdk_display_get_monitor_at_point(display, x, y);
    const int scale = m != nullptr ? static_cast<int>(platform::gdk::read_monitor(m).scale_factor) : 1;
    return PhysicalPosition{x * scale, y * scale};
  });
}

void GtkAppImpl::window_event(WindowEvent& event) {
  assert_main_thread(main_);
  if (stopped_) return;
  call_window_event_handler(event);
  // What the bridge kept for a closed window's page, or for a page whose process ended, has no
  // one left to ask for it.
  if (event.kind == WindowEventKind::Destroyed || event.kind == WindowEventKind::PageProcessEnded) {
    bridge_.drop_window(event.label);
  }
  if (auto payload = window_event_payload(event)) {
    // Window notifications go to every page; each window handle of bridge.js picks its label.
    deliver("", event_script(window_event_name(event.kind), *payload, ""));
  }
}

void GtkAppImpl::start_bytes_expiry(std::chrono::milliseconds after) {
  assert_main_thread(main_);
  if (bytes_expiry_ != 0) g_source_remove(bytes_expiry_);
  bytes_expiry_ = g_timeout_add(
      static_cast<guint>(std::clamp<std::int64_t>(after.count(), 1, G_MAXINT)),
      +[](gpointer self) -> gboolean {
        core::guard_c_callback("bytes expiry", [&] {
          auto* app = static_cast<GtkAppImpl*>(self);
          app->bytes_expiry_ = 0;
          app->bridge_.expire_bytes();
        });
        return G_SOURCE_REMOVE;
      },
      this);
}

void GtkAppImpl::request_close(const std::shared_ptr<GtkWindowImpl>& w, bool ask) {
  assert_main_thread(main_);
  if (w->destroyed()) return;
  if (ask) {
    WindowEvent e{WindowEventKind::CloseRequested, w->label()};
    window_event(e);
    if (e.prevent_close || w->destroyed()) return;
  }
  remove_window(*w);
  // The label is free at once (a dialog may be opened again right away); the GTK objects go
  // on the next loop turn, outside any signal of the webview being destroyed.
  w->tear_down();
  WindowEvent gone{WindowEventKind::Destroyed, w->label()};
  window_event(gone);
}

int GtkAppImpl::run() {
  assert_main_thread(main_);
  if (!start()) return kStartupFailureExitCode;
  const bool exit_asked = exit_code().has_value();
  running_ = true;
  core::startup_mark("main loop");
  if (!exit_asked) g_main_loop_run(loop_.get());
  running_ = false;
  stopped_ = true;

  for (auto& w : take_windows()) std::static_pointer_cast<GtkWindowImpl>(w)->tear_down();
  while (g_main_context_iteration(nullptr, FALSE)) {
  }

  const int code = exit_code().value_or(0);
  if (relaunch_asked() && !argv_.empty()) {
    // In place of this process: same pid, and every close-on-exec descriptor (the
    // single-instance lock among them) is released before the new program starts.
    std::vector<char*> args;
    for (const auto& a : argv_) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(executable_.empty() ? "/proc/self/exe" : executable_.c_str(), args.data());
    std::cerr << "[framework] relaunch failed: " << core::os_error_text(errno) << std::endl;
  }
  return code;
}

core::Result<std::shared_ptr<Tray>> GtkAppImpl::create_tray(TrayConfig config) {
  return call_main<std::shared_ptr<Tray>>([this, config]() mutable -> core::Result<std::shared_ptr<Tray>> {
    Q_TRY_ASSIGN(tray, make_tray(main_, this->config().identifier, std::move(config), xembed_tray_present_));
    return keep_tray(std::move(tray));
  });
}

core::Result<void> GtkAppImpl::open_url(std::string_view url) {
  Q_TRY_VOID(check_opener(url));
  return call_main<std::monostate>([u = std::string(url)]() -> core::Result<std::monostate> {
    Q_TRY_VOID(open_with_default_handler(u));
    return std::monostate{};
  });
}

void GtkAppImpl::open_file_dialog(std::string_view parent_label, const OpenDialogOptions& options,
                                  std::function<void(core::Result<std::vector<std::string>>)> done) {
  run_on_main([this, parent = std::string(parent_label), options, done = std::move(done)]() mutable {
    auto w = window_as<GtkWindowImpl>(parent);
    show_open_dialog(w ? w->gtk_window() : nullptr, options, std::move(done));
  });
}

void GtkAppImpl::save_file_dialog(std::string_view parent_label, const SaveDialogOptions& options,
                                  std::function<void(core::Result<std::optional<std::string>>)> done) {
  run_on_main([this, parent = std::string(parent_label), options, done = std::move(done)]() mutable {
    auto w = window_as<GtkWindowImpl>(parent);
    show_save_dialog(w ? w->gtk_window() : nullptr, options, std::move(done));
  });
}

void GtkAppImpl::message_dialog(std::string_view parent_label, const MessageDialogOptions& options,
                                std::function<void(core::Result<std::string>)> done) {
  run_on_main([this, parent = std::string(parent_label), options, done = std::move(done)]() mutable {
    auto w = window_as<GtkWindowImpl>(parent);
    show_message_dialog(w ? w->gtk_window() : nullptr, options, std::move(done));
  });
}

core::Result<void> GtkAppImpl::notify(const Notification& notification) {
  if (!has_plugin(Plugin::Notification)) return core::err("the notification plugin is not available");
  return call_main<std::monostate>([this, notification]() -> core::Result<std::monostate> {
    Q_TRY_VOID(send_notification(config().product_name, notification));
    return std::monostate{};
  });
}

core::Result<void> GtkAppImpl::relaunch() {
  ask_relaunch();
  return core::ok();
}

}  // namespace detail

using detail::GtkAppImpl;

core::Result<std::unique_ptr<App>> make_app(core::Env& env, AppConfig config, AssetTable assets,
                                            std::vector<std::string> argv, XEmbedTrayProbe xembed_tray_present,
                                            WindowShaper shape_window) {
  // Windows are placed and found through X11 (the desktop functions use X window ids), so GDK
  // takes its X11 backend also inside a Wayland session.
  gdk_set_allowed_backends("x11");
  // The pages paint on the CPU (no GPU compositing), so this process needs no OpenGL of its
  // own: without these switches GDK opens GLX and WebKit an EGL display here, which loads the
  // GL driver (tens of megabytes, with the compiler it links) and, for the DMA-BUF renderer,
  // does it before the web process is even asked for. No DMA-BUF renderer, no GDK GL, and a
  // render device named for WebKit (so it does not open a display to look one up) keep the
  // driver in the web process alone: about 20 MB less over the processes, and the bar shows
  // about 150 ms sooner. A value the user's environment sets wins.
  core::set_library_default(env, "WEBKIT_DISABLE_DMABUF_RENDERER", "1");
  core::set_library_default(env, "GDK_GL", "disable");
  core::set_library_default(env, "WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/null");
  // WebKit's watch of the system's free memory reads /proc/meminfo a byte per call every few
  // seconds here, the largest share of this process's idle time once the bar's polls sleep; the
  // web process keeps watching its own footprint.
  core::set_library_default(env, "WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1");
  // The JavaScript engine's young-generation collections seldom reach what a page lets go of
  // (once the media pipelines of a microphone capture per dictation, hundreds of threads; still,
  // with no capture in the page, some 125 KB a dictation in the web process), so it piled up;
  // with full collections only (the page's heap is a few megabytes, so each one stays short) it
  // is freed at the next collection.
  core::set_library_default(env, "JSC_useGenerationalGC", "0");
  // An environment that asks for no accessibility (NO_AT_BRIDGE=1 turns off GTK's bridge,
  // GTK_A11Y=none is the newer spelling) gets none from WebKit either: it would otherwise ask
  // the session bus for the accessibility bus, which starts its launcher and registry (a second
  // or more before the web process may load the page), and hand it to the web process. The
  // bus address then names no bus, so nothing is asked for; the web process gets none at all.
  if (env.get("NO_AT_BRIDGE") == "1" || env.get("GTK_A11Y") == "none") {
    core::set_library_default(env, "AT_SPI_BUS_ADDRESS", "unix:path=/dev/null");
    core::set_library_default(env, "WEBKIT_A11Y_BUS_ADDRESS", "");
  }
  if (!gtk_init_check(nullptr, nullptr)) return core::err("cannot open the display");
  core::startup_mark("gtk init");
  auto app = std::make_unique<GtkAppImpl>(env, std::move(config), assets, std::move(argv));
  app->set_xembed_tray_probe(std::move(xembed_tray_present));
  app->set_window_shaper(std::move(shape_window));
  Q_TRY_VOID(app->init());
  core::startup_mark("web context");
  return std::unique_ptr<App>(std::move(app));
}

}  // namespace quillorin::framework::gtk
