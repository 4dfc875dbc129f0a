/*
 * Answers the framework operations a page calls by plugin and name, such as window queries,
 * events, dialogs and updates. run_operation looks up "plugin.op" in a table built once, and the
 * handler found there checks the page's JSON arguments, calls the App, Window or UpdaterBackend
 * and hands a JSON value or an error to done. Small adapters build most handlers from plain
 * functions and add the shared checks: the window exists, the plugin is registered, the event name
 * is allowed, the resource id is valid. Dialogs and updates pass on callbacks that hold their own
 * copy of done, so their answer may come after run_operation has returned.
 */
#include "framework/bridge_operations.h"

#include <cmath>
#include <limits>
#include <map>
#include <memory>

#include "framework/bridge_names.h"
#include "framework/message_fields.h"

namespace quillorin::framework {
namespace {

using core::Json;

Json monitor_json(const Monitor& m) {
  return {{"name", m.name},
          {"position", position_json(m.position)},
          {"size", size_json(m.size)},
          {"workArea", {{"position", position_json(m.work_position)}, {"size", size_json(m.work_size)}}},
          {"scaleFactor", m.scale_factor}};
}

// Starts from an explicit array, so a system that reports no monitors gives the page an empty list
// rather than null.
Json monitors_json(const std::vector<Monitor>& ms) {
  Json out = Json::array();
  for (const auto& m : ms) out.push_back(monitor_json(m));
  return out;
}

Json optional_monitor_json(const std::optional<Monitor>& m) { return m ? monitor_json(*m) : Json(nullptr); }

// A number or a flag as it is.
constexpr auto plain_json = [](const auto& v) { return Json(v); };

// Calls f only on success; an error passes through unchanged, so a converter never has to deal
// with a missing value.
template <class T, class F>
core::Result<Json> map_result(core::Result<T> r, F f) {
  if (!r) return std::move(r).take_error();
  return Json(f(*r));
}

// A success without a value still needs a reply, and null is that reply for every operation that
// goes through here.
core::Result<Json> void_result(core::Result<void> r) {
  if (!r) return std::move(r).take_error();
  return Json(nullptr);
}

// Tolerant by design of the result: missing or malformed "filters" give no filters, and an
// extension that is not a string is skipped while the rest of its filter is kept.
std::vector<DialogFilter> filters_from(const Json& options) {
  std::vector<DialogFilter> out;
  const Json* f = member(options, "filters");
  if (f == nullptr || !f->is_array()) return out;
  for (const auto& item : *f) {
    DialogFilter d;
    d.name = string_member(item, "name");
    if (const Json* ext = member(item, "extensions"); ext != nullptr && ext->is_array()) {
      for (const auto& e : *ext) {
        if (e.is_string()) d.extensions.push_back(e.get<std::string>());
      }
    }
    out.push_back(std::move(d));
  }
  return out;
}

// An omitted kind means info. The match is case-sensitive, so "Warning" is an error rather than a
// silent fallback to another kind.
core::Result<MessageKind> message_kind(const std::string& s) {
  if (s.empty() || s == "info") return MessageKind::Info;
  if (s == "warning") return MessageKind::Warning;
  if (s == "error") return MessageKind::Error;
  return core::err("unknown message dialog kind `" + s + "`");
}

// The names start with a capital here, unlike the kinds above: "Ok" is accepted and "ok" is
// refused. An empty string means a single Ok button.
core::Result<MessageButtons> message_buttons(const std::string& s) {
  if (s.empty() || s == "Ok") return MessageButtons::Ok;
  if (s == "OkCancel") return MessageButtons::OkCancel;
  if (s == "YesNo") return MessageButtons::YesNo;
  if (s == "YesNoCancel") return MessageButtons::YesNoCancel;
  return core::err("unknown message dialog buttons `" + s + "`");
}

// Physical coordinates must fit their types; a page can send anything.
core::Result<std::int32_t> to_i32(std::optional<double> v, std::string_view what) {
  // The range is tested before rounding, so the narrowing cast cannot overflow. Halves round away
  // from zero: -10.5 becomes -11. A missing value fails like one out of range.
  if (!v || *v < -2147483648.0 || *v > 2147483647.0) return core::err("invalid " + std::string(what));
  return static_cast<std::int32_t>(std::lround(*v));
}
core::Result<std::uint32_t> to_u32(std::optional<double> v, std::string_view what) {
  // Negative values are refused rather than wrapped: a width of -1 answers "invalid size" and
  // never becomes a huge unsigned number.
  if (!v || *v < 0 || *v > 4294967295.0) return core::err("invalid " + std::string(what));
  return static_cast<std::uint32_t>(std::lround(*v));
}

// Answers a copy, so the result stays valid after obj is gone; the fallback is used only when the
// lookup finds no member.
Json object_member(const Json& obj, std::string_view key, Json fallback) {
  const Json* v = member(obj, key);
  return v != nullptr ? *v : std::move(fallback);
}

// Holds references only and lives on run_operation's stack. A handler that finishes later must
// copy done, the label or whatever else it needs into its callback before returning.
struct Call {
  App& app;
  const std::string& label;
  const Json& args;
  const OperationDone& done;
};
using Handler = std::function<void(const Call&)>;

// An operation answered at once.
Handler answer(std::function<core::Result<Json>(const Call&)> f) {
  // The wrapped function only returns a result; this wrapper calls done, once, before the handler
  // itself returns. A function that needs to answer later must be a Handler of its own instead.
  return [f = std::move(f)](const Call& c) { c.done(f(c)); };
}

// The window an operation names by "label", else the caller's.
std::shared_ptr<Window> target_window(const Call& c) {
  // The fallback applies only to an empty label. A label that names no open window is not replaced
  // by the caller's, so a request meant for a closed window cannot land on the page's own.
  std::string target = string_member(c.args, "label");
  if (target.empty()) target = c.label;
  return c.app.get_window(target);
}

// Resolves the window on each call, not when the table is built, and the shared pointer keeps it
// alive while f runs.
Handler on_window(std::function<core::Result<Json>(Window&, const Json& args)> f) {
  return [f = std::move(f)](const Call& c) {
    auto w = target_window(c);
    if (!w) return c.done(core::err("window not found"));
    c.done(f(*w, c.args));
  };
}

// Pairs a const getter of Window with the converter for its value: outer_size with size_json, for
// instance, gives the whole "window.outer_size" handler. A new query needs just one table line.
template <class T, class F>
Handler window_query(core::Result<T> (Window::*get)() const, F to_json) {
  return on_window([get, to_json](Window& w, const Json&) { return map_result((w.*get)(), to_json); });
}

Handler window_request(core::Result<void> (Window::*request)()) {
  return on_window([request](Window& w, const Json&) { return void_result((w.*request)()); });
}

core::Result<Json> set_size(Window& w, const Json& args) {
  auto width = number_member(args, "width");
  auto height = number_member(args, "height");
  // Only the exact type "Logical" selects logical units; any other value, or none, is taken as
  // physical. Logical sizes keep their fractions, while physical ones are rounded to whole pixels,
  // so a width of 800.5 becomes 801.
  if (string_member(args, "type") == "Logical") {
    if (!width || !height || *width < 0 || *height < 0) return core::err("invalid size");
    return void_result(w.set_size_logical({*width, *height}));
  }
  Q_TRY_ASSIGN(pw, to_u32(width, "size"));
  Q_TRY_ASSIGN(ph, to_u32(height, "size"));
  return void_result(w.set_size({pw, ph}));
}

core::Result<Json> set_position(Window& w, const Json& args) {
  auto x = number_member(args, "x");
  auto y = number_member(args, "y");
  if (string_member(args, "type") == "Logical") {
    // Unlike a size, a position may be negative, so only missing coordinates are refused here.
    if (!x || !y) return core::err("invalid position");
    return void_result(w.set_position_logical({*x, *y}));
  }
  Q_TRY_ASSIGN(px, to_i32(x, "position"));
  Q_TRY_ASSIGN(py, to_i32(y, "position"));
  return void_result(w.set_position({px, py}));
}

// Pages cannot emit the framework's own events. Listening is kept by the page's bridge itself.
Handler event_op(std::function<core::Result<void>(const Call&, const std::string& event, const Json& payload)> emit) {
  return [emit = std::move(emit)](const Call& c) {
    const std::string event = string_member(c.args, "event");
    if (event.empty() || event.starts_with(kWindowEventPrefix) || event.starts_with(kBridgeEventPrefix)) {
      return c.done(core::err("invalid event name"));
    }
    if (!emit) return c.done(Json(nullptr));
    // An event sent without a payload carries null.
    c.done(void_result(emit(c, event, object_member(c.args, "payload", nullptr))));
  };
}

Handler with_plugin(Plugin plugin, std::string_view name, Handler h) {
  // The error text is built once with the table, but the plugin is looked up on every call, so one
  // registered after the table was built still counts.
  return [plugin, text = "the " + std::string(name) + " plugin is not available", h = std::move(h)](const Call& c) {
    if (!c.app.has_plugin(plugin)) return c.done(core::err(text));
    h(c);
  };
}

void exit_process(const Call& c) {
  const double code = number_member(c.args, "code").value_or(0);
  // Only codes an int holds; the conversion of any other is undefined.
  if (!(code >= static_cast<double>(std::numeric_limits<int>::min()) &&
        code <= static_cast<double>(std::numeric_limits<int>::max()))) {
    // The test above is written as a negated "inside the range", so a NaN, for which both
    // comparisons are false, ends up here as well.
    return c.done(core::err("invalid exit code"));
  }
  // The cast cuts off a fraction, so 3.9 exits with 3; a missing code has already become 0. The
  // exit is asked for before the page gets its reply.
  c.app.exit(static_cast<int>(code));
  c.done(Json(nullptr));
}

// Falls back to an empty object, so the option readers work the same when the page passes no
// options.
Json dialog_options(const Call& c) { return object_member(c.args, "options", Json::object()); }

// What the open and the save dialog share: the title, the starting path and the filters.
template <class Options>
Options file_dialog_options(const Json& options) {
  Options o;
  o.title = string_member(options, "title");
  o.default_path = string_member(options, "defaultPath");
  o.filters = filters_from(options);
  return o;
}

void open_dialog(const Call& c) {
  const Json options = dialog_options(c);
  auto o = file_dialog_options<OpenDialogOptions>(options);
  o.multiple = bool_member(options, "multiple", false);
  o.directory = bool_member(options, "directory", false);
  // The callback copies done and multiple because the dialog may be answered after the Call and
  // the local options are gone.
  c.app.open_file_dialog(c.label, o, [done = c.done, multiple = o.multiple](core::Result<std::vector<std::string>> r) {
    if (!r) return done(std::move(r).take_error());
    // An empty list becomes null for both kinds of dialog. Otherwise "multiple" alone decides the
    // shape: one chosen file "a.txt" is ["a.txt"] with it and "a.txt" without.
    if (r->empty()) return done(Json(nullptr));
    done(multiple ? Json(*r) : Json(r->front()));
  });
}

void save_dialog(const Call& c) {
  const auto o = file_dialog_options<SaveDialogOptions>(dialog_options(c));
  c.app.save_file_dialog(c.label, o, [done = c.done](core::Result<std::optional<std::string>> r) {
    if (!r) return done(std::move(r).take_error());
    // The outer result tells failure from success and the inner optional tells whether there is a
    // path; a success without one is null, not an error.
    done(*r ? Json(**r) : Json(nullptr));
  });
}

void message_dialog(const Call& c) {
  const Json options = dialog_options(c);
  MessageDialogOptions o;
  // The message comes from the arguments themselves, while the title, kind and buttons come from
  // "options".
  o.message = string_member(c.args, "message");
  o.title = string_member(options, "title");
  auto kind = message_kind(string_member(options, "kind"));
  // Kind and buttons are both checked before the App is called, so a bad value answers an error
  // without showing a dialog.
  if (!kind) return c.done(std::move(kind).take_error());
  auto buttons = message_buttons(string_member(options, "buttons"));
  if (!buttons) return c.done(std::move(buttons).take_error());
  o.kind = *kind;
  o.buttons = *buttons;
  c.app.message_dialog(c.label, o, [done = c.done](core::Result<std::string> r) {
    if (!r) return done(std::move(r).take_error());
    done(Json(*r));
  });
}

// Null unless the plugin is registered and a backend is set; callers treat both cases as the same
// "not available" error.
std::shared_ptr<UpdaterBackend> updater_of(const Call& c) {
  return c.app.has_plugin(Plugin::Updater) ? c.app.updater() : nullptr;
}

void check_update(const Call& c) {
  auto backend = updater_of(c);
  if (!backend) return c.done(core::err("the updater plugin is not available"));
  // The page passes its limit; a missing or absurd one falls back to the usual 15 s.
  const double ms = number_member(c.args, "timeout").value_or(15'000);
  // The bounds are checked before the cast. 2500.7 becomes 2500 ms, while 0.5 and 600001 both
  // become 15000 rather than being clamped to the nearest bound.
  const auto limit = std::chrono::milliseconds(ms >= 1 && ms <= 600'000 ? static_cast<long long>(ms) : 15'000);
  backend->check(limit, c.done);
}

struct UpdateCall {
  UpdaterBackend& backend;
  std::uint64_t rid;
  // Download progress goes to the window that asked, as kUpdaterProgressEvent.
  UpdaterBackend::Progress progress;
  // Ends the operation: success reaches the page as null, a failure as its error.
  std::function<void(core::Result<void>)> finished;
};

// An operation on one offered update, named by its resource id "rid".
Handler on_update(void (*run)(const UpdateCall&)) {
  // run is a plain function pointer, so the lambdas in the table cannot capture anything; all they
  // need comes through UpdateCall.
  return [run](const Call& c) {
    auto backend = updater_of(c);
    if (!backend) return c.done(core::err("the updater plugin is not available"));
    // A missing id becomes -1 and fails the range test. That test runs first, so the conversion to
    // an integer is always defined. Up to 9e15 a double holds every whole number exactly, and
    // comparing back refuses fractions: 1.5 converts to 1, which differs.
    const double rid_number = number_member(c.args, "rid").value_or(-1);
    if (!(rid_number >= 0 && rid_number <= 9e15) ||
        rid_number != static_cast<double>(static_cast<std::uint64_t>(rid_number)))
      return c.done(core::err("invalid resource id"));
    const auto rid = static_cast<std::uint64_t>(rid_number);
    // Copies the label and the id, since progress may arrive after the Call has ended; app is held
    // by reference and must outlive the download. The event is copied to add "rid", by which the
    // page can tell its downloads apart. A failed emit is ignored, so it does not stop the
    // download.
    auto progress = [&app = c.app, label = c.label, rid](const Json& event) {
      Json payload = event;
      payload["rid"] = rid;
      (void)app.emit_to(label, kUpdaterProgressEvent, payload);
    };
    run({*backend, rid, progress, [done = c.done](core::Result<void> r) { done(void_result(r)); }});
  };
}

void close_update(const UpdateCall& u) {
  // The backend's close reports nothing here, so the page gets null whatever the id referred to.
  u.backend.close(u.rid);
  u.finished(core::ok());
}

const std::map<std::string, Handler, std::less<>>& handlers() {
  // Built on the first call and constant afterwards; C++ makes that initialization thread-safe, so
  // lookups need no lock. Handlers must keep no state of a single call, because all windows share
  // them.
  static const std::map<std::string, Handler, std::less<>> table = {
      {"window.available_monitors", answer([](const Call& c) { return map_result(c.app.monitors(), monitors_json); })},
      {"window.primary_monitor", answer([](const Call& c) {
         // Takes the first monitor of the list as the primary one, so App::monitors has to put it
         // first; an empty list gives null.
         return map_result(c.app.monitors(), [](const std::vector<Monitor>& ms) {
           return ms.empty() ? Json(nullptr) : monitor_json(ms.front());
         });
       })},
      {"window.cursor_position",
       answer([](const Call& c) { return map_result(c.app.cursor_position(), position_json); })},
      {"window.get_all_windows", answer([](const Call& c) -> core::Result<Json> {
         // Pages get labels only, and name a window by its label in later calls.
         Json out = Json::array();
         for (const auto& w : c.app.windows()) out.push_back(w->label());
         return out;
       })},
      {"window.outer_position", window_query(&Window::outer_position, position_json)},
      {"window.inner_position", window_query(&Window::inner_position, position_json)},
      {"window.outer_size", window_query(&Window::outer_size, size_json)},
      {"window.inner_size", window_query(&Window::inner_size, size_json)},
      {"window.scale_factor", window_query(&Window::scale_factor, plain_json)},
      {"window.is_minimized", window_query(&Window::is_minimized, plain_json)},
      {"window.is_visible", window_query(&Window::is_visible, plain_json)},
      {"window.is_focused", window_query(&Window::is_focused, plain_json)},
      {"window.current_monitor", window_query(&Window::current_monitor, optional_monitor_json)},
      {"window.show", window_request(&Window::show)},
      {"window.close", window_request(&Window::close)},
      {"window.set_focus", window_request(&Window::set_focus)},
      {"window.unminimize", window_request(&Window::unminimize)},
      {"window.start_dragging", window_request(&Window::start_dragging)},
      {"window.set_always_on_top", on_window([](Window& w, const Json& args) {
         // Without "value" the window is put on top; only an explicit false takes it down again.
         return void_result(w.set_always_on_top(bool_member(args, "value", true)));
       })},
      {"window.set_size", on_window(set_size)},
      {"window.set_position", on_window(set_position)},
      {"event.emit", event_op([](const Call& c, const std::string& event, const Json& payload) {
         return c.app.emit(event, payload);
       })},
      {"event.emit_to", event_op([](const Call& c, const std::string& event, const Json& payload) {
         return c.app.emit_to(string_member(c.args, "target"), event, payload);
       })},
      {"event.listen", event_op(nullptr)},
      {"event.unlisten", event_op(nullptr)},
      {"app.version", answer([](const Call& c) -> core::Result<Json> { return Json(c.app.config().version); })},
      {"app.name", answer([](const Call& c) -> core::Result<Json> { return Json(c.app.config().product_name); })},
      {"app.identifier", answer([](const Call& c) -> core::Result<Json> { return Json(c.app.config().identifier); })},
      {"opener.open_url", with_plugin(Plugin::Opener, "opener", answer([](const Call& c) {
                                        return void_result(c.app.open_url(string_member(c.args, "url")));
                                      }))},
      {"process.restart",
       with_plugin(Plugin::Process, "process", answer([](const Call& c) { return void_result(c.app.relaunch()); }))},
      {"process.exit", with_plugin(Plugin::Process, "process", exit_process)},
      {"dialog.open", with_plugin(Plugin::Dialog, "dialog", open_dialog)},
      {"dialog.save", with_plugin(Plugin::Dialog, "dialog", save_dialog)},
      {"dialog.message", with_plugin(Plugin::Dialog, "dialog", message_dialog)},
      {"updater.check", check_update},
      {"updater.download", on_update([](const UpdateCall& u) { u.backend.download(u.rid, u.progress, u.finished); })},
      {"updater.install", on_update([](const UpdateCall& u) { u.backend.install(u.rid, u.finished); })},
      {"updater.download_and_install",
       on_update([](const UpdateCall& u) { u.backend.download_and_install(u.rid, u.progress, u.finished); })},
      {"updater.close", on_update(close_update)},
      // Releasing an update's handle: the pages' resource table closes it this way.
      {"resources.close", on_update(close_update)},
  };
  return table;
}

}  // namespace

void run_operation(App& app, const std::string& label, const std::string& plugin, const std::string& op,
                   const core::Json& args, const OperationDone& done) {
  const Call call{app, label, args, done};
  const auto& table = handlers();
  if (auto it = table.find(plugin + "." + op); it != table.end()) return it->second(call);
  // Any other operation of a window needs the window first.
  if (plugin == "window" && !target_window(call)) return done(core::err("window not found"));
  // An unknown operation "window.foo" ends here only when its window exists; for a closed window
  // the page hears "window not found" instead.
  done(core::err(plugin + "." + op + " is not available"));
}

}  // namespace quillorin::framework
