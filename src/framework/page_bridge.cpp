/*
 * Turns a page's JSON message into a reply text. handle_message checks trust, parses, and passes a
 * batch to batch and a single call to dispatch, which picks invoke or operation. On the way in,
 * invoke swaps byte tokens for stored bytes; on the way out, reply_text swaps binary values for
 * tokens, both through bytes_ and keyed by window label. mu_ guards only the command handler. The
 * free functions build the content policy and the script, names and payloads that carry window
 * events. Late answers run closures holding `this`, so the bridge must outlive them.
 */
#include "framework/page_bridge.h"

#include <atomic>
#include <memory>

#include "core/host.h"
#include "core/startup_trace.h"
#include "core/strict_json.h"
#include "framework/bridge_operations.h"
#include "framework/capability.h"
#include "framework/message_fields.h"

namespace quillorin::framework {
namespace {

using core::Json;

std::string ok_text(const Json& value) { return core::write_json_compact(Json{{"ok", value}}); }
std::string err_text(std::string_view text) { return core::write_json_compact(Json{{"err", text}}); }

// Answers a reply exactly once; when every copy is dropped unanswered the page still hears.
class ReplyOnce {
 public:
  explicit ReplyOnce(std::function<void(std::string)> sink) : sink_(std::move(sink)) {}
  // Runs when the last shared owner goes, on whichever thread that is. No lock is needed, since
  // nobody else can still reach the object.
  ~ReplyOnce() {
    if (sink_) sink_(err_text(kNoReplyText));
  }
  ReplyOnce(const ReplyOnce&) = delete;
  ReplyOnce& operator=(const ReplyOnce&) = delete;
  void send(std::string text) {
    std::function<void(std::string)> sink;
    {
      std::lock_guard lock(mu_);
      // Emptying sink_ under the lock decides the winner: a second send, or the destructor, finds
      // it null and does nothing.
      sink = std::exchange(sink_, nullptr);
    }
    // Called after unlocking, so a slow or re-entrant sink cannot block or deadlock on mu_.
    if (sink) sink(std::move(text));
  }

