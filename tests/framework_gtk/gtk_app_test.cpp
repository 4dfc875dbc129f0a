// The real framework under Xvfb (with_xvfb.sh starts the server): windows from the asset
// table, the bridge both ways, the origin checks, geometry and close interception.

#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "support/app_capability.h"

#include <cstdlib>

#include "framework/assets.h"
#include "framework/gtk/gtk_app.h"
#include "framework/window_contract.h"

// Last: its X11 macros clash with the names of the headers above.
#include <X11/Xatom.h>
#include <gdk/gdkx.h>

namespace quillorin::framework {
AssetTable bridge_test_assets();
}

namespace quillorin::framework::gtk {
namespace {

using core::Json;
namespace fs = std::filesystem;

fs::path binary_dir() {
  const std::string dir = core::process_env().get("QUILLORIN_BINARY_DIR");
  return dir.empty() ? fs::temp_directory_path() : fs::path(dir);
}

/// The one application of this process (GTK starts once per process).
struct Harness {
  fs::path data_dir = fs::temp_directory_path() / ("quillorin-gtk-test-" + std::to_string(::getpid()));
  core::Env env{std::map<std::string, std::string>{{"XDG_DATA_HOME", data_dir.string()}, {"HOME", data_dir.string()}}};
  std::unique_ptr<App> app;
  std::vector<Json> reports;
  std::vector<Json> foreign_calls;
  std::vector<WindowEvent> events;
  std::vector<std::string> refuse_close;
  std::vector<std::string> order;  // echo and later calls, as dispatched

  Harness() {
    AppConfig config = testing_support::with_app_capability();
    auto made = make_app(env, config, bridge_test_assets(), {"gtk_app_test"});
    if (!made) {
      ADD_FAILURE() << made.error();
      return;
    }
    app = std::move(*made);
    app->set_command_handler([this](Invocation inv) {
      const Json args = std::holds_alternative<Json>(inv.body) ? std::get<Json>(inv.body) : Json();
      if (inv.name == "echo") {
        order.push_back(args.dump());
        if (args.contains("foreign")) foreign_calls.push_back(args);
        inv.reply(args);
        return true;
      }
      if (inv.name == "report") {
        reports.push_back(args);
        inv.reply(Json(nullptr));
        return true;
      }
      if (inv.name == "later") {  // answers from another thread, after the batch's reply
        order.push_back("later");
        std::thread([reply = std::move(inv.reply), args] {
          std::this_thread::sleep_for(std::chrono::milliseconds(1000));
          reply(args);
        }).detach();
        return true;
      }
      if (inv.name == "bytes_echo") {
        const Json& b = args["wavBytes"];
        if (!b.is_binary()) {
          inv.reply(core::err("wavBytes is not a byte list"));
        } else {
          inv.reply(Json::binary(std::vector<std::uint8_t>(b.get_binary().begin(), b.get_binary().end())));
        }
        return true;
      }
      return false;
    });
    app->set_window_event_handler([this](WindowEvent& e) {
      if (e.kind == WindowEventKind::CloseRequested &&
          std::find(refuse_close.begin(), refuse_close.end(), e.label) != refuse_close.end()) {
        e.prevent_close = true;
      }
      events.push_back(e);
    });
  }

  static void pump() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

  bool pump_until(const std::function<bool()>& done, double seconds = 30) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      pump();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
  }

  const Json* report(std::string_view what, std::size_t from = 0) const {
    for (std::size_t i = from; i < reports.size(); ++i) {
      if (reports[i]["what"] == what) return &reports[i];
    }
    return nullptr;
  }

