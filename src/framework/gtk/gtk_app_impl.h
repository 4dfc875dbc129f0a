#pragma once
// What the GTK application's files share: the application and window classes, and the names
// their halves (gtk_app.cpp, gtk_window.cpp, gtk_scheme.cpp) use on each other. Internal to
// framework/gtk.

#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/c_callback.h"
#include "core/c_handle.h"
#include "core/fs.h"
#include "core/start_path.h"
#include "core/paths.h"
#include "core/startup_trace.h"
#include "framework/app_core.h"
#include "framework/capability.h"
#include "framework/gtk/gtk_app.h"
#include "framework/gtk/gtk_support.h"
#include "framework/page_bridge.h"
#include "platform/gdk/gdk_monitors.h"

namespace quillorin::framework::gtk::detail {

using core::Json;

constexpr const char* kMessageHandler = "quillorin";
constexpr std::string_view kStoppedText = "the application has exited";

inline std::string closed_text(const std::string& label) { return "the window `" + label + "` is closed"; }

inline std::int32_t round_i32(double v) { return static_cast<std::int32_t>(std::lround(v)); }

/// The message handler's script world, and the two scripts every app page gets (gtk_window.cpp).
extern const char* const kBridgeWorld;
std::string bootstrap_script(const std::string& label);
std::string bridge_world_script();

class GtkAppImpl;

/// One window: a GtkWindow holding a WebKitWebView. The GTK objects are touched on the main
/// thread only; the public members marshal there (inline when already on it) and wait.
class GtkWindowImpl : public Window, public std::enable_shared_from_this<GtkWindowImpl> {
 public:
  GtkWindowImpl(GtkAppImpl& app, WindowConfig config) : app_(app), config_(std::move(config)) {}

  const std::string& label() const override { return config_.label; }
  core::Result<PhysicalPosition> outer_position() const override;
  core::Result<PhysicalPosition> inner_position() const override;
  core::Result<PhysicalSize> outer_size() const override;
  core::Result<PhysicalSize> inner_size() const override;
  core::Result<double> scale_factor() const override;
  core::Result<std::optional<Monitor>> current_monitor() const override;
  core::Result<bool> is_visible() const override;
  core::Result<bool> is_minimized() const override;
  core::Result<bool> is_focused() const override;
  core::Result<bool> is_focusable() const override;
  core::Result<void> show() override;
  core::Result<void> hide() override;
  core::Result<void> close() override;
  core::Result<void> destroy() override;
  core::Result<void> set_focus() override;
  core::Result<void> unminimize() override;
  core::Result<void> set_position(PhysicalPosition p) override;
  core::Result<void> set_position_logical(LogicalPosition p) override;
  core::Result<void> set_size(PhysicalSize s) override;
  core::Result<void> set_size_logical(LogicalSize s) override;
  core::Result<void> set_always_on_top(bool on) override;
  core::Result<void> set_minimizable(bool on) override;
  core::Result<void> set_focusable(bool on) override;
  core::Result<void> start_dragging() override;
  core::Result<void> eval(std::string_view script) override;
  core::Result<void> reload() override;
  core::Result<void> emit(std::string_view event, const core::Json& payload) override;
  std::uint64_t native_handle() const override { return xid_.load(); }

  /// Main thread: builds the GTK objects and starts loading the page.
  /// `related`: a view of another window whose web process this one shares (nullptr for a new one).
  core::Result<void> build(WebKitWebContext* context, WebKitWebView* related);
  WebKitWebView* web_view() const { return destroyed_ ? nullptr : view_; }
  /// Main thread: whether the page now shown is of the app's own origin.
  bool page_trusted() const;
  /// Main thread: whether the page's calls are taken and events reach it: the window is still
  /// the app's (not destroyed) and its page of the app's own origin.
  bool trusted() const { return !destroyed_ && page_trusted(); }
  /// Main thread: evaluates without waiting for the result.
  void eval_now(const std::string& script);
  /// Main thread: hides the window and frees its GTK objects on the next loop turn.
  void tear_down();
  bool destroyed() const { return destroyed_.load(); }
  WebKitWebView* view() const { return view_; }
  GtkWindow* gtk_window() const { return GTK_WINDOW(window_); }

