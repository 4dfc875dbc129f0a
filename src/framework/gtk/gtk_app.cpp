#include "framework/gtk/gtk_app.h"

#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <iostream>
#include <map>
#include <mutex>

#include "core/c_callback.h"
#include "core/c_handle.h"
#include "core/fs.h"
#include "core/paths.h"
#include "core/startup_trace.h"
#include "framework/capability.h"
#include "framework/gtk/gtk_support.h"
#include "framework/page_bridge.h"
#include "platform/gdk/gdk_monitors.h"

namespace quillorin::framework::gtk {
namespace {

using core::Json;

constexpr const char* kMessageHandler = "quillorin";
constexpr std::string_view kStoppedText = "the application has exited";

std::string closed_text(const std::string& label) { return "the window `" + label + "` is closed"; }

std::int32_t round_i32(double v) { return static_cast<std::int32_t>(std::lround(v)); }

// The message handler lives in a script world of its own, reached only by the bridge script
// that runs in that world of the top frame: no frame inside an app window (a document the
// page wrote into, a frame that navigated elsewhere) has a handler to post to.
constexpr const char* kBridgeWorld = "quillorin-bridge";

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
         "deliver:function(e){if(sink)sink(e);},attach:function(f){sink=f;}})});})();";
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
  core::Result<void> emit(std::string_view event, const core::Json& payload) override;
  std::uint64_t native_handle() const override { return xid_.load(); }

  /// Main thread: builds the GTK objects and starts loading the page.
  /// `related`: a view of another window whose web process this one shares (nullptr for a new one).
  core::Result<void> build(WebKitWebContext* context, WebKitWebView* related);
  WebKitWebView* web_view() const { return destroyed_ ? nullptr : view_; }
  /// Main thread: whether the page now shown is of the app's own origin.
  bool page_trusted() const;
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
  void fix_size_hints(int w, int h);

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer self);
  static void on_scale(GObject*, GParamSpec*, gpointer self);
  static gboolean on_button_press(GtkWidget*, GdkEventButton*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
  static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest*, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);

  GtkAppImpl& app_;
  const WindowConfig config_;
  std::atomic<bool> destroyed_{false};
  std::atomic<std::uint64_t> xid_{0};
  // Main thread only.
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::string expected_uri_;
  bool minimizable_ = true;
  std::optional<PhysicalPosition> last_position_;
  std::optional<PhysicalSize> last_size_;
  int last_scale_ = 1;
  struct Press {
    guint button;
    double x_root;
    double y_root;
    guint32 time;
  };
  std::optional<Press> last_press_;
  // Scripts asked for before the first page finished loading would reach the blank document
  // that precedes it and be lost; they wait for the page instead.
  bool loaded_ = false;
  bool committed_ = false;
  std::vector<std::string> pending_evals_;

 public:
  /// Main thread: whether events can reach the page now (its document is committed).
  bool committed() const { return committed_; }
};

/// The application on GTK. Built and run on the main thread; see framework::App for which
/// members other threads may call.
class GtkAppImpl : public App {
 public:
  GtkAppImpl(core::Env& env, AppConfig config, AssetTable assets, std::vector<std::string> argv)
      : env_(env),
        config_(std::move(config)),
        assets_(assets),
        argv_(std::move(argv)),
        main_(std::this_thread::get_id()),
        plugins_(config_.plugins),
        bridge_(*this) {}
  ~GtkAppImpl() override = default;
  GtkAppImpl(const GtkAppImpl&) = delete;
  GtkAppImpl& operator=(const GtkAppImpl&) = delete;

  core::Result<void> init();
  /// Before init().
  void set_xembed_tray_probe(XEmbedTrayProbe probe) { xembed_tray_present_ = std::move(probe); }

  core::Env& env() override { return env_; }
  core::Result<std::filesystem::path> app_data_dir() const override { return core::resolve_app_data_dir(env_); }
  core::Result<void> emit(std::string_view event, const core::Json& payload) override;
  core::Result<void> emit_to(std::string_view label, std::string_view event, const core::Json& payload) override;
  void exit(int code) override;
  void run_on_main(std::function<void()> fn) override;
  bool on_main_thread() const override { return std::this_thread::get_id() == main_; }
  std::shared_ptr<Window> get_window(std::string_view label) override;
  std::vector<std::shared_ptr<Window>> windows() override;
  core::Result<std::shared_ptr<Window>> create_window(const WindowConfig& config) override;
  core::Result<std::vector<Monitor>> monitors() override;
  core::Result<PhysicalPosition> cursor_position() override;
  std::uint64_t listen(std::string_view event, std::function<void(const core::Json&)> fn) override;
  void unlisten(std::uint64_t id) override;