  void wait_for(std::string_view what, std::size_t from = 0) {
    ASSERT_TRUE(pump_until([&] { return report(what, from) != nullptr; })) << "no report " << what;
  }
};

Harness& harness() {
  static Harness h;
  return h;
}

WindowConfig bar_config() {
  WindowConfig c;
  c.label = "floating-bar";
  c.url = "index.html";
  c.width = 480;
  c.height = 160;
  c.position = LogicalPosition{40, 60};
  c.transparent = true;
  c.decorations = false;
  c.always_on_top = true;
  c.resizable = false;
  c.focus = false;
  return c;
}

// A small window of the page index.
WindowConfig tool_config(std::string label) {
  WindowConfig c;
  c.label = std::move(label);
  c.width = 200;
  c.height = 100;
  return c;
}

std::shared_ptr<Window> bar() {
  auto& h = harness();
  if (auto w = h.app->get_window("floating-bar")) return w;
  auto w = h.app->create_window(bar_config());
  EXPECT_TRUE(w.ok()) << w.error();
  h.wait_for("ready");
  return w ? *w : nullptr;
}

/// A loopback server with a page of another origin; it records what that page posts.
struct ForeignServer {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::mutex mu;
  std::vector<std::string> results;
  std::vector<std::string> paths;

  ForeignServer() {
    server.Get("/", [this](const httplib::Request& req, httplib::Response& res) {
      record_path(req.path);
      res.set_content(R"(<!doctype html><html><body style="background:#a33">foreign<script>
const send = (b) => fetch('/result', {method: 'POST', body: JSON.stringify(b)});
(async () => {
  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quillorin;
  if (!h) return send({err: 'no handler'});
  try {
    const r = await h.postMessage(JSON.stringify({kind: 'invoke', cmd: 'echo', args: {foreign: true}}));
    send({reply: r, ipc: typeof window.__QUILLORIN_IPC__});
  } catch (e) { send({thrown: String(e), ipc: typeof window.__QUILLORIN_IPC__}); }
})();
</script></body></html>)",
                      "text/html");
    });
    server.Get("/nav", [this](const httplib::Request& req, httplib::Response& res) {
      record_path(req.path);
      res.set_content("navigated", "text/html");
    });
    server.Post("/result", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      results.push_back(req.body);
      res.set_content("ok", "text/plain");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
  }
  ~ForeignServer() {
    server.stop();
    thread.join();
  }
  void record_path(const std::string& p) {
    std::lock_guard lock(mu);
    paths.push_back(p);
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
  }
};

TEST(GtkApp, PageInvokesCommandsAndIsRenderedFromTheAssetTable) {
  auto& h = harness();
  ASSERT_NE(h.app, nullptr);
  auto w = bar();
  ASSERT_NE(w, nullptr);
  const Json& ready = (*h.report("ready"))["data"];
  EXPECT_EQ(ready["echoed"], (Json{{"text", "hello"}, {"n", 3}}));
  EXPECT_EQ(ready["refused"], "command no_such_command not found");
  EXPECT_EQ(ready["version"], "1.4.3");
  EXPECT_EQ(ready["label"], "floating-bar");
  EXPECT_NE(w->native_handle(), 0u);

  ASSERT_TRUE(w->show().ok());
  auto pos = w->inner_position();
  auto size = w->inner_size();
  ASSERT_TRUE(pos.ok() && size.ok());
  // The page's background colour fills the window's middle once it has painted; under a loaded
  // machine the first frames can take a while, so poll the screen instead of sleeping a fixed time.
  const int cx = pos->x + static_cast<int>(size->width / 2);
  const int cy = pos->y + static_cast<int>(size->height / 4);
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot = nullptr;
  auto painted = [&] {
    if (shot != nullptr) g_object_unref(shot);
    shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
    if (shot == nullptr) return false;
    const guchar* px =
        gdk_pixbuf_get_pixels(shot) + cy * gdk_pixbuf_get_rowstride(shot) + cx * gdk_pixbuf_get_n_channels(shot);
    return std::abs(px[0] - 0x1f) <= 8 && std::abs(px[1] - 0x6f) <= 8 && std::abs(px[2] - 0x4a) <= 8;
  };
  bool ok = false;
  for (int i = 0; i < 60 && !(ok = painted()); ++i) h.pump_until([] { return false; }, 0.25);
  ASSERT_NE(shot, nullptr);
  const fs::path dir = binary_dir() / "test-artifacts" / "framework_gtk";
  fs::create_directories(dir);
  EXPECT_TRUE(gdk_pixbuf_save(shot, (dir / "floating-bar.png").c_str(), "png", nullptr, nullptr));
  EXPECT_TRUE(ok) << "the page never painted its background colour at the window's middle";
  g_object_unref(shot);
}

TEST(GtkApp, EmittedEventsReachTheAddressedPages) {
  auto& h = harness();
  ASSERT_NE(bar(), nullptr);
  const auto from = h.reports.size();
  int heard = 0;
  const auto id = h.app->listen("test-event", [&](const Json&) { ++heard; });
  ASSERT_TRUE(h.app->emit_to("settings-dialog", "test-event", {{"n", 1}}).ok());
  ASSERT_TRUE(h.app->emit_to("floating-bar", "test-event", {{"n", 2}}).ok());
  ASSERT_TRUE(h.app->emit("test-event", {{"n", 3}}).ok());
  ASSERT_TRUE(h.pump_until([&] {
    std::size_t n = 0;
    for (auto i = from; i < h.reports.size(); ++i) n += h.reports[i]["what"] == "event";
    return n >= 2;
  }));
  std::vector<int> got;
  for (auto i = from; i < h.reports.size(); ++i) {
    if (h.reports[i]["what"] == "event") got.push_back(h.reports[i]["data"]["n"].get<int>());
  }
  EXPECT_EQ(got, (std::vector<int>{2, 3}));
  EXPECT_EQ(heard, 1);  // the backend's listener hears emit-to-all only
  h.app->unlisten(id);
}

TEST(GtkApp, ByteListsTravelThroughTheSchemeBothWays) {
  auto& h = harness();
  auto w = bar();
  ASSERT_NE(w, nullptr);
  // Empty, the extreme byte values, a list one byte longer than a response read, and a 60 s
  // recording's size; each list also goes back by token, unread, before it is read.
  const struct {
    std::string shape;
    std::size_t length;
  } cases[] = {{"[]", 0}, {"[0, 255]", 2}, {"3841", 3841}, {"5760000", 5760000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shape);
    const auto from = h.reports.size();
    ASSERT_TRUE(w->eval("bytesRoundTrip(" + c.shape + ")").ok());
    h.wait_for("bytes", from);
    const Json& r = (*h.report("bytes", from))["data"];
    EXPECT_EQ(r, (Json{{"same", true}, {"again", true}, {"length", c.length}, {"typed", true}}));
  }
}

TEST(GtkApp, CallsMadeInOneGoTravelAsOneBatchAndAreAnsweredEach) {
  auto& h = harness();
  auto w = bar();
  ASSERT_NE(w, nullptr);
  const auto from = h.reports.size();
  h.order.clear();
  ASSERT_TRUE(w->eval("batchRoundTrip()").ok());
  h.wait_for("batch", from);
  EXPECT_EQ(h.order, (std::vector<std::string>{R"({"n":1})", "later", R"({"n":2})"}));
  EXPECT_EQ(
      (*h.report("batch", from))["data"],
      (Json{{"results", {{{"n", 1}}, {{"slow", true}}, {{"n", 2}}, "command nope not found"}}, {"fastFirst", true}}));
}

TEST(GtkApp, RefusesCallsFromAnotherOriginAndNavigationAway) {
  auto& h = harness();
  auto w = bar();
  ASSERT_NE(w, nullptr);
  ForeignServer server;

  WindowConfig c = tool_config("settings-dialog");
  c.url = server.url("/");
  auto foreign = h.app->create_window(c);
  ASSERT_TRUE(foreign.ok()) << foreign.error();
  ASSERT_TRUE(h.pump_until([&] {
    std::lock_guard lock(server.mu);
    return !server.results.empty();
  }));
  {
    std::lock_guard lock(server.mu);
    // The handler lives in the bridge's own script world: a foreign page has none to post to.
    EXPECT_EQ(Json::parse(server.results.front()), (Json{{"err", "no handler"}}));
  }
  EXPECT_TRUE(h.foreign_calls.empty());
  ASSERT_TRUE((*foreign)->destroy().ok());

  // The app's page may not navigate away from the app.
  ASSERT_TRUE(w->eval("tryNavigate(" + Json(server.url("/nav")).dump() + ")").ok());
  h.pump_until([] { return false; }, 1.5);
  {
    std::lock_guard lock(server.mu);
    EXPECT_EQ(std::count(server.paths.begin(), server.paths.end(), "/nav"), 0);
  }
  const auto from = h.reports.size();
  ASSERT_TRUE(w->eval("report('still', location.href)").ok());
  h.wait_for("still", from);
  EXPECT_EQ((*h.report("still", from))["data"], "quillorin://localhost/index.html");
}

TEST(GtkApp, PagesRunOnlyTheirOwnScriptsAndOnlyTheTopFrameReachesTheHandler) {
  auto& h = harness();
  auto w = bar();
  ASSERT_NE(w, nullptr);
  const auto from = h.reports.size();
  ASSERT_TRUE(w->eval("probeIsolation()").ok());
  h.wait_for("isolation", from);
  EXPECT_EQ((*h.report("isolation", from))["data"], (Json{{"inlineRan", false},
                                                          {"frameHandler", "undefined"},
                                                          {"posted", "no handler"},
                                                          {"pageHandler", "undefined"}}));
  EXPECT_EQ(h.report("from-frame", from), nullptr);
}

TEST(GtkApp, GeometryIsInPhysicalPixels) {
  auto& h = harness();
  auto w = bar();
  ASSERT_NE(w, nullptr);
  auto monitors = h.app->monitors();
  ASSERT_TRUE(monitors.ok());
  ASSERT_FALSE(monitors->empty());
  EXPECT_EQ(monitors->front().size, (PhysicalSize{1280, 800}));
  EXPECT_DOUBLE_EQ(monitors->front().scale_factor, 1.0);

  ASSERT_TRUE(w->set_position({100, 120}).ok());
  ASSERT_TRUE(w->set_size({300, 150}).ok());
  EXPECT_TRUE(h.pump_until([&] { return w->outer_position().value_or({}) == PhysicalPosition{100, 120}; }, 5));
  EXPECT_TRUE(h.pump_until([&] { return w->inner_size().value_or({}) == PhysicalSize{300, 150}; }, 5));
  EXPECT_EQ(w->outer_size().value_or({}), (PhysicalSize{300, 150}));  // no frame
  auto m = w->current_monitor();
  ASSERT_TRUE(m.ok());
  ASSERT_TRUE(m->has_value());
  EXPECT_EQ((*m)->size, (PhysicalSize{1280, 800}));
  EXPECT_TRUE(h.app->cursor_position().ok());
  // The moves were reported to the window-event handler.
  bool moved = false;
  for (const auto& e : h.events) moved |= e.kind == WindowEventKind::Moved && e.position == PhysicalPosition{100, 120};
  EXPECT_TRUE(moved);

  // A worker thread's request runs on the main thread and waits for it.
  core::Result<PhysicalPosition> from_worker = core::err("not run");
  std::thread t([&] { from_worker = w->outer_position(); });
  h.pump_until([&] { return from_worker.ok(); }, 5);
  t.join();
  EXPECT_TRUE(from_worker.ok());
}

// A window manager for one test: it places transient boxes itself (the fault this catches is
// its placement), and goes again at the end so the other tests see frameless windows.
struct WindowManager {
  GPid pid = 0;
  explicit WindowManager(Harness& h) {
    char* argv[] = {const_cast<char*>("/usr/bin/openbox"), const_cast<char*>("--sm-disable"), nullptr};
    if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid, nullptr)) return;
    GdkScreen* screen = gdk_screen_get_default();
    h.pump_until(
        [&] {
          return gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string("_NET_ACTIVE_WINDOW"));
        },
        5);
  }
  ~WindowManager() {
    if (pid == 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    g_spawn_close_pid(pid);
  }
};