 private:
  template <class T, class F>
  core::Result<T> on_main(F f) const;
  core::Result<void> act(std::function<void(GtkWindowImpl&)> f);
  int scale() const;
  PhysicalPosition outer_position_now() const;
  PhysicalSize inner_size_now() const;
  void apply_functions();
  void set_size_now(int w, int h);
  void move_now(int x, int y);
  void fix_size_hints(int w, int h);

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer self);
  static void on_scale(GObject*, GParamSpec*, gpointer self);
  // A transparent window's frames (gtk_window_frame.cpp).
  static gboolean on_draw(GtkWidget*, cairo_t*, gpointer self);
  static void on_invalidate(GdkWindow*, cairo_region_t*);
  static void on_composited_changed(GdkScreen*, gpointer self);
  static void on_frame(GObject* view, GAsyncResult* result, gpointer weak_self);
  /// Main thread, once the window is realized: frames follow the page from now on.
  void start_frames();
  /// Main thread: no frame is taken or shown any more.
  void stop_frames();
  void take_frame();
  void show_frame();
  bool see_through() const;
  void fit_page_zoom();
  static void on_page_width(GObject* view, GAsyncResult* result, gpointer weak_self);
  /// Main thread: the window's bounding shape becomes `rects` (device pixels).
  void set_shape(std::vector<platform::Rect> rects);
  static gboolean on_button_press(GtkWidget*, GdkEventButton*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
  static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest*, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static void on_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);

  GtkAppImpl& app_;
  const WindowConfig config_;
  std::atomic<bool> destroyed_{false};
  std::atomic<std::uint64_t> xid_{0};
  // Main thread only.
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::string expected_uri_;
  /// The page the window was built with, for reload().
  std::string page_uri_;
  bool minimizable_ = true;
  // A transparent window shows the last rendering of its page (`frame_`, with its alpha) as
  // `shown_`, and takes the shape of what that shows (the last shape applied, to skip unchanged
  // ones). `frame_wanted_`: the page changed since the last rendering was asked for;
  // `frame_pending_`: one is on its way; `redrawing_`: the window's own redraw is being asked
  // for, which is no change of the page.
  using Surface = core::CHandle<cairo_surface_t, cairo_surface_destroy>;
  Surface frame_;
  Surface shown_;
  bool frame_wanted_ = false;
  bool frame_pending_ = false;
  bool redrawing_ = false;
  GRef<GCancellable> frames_cancel_;
  // The view's width (GDK units) for which the page's CSS pixel was last found to be one of the
  // window's pixels, and whether that is being asked.
  int zoom_fitted_for_ = 0;
  bool zoom_asking_ = false;
  std::optional<std::vector<platform::Rect>> shape_;
  std::optional<PhysicalPosition> last_position_;
  std::optional<PhysicalSize> last_size_;
  // Where the window was asked to go while it was not shown (GDK units): once it is mapped, a
  // window manager that put it elsewhere (i3 offsets a new window by the frame it would have
  // drawn; a re-shown one may be placed afresh) is overruled once.
  std::optional<std::pair<int, int>> place_when_mapped_;
  std::optional<std::chrono::steady_clock::time_point> first_mapped_configure_;
  int last_scale_ = 1;
  // The last button press on the web view, kept whole: a native drag starts from it, and the
  // release handed to the view when the drag begins is made from it.
  std::unique_ptr<GdkEvent, decltype(&gdk_event_free)> last_press_{nullptr, &gdk_event_free};
  // Scripts asked for before the first page finished loading would reach the blank document
  // that precedes it and be lost; they wait for the page instead.
  bool loaded_ = false;
  bool committed_ = false;
  std::vector<std::string> pending_evals_;

 public:
  /// Main thread: whether events can reach the page now (its document is committed).
  bool committed() const { return committed_; }
};

/// The application on GTK, on the shared AppCore (the windows by label, listeners, handlers, exit
/// and relaunch, plugins, the start): its own are the loop, the web context and its scheme, the
/// page bridge and the windows' GTK objects. Built and run on the main thread; see framework::App
/// for which members other threads may call.
class GtkAppImpl : public AppCore {
 public:
  GtkAppImpl(core::Env& env, AppConfig config, AssetTable assets, std::vector<std::string> argv)
      : AppCore(env, std::move(config)),
        content_security_policy_(page_content_security_policy(this->config().connect_origins)),
        assets_(assets),
        argv_(std::move(argv)),
        executable_(core::start_executable_path().string()),
        main_(std::this_thread::get_id()),
        bridge_(*this) {}
  ~GtkAppImpl() override {
    if (bytes_expiry_ != 0) g_source_remove(bytes_expiry_);
  }
  GtkAppImpl(const GtkAppImpl&) = delete;
  GtkAppImpl& operator=(const GtkAppImpl&) = delete;