  const AppConfig& config() const override { return config_; }
  void set_command_handler(CommandHandler handler) override { bridge_.set_command_handler(std::move(handler)); }
  void set_window_event_handler(WindowEventHandler handler) override {
    std::lock_guard lock(mu_);
    window_event_handler_ = std::move(handler);
  }
  void set_setup_hook(SetupHook hook) override {
    std::lock_guard lock(mu_);
    setup_hook_ = std::move(hook);
  }
  int run() override;
  core::Result<void> register_plugin(Plugin plugin) override;
  bool has_plugin(Plugin plugin) const override;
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
  const Image& icon() const { return config_.default_window_icon; }
  bool stopped() const { return stopped_.load(); }

 private:
  void deliver(std::string_view target, const std::string& script);
  void serve_bytes(WebKitURISchemeRequest* request, const std::string& path);

  core::Env& env_;
  const AppConfig config_;
  const AssetTable assets_;
  const std::vector<std::string> argv_;
  const std::thread::id main_;
  mutable std::mutex mu_;
  PluginSet plugins_;
  std::map<std::string, std::shared_ptr<GtkWindowImpl>, std::less<>> windows_;
  std::map<std::uint64_t, std::pair<std::string, std::function<void(const core::Json&)>>> listeners_;
  std::uint64_t next_listener_ = 1;
  WindowEventHandler window_event_handler_;
  SetupHook setup_hook_;
  std::vector<std::shared_ptr<Tray>> trays_;
  XEmbedTrayProbe xembed_tray_present_;
  std::optional<int> exit_code_;
  bool relaunch_ = false;
  std::atomic<bool> running_{false};
  std::atomic<bool> stopped_{false};
  core::CHandle<GMainLoop, g_main_loop_unref> loop_;
  core::CHandle<WebKitWebContext, g_object_unref> context_;
  PageBridge bridge_;
};

// --- GtkAppImpl ------------------------------------------------------------------------------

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

core::Result<void> GtkAppImpl::init() {
  assert_main_thread(main_);
  loop_.reset(g_main_loop_new(nullptr, FALSE));

  // Local storage and the other website data live in the application directory, so the
  // pages' storage persists; without a known directory the session keeps it in memory.
  WebKitWebsiteDataManager* data = nullptr;
  if (auto dir = app_data_dir(); dir) {
    const std::string base = (*dir / "webview").string();
    const std::string cache = (*dir / "webview" / "cache").string();
    data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(),
                                           nullptr);
  } else {
    data = webkit_website_data_manager_new_ephemeral();
  }
  context_.reset(webkit_web_context_new_with_website_data_manager(data));
  g_object_unref(data);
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
  std::vector<std::function<void(const core::Json&)>> to_call;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, l] : listeners_) {
      if (l.first == event) to_call.push_back(l.second);
    }
  }
  for (auto& fn : to_call) fn(payload);
  return core::ok();
}

core::Result<void> GtkAppImpl::emit_to(std::string_view label, std::string_view event, const core::Json& payload) {
  deliver(label, event_script(event, payload, label));
  return core::ok();
}

// Events reach only pages of the app's own origin; a foreign page never hears them.
void GtkAppImpl::deliver(std::string_view target, const std::string& script) {
  run_on_main([this, target = std::string(target), script] {
    std::vector<std::shared_ptr<GtkWindowImpl>> targets;
    {
      std::lock_guard lock(mu_);
      for (auto& [label, w] : windows_) {
        if (target.empty() || label == target) targets.push_back(w);
      }
    }
    for (auto& w : targets) {
      if (!w->destroyed() && w->committed() && w->page_trusted()) w->eval_now(script);
    }
  });
}

void GtkAppImpl::exit(int code) {
  {
    std::lock_guard lock(mu_);
    if (!exit_code_) exit_code_ = code;
  }
  if (running_) g_main_loop_quit(loop_.get());  // thread-safe
}

std::shared_ptr<Window> GtkAppImpl::get_window(std::string_view label) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Window>> GtkAppImpl::windows() {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<Window>> out;
  for (auto& [label, w] : windows_) out.push_back(w);
  return out;
}

std::shared_ptr<GtkWindowImpl> GtkAppImpl::window_of_view(WebKitWebView* view) {
  std::lock_guard lock(mu_);
  for (auto& [label, w] : windows_) {
    if (w->view() == view) return w;
  }
  return nullptr;
}