// The window of `type` on the screen, if one is.
GtkWidget* mapped_toplevel(GType type) {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next) {
    if (G_TYPE_CHECK_INSTANCE_TYPE(l->data, type) && gtk_widget_get_mapped(GTK_WIDGET(l->data))) {
      found = GTK_WIDGET(l->data);
    }
  }
  g_list_free(all);
  return found;
}

// The message box on the screen, if one is.
GtkWidget* mapped_message_box() { return mapped_toplevel(GTK_TYPE_MESSAGE_DIALOG); }

TEST(GtkApp, MessageBoxesOpenInsideTheWorkAreaOfTheirParent) {
  auto& h = harness();
  auto w = bar();
  ASSERT_NE(w, nullptr);
  WindowManager wm(h);
  ASSERT_NE(wm.pid, 0) << "openbox did not start";
  // A bar along the bottom edge, kept above and never focused: a box centred on it would reach
  // below the screen.
  ASSERT_TRUE(w->set_focusable(false).ok());
  ASSERT_TRUE(w->set_always_on_top(true).ok());
  ASSERT_TRUE(w->set_size({300, 20}).ok());
  ASSERT_TRUE(w->set_position({490, 778}).ok());
  ASSERT_TRUE(h.pump_until([&] { return w->outer_position().value_or({}) == PhysicalPosition{490, 778}; }, 5));
  std::optional<core::Result<std::string>> answer;
  MessageDialogOptions options;
  options.message = "Send this dictation through the cloud?";
  options.buttons = MessageButtons::OkCancel;
  h.app->message_dialog(w->label(), options, [&](core::Result<std::string> r) { answer = std::move(r); });
  GtkWidget* box = nullptr;
  GdkRectangle frame{0, 0, 0, 0};
  auto placed = [&] {
    box = mapped_message_box();
    if (box == nullptr) return false;
    gdk_window_get_frame_extents(gtk_widget_get_window(box), &frame);
    return frame.y + frame.height <= 800;
  };
  EXPECT_TRUE(h.pump_until(placed, 5)) << "box at " << frame.x << "," << frame.y << " " << frame.width << "x"
                                       << frame.height;
  EXPECT_GE(frame.y, 0);
  if (box != nullptr) {
    // Untitled, it takes its window's title; its buttons show the focus before the first key.
    const char* title = gtk_window_get_title(GTK_WINDOW(box));
    EXPECT_TRUE(title != nullptr && *title != '\0');
    // The mark is set once the window manager has shown the box, which may follow its placing.
    EXPECT_TRUE(h.pump_until([&] { return gtk_window_get_focus_visible(GTK_WINDOW(box)) != FALSE; }, 5));
  }
  if (box != nullptr) gtk_dialog_response(GTK_DIALOG(box), 2);
  EXPECT_TRUE(h.pump_until([&] { return answer.has_value(); }, 5));
  EXPECT_EQ(answer.value_or(core::err("none")).value_or(""), "Cancel");
  ASSERT_TRUE(w->set_focusable(true).ok());
  ASSERT_TRUE(w->set_always_on_top(false).ok());
}