 private:
  std::mutex mu_;
  std::function<void(std::string)> sink_;
};

}  // namespace

// The slash after the origin is required: without it, a longer host name that merely begins with
// the origin would pass. The strict size comparison keeps the index in range and refuses the bare
// origin.
bool is_app_origin_uri(std::string_view uri) {
  return uri.size() > kAppOrigin.size() && uri.substr(0, kAppOrigin.size()) == kAppOrigin &&
         uri[kAppOrigin.size()] == '/';
}

std::string page_content_security_policy(std::span<const std::string> connect_origins) {
  std::string policy(kPageContentSecurityPolicy);
  // The whole directive is searched for, because 'self' alone also stands in default-src and
  // others before it.
  constexpr std::string_view kConnect = "connect-src 'self'";
  std::size_t at = policy.find(kConnect);
  if (at == std::string::npos) return policy;
  std::string extra;
  for (const std::string& origin : connect_origins) {
    std::string_view host = origin;
    if (host.starts_with("https://")) {
      host.remove_prefix(8);
    } else if (host.starts_with("http://")) {
      host.remove_prefix(7);
    } else {
      // An origin with any other scheme is skipped, and the rest are still admitted.
      continue;
    }
    // The origin is pasted verbatim into the policy, where a space or semicolon would start a new
    // source or directive, so its host is checked first. Two admitted origins A and B give
    // "connect-src 'self' A B;".
    if (core::is_valid_host(host)) extra += " " + origin;
  }
  policy.insert(at + kConnect.size(), extra);
  return policy;
}

std::string event_script(std::string_view event, const core::Json& payload, std::string_view target) {
  Json ev{{"event", event}, {"payload", payload}, {"target", target}};
  // The && guard makes the script do nothing in a page whose bridge object does not exist. The
  // event goes in as a JSON literal, so its quotes are already escaped.
  return "window.__QUILLORIN_IPC__&&window.__QUILLORIN_IPC__.deliver(" + core::write_json_compact(ev) + ");";
}

std::string window_event_name(WindowEventKind kind) {
  switch (kind) {
    case WindowEventKind::CloseRequested: return std::string(kWindowEventPrefix) + "close-requested";
    case WindowEventKind::Moved: return std::string(kWindowEventPrefix) + "moved";
    case WindowEventKind::Resized: return std::string(kWindowEventPrefix) + "resized";
    case WindowEventKind::ScaleChanged: return std::string(kWindowEventPrefix) + "scale-changed";
    // Both kinds share one name; the payload, true or false, tells them apart.
    case WindowEventKind::Focused:
    case WindowEventKind::Unfocused: return std::string(kWindowEventPrefix) + "focus-changed";
    case WindowEventKind::MinimizedChanged: return std::string(kWindowEventPrefix) + "minimized-changed";
    case WindowEventKind::Destroyed: return std::string(kWindowEventPrefix) + "destroyed";
    case WindowEventKind::PageProcessEnded: return std::string(kWindowEventPrefix) + "page-process-ended";
  }
  // Reached only by a value outside the enumerators; it yields the bare prefix.
  return std::string(kWindowEventPrefix);
}

// A kind whose value is missing from the event gives nullopt and not a made-up payload.
// ScaleChanged is the exception: it falls back to a factor of 1.0 and a null size.
std::optional<core::Json> window_event_payload(const WindowEvent& e) {
  Json payload;
  switch (e.kind) {
    case WindowEventKind::CloseRequested: return std::nullopt;
    case WindowEventKind::Moved:
      if (!e.position) return std::nullopt;
      payload = position_json(*e.position);
      break;
    case WindowEventKind::Resized:
      if (!e.size) return std::nullopt;
      payload = size_json(*e.size);
      break;
    case WindowEventKind::ScaleChanged:
      payload = {{"scaleFactor", e.scale_factor.value_or(1.0)}, {"size", e.size ? size_json(*e.size) : Json(nullptr)}};
      break;
    case WindowEventKind::Focused: payload = true; break;
    case WindowEventKind::Unfocused: payload = false; break;
    case WindowEventKind::MinimizedChanged:
      if (!e.minimized) return std::nullopt;
      payload = *e.minimized;
      break;
    // Null here is a real payload: the result is still {label, payload: null}, unlike the nullopt
    // cases.
    case WindowEventKind::Destroyed: payload = nullptr; break;
    // No page is left to hear it.
    case WindowEventKind::PageProcessEnded: return std::nullopt;
  }
  return Json{{"label", e.label}, {"payload", std::move(payload)}};
}

PageBridge::PageBridge(App& app) : PageBridge(app, [] { return std::chrono::steady_clock::now(); }) {}

PageBridge::PageBridge(App& app, std::function<std::chrono::steady_clock::time_point()> clock)
    : app_(app), bytes_(std::move(clock)) {}

void PageBridge::set_command_handler(CommandHandler handler) {
  // invoke copies the handler under the same lock, so it can be replaced while messages are being
  // handled.
  std::lock_guard lock(mu_);
  command_handler_ = std::move(handler);
}

namespace {

// "bridge message NAME,NAME,..." for each message under the start-up trace (a batch names each call).
void trace_message(const Json& msg) {
  // An invoke is named by its command, an operation as plugin.op: a batch of command `load` and
  // operation `show` of plugin `window` traces as "load,window.show".
  auto name = [](const Json& m) {
    return string_member(m, "kind") == "invoke" ? string_member(m, "cmd")
                                                : string_member(m, "plugin") + "." + string_member(m, "op");
  };
  std::string names;
  if (const Json* calls = member(msg, "calls"); calls != nullptr && calls->is_array()) {
    for (const Json& c : *calls) names += (names.empty() ? "" : ",") + name(c);
  } else {
    names = name(msg);
  }
  core::startup_mark("bridge message " + names);
}

}  // namespace

void PageBridge::handle_message(const std::string& label, bool trusted, std::string_view message,
                                std::function<void(std::string)> reply) {
  // Checked before parsing, so nothing in a foreign page's message is read.
  if (!trusted) return reply(err_text(kForeignCallerText));
  // Bounded: the copies and the byte resolution below recurse over the message.
  auto parsed = core::read_strict_json(message);
  // Excess depth keeps its own error text; every other parse failure, and a root that is no
  // object, gets the general one.
  if (!parsed && parsed.error().starts_with(core::kJsonTooDeepPrefix)) return reply(err_text(parsed.error()));
  if (!parsed || !parsed->root.is_object()) return reply(err_text(kBadMessageText));
  // `msg` refers into `parsed` and dies with this call, so whatever a later answer needs must be
  // copied out of it.
  const Json& msg = parsed->root;
  if (core::startup_trace_on()) trace_message(msg);
  if (string_member(msg, "kind") == "batch") return batch(label, msg, std::move(reply));
  dispatch(label, msg, std::move(reply));
}

// Knows single calls only. "batch" is no kind here and would end in the bad-message reply.
void PageBridge::dispatch(const std::string& label, const core::Json& msg, std::function<void(std::string)> reply) {
  const std::string kind = string_member(msg, "kind");
  if (kind == "invoke") return invoke(label, msg, std::move(reply));
  if (kind == "op") return operation(label, msg, std::move(reply));
  reply(err_text(kBadMessageText));
}

namespace {

// One batch's answers: those that come during the dispatch go into the batch's reply; any later
// one is sent to the window on its own.
struct BatchReplies {
  std::mutex mu;
  std::vector<std::optional<std::string>> slots;
  bool dispatched = false;
};

// Fractional numbers are refused, as the id is echoed to match a late answer to its call.
bool valid_call_id(const Json* id) { return id != nullptr && (id->is_string() || id->is_number_integer()); }

}  // namespace

void PageBridge::batch(const std::string& label, const core::Json& msg, std::function<void(std::string)> reply) {
  const Json* calls = member(msg, "calls");
  if (calls == nullptr || !calls->is_array()) return reply(err_text(kBadMessageText));
  // The whole batch is checked before the first dispatch, so a malformed call means that none of
  // them runs. It also guarantees the "id" that the const lookup below relies on.
  for (const Json& call : *calls) {
    if (!call.is_object() || !valid_call_id(member(call, "id"))) return reply(err_text(kBadMessageText));
  }
  auto state = std::make_shared<BatchReplies>();
  state->slots.resize(calls->size());
  for (std::size_t i = 0; i < calls->size(); ++i) {
    const Json& call = (*calls)[i];
    // Holds copies of the id and label and a share of `state`, since the message and this stack
    // frame may be gone when the answer comes.
    auto answer = [this, state, i, label, id = call["id"]](std::string text) {
      {
        std::lock_guard lock(state->mu);
        if (!state->dispatched) {
          state->slots[i] = std::move(text);
          return;
        }
      }
      (void)app_.emit_to(label, kBatchAnswerEvent, Json{{"id", id}, {"reply", std::move(text)}});
    };
    // A batch inside a batch is no call.
    if (string_member(call, "kind") == "batch") {
      answer(err_text(kBadMessageText));
    } else {
      dispatch(label, call, std::move(answer));
    }
  }
  std::string out = R"({"batch":[)";
  {
    std::lock_guard lock(state->mu);
    // Set under the same lock that reads the slots, so each answer lands either in this reply or
    // in an event, never in both or neither.
    state->dispatched = true;
    for (std::size_t i = 0; i < state->slots.size(); ++i) {
      if (i > 0) out.push_back(',');
      // Slots already hold JSON text and are spliced in unquoted. With the first of two calls
      // answered and the second pending, the reply is {"batch":[{"ok":1},null]}.
      out += state->slots[i] ? *state->slots[i] : "null";
    }
  }
  out += "]}";
  reply(std::move(out));
}

core::Result<std::string> PageBridge::put_bytes(const std::string& label, std::vector<std::uint8_t> bytes) {
  return bytes_.put(label, std::move(bytes));
}

std::shared_ptr<const std::vector<std::uint8_t>> PageBridge::fetch_bytes(const std::string& label,
                                                                         std::string_view token) {
  return bytes_.fetch(label, token);
}

std::optional<std::vector<std::uint8_t>> PageBridge::take_bytes(const std::string& label, std::string_view token) {
  auto bytes = bytes_.fetch(label, token);
  if (!bytes) return std::nullopt;
  return *bytes;  // a kept list is copied outside the lock; an upload's only owner was the table
}

void PageBridge::drop_window(const std::string& label) { bytes_.drop_window(label); }

void PageBridge::set_expiry_timer(std::function<void(std::chrono::milliseconds)> start_timer) {
  bytes_.set_expiry_timer(std::move(start_timer));
}

void PageBridge::expire_bytes() { bytes_.expire(); }

std::size_t PageBridge::stored_byte_lists(std::string_view label) const { return bytes_.uploads(label); }

std::size_t PageBridge::kept_byte_lists(std::string_view label) const { return bytes_.kept(label); }

// Moves the bytes out of `value` (a recording is megabytes: no copy on the way).
core::Json PageBridge::tokenize_bytes(const std::string& label, core::Json&& value) {
  if (value.is_binary()) {
    // The library's binary type derives from the vector; the cast reaches that base so its buffer
    // can be moved out.
    std::vector<std::uint8_t> bytes = std::move(static_cast<std::vector<std::uint8_t>&>(value.get_binary()));
    // Size and checksum are taken before the move below empties `bytes`.
    const auto size = bytes.size();
    std::string checksum = bytes_checksum(bytes);
    std::string token = bytes_.keep_reply(label, std::move(bytes), checksum);
    return Json{{kBytesMember, std::move(token)}, {"length", size}, {"checksum", std::move(checksum)}};
  }
  if (value.is_object() || value.is_array()) {
    // Children are replaced in place, so binary values at any depth become tokens: a list holding
    // 3 bytes becomes a list holding one object with length 3.
    for (auto& v : value) v = tokenize_bytes(label, std::move(v));
  }
  return value;
}

// The inverse walk for arguments. An object counts as a token only by its exact shape: the token
// member alone names an upload, which is used up, and token plus checksum names kept reply bytes.
// With any other member present it is ordinary data and its members are walked.
core::Result<core::Json> PageBridge::resolve_bytes(const std::string& label, core::Json value) {
  if (value.is_object()) {
    if (value.size() == 1 && value.contains(kBytesMember)) {
      const Json& t = value[std::string(kBytesMember)];
      if (!t.is_string()) return core::err(std::string(kBadMessageText));
      auto bytes = bytes_.take_upload(label, t.get<std::string>());
      if (!bytes) return core::err(std::string(kBytesGoneText));
      return Json::binary(std::move(*bytes));
    }
    if (value.size() == 2 && value.contains(kBytesMember) && value.contains("checksum")) {
      const Json& t = value[std::string(kBytesMember)];
      const Json& c = value["checksum"];
      if (!t.is_string() || !c.is_string()) return core::err(std::string(kBadMessageText));
      auto bytes = bytes_.handed(label, t.get<std::string>(), c.get<std::string>());
      if (!bytes) return core::err(std::string(kBytesGoneText));
      return Json::binary(std::move(*bytes));
    }
    for (auto& [k, v] : value.items()) {
      // The first failure ends the whole walk with its error, so a command never sees
      // half-resolved arguments.
      Q_TRY_ASSIGN(resolved, resolve_bytes(label, std::move(v)));
      v = std::move(resolved);
    }
  } else if (value.is_array()) {
    for (auto& v : value) {
      Q_TRY_ASSIGN(resolved, resolve_bytes(label, std::move(v)));
      v = std::move(resolved);
    }
  }
  return value;
}

// Errors skip the token step. "keep" is written only when true, so its absence means false.
std::string PageBridge::reply_text(const std::string& label, core::Result<core::Json> result, bool keep) {
  if (!result) return err_text(result.error());
  Json value = tokenize_bytes(label, std::move(result).value());
  if (!keep) return ok_text(value);
  return core::write_json_compact(Json{{"ok", std::move(value)}, {"keep", true}});
}

void PageBridge::invoke(const std::string& label, const core::Json& msg, std::function<void(std::string)> reply) {
  const std::string name = string_member(msg, "cmd");
  if (name.empty()) return reply(err_text(kBadMessageText));
  Json args = Json::object();
  // Absent and null arguments both become {}, while any other value, even one that is no object,
  // goes on as it is.
  if (const Json* a = member(msg, "args"); a != nullptr && !a->is_null()) args = *a;
  auto resolved = resolve_bytes(label, std::move(args));
  if (!resolved) return reply(err_text(resolved.error()));

  CommandHandler handler;
  {
    std::lock_guard lock(mu_);
    // Copied out so that the command runs without mu_ held and may itself set a handler.
    handler = command_handler_;
  }
  // Shared by this call and the reply closure. If the handler accepts but drops the closure
  // unanswered, the last owner's destructor still answers the page.
  auto once = std::make_shared<ReplyOnce>(std::move(reply));
  Invocation inv;
  inv.name = name;
  inv.body = std::move(*resolved);
  inv.window_label = label;
  // Atomic and shared because the command may answer on another thread. The flag is read as the
  // answer is made, so keep_reply must be called before reply.
  auto keep = std::make_shared<std::atomic<bool>>(false);
  inv.keep_reply = [keep] { keep->store(true); };
  inv.reply = [this, once, label, keep, name](core::Result<core::Json> r) {
    // When the answer is made (on the command's thread); its delivery to the page is marked apart.
    if (core::startup_trace_on()) core::startup_mark("bridge answer " + name);
    once->send(reply_text(label, std::move(r), keep->load()));
  };
  // The local `once` is still alive here, so a refused command gets this text and not the
  // destructor's. If an answer was already sent, this one is dropped.
  if (!handler || !handler(std::move(inv))) once->send(err_text("command " + name + " not found"));
}

void PageBridge::operation(const std::string& label, const core::Json& msg, std::function<void(std::string)> reply) {
  const std::string plugin = string_member(msg, "plugin");
  const std::string op = string_member(msg, "op");
  // Checked before the arguments are read. A message lacking plugin or op is checked too, with
  // empty names.
  if (!capability_allows(app_.config().capability, label, plugin, op)) {
    return reply(err_text(plugin + "." + op + " not allowed in window `" + label + "`"));
  }
  // Unlike in invoke, an explicit null is passed on as null; only a missing member becomes {}.
  const Json args = member(msg, "args") != nullptr ? *member(msg, "args") : Json::object();
  run_operation(app_, label, plugin, op, args,
                [reply](core::Result<Json> r) { reply(r ? ok_text(*r) : err_text(r.error())); });
}

}  // namespace quillorin::framework