  core::Result<void> init();
  /// Before init().
  void set_xembed_tray_probe(XEmbedTrayProbe probe) { xembed_tray_present_ = std::move(probe); }
  /// Before init().
  void set_window_shaper(WindowShaper shaper) { shape_window_ = std::move(shaper); }
  /// Main thread: the shaper the composition root gave (may be empty).
  const WindowShaper& window_shaper() const { return shape_window_; }

  core::Result<void> emit(std::string_view event, const core::Json& payload) override;
  core::Result<void> emit_to(std::string_view label, std::string_view event, const core::Json& payload) override;
  void run_on_main(std::function<void()> fn) override;
  bool on_main_thread() const override { return std::this_thread::get_id() == main_; }
  core::Result<std::shared_ptr<Window>> create_window(const WindowConfig& config) override;
  core::Result<std::vector<Monitor>> monitors() override;
  core::Result<PhysicalPosition> cursor_position() override;

  void set_command_handler(CommandHandler handler) override { bridge_.set_command_handler(std::move(handler)); }
  int run() override;
  core::Result<std::shared_ptr<Tray>> create_tray(TrayConfig config) override;
  core::Result<void> open_url(std::string_view url) override;
  void open_file_dialog(std::string_view parent_label, const OpenDialogOptions& options,
                        std::function<void(core::Result<std::vector<std::string>>)> done) override;
  void save_file_dialog(std::string_view parent_label, const SaveDialogOptions& options,
                        std::function<void(core::Result<std::optional<std::string>>)> done) override;
  void message_dialog(std::string_view parent_label, const MessageDialogOptions& options,
                      std::function<void(core::Result<std::string>)> done) override;
  core::Result<void> notify(const Notification& notification) override;
  core::Result<void> relaunch() override;

  /// Runs `f` on the main thread and answers its result; from another thread it waits, and
  /// answers kStoppedText once the loop has ended.
  template <class T>
  core::Result<T> call_main(std::function<core::Result<T>()> f);

  // For the windows, main thread.
  std::thread::id main_thread() const { return main_; }
  PageBridge& bridge() { return bridge_; }
  void window_event(WindowEvent& event);
  void request_close(const std::shared_ptr<GtkWindowImpl>& w, bool ask);
  std::shared_ptr<GtkWindowImpl> window_of_view(WebKitWebView* view);
  void serve(WebKitURISchemeRequest* request);
  std::optional<Monitor> monitor_of(GdkMonitor* m) const;
  const Image& icon() const { return config().default_window_icon; }
  bool stopped() const { return stopped_.load(); }

 private:
  void end_loop() override;
  void deliver(std::string_view target, const std::string& script);
  void serve_bytes(WebKitURISchemeRequest* request, const std::string& path);
  /// Main thread: (re)starts the one timer that drops the bridge's expired byte lists.
  void start_bytes_expiry(std::chrono::milliseconds after);

  /// What every response of the app's scheme carries.
  const std::string content_security_policy_;
  const AssetTable assets_;
  const std::vector<std::string> argv_;
  /// The program's path at start: a relaunch after an update starts the file installed there,
  /// not the replaced image that /proc/self/exe still names. Empty when unknown.
  const std::string executable_;
  const std::thread::id main_;
  XEmbedTrayProbe xembed_tray_present_;
  WindowShaper shape_window_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stopped_{false};
  core::CHandle<GMainLoop, g_main_loop_unref> loop_;
  core::CHandle<WebKitWebContext, g_object_unref> context_;
  PageBridge bridge_;
  guint bytes_expiry_ = 0;  // main thread
};

template <class T>
core::Result<T> GtkAppImpl::call_main(std::function<core::Result<T>()> f) {
  if (on_main_thread()) return f();
  if (stopped_) return core::err(std::string(kStoppedText));
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<core::Result<T>> result;
  };
  auto slot = std::make_shared<Slot>();
  post_to_main([slot, f = std::move(f)] {
    auto r = f();
    std::lock_guard lock(slot->mu);
    slot->result.emplace(std::move(r));
    slot->cv.notify_all();
  });
  std::unique_lock lock(slot->mu);
  while (!slot->result) {
    if (slot->cv.wait_for(lock, std::chrono::milliseconds(50)) == std::cv_status::timeout && stopped_) {
      return core::err(std::string(kStoppedText));
    }
  }
  return std::move(*slot->result);
}

}  // namespace quillorin::framework::gtk::detail
