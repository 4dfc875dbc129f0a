/*
 * Turns one text line into the output lines of one command run. handle_line parses the request,
 * hands it to the dispatcher with a reply callback, and blocks until that callback fills a shared
 * slot or the wait ends. It then drains the events recorded by the application and adds one
 * closing ok or err line. The constructors attach the handlers in their bodies, so the command
 * table is filled before the first request.
 */
#include "qcmd/session.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "app/handlers.h"
#include "config/context.h"
#include "core/strict_json.h"
#include "hotkey/hotkey_runtime.h"
#include "insertion/context.h"
#include "platform/beast/beast_ws_client.h"
#include "platform/clipboard.h"
#include "platform/curl/curl_http_client.h"
#include "platform/desktop.h"
#include "platform/input_simulator.h"
#include "platform/pulse/pulse_audio_host.h"
#include "platform/sodium/sodium_protector.h"
#include "platform/xdg/xdg_autostart.h"
#include "setup/keys_env.h"

namespace quillorin::qcmd {
namespace {

using core::Json;

// Generous: every outside wait of the commands has a smaller limit of its own. It only keeps a
// broken body from hanging a contract run.
constexpr std::chrono::seconds kReplyWait{120};

// Rebuilds the value depth first, because a byte list can sit at any level: an object whose member
// "a" holds the bytes 1 and 255 becomes {"a": [1, 255]}. Scalars are copied as they are.
Json printable(const Json& value) {
  if (value.is_binary()) {
    Json out = Json::array();
    for (std::uint8_t b : value.get_binary()) out.push_back(b);
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& v : value) out.push_back(printable(v));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = printable(it.value());
    return out;
  }
  return value;
}

std::string member_line(const char* member, Json value) {
  Json line = Json::object();
  line[member] = std::move(value);
  return output_json(line);
}

std::string err_line(std::string_view text) { return member_line("err", std::string(text)); }

// The reply slot of one request: filled once, from whichever thread answers.
struct ReplySlot {
  std::mutex mu;
  std::condition_variable cv;
  // Empty means no answer yet, which is how handle_line tells a timeout from a reply. A failed
  // command still fills it, with an error inside.
  std::optional<core::Result<Json>> outcome;
};

}  // namespace

std::string output_json(const Json& value) { return core::write_json_compact(printable(value)); }

// The protector's last callback holds a reference to `app` and the hotkey services a pointer to
// its environment, so `app` must outlive the result. Session declares app_ before services_ for
// that.
app::Services qcmd_services(framework::App& app) {
  app::Services services;
  services.protector = platform::sodium::make_protector(
      app.env(), app.app_data_dir(), [](std::string_view m) { config::warn({}, "protector", m); },
      [&app] { return setup::sealed_credentials_stored(app.app_data_dir()); });
  services.autostart = platform::xdg::make_autostart(app.env());
  services.desktop = platform::make_null_desktop();
  services.audio = platform::pulse::make_audio_host(app.env());
  services.http = platform::curl::make_http_client(app.env());
  services.ws = platform::beast::make_ws_client();
  // No display: the hotkey commands work on the bindings, and no listener thread runs.
  hotkey::HotkeyServices hotkey_services;
  hotkey_services.env = &app.env();
  services.hotkeys = std::make_shared<hotkey::HotkeyRuntime>(std::move(hotkey_services));
  // No display for the insertion either: nothing to capture, no input; an in-memory clipboard
  // takes what is left there.
  services.input = platform::make_null_input_simulator();
  services.clipboard = platform::make_memory_clipboard();
  // Comes after the desktop, input and clipboard are set, since it is given those same three.
  services.insertion = insertion::make_context(services.desktop, services.input, services.clipboard, app.env());
  return services;
}

// The environment is built inside the optional first, because env_, app_ and the services then
// refer to it. The order that counts is the one of the declarations in the class.
Session::Session(std::map<std::string, std::string> vars)
    : owned_env_(std::in_place, std::move(vars)),
      env_(*owned_env_),
      app_(env_),
      services_(qcmd_services(app_)),
      dispatcher_(registry_, app_, state_, runtime_) {
  app::attach_all_handlers(registry_, services_);
}

Session::Session(core::Env& env) : Session(env, qcmd_services) {}

// `make` runs while the session is still being built: app_ is ready, but the registry, runtime and
// dispatcher do not exist yet.
Session::Session(core::Env& env, const std::function<app::Services(framework::App&)>& make)
    : env_(env), app_(env_), services_(make(app_)), dispatcher_(registry_, app_, state_, runtime_) {
  app::attach_all_handlers(registry_, services_);
}

std::vector<std::string> Session::handle_line(std::string_view line) {
  auto parsed = core::read_strict_json(line);
  // A request nested too deep keeps the reader's own text; other parse errors share one fixed
  // message.
  if (!parsed && parsed.error().starts_with(core::kJsonTooDeepPrefix)) return {err_line("qcmd: " + parsed.error())};
  if (!parsed) return {err_line("qcmd: the request is not valid JSON")};
  Json& request = parsed->root;
  if (!request.is_object()) return {err_line("qcmd: the request is not a JSON object")};
  auto cmd = request.find("cmd");
  if (cmd == request.end() || !cmd->is_string()) return {err_line("qcmd: the request has no string member \"cmd\"")};

  framework::Invocation call;
  call.name = cmd->get<std::string>();
  auto args = request.find("args");
  if (args != request.end()) call.body = *args;
  // Shared with the callback and not a plain local: after a timeout this function returns while
  // the command may still answer, and the late reply then needs a slot that is alive.
  auto slot = std::make_shared<ReplySlot>();
  call.reply = [slot](core::Result<Json> outcome) {
    std::lock_guard lock(slot->mu);
    if (slot->outcome) return;
    slot->outcome = std::move(outcome);
    slot->cv.notify_all();
  };

  // Events left over from background work between requests belong to no request.
  (void)app_.take_emits();
  // Copied now, because `call` is moved into dispatch and the error texts below still need the
  // name.
  const std::string name = call.name;
  if (!registry_.refusals().empty()) {
    // A body that does not match its row: every request says so rather than half the table working.
    return {err_line("qcmd: " + registry_.refusals().front())};
  }
  // An unknown command never calls the reply, so the slot is filled here. The wait below then
  // finds it full and returns at once.
  if (!dispatcher_.dispatch(std::move(call))) {
    std::lock_guard lock(slot->mu);
    slot->outcome = core::err(commands::command_not_found_text(name));
  }

  std::optional<core::Result<Json>> outcome;
  {
    std::unique_lock lock(slot->mu);
    // The predicate is tested before sleeping, so a command that answered inside dispatch costs no
    // wait, and a wake-up without a reply does not end it early.
    slot->cv.wait_for(lock, kReplyWait, [&] { return slot->outcome.has_value(); });
    outcome = std::move(slot->outcome);
  }

  std::vector<std::string> out;
  // Taken after the wait, so that events emitted before the reply are included. After a timeout
  // the events so far are still printed, ahead of the err line.
  for (const framework::headless::EmitRecord& e : app_.take_emits()) {
    Json ev = Json::object();
    ev["event"] = e.event;
    if (!e.target.empty()) ev["target"] = e.target;
    ev["payload"] = e.payload;
    out.push_back(output_json(ev));
  }
  if (!outcome) {
    out.push_back(err_line("qcmd: no reply from " + name + " within " + std::to_string(kReplyWait.count()) + " s"));
  } else if (outcome->ok()) {
    out.push_back(member_line("ok", outcome->value()));
  } else {
    out.push_back(err_line(outcome->error()));
  }
  return out;
}

}  // namespace quillorin::qcmd