// The one value of the property `name` (of `type`) of the window `id`; 0 when it has none or
// the window is gone.
unsigned long window_value(unsigned long id, const char* name, Atom type) {
  Display* d = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  gdk_x11_display_error_trap_push(gdk_display_get_default());
  Atom got = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  unsigned long out = 0;
  if (id != 0 &&
      XGetWindowProperty(d, id, XInternAtom(d, name, False), 0, 1, False, type, &got, &format, &n, &after, &data) ==
          Success &&
      data != nullptr && n == 1) {
    out = *reinterpret_cast<unsigned long*>(data);
  }
  if (data != nullptr) XFree(data);
  gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
  return out;
}

// The X window the window manager names active (0 for none).
unsigned long active_window() {
  Display* d = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  return window_value(DefaultRootWindow(d), "_NET_ACTIVE_WINDOW", XA_WINDOW);
}

// The process that owns `id` by its _NET_WM_PID (0 when it names none or is gone).
unsigned long window_pid(unsigned long id) { return window_value(id, "_NET_WM_PID", XA_CARDINAL); }

// A box the user must answer opens over another application's window from a bar that never takes
// the focus (the private-route prompt of a dictation): it takes the keyboard focus, so the
// Escape or Enter meant for it does not reach that application (a terminal would run the line),
// and the application has the focus again once the box is answered.
TEST(GtkApp, MessageBoxesTakeTheFocusAndGiveItBack) {
  auto& h = harness();
  auto w = bar();
  ASSERT_NE(w, nullptr);
  WindowManager wm(h);
  ASSERT_NE(wm.pid, 0) << "openbox did not start";
  ASSERT_TRUE(w->set_focusable(false).ok());
  ASSERT_TRUE(w->set_always_on_top(true).ok());
  const std::string entry_out = (binary_dir() / "focus-entry.txt").string();
  std::string entry_program = core::process_env().get("QUILLORIN_TEXT_ENTRY");
  char* argv[] = {entry_program.data(), const_cast<char*>(entry_out.c_str()), nullptr};
  GPid entry = 0;
  ASSERT_TRUE(g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &entry, nullptr));
  unsigned long target = 0;
  ASSERT_TRUE(h.pump_until(
      [&] {
        // The entry's own window: until the window manager has started, the root may still
        // name the window a stopped one had made active.
        target = active_window();
        return target != 0 && fs::exists(entry_out) && window_pid(target) == static_cast<unsigned long>(entry);
      },
      15));

  std::optional<core::Result<std::string>> answer;
  MessageDialogOptions options;
  options.message = "Send this dictation through the cloud?";
  options.buttons = MessageButtons::OkCancel;
  h.app->message_dialog(w->label(), options, [&](core::Result<std::string> r) { answer = std::move(r); });
  GtkWidget* box = nullptr;
  EXPECT_TRUE(h.pump_until(
      [&] {
        box = mapped_message_box();
        return box != nullptr && active_window() == GDK_WINDOW_XID(gtk_widget_get_window(box));
      },
      10))
      << "the box did not become the active window; active: " << active_window();
  if (box != nullptr) gtk_dialog_response(GTK_DIALOG(box), 2);
  EXPECT_TRUE(h.pump_until([&] { return answer.has_value(); }, 5));
  EXPECT_TRUE(h.pump_until([&] { return active_window() == target; }, 10))
      << "the application did not get the focus back; active: " << active_window() << " of pid "
      << window_pid(active_window()) << ", the application's: " << target;

  ::kill(entry, SIGTERM);
  int status = 0;
  ::waitpid(entry, &status, 0);
  g_spawn_close_pid(entry);
  ASSERT_TRUE(w->set_focusable(true).ok());
  ASSERT_TRUE(w->set_always_on_top(false).ok());
}