core::Result<std::shared_ptr<Window>> GtkAppImpl::create_window(const WindowConfig& config) {
  return call_main<std::shared_ptr<Window>>([this, config]() -> core::Result<std::shared_ptr<Window>> {
    if (stopped_) return core::err(std::string(kStoppedText));
    {
      std::lock_guard lock(mu_);
      if (windows_.count(config.label) != 0) {
        return core::err("a window with label `" + config.label + "` already exists");
      }
    }
    if (config.label.empty()) return core::err("a window needs a label");
    auto w = std::make_shared<GtkWindowImpl>(*this, config);
    // Every window of the application runs its page in one web process: the pages are the
    // application's own, and each further process would cost tens of megabytes.
    WebKitWebView* related = nullptr;
    {
      std::lock_guard lock(mu_);
      for (auto& [label, other] : windows_) {
        if ((related = other->web_view()) != nullptr) break;
      }
      windows_.emplace(config.label, w);
    }
    if (auto r = w->build(context_.get(), related); !r) {
      std::lock_guard lock(mu_);
      windows_.erase(config.label);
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

std::uint64_t GtkAppImpl::listen(std::string_view event, std::function<void(const core::Json&)> fn) {
  std::lock_guard lock(mu_);
  auto id = next_listener_++;
  listeners_.emplace(id, std::make_pair(std::string(event), std::move(fn)));
  return id;
}

void GtkAppImpl::unlisten(std::uint64_t id) {
  std::lock_guard lock(mu_);
  listeners_.erase(id);
}

void GtkAppImpl::window_event(WindowEvent& event) {
  assert_main_thread(main_);
  if (stopped_) return;
  WindowEventHandler handler;
  {
    std::lock_guard lock(mu_);
    handler = window_event_handler_;
  }
  if (handler) handler(event);
  if (auto payload = window_event_payload(event)) {
    // Window notifications go to every page; each window handle of bridge.js picks its label.
    deliver("", event_script(window_event_name(event.kind), *payload, ""));
  }
}

void GtkAppImpl::request_close(const std::shared_ptr<GtkWindowImpl>& w, bool ask) {
  assert_main_thread(main_);
  if (w->destroyed()) return;
  if (ask) {
    WindowEvent e{WindowEventKind::CloseRequested, w->label()};
    window_event(e);
    if (e.prevent_close || w->destroyed()) return;
  }
  {
    std::lock_guard lock(mu_);
    auto it = windows_.find(w->label());
    if (it != windows_.end() && it->second == w) windows_.erase(it);
  }
  // The label is free at once (a dialog may be opened again right away); the GTK objects go
  // on the next loop turn, outside any signal of the webview being destroyed.
  w->tear_down();
  WindowEvent gone{WindowEventKind::Destroyed, w->label()};
  window_event(gone);
}

int GtkAppImpl::run() {
  assert_main_thread(main_);
  auto fail = [](const std::string& text) {
    std::cerr << "Failed to setup app: " << text << std::endl;
    return kStartupFailureExitCode;
  };
  SetupHook hook;
  {
    std::lock_guard lock(mu_);
    hook = setup_hook_;
  }
  if (auto started = create_windows_and_run_setup(*this, config_.windows, hook); !started) {
    return fail(started.error());
  }
  bool exit_asked = false;
  {
    std::lock_guard lock(mu_);
    exit_asked = exit_code_.has_value();
  }
  running_ = true;
  core::startup_mark("main loop");
  if (!exit_asked) g_main_loop_run(loop_.get());
  running_ = false;
  stopped_ = true;

  std::vector<std::shared_ptr<GtkWindowImpl>> left;
  {
    std::lock_guard lock(mu_);
    for (auto& [label, w] : windows_) left.push_back(w);
    windows_.clear();
  }
  for (auto& w : left) w->tear_down();
  while (g_main_context_iteration(nullptr, FALSE)) {
  }

  int code = 0;
  bool relaunch = false;
  {
    std::lock_guard lock(mu_);
    code = exit_code_.value_or(0);
    relaunch = relaunch_;
  }
  if (relaunch && !argv_.empty()) {
    // In place of this process: same pid, and every close-on-exec descriptor (the
    // single-instance lock among them) is released before the new program starts.
    std::vector<char*> args;
    for (const auto& a : argv_) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv("/proc/self/exe", args.data());
    std::cerr << "[framework] relaunch failed: " << core::os_error_text(errno) << std::endl;
  }
  return code;
}

core::Result<void> GtkAppImpl::register_plugin(Plugin plugin) {
  std::lock_guard lock(mu_);
  return plugins_.add(plugin);
}

bool GtkAppImpl::has_plugin(Plugin plugin) const {
  std::lock_guard lock(mu_);
  return plugins_.contains(plugin);
}

core::Result<std::shared_ptr<Tray>> GtkAppImpl::create_tray(TrayConfig config) {
  return call_main<std::shared_ptr<Tray>>([this, config]() mutable -> core::Result<std::shared_ptr<Tray>> {
    Q_TRY_ASSIGN(tray, make_tray(main_, config_.identifier, std::move(config), xembed_tray_present_));
    std::lock_guard lock(mu_);
    trays_.push_back(tray);
    return tray;
  });
}

core::Result<void> GtkAppImpl::open_url(std::string_view url) {
  if (!opener_scope_allows(config_.capability, url)) return core::err("Not allowed to open url " + std::string(url));
  return call_main<std::monostate>([u = std::string(url)]() -> core::Result<std::monostate> {
    Q_TRY_VOID(open_with_default_handler(u));
    return std::monostate{};
  });
}

void GtkAppImpl::open_file_dialog(std::string_view parent_label, const OpenDialogOptions& options,
                                  std::function<void(core::Result<std::vector<std::string>>)> done) {
  run_on_main([this, parent = std::string(parent_label), options, done = std::move(done)]() mutable {
    auto w = std::static_pointer_cast<GtkWindowImpl>(get_window(parent));
    show_open_dialog(w ? w->gtk_window() : nullptr, options, std::move(done));
  });
}

void GtkAppImpl::save_file_dialog(std::string_view parent_label, const SaveDialogOptions& options,
                                  std::function<void(core::Result<std::optional<std::string>>)> done) {
  run_on_main([this, parent = std::string(parent_label), options, done = std::move(done)]() mutable {
    auto w = std::static_pointer_cast<GtkWindowImpl>(get_window(parent));
    show_save_dialog(w ? w->gtk_window() : nullptr, options, std::move(done));
  });
}

void GtkAppImpl::message_dialog(std::string_view parent_label, const MessageDialogOptions& options,
                                std::function<void(core::Result<std::string>)> done) {
  run_on_main([this, parent = std::string(parent_label), options, done = std::move(done)]() mutable {
    auto w = std::static_pointer_cast<GtkWindowImpl>(get_window(parent));
    show_message_dialog(w ? w->gtk_window() : nullptr, options, std::move(done));
  });
}

core::Result<void> GtkAppImpl::notify(const Notification& notification) {
  if (!has_plugin(Plugin::Notification)) return core::err("the notification plugin is not available");
  return call_main<std::monostate>([this, notification]() -> core::Result<std::monostate> {
    Q_TRY_VOID(send_notification(config_.product_name, notification));
    return std::monostate{};
  });
}

core::Result<void> GtkAppImpl::relaunch() {
  {
    std::lock_guard lock(mu_);
    relaunch_ = true;
  }
  exit(0);
  return core::ok();
}

namespace {

// WebKit reads a scheme response 8 KiB at a time and sends each piece to the web process as one
// IPC message. Over its Unix socket a message beyond 4 KiB travels in a shared-memory segment
// of its own, created, mapped and unmapped on both sides for every piece, which costs far more
// than the bytes themselves (each unmap is a TLB shootdown). Reads of at most this many bytes
// keep every piece inside its socket message: a recording reaches the page several times sooner.
constexpr gsize kResponseReadLimit = 3840;

// A memory stream whose reads answer at most kResponseReadLimit bytes. It stays pollable, so
// WebKit's asynchronous reads complete on the main loop without a helper thread.
struct QuillorinResponseStream {
  GMemoryInputStream parent;
};
struct QuillorinResponseStreamClass {
  GMemoryInputStreamClass parent_class;
};
G_DEFINE_TYPE(QuillorinResponseStream, quillorin_response_stream, G_TYPE_MEMORY_INPUT_STREAM)

gssize response_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable,
                            GError** error) {
  return G_INPUT_STREAM_CLASS(quillorin_response_stream_parent_class)
      ->read_fn(stream, buffer, std::min(count, kResponseReadLimit), cancellable, error);
}

void quillorin_response_stream_class_init(QuillorinResponseStreamClass* klass) {
  G_INPUT_STREAM_CLASS(klass)->read_fn = response_stream_read;
}

void quillorin_response_stream_init(QuillorinResponseStream*) {}

using Body = std::shared_ptr<const std::vector<std::uint8_t>>;

// The stream's one GBytes shares the body, never copies it.
void finish(WebKitURISchemeRequest* request, int status, const char* mime, Body body) {
  auto* owned = new Body(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func((*owned)->data(), (*owned)->size(),
                                             +[](gpointer p) { delete static_cast<Body*>(p); }, owned);
  GInputStream* stream = G_INPUT_STREAM(g_object_new(quillorin_response_stream_get_type(), nullptr));
  g_memory_input_stream_add_bytes(G_MEMORY_INPUT_STREAM(stream), bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, mime);
  // Module scripts and fetch() load in CORS mode even from the page's own origin on a custom
  // scheme; only that origin is named.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(kAppOrigin).c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  soup_message_headers_append(headers, "Content-Security-Policy", std::string(kPageContentSecurityPolicy).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void finish(WebKitURISchemeRequest* request, int status, const char* mime, std::vector<std::uint8_t> body) {
  finish(request, status, mime, std::make_shared<const std::vector<std::uint8_t>>(std::move(body)));
}

void finish_text(WebKitURISchemeRequest* request, int status, std::string_view text) {
  finish(request, status, "text/plain", std::vector<std::uint8_t>(text.begin(), text.end()));
}

// The body is already in memory (the page sent it whole), so a blocking read is brief.
std::vector<std::uint8_t> read_all(GInputStream* stream, std::size_t expected) {
  std::vector<std::uint8_t> out;
  if (stream == nullptr) return out;
  // The announced length only sizes the first buffer, and within reason.
  constexpr std::size_t kMaxFirst = 256u << 20;
  out.resize(expected > 0 && expected <= kMaxFirst ? expected : 64 * 1024);
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2);
    gssize n = g_input_stream_read(stream, out.data() + used, out.size() - used, nullptr, nullptr);
    if (n <= 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.resize(used);
  return out;
}

}  // namespace

void GtkAppImpl::serve(WebKitURISchemeRequest* request) {
  assert_main_thread(main_);
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  if (!is_app_origin_uri(uri)) return finish_text(request, 404, "Not Found");
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  const std::string path = raw_path != nullptr ? raw_path : "/";
  if (path == kBytesPath || path.rfind(std::string(kBytesPath) + "/", 0) == 0) return serve_bytes(request, path);

  core::startup_mark("serve " + path);
  const Asset* asset = find_asset(assets_, request_path(path));
  if (asset == nullptr) return finish_text(request, 404, "Not Found");
  auto bytes = decompress_asset(*asset);
  if (!bytes) return finish_text(request, 500, bytes.error());
  finish(request, 200, std::string(asset->mime_type).c_str(), std::move(*bytes));
}

// The byte paths answer only pages of the app's origin in windows the app created, as the
// message handler does.
void GtkAppImpl::serve_bytes(WebKitURISchemeRequest* request, const std::string& path) {
  auto w = window_of_view(webkit_uri_scheme_request_get_web_view(request));
  bool trusted = w && !w->destroyed() && w->page_trusted();
  std::size_t length = 0;
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request); headers != nullptr) {
    const char* origin = soup_message_headers_get_one(headers, "Origin");
    if (origin != nullptr && std::string_view(origin) != kAppOrigin) trusted = false;
    length = static_cast<std::size_t>(std::max<goffset>(0, soup_message_headers_get_content_length(headers)));
  }
  if (!trusted) return finish_text(request, 403, kForeignCallerText);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const std::string_view m = method != nullptr ? method : "GET";
  if (m == "POST" && path == kBytesPath) {
    GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
    auto bytes = read_all(body, length);
    if (body != nullptr) g_object_unref(body);
    const std::string token = bridge_.put_bytes(w->label(), std::move(bytes));
    const std::string json = core::write_json_compact(Json{{"token", token}});
    return finish(request, 200, "application/json", std::vector<std::uint8_t>(json.begin(), json.end()));
  }
  if (m == "GET" && path.size() > kBytesPath.size() + 1) {
    auto bytes = bridge_.fetch_bytes(w->label(), std::string_view(path).substr(kBytesPath.size() + 1));
    if (!bytes) return finish_text(request, 404, kBytesGoneText);
    return finish(request, 200, "application/octet-stream", std::move(bytes));
  }
  finish_text(request, 405, "Method Not Allowed");
}

// --- GtkWindowImpl ---------------------------------------------------------------------------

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

core::Result<void> GtkWindowImpl::set_position(PhysicalPosition p) {
  return act([p](GtkWindowImpl& w) {
    const double s = w.scale();
    gtk_window_move(GTK_WINDOW(w.window_), round_i32(p.x / s), round_i32(p.y / s));
    gdk_display_flush(gtk_widget_get_display(w.window_));
  });
}

core::Result<void> GtkWindowImpl::set_position_logical(LogicalPosition p) {
  return act([p](GtkWindowImpl& w) {
    gtk_window_move(GTK_WINDOW(w.window_), round_i32(p.x), round_i32(p.y));
    gdk_display_flush(gtk_widget_get_display(w.window_));
  });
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
    const auto& p = *w.last_press_;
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
    GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_));
    if (visual != nullptr) gtk_widget_set_visual(window_, visual);
    gtk_widget_set_app_paintable(window_, TRUE);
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
  } else if (c.center) {
    gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  }
  if (GdkPixbuf* icon = pixbuf_from_image(app_.icon()); icon != nullptr) {
    gtk_window_set_icon(win, icon);
    g_object_unref(icon);
  }

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  const char* allow[] = {"quillorin://*/*", nullptr};
  auto add_script = [&](const std::string& source) {
    WebKitUserScript* s = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(ucm, s);
    webkit_user_script_unref(s);
  };
  add_script(bootstrap_script(c.label));
  for (const auto& s : c.init_scripts) add_script(s);
  {
    WebKitUserScript* s =
        webkit_user_script_new_for_world(bridge_world_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, allow, nullptr);
    webkit_user_content_manager_add_script(ucm, s);
    webkit_user_script_unref(s);
  }
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kMessageHandler, kBridgeWorld);
  g_signal_connect(ucm, (std::string("script-message-with-reply-received::") + kMessageHandler).c_str(),
                   G_CALLBACK(on_message), this);

  WebKitSettings* settings = webkit_settings_new();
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
  g_object_unref(settings);
  g_object_unref(ucm);
  if (c.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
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

  gtk_widget_realize(window_);
  apply_functions();
  xid_ = platform::gdk::native_window_id(gtk_widget_get_window(window_));
  last_scale_ = scale();
  gtk_widget_show(GTK_WIDGET(view_));

  // An address without a scheme is a page of the asset table.
  expected_uri_ =
      c.url.find("://") == std::string::npos
          ? std::string(kAppOrigin) + "/" + (c.url.empty() || c.url.front() != '/' ? c.url : c.url.substr(1))
          : c.url;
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
    if (e->type == GDK_BUTTON_PRESS) w->last_press_ = Press{e->button, e->x_root, e->y_root, e->time};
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
      case WEBKIT_LOAD_COMMITTED: w->committed_ = true; break;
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

gboolean GtkWindowImpl::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                   gpointer self) {
  return core::guard_c_callback("script message", FALSE, [&]() -> gboolean {
    auto* w = static_cast<GtkWindowImpl*>(self);
    GtkAppImpl& app = w->app_;
    const bool trusted = !w->destroyed_ && w->page_trusted();
    std::string text;
    if (jsc_value_is_string(value)) {
      char* s = jsc_value_to_string(value);
      text = s != nullptr ? s : "";
      g_free(s);
    }
    webkit_script_message_reply_ref(reply);
    JSCContext* ctx = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    app.bridge().handle_message(w->config_.label, trusted, text, [&app, reply, ctx](std::string out) {
      app.run_on_main([reply, ctx, out = std::move(out)] {
        JSCValue* v = jsc_value_new_string(ctx, out.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
        webkit_script_message_reply_unref(reply);
        g_object_unref(ctx);
      });
    });
    return TRUE;
  });
}

}  // namespace

core::Result<std::unique_ptr<App>> make_app(core::Env& env, AppConfig config, AssetTable assets,
                                            std::vector<std::string> argv, XEmbedTrayProbe xembed_tray_present) {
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
  if (!gtk_init_check(nullptr, nullptr)) return core::err("cannot open the display");
  core::startup_mark("gtk init");
  auto app = std::make_unique<GtkAppImpl>(env, std::move(config), assets, std::move(argv));
  app->set_xembed_tray_probe(std::move(xembed_tray_present));
  Q_TRY_VOID(app->init());
  core::startup_mark("web context");
  return std::unique_ptr<App>(std::move(app));
}

}  // namespace quillorin::framework::gtk
