/*
 * Plays the part of the desktop app with nothing on screen: windows, trays, dialogs and emits
 * become records that can be read back. An operation that can be refused asks refusal() before it
 * is recorded or carried out. Windows report back through the WindowHost methods, which journal
 * emits, move focus between windows and pass events to the window-event handler. The journals, the
 * monitors and the dialog answers share mu_, which is not recursive, so it is released before
 * handlers, listeners and callbacks run.
 */
#include "framework/headless/headless_app.h"

namespace quillorin::framework::headless {
namespace {

// The work area is 40 pixels shorter than the monitor. create_window places windows by the full
// size and does not read the work area.
Monitor default_monitor() {
  Monitor m;
  m.name = "FAKE-1";
  m.size = {1920, 1080};
  m.work_size = {1920, 1040};
  m.primary = true;
  return m;
}

// Starts from an array, so a dialog without filters is journaled with an empty list.
core::Json filters_json(const std::vector<DialogFilter>& filters) {
  core::Json out = core::Json::array();
  for (const auto& f : filters) out.push_back({{"name", f.name}, {"extensions", f.extensions}});
  return out;
}

}  // namespace

HeadlessApp::HeadlessApp(core::Env& env) : HeadlessApp(env, AppConfig{}) {}

HeadlessApp::HeadlessApp(core::Env& env, AppConfig config)
    : AppCore(env, std::move(config)), monitors_{default_monitor()} {}

// Callers may still hold shared pointers to windows after the app is gone, and each window keeps a
// plain pointer to its host. Detaching clears that pointer, so a later call on a window cannot
// reach the dead app.
HeadlessApp::~HeadlessApp() {
  for (auto& w : created_) w->detach();
}

// Takes mu_ itself, so the caller must not hold it. The app's own emits and those of its windows
// both end up here, in one list in order of arrival.
void HeadlessApp::window_emitted(EmitRecord record) {
  std::lock_guard lock(mu_);
  emits_.push_back(std::move(record));
}

core::Result<void> HeadlessApp::emit(std::string_view event, const core::Json& payload) {
  if (auto refused = refusal("emit")) return core::err(std::move(*refused));
  // The empty label marks an emit to the whole app; emit_to and a window's own emit record a label
  // instead.
  window_emitted({"", std::string(event), payload});
  tell_listeners(event, payload);
  return core::ok();
}

// Only records the emit: unlike emit, it does not tell the app's listeners, and the label is not
// looked up, so an unknown one still succeeds.
core::Result<void> HeadlessApp::emit_to(std::string_view label, std::string_view event, const core::Json& payload) {
  if (auto refused = refusal("emit")) return core::err(std::move(*refused));
  window_emitted({std::string(label), std::string(event), payload});
  return core::ok();
}

std::shared_ptr<HeadlessWindow> HeadlessApp::headless_window(std::string_view label) {
  return window_as<HeadlessWindow>(label);
}

// Works out the starting state from the config and the first monitor, then builds and registers
// the window under mu_. An override of make_window therefore runs with the lock held and must not
// call a method that takes it, such as set_monitors.
core::Result<std::shared_ptr<Window>> HeadlessApp::create_window(const WindowConfig& config) {
  if (auto refused = refusal("create_window")) return core::err(std::move(*refused));
  std::shared_ptr<HeadlessWindow> window;
  {
    // Held over the label's check and the window's entry, so no other creation comes between.
    std::lock_guard lock(mu_);
    Q_TRY_VOID(check_label(config.label));
    WindowState s;
    if (!monitors_.empty()) s.monitor = monitors_.front();
    // Without any monitor the scale is 1, and a window with no position of its own keeps the
    // default one.
    s.scale_factor = s.monitor ? s.monitor->scale_factor : 1.0;
    if (config.position) {
      // An explicit position is only scaled, not shifted by the monitor's origin: (100, 50) at
      // scale 1.5 becomes (150, 75).
      s.outer_position = {round_i32(config.position->x * s.scale_factor),
                          round_i32(config.position->y * s.scale_factor)};
    } else if (config.center && s.monitor) {
      // Centres on the whole monitor. An 800 x 600 window at scale 1 on a 1920 x 1080 monitor is
      // offset by (560, 240); one 2000 wide gets an x offset of -40, so it sticks out equally on
      // both sides.
      s.outer_position = {
          s.monitor->position.x + round_i32((s.monitor->size.width - config.width * s.scale_factor) / 2),
          s.monitor->position.y + round_i32((s.monitor->size.height - config.height * s.scale_factor) / 2)};
    } else if (s.monitor) {
      s.outer_position = s.monitor->position;
    }
    // A new window has no frame: the inner and outer rectangles are the same.
    s.inner_position = s.outer_position;
    s.inner_size = {round_u32(config.width * s.scale_factor), round_u32(config.height * s.scale_factor)};
    s.outer_size = s.inner_size;
    s.visible = config.visible;
    // A window created hidden does not start focused, even when the config asks for focus.
    s.focused = config.visible && config.focus && config.focusable;
    s.always_on_top = config.always_on_top;
    s.minimizable = config.minimizable;
    s.focusable = config.focusable;
    window = make_window(config, std::move(s), next_native_handle_++);
    // A window that cannot be added returns here, so it does not appear in created_.
    Q_TRY_VOID(add_window(window));
    created_.push_back(window);
  }
  // Done after the lock is released, because the other windows' Unfocused events run the handler,
  // which may call back into the app. The new window gets no Focused event of its own.
  if (window->state().focused) window_focused(config.label);
  return std::shared_ptr<Window>(window);
}

// lose_focus returns true only for a window that had the focus, so windows that were already
// unfocused get no event.
void HeadlessApp::window_focused(const std::string& label) {
  for (auto& w : windows_as<HeadlessWindow>()) {
    if (w->label() != label && w->lose_focus()) {
      WindowEvent e{WindowEventKind::Unfocused, w->label()};
      window_event(e);
    }
  }
}

void HeadlessApp::window_event(WindowEvent& event) { call_window_event_handler(event); }

// The window leaves the app's set before the handler hears of it. created_ still holds it, so it
// stays listed in created_windows().
void HeadlessApp::window_destroyed(const Window& window) {
  remove_window(window);
  WindowEvent e{WindowEventKind::Destroyed, window.label()};
  window_event(e);
}

std::shared_ptr<HeadlessWindow> HeadlessApp::make_window(WindowConfig config, WindowState state,
                                                         std::uint64_t native_handle) {
  return std::make_shared<HeadlessWindow>(window_host(), std::move(config), std::move(state), native_handle);
}

std::shared_ptr<HeadlessTray> HeadlessApp::make_tray(TrayConfig config) {
  return std::make_shared<HeadlessTray>(std::move(config));
}

core::Result<std::vector<Monitor>> HeadlessApp::monitors() {
  std::lock_guard lock(mu_);
  return monitors_;
}

core::Result<PhysicalPosition> HeadlessApp::cursor_position() {
  std::lock_guard lock(mu_);
  return cursor_;
}

// Commands come from pages, and a headless app has none: there is nothing to hand them to.
void HeadlessApp::set_command_handler(CommandHandler /*handler*/) {}

int HeadlessApp::run() {
  if (!start()) return kStartupFailureExitCode;
  return exit_code().value_or(0);
}

// The shared gate of the plugin requests: a refused one returns its error unrecorded, another is
// journaled and reported as done. Nothing is opened or shown.
core::Result<void> HeadlessApp::plugin_check(const std::string& op, core::Json detail) {
  if (auto refused = refusal(op)) return core::err(std::move(*refused));
  std::lock_guard lock(mu_);
  plugin_requests_.push_back({op, std::move(detail)});
  return core::ok();
}

core::Result<void> HeadlessApp::register_plugin(Plugin plugin) {
  if (auto refused = refusal("register_plugin")) return core::err(std::move(*refused));
  return AppCore::register_plugin(plugin);
}

core::Result<std::shared_ptr<Tray>> HeadlessApp::create_tray(TrayConfig config) {
  if (auto refused = refusal("create_tray")) return core::err(std::move(*refused));
  return keep_tray(make_tray(std::move(config)));
}

core::Result<void> HeadlessApp::open_url(std::string_view url) {
  // Checked first, so a URL that the opener rules reject is not journaled.
  Q_TRY_VOID(check_opener(url));
  return plugin_check("open_url", {{"url", opener_url(url)}});  // what the handler would get
}

// Calls done before returning, on the caller's thread, with either the refusal or the stored
// answer.
void HeadlessApp::open_file_dialog(std::string_view parent_label, const OpenDialogOptions& options,
                                   std::function<void(core::Result<std::vector<std::string>>)> done) {
  auto r = plugin_check("open_file_dialog", {{"parent", parent_label},
                                             {"title", options.title},
                                             {"defaultPath", options.default_path},
                                             {"filters", filters_json(options.filters)},
                                             {"multiple", options.multiple},
                                             {"directory", options.directory}});
  if (!r) return done(std::move(r).take_error());
  std::vector<std::string> answer;
  {
    std::lock_guard lock(mu_);
    // Copied so that mu_ is free when done runs; a callback that calls notify, for example, takes
    // the same lock again.
    answer = open_answer_;
  }
  done(std::move(answer));
}

void HeadlessApp::save_file_dialog(std::string_view parent_label, const SaveDialogOptions& options,
                                   std::function<void(core::Result<std::optional<std::string>>)> done) {
  auto r = plugin_check("save_file_dialog", {{"parent", parent_label},
                                             {"title", options.title},
                                             {"defaultPath", options.default_path},
                                             {"filters", filters_json(options.filters)}});
  if (!r) return done(std::move(r).take_error());
  std::optional<std::string> answer;
  {
    std::lock_guard lock(mu_);
    // An empty optional is passed on as a successful result, so a cancelled dialog is not an
    // error.
    answer = save_answer_;
  }
  done(std::move(answer));
}

void HeadlessApp::message_dialog(std::string_view parent_label, const MessageDialogOptions& options,
                                 std::function<void(core::Result<std::string>)> done) {
  auto r = plugin_check("message_dialog", {{"parent", parent_label},
                                           {"message", options.message},
                                           {"title", options.title},
                                           {"kind", static_cast<int>(options.kind)},
                                           {"buttons", static_cast<int>(options.buttons)}});
  if (!r) return done(std::move(r).take_error());
  std::string answer;
  {
    std::lock_guard lock(mu_);
    answer = message_answer_;
  }
  done(std::move(answer));
}

core::Result<void> HeadlessApp::notify(const Notification& notification) {
  return plugin_check("notify", {{"title", notification.title}, {"body", notification.body}});
}

core::Result<void> HeadlessApp::relaunch() {
  // The detail is JSON null, as a relaunch has no arguments. A refusal returns here, before
  // ask_relaunch.
  Q_TRY_VOID(plugin_check("relaunch", nullptr));
  ask_relaunch();
  return core::ok();
}

std::vector<EmitRecord> HeadlessApp::emits() const {
  std::lock_guard lock(mu_);
  return emits_;
}

// Swaps in an empty list under one lock, so an emit from another thread lands either in the
// returned list or in the next one, not in neither.
std::vector<EmitRecord> HeadlessApp::take_emits() {
  std::lock_guard lock(mu_);
  return std::exchange(emits_, {});
}

std::vector<std::shared_ptr<HeadlessWindow>> HeadlessApp::created_windows() const {
  std::lock_guard lock(mu_);
  return created_;
}

std::vector<std::shared_ptr<HeadlessTray>> HeadlessApp::trays() const {
  std::vector<std::shared_ptr<HeadlessTray>> out;
  // The unchecked cast relies on create_tray passing keep_tray only what make_tray built, which is
  // a HeadlessTray or a subclass.
  for (auto& t : kept_trays()) out.push_back(std::static_pointer_cast<HeadlessTray>(t));
  return out;
}

std::vector<PluginRecord> HeadlessApp::plugin_requests() const {
  std::lock_guard lock(mu_);
  return plugin_requests_;
}

// Windows that exist keep the monitor and scale copied into their state when they were created.
void HeadlessApp::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard lock(mu_);
  monitors_ = std::move(monitors);
}

void HeadlessApp::set_save_dialog_answer(std::optional<std::string> path) {
  std::lock_guard lock(mu_);
  save_answer_ = std::move(path);
}

void HeadlessApp::set_message_dialog_answer(std::string button) {
  std::lock_guard lock(mu_);
  message_answer_ = std::move(button);
}

}  // namespace quillorin::framework::headless