// A dialog's answer runs once, and what waits for it is let go of however the dialog ends:
// answered, or destroyed unanswered with its window (which answers nothing: the page that asked
// went with the window).
TEST(GtkApp, DialogsLetGoOfTheirAnswerHoweverTheyEnd) {
  auto& h = harness();
  ASSERT_NE(h.app, nullptr);
  WindowConfig c = tool_config("settings-dialog-tool-5");
  auto tool = h.app->create_window(c);
  ASSERT_TRUE(tool.ok()) << tool.error();
  int answers = 0;
  // Held by the answer alone: expired once the dialog has let go of it.
  auto waiting = [&](std::weak_ptr<int>& watch) {
    auto held = std::make_shared<int>(0);
    watch = held;
    return [held, &answers] { ++answers; };
  };
  auto released = [&](const std::weak_ptr<int>& watch) { return h.pump_until([&] { return watch.expired(); }, 5); };

  std::weak_ptr<int> opened;
  std::optional<core::Result<std::vector<std::string>>> open_answer;
  h.app->open_file_dialog(c.label, OpenDialogOptions{},
                          [note = waiting(opened), &open_answer](core::Result<std::vector<std::string>> r) {
                            note();
                            open_answer = std::move(r);
                          });
  GtkWidget* chooser = nullptr;
  ASSERT_TRUE(h.pump_until([&] { return (chooser = mapped_toplevel(GTK_TYPE_FILE_CHOOSER_DIALOG)) != nullptr; }, 5));
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  EXPECT_TRUE(released(opened));
  ASSERT_TRUE(open_answer.has_value());
  EXPECT_TRUE(open_answer->ok() && (*open_answer)->empty());

  const std::string saved_path = (binary_dir() / "chooser-answer.txt").string();
  fs::remove(saved_path);
  std::weak_ptr<int> saved;
  std::optional<core::Result<std::optional<std::string>>> save_answer;
  SaveDialogOptions save;
  save.default_path = saved_path;
  h.app->save_file_dialog(c.label, save,
                          [note = waiting(saved), &save_answer](core::Result<std::optional<std::string>> r) {
                            note();
                            save_answer = std::move(r);
                          });
  ASSERT_TRUE(h.pump_until([&] { return (chooser = mapped_toplevel(GTK_TYPE_FILE_CHOOSER_DIALOG)) != nullptr; }, 5));
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  EXPECT_TRUE(released(saved));
  ASSERT_TRUE(save_answer.has_value());
  EXPECT_EQ(save_answer->value_or(std::nullopt), std::optional<std::string>(saved_path));
  EXPECT_EQ(answers, 2);

  MessageDialogOptions options;
  options.message = "Keep this window?";
  std::weak_ptr<int> boxed;
  h.app->message_dialog(c.label, options, [note = waiting(boxed)](core::Result<std::string>) { note(); });
  ASSERT_TRUE(h.pump_until([] { return mapped_message_box() != nullptr; }, 5));
  ASSERT_TRUE((*tool)->destroy().ok());
  EXPECT_TRUE(released(boxed)) << "the box's answer outlived the box";
  EXPECT_EQ(mapped_message_box(), nullptr);
  EXPECT_EQ(answers, 2);
}

// A hidden window tells where it will be shown (or was last seen), so that a page placing
// itself from that while hidden (a dialog fitting its height behind a tool) keeps its place.
TEST(GtkApp, AHiddenWindowKeepsItsPlaceAndGoesWhereItWasMovedMeanwhile) {
  auto& h = harness();
  auto made = h.app->create_window(tool_config("settings-dialog-tool-2"));
  ASSERT_TRUE(made.ok()) << made.error();
  auto tool = *made;
  ASSERT_TRUE(tool->set_position({300, 200}).ok());
  ASSERT_TRUE(h.pump_until([&] { return tool->outer_position().value_or({}) == PhysicalPosition{300, 200}; }, 5));
  h.pump_until([] { return false; }, 0.3);
  ASSERT_TRUE(tool->hide().ok());
  h.pump();
  EXPECT_EQ(tool->outer_position().value_or({}), (PhysicalPosition{300, 200}));
  ASSERT_TRUE(tool->set_position({700, 420}).ok());
  EXPECT_EQ(tool->outer_position().value_or({}), (PhysicalPosition{700, 420}));
  ASSERT_TRUE(tool->show().ok());
  const ::Window xid = static_cast<::Window>(tool->native_handle());
  Display* dpy = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  EXPECT_TRUE(h.pump_until(
      [&] {
        XWindowAttributes a{};
        ::Window child = 0;
        int x = 0, y = 0;
        return XGetWindowAttributes(dpy, xid, &a) != 0 && a.map_state == IsViewable &&
               XTranslateCoordinates(dpy, xid, DefaultRootWindow(dpy), 0, 0, &x, &y, &child) && x == 700 && y == 420;
      },
      5));
  ASSERT_TRUE(tool->destroy().ok());
  h.pump();
}

TEST(GtkApp, CloseRequestsCanBeRefused) {
  auto& h = harness();
  auto w = bar();
  ASSERT_NE(w, nullptr);
  h.refuse_close = {"floating-bar"};
  ASSERT_TRUE(w->close().ok());
  EXPECT_EQ(h.app->get_window("floating-bar"), w);

  WindowConfig c = tool_config("settings-dialog-tool-1");
  auto tool = h.app->create_window(c);
  ASSERT_TRUE(tool.ok()) << tool.error();
  EXPECT_FALSE(h.app->create_window(c).ok());  // the label is taken
  h.events.clear();
  ASSERT_TRUE((*tool)->close().ok());
  EXPECT_EQ(h.app->get_window("settings-dialog-tool-1"), nullptr);
  ASSERT_EQ(h.events.size(), 2u);
  EXPECT_EQ(h.events[0].kind, WindowEventKind::CloseRequested);
  EXPECT_EQ(h.events[1].kind, WindowEventKind::Destroyed);
  EXPECT_FALSE((*tool)->show().ok());
  // The label can be used again at once.
  auto again = h.app->create_window(c);
  ASSERT_TRUE(again.ok()) << again.error();
  ASSERT_TRUE((*again)->destroy().ok());
  h.pump();
}

TEST(GtkApp, ScriptsAskedForBeforeThePageLoadedStillRunInIt) {
  auto& h = harness();
  ASSERT_NE(h.app, nullptr);
  WindowConfig c = tool_config("settings-dialog-tool-3");
  c.init_scripts = {"window.__injected = 'before the page';"};
  auto w = h.app->create_window(c);
  ASSERT_TRUE(w.ok()) << w.error();
  const auto from = h.reports.size();
  // Through the bridge hub itself: the page's own module may still be loading its imports.
  ASSERT_TRUE((*w)->eval("window.__QUILLORIN_IPC__.post(JSON.stringify({kind: 'invoke', cmd: 'report', "
                         "args: {what: 'early', data: window.__injected}}))")
                  .ok());
  h.wait_for("early", from);
  EXPECT_EQ((*h.report("early", from))["data"], "before the page");
  ASSERT_TRUE((*w)->destroy().ok());
}

// This process's child of that name ("WebKitWebProces": Linux keeps 15 bytes); 0 when none.
pid_t child_named(const std::string& wanted) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), {});
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid() && stat.compare(open + 1, wanted.size(), wanted) == 0 && state != "Z")
      return std::stoi(name);
  }
  return 0;
}

// The web process killed as the out-of-memory killer would: the window hears why, and reload()
// brings its page back with the bridge working; a script asked for before the new page has
// loaded runs in it.
TEST(GtkApp, AWindowWhosePageProcessEndedLoadsItsPageAgain) {
  auto& h = harness();
  ASSERT_NE(h.app, nullptr);
  auto w = bar();
  ASSERT_NE(w, nullptr);
  const pid_t web = child_named("WebKitWebProces");
  ASSERT_NE(web, 0);
  h.events.clear();
  ASSERT_EQ(::kill(web, SIGKILL), 0);
  const auto ended = [&] {
    for (const auto& e : h.events)
      if (e.kind == WindowEventKind::PageProcessEnded && e.label == "floating-bar") return &e;
    return static_cast<const WindowEvent*>(nullptr);
  };
  ASSERT_TRUE(h.pump_until([&] { return ended() != nullptr; })) << "no PageProcessEnded";
  EXPECT_EQ(ended()->reason, "crashed");

  const auto from = h.reports.size();
  ASSERT_TRUE(w->reload().ok());
  ASSERT_TRUE(w->eval("window.__QUILLORIN_IPC__.post(JSON.stringify({kind: 'invoke', cmd: 'report', "
                      "args: {what: 'after reload'}}))")
                  .ok());
  h.wait_for("ready", from);
  h.wait_for("after reload", from);
  EXPECT_NE(child_named("WebKitWebProces"), 0);
}

TEST(GtkApp, KeepsTheWindowContract) {
  auto& h = harness();
  ASSERT_NE(h.app, nullptr);
  h.refuse_close.clear();
  contract::expect_window_contract(*h.app, [&](const std::function<bool()>& done) { return h.pump_until(done, 5); });
  h.pump();
}

// Last: run() ends the application.
TEST(GtkApp, RunCreatesTheManifestWindowsRunsTheHookAndEndsWithTheExitCode) {
  auto& h = harness();
  bool hooked = false;
  h.app->set_setup_hook([&](App& app) -> core::Result<void> {
    hooked = app.get_window("floating-bar") != nullptr;
    app.exit(5);
    return core::ok();
  });
  (void)bar();
  EXPECT_EQ(h.app->run(), 5);
  EXPECT_TRUE(hooked);
  EXPECT_FALSE(h.app->create_window(bar_config()).ok());
  std::error_code ec;
  fs::remove_all(h.data_dir, ec);
}

}  // namespace
}  // namespace quillorin::framework::gtk
