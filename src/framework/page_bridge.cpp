#include "framework/page_bridge.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <random>

#include "core/startup_trace.h"
#include "core/strict_json.h"
#include "core/host.h"
#include "framework/capability.h"

namespace quillorin::framework {
namespace {

using core::Json;

constexpr auto kBytesLifetime = std::chrono::minutes(2);
// Reply bytes kept per window for its page to fetch or send back: a recording's trip from
// stop_recording to the transcription (and its retry over another route) needs one.
constexpr std::size_t kMaxKept = 4;
// Uploads waiting for their call, per window: a call carries one or two byte lists.
constexpr std::size_t kMaxUploads = 8;

std::string ok_text(const Json& value) { return core::write_json_compact(Json{{"ok", value}}); }
std::string err_text(std::string_view text) { return core::write_json_compact(Json{{"err", text}}); }

// Answers a reply exactly once; when every copy is dropped unanswered the page still hears.
class ReplyOnce {
 public:
  explicit ReplyOnce(std::function<void(std::string)> sink) : sink_(std::move(sink)) {}
  ~ReplyOnce() {
    if (sink_) sink_(err_text(kNoReplyText));
  }
  ReplyOnce(const ReplyOnce&) = delete;
  ReplyOnce& operator=(const ReplyOnce&) = delete;
  void send(std::string text) {
    std::function<void(std::string)> sink;
    {
      std::lock_guard lock(mu_);
      sink = std::exchange(sink_, nullptr);
    }
    if (sink) sink(std::move(text));
  }

 private:
  std::mutex mu_;
  std::function<void(std::string)> sink_;
};

std::string random_token() {
  std::random_device rd;
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 4; ++i) {
    auto v = rd();
    for (int j = 0; j < 8; ++j) {
      out.push_back(kHex[v & 0xf]);
      v >>= 4;
    }
  }
  return out;
}

Json position_json(PhysicalPosition p) { return {{"x", p.x}, {"y", p.y}}; }
Json size_json(PhysicalSize s) { return {{"width", s.width}, {"height", s.height}}; }

Json monitor_json(const Monitor& m) {
  return {{"name", m.name},
          {"position", position_json(m.position)},
          {"size", size_json(m.size)},
          {"workArea", {{"position", position_json(m.work_position)}, {"size", size_json(m.work_size)}}},
          {"scaleFactor", m.scale_factor}};
}

template <class T, class F>
core::Result<Json> map_result(core::Result<T> r, F f) {
  if (!r) return std::move(r).take_error();
  return Json(f(*r));
}

core::Result<Json> void_result(core::Result<void> r) {
  if (!r) return std::move(r).take_error();
  return Json(nullptr);
}

const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string string_member(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

std::optional<double> number_member(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  double d = v->get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

bool bool_member(const Json& obj, std::string_view key, bool fallback) {
  const Json* v = member(obj, key);
  return v != nullptr && v->is_boolean() ? v->get<bool>() : fallback;
}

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

core::Result<MessageKind> message_kind(const std::string& s) {
  if (s.empty() || s == "info") return MessageKind::Info;
  if (s == "warning") return MessageKind::Warning;
  if (s == "error") return MessageKind::Error;
  return core::err("unknown message dialog kind `" + s + "`");
}

core::Result<MessageButtons> message_buttons(const std::string& s) {
  if (s.empty() || s == "Ok") return MessageButtons::Ok;
  if (s == "OkCancel") return MessageButtons::OkCancel;
  if (s == "YesNo") return MessageButtons::YesNo;
  if (s == "YesNoCancel") return MessageButtons::YesNoCancel;
  return core::err("unknown message dialog buttons `" + s + "`");
}

// Physical coordinates must fit their types; a page can send anything.
core::Result<std::int32_t> to_i32(std::optional<double> v, std::string_view what) {
  if (!v || *v < -2147483648.0 || *v > 2147483647.0) return core::err("invalid " + std::string(what));
  return static_cast<std::int32_t>(std::lround(*v));
}
core::Result<std::uint32_t> to_u32(std::optional<double> v, std::string_view what) {
  if (!v || *v < 0 || *v > 4294967295.0) return core::err("invalid " + std::string(what));
  return static_cast<std::uint32_t>(std::lround(*v));
}

}  // namespace

bool is_app_origin_uri(std::string_view uri) {
  return uri.size() > kAppOrigin.size() && uri.substr(0, kAppOrigin.size()) == kAppOrigin &&
         uri[kAppOrigin.size()] == '/';
}

std::string page_content_security_policy(std::span<const std::string> connect_origins) {
  std::string policy(kPageContentSecurityPolicy);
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
      continue;
    }
    if (core::is_valid_host(host)) extra += " " + origin;
  }
  policy.insert(at + kConnect.size(), extra);
  return policy;
}

std::string event_script(std::string_view event, const core::Json& payload, std::string_view target) {
  Json ev{{"event", event}, {"payload", payload}, {"target", target}};
  return "window.__QUILLORIN_IPC__&&window.__QUILLORIN_IPC__.deliver(" + core::write_json_compact(ev) + ");";
}

std::string window_event_name(WindowEventKind kind) {
  switch (kind) {
    case WindowEventKind::CloseRequested: return std::string(kWindowEventPrefix) + "close-requested";
    case WindowEventKind::Moved: return std::string(kWindowEventPrefix) + "moved";
    case WindowEventKind::Resized: return std::string(kWindowEventPrefix) + "resized";
    case WindowEventKind::ScaleChanged: return std::string(kWindowEventPrefix) + "scale-changed";
    case WindowEventKind::Focused:
    case WindowEventKind::Unfocused: return std::string(kWindowEventPrefix) + "focus-changed";
    case WindowEventKind::MinimizedChanged: return std::string(kWindowEventPrefix) + "minimized-changed";
    case WindowEventKind::Destroyed: return std::string(kWindowEventPrefix) + "destroyed";
  }
  return std::string(kWindowEventPrefix);
}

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
    case WindowEventKind::Destroyed: payload = nullptr; break;
  }
  return Json{{"label", e.label}, {"payload", std::move(payload)}};
}

PageBridge::PageBridge(App& app) : PageBridge(app, [] { return std::chrono::steady_clock::now(); }) {}

PageBridge::PageBridge(App& app, std::function<std::chrono::steady_clock::time_point()> clock)
    : app_(app), clock_(std::move(clock)) {}

void PageBridge::set_command_handler(CommandHandler handler) {
  std::lock_guard lock(mu_);
  command_handler_ = std::move(handler);
}

namespace {

// "bridge message NAME,NAME,..." for each message under the start-up trace (a batch names each call).
void trace_message(const Json& msg) {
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
  if (!trusted) return reply(err_text(kForeignCallerText));
  // Bounded: the copies and the byte resolution below recurse over the message.
  auto parsed = core::read_strict_json(message);
  if (!parsed && parsed.error().starts_with(core::kJsonTooDeepPrefix)) return reply(err_text(parsed.error()));
  if (!parsed || !parsed->root.is_object()) return reply(err_text(kBadMessageText));
  const Json& msg = parsed->root;
  if (core::startup_trace_on()) trace_message(msg);
  if (string_member(msg, "kind") == "batch") return batch(label, msg, std::move(reply));
  dispatch(label, msg, std::move(reply));
}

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

bool valid_call_id(const Json* id) { return id != nullptr && (id->is_string() || id->is_number_integer()); }

}  // namespace

void PageBridge::batch(const std::string& label, const core::Json& msg, std::function<void(std::string)> reply) {
  const Json* calls = member(msg, "calls");
  if (calls == nullptr || !calls->is_array()) return reply(err_text(kBadMessageText));
  for (const Json& call : *calls) {
    if (!call.is_object() || !valid_call_id(member(call, "id"))) return reply(err_text(kBadMessageText));
  }
  auto state = std::make_shared<BatchReplies>();
  state->slots.resize(calls->size());
  for (std::size_t i = 0; i < calls->size(); ++i) {
    const Json& call = (*calls)[i];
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
    state->dispatched = true;
    for (std::size_t i = 0; i < state->slots.size(); ++i) {
      if (i > 0) out.push_back(',');
      out += state->slots[i] ? *state->slots[i] : "null";
    }
  }
  out += "]}";
  reply(std::move(out));
}

std::string bytes_checksum(std::span<const std::uint8_t> bytes) {
  std::uint32_t h1 = 0x811C9DC5u;
  std::uint32_t h2 = 0x9E3779B9u ^ static_cast<std::uint32_t>(bytes.size());
  auto mix = [&](std::uint32_t w) {
    h1 = (h1 ^ w) * 0x01000193u;
    h2 = (h2 ^ w) * 0x85EBCA77u;
    h2 = (h2 << 13) | (h2 >> 19);
  };
  const std::size_t words = bytes.size() / 4;
  const std::uint8_t* p = bytes.data();
  for (std::size_t i = 0; i < words; ++i, p += 4) {
    mix(static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
        (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24));
  }
  if (const std::size_t tail = bytes.size() % 4; tail != 0) {
    std::uint32_t w = 0;
    for (std::size_t i = 0; i < tail; ++i) w |= static_cast<std::uint32_t>(p[i]) << (8 * i);
    mix(w);
  }
  auto finish = [](std::uint32_t h, std::uint32_t k) {
    h ^= h >> 16;
    h *= k;
    h ^= h >> 15;
    return h;
  };
  h1 = finish(h1, 0x7FEB352Du);
  h2 = finish(h2, 0x846CA68Bu);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 0; i < 8; ++i) {
    out[7 - i] = kHex[(h1 >> (4 * i)) & 0xf];
    out[15 - i] = kHex[(h2 >> (4 * i)) & 0xf];
  }
  return out;
}

core::Result<std::string> PageBridge::put_bytes(const std::string& label, std::vector<std::uint8_t> bytes) {
  if (bytes.size() > kMaxUploadBytes) return core::err(std::string(kUploadTooLargeText));
  const auto now = clock_();
  std::string token = random_token();
  bool arm = false;
  {
    std::lock_guard lock(mu_);
    expire_locked(now);
    auto& w = windows_[label];
    // The oldest uploads give way: a page that uploads and never calls cannot pile up memory,
    // and only its own window's uploads are at stake.
    while (!w.uploads.empty() && (w.uploads.size() >= kMaxUploads || w.upload_total + bytes.size() > kMaxUploadBytes)) {
      auto oldest = std::min_element(w.uploads.begin(), w.uploads.end(),
                                     [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
      w.upload_total -= oldest->second.bytes.size();
      w.uploads.erase(oldest);
    }
    w.upload_total += bytes.size();
    w.uploads.insert_or_assign(token, Upload{std::move(bytes), now});
    arm = arm_locked();
  }
  if (arm) request_expiry(kBytesLifetime);
  return token;
}

// Reply bytes stay with their window for the page to fetch and to send back by token and
// checksum, as often as it likes, until they expire or newer ones push them out.
std::string PageBridge::keep_reply_bytes(const std::string& label, std::vector<std::uint8_t> bytes,
                                         std::string checksum) {
  const auto now = clock_();
  std::string token = random_token();
  bool arm = false;
  {
    std::lock_guard lock(mu_);
    expire_locked(now);
    auto& w = windows_[label];
    while (w.kept.size() >= kMaxKept) {
      w.kept.erase(std::min_element(w.kept.begin(), w.kept.end(),
                                    [](const auto& a, const auto& b) { return a.second.at < b.second.at; }));
    }
    w.kept.insert_or_assign(
        token, Kept{std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)), std::move(checksum), now});
    arm = arm_locked();
  }
  if (arm) request_expiry(kBytesLifetime);
  return token;
}

std::shared_ptr<const std::vector<std::uint8_t>> PageBridge::fetch_bytes(const std::string& label,
                                                                         std::string_view token) {
  std::lock_guard lock(mu_);
  auto w = windows_.find(label);
  if (w == windows_.end()) return nullptr;
  const auto now = clock_();
  if (auto up = w->second.uploads.find(token); up != w->second.uploads.end()) {
    if (expired(up->second.at, now)) return nullptr;
    auto out = std::make_shared<const std::vector<std::uint8_t>>(std::move(up->second.bytes));
    w->second.upload_total -= out->size();
    w->second.uploads.erase(up);
    return out;
  }
  auto kept = w->second.kept.find(token);
  if (kept == w->second.kept.end() || expired(kept->second.at, now)) return nullptr;
  return kept->second.bytes;
}

std::optional<std::vector<std::uint8_t>> PageBridge::take_bytes(const std::string& label, std::string_view token) {
  auto bytes = fetch_bytes(label, token);
  if (!bytes) return std::nullopt;
  return *bytes;  // a kept list is copied outside the lock; an upload's only owner was the table
}

// An upload, used once; reply bytes go back only with their checksum.
std::optional<std::vector<std::uint8_t>> PageBridge::take_upload(const std::string& label, std::string_view token) {
  std::lock_guard lock(mu_);
  auto w = windows_.find(label);
  if (w == windows_.end()) return std::nullopt;
  auto up = w->second.uploads.find(token);
  if (up == w->second.uploads.end() || expired(up->second.at, clock_())) return std::nullopt;
  auto out = std::move(up->second.bytes);
  w->second.upload_total -= out.size();
  w->second.uploads.erase(up);
  return out;
}

// A copy of kept reply bytes that the page sends back unchanged; nullopt when they are gone,
// belong to another window, or the page's checksum says it holds other bytes.
std::optional<std::vector<std::uint8_t>> PageBridge::handed_bytes(const std::string& label, std::string_view token,
                                                                  std::string_view checksum) {
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
  {
    std::lock_guard lock(mu_);
    auto w = windows_.find(label);
    if (w == windows_.end()) return std::nullopt;
    auto it = w->second.kept.find(token);
    if (it == w->second.kept.end() || it->second.checksum != checksum || expired(it->second.at, clock_())) {
      return std::nullopt;
    }
    bytes = it->second.bytes;
  }
  return *bytes;  // copied outside the lock: the command owns its bytes
}

bool PageBridge::expired(std::chrono::steady_clock::time_point at, std::chrono::steady_clock::time_point now) {
  return now - at >= kBytesLifetime;
}

void PageBridge::expire_locked(std::chrono::steady_clock::time_point now) {
  for (auto w = windows_.begin(); w != windows_.end();) {
    auto& lists = w->second;
    for (auto it = lists.uploads.begin(); it != lists.uploads.end();) {
      if (!expired(it->second.at, now)) {
        ++it;
        continue;
      }
      lists.upload_total -= it->second.bytes.size();
      it = lists.uploads.erase(it);
    }
    std::erase_if(lists.kept, [&](const auto& k) { return expired(k.second.at, now); });
    w = lists.uploads.empty() && lists.kept.empty() ? windows_.erase(w) : std::next(w);
  }
}

// Whether the expiry timer must be asked for (mu_ held): one runs while anything is kept.
bool PageBridge::arm_locked() {
  if (expiry_armed_ || windows_.empty()) return false;
  expiry_armed_ = true;
  return true;
}

void PageBridge::request_expiry(std::chrono::milliseconds after) {
  std::function<void(std::chrono::milliseconds)> timer;
  {
    std::lock_guard lock(mu_);
    timer = expiry_timer_;
    if (!timer) expiry_armed_ = false;
  }
  if (timer) timer(after);
}

void PageBridge::set_expiry_timer(std::function<void(std::chrono::milliseconds)> start_timer) {
  std::lock_guard lock(mu_);
  expiry_timer_ = std::move(start_timer);
}

void PageBridge::expire_bytes() {
  const auto now = clock_();
  std::optional<std::chrono::milliseconds> next;
  {
    std::lock_guard lock(mu_);
    expire_locked(now);
    expiry_armed_ = false;
    std::optional<std::chrono::steady_clock::time_point> oldest;
    for (const auto& [label, lists] : windows_) {
      for (const auto& [t, u] : lists.uploads) oldest = oldest ? std::min(*oldest, u.at) : u.at;
      for (const auto& [t, k] : lists.kept) oldest = oldest ? std::min(*oldest, k.at) : k.at;
    }
    if (oldest) {
      expiry_armed_ = true;
      // A millisecond late rather than early, so the oldest has surely expired by then.
      next =
          std::chrono::ceil<std::chrono::milliseconds>(*oldest + kBytesLifetime - now) + std::chrono::milliseconds(1);
    }
  }
  if (next) request_expiry(*next);
}

void PageBridge::drop_window(const std::string& label) {
  std::lock_guard lock(mu_);
  windows_.erase(label);
}

std::size_t PageBridge::stored_byte_lists(std::string_view label) const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [l, lists] : windows_) {
    if (label.empty() || l == label) n += lists.uploads.size();
  }
  return n;
}

std::size_t PageBridge::kept_byte_lists(std::string_view label) const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [l, lists] : windows_) {
    if (label.empty() || l == label) n += lists.kept.size();
  }
  return n;
}

// Moves the bytes out of `value` (a recording is megabytes: no copy on the way).
core::Json PageBridge::tokenize_bytes(const std::string& label, core::Json&& value) {
  if (value.is_binary()) {
    std::vector<std::uint8_t> bytes = std::move(static_cast<std::vector<std::uint8_t>&>(value.get_binary()));
    const auto size = bytes.size();
    std::string checksum = bytes_checksum(bytes);
    std::string token = keep_reply_bytes(label, std::move(bytes), checksum);
    return Json{{kBytesMember, std::move(token)}, {"length", size}, {"checksum", std::move(checksum)}};
  }
  if (value.is_object() || value.is_array()) {
    for (auto& v : value) v = tokenize_bytes(label, std::move(v));
  }
  return value;
}

core::Result<core::Json> PageBridge::resolve_bytes(const std::string& label, core::Json value) {
  if (value.is_object()) {
    if (value.size() == 1 && value.contains(kBytesMember)) {
      const Json& t = value[std::string(kBytesMember)];
      if (!t.is_string()) return core::err(std::string(kBadMessageText));
      auto bytes = take_upload(label, t.get<std::string>());
      if (!bytes) return core::err(std::string(kBytesGoneText));
      return Json::binary(std::move(*bytes));
    }
    if (value.size() == 2 && value.contains(kBytesMember) && value.contains("checksum")) {
      const Json& t = value[std::string(kBytesMember)];
      const Json& c = value["checksum"];
      if (!t.is_string() || !c.is_string()) return core::err(std::string(kBadMessageText));
      auto bytes = handed_bytes(label, t.get<std::string>(), c.get<std::string>());
      if (!bytes) return core::err(std::string(kBytesGoneText));
      return Json::binary(std::move(*bytes));
    }
    for (auto& [k, v] : value.items()) {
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
  if (const Json* a = member(msg, "args"); a != nullptr && !a->is_null()) args = *a;
  auto resolved = resolve_bytes(label, std::move(args));
  if (!resolved) return reply(err_text(resolved.error()));

  CommandHandler handler;
  {
    std::lock_guard lock(mu_);
    handler = command_handler_;
  }
  auto once = std::make_shared<ReplyOnce>(std::move(reply));
  Invocation inv;
  inv.name = name;
  inv.body = std::move(*resolved);
  inv.window_label = label;
  auto keep = std::make_shared<std::atomic<bool>>(false);
  inv.keep_reply = [keep] { keep->store(true); };
  inv.reply = [this, once, label, keep, name](core::Result<core::Json> r) {
    // When the answer is made (on the command's thread); its delivery to the page is marked apart.
    if (core::startup_trace_on()) core::startup_mark("bridge answer " + name);
    once->send(reply_text(label, std::move(r), keep->load()));
  };
  if (!handler || !handler(std::move(inv))) once->send(err_text("command " + name + " not found"));
}

void PageBridge::operation(const std::string& label, const core::Json& msg, std::function<void(std::string)> reply) {
  const std::string plugin = string_member(msg, "plugin");
  const std::string op = string_member(msg, "op");
  if (!capability_allows(app_.config().capability, label, plugin, op)) {
    return reply(err_text(plugin + "." + op + " not allowed in window `" + label + "`"));
  }
  const Json args = member(msg, "args") != nullptr ? *member(msg, "args") : Json::object();
  auto done = [reply](core::Result<Json> r) { reply(r ? ok_text(*r) : err_text(r.error())); };

  if (plugin == "window") return done(window_op(label, op, args));
  if (plugin == "event") {
    const std::string event = string_member(args, "event");
    if (event.empty() || event.starts_with(kWindowEventPrefix) || event.starts_with(kBridgeEventPrefix)) {
      return done(core::err("invalid event name"));
    }
    const Json payload = member(args, "payload") != nullptr ? *member(args, "payload") : Json(nullptr);
    if (op == "emit") return done(void_result(app_.emit(event, payload)));
    if (op == "emit_to") return done(void_result(app_.emit_to(string_member(args, "target"), event, payload)));
    return done(Json(nullptr));  // listen and unlisten are kept by the page's bridge itself
  }
  if (plugin == "app") {
    const auto& c = app_.config();
    if (op == "version") return done(Json(c.version));
    if (op == "name") return done(Json(c.product_name));
    if (op == "identifier") return done(Json(c.identifier));
  }
  if (plugin == "opener" && op == "open_url") {
    if (!app_.has_plugin(Plugin::Opener)) return done(core::err("the opener plugin is not available"));
    return done(void_result(app_.open_url(string_member(args, "url"))));
  }
  if (plugin == "process") {
    if (!app_.has_plugin(Plugin::Process)) return done(core::err("the process plugin is not available"));
    if (op == "restart") return done(void_result(app_.relaunch()));
    if (op == "exit") {
      const double code = number_member(args, "code").value_or(0);
      // Only codes an int holds; the conversion of any other is undefined.
      if (!(code >= static_cast<double>(std::numeric_limits<int>::min()) &&
            code <= static_cast<double>(std::numeric_limits<int>::max()))) {
        return done(core::err("invalid exit code"));
      }
      app_.exit(static_cast<int>(code));
      return done(Json(nullptr));
    }
  }
  if (plugin == "dialog") {
    if (!app_.has_plugin(Plugin::Dialog)) return done(core::err("the dialog plugin is not available"));
    const Json options = member(args, "options") != nullptr ? *member(args, "options") : Json::object();
    if (op == "open") {
      OpenDialogOptions o;
      o.title = string_member(options, "title");
      o.default_path = string_member(options, "defaultPath");
      o.filters = filters_from(options);
      o.multiple = bool_member(options, "multiple", false);
      o.directory = bool_member(options, "directory", false);
      const bool multiple = o.multiple;
      return app_.open_file_dialog(label, o, [done, multiple](core::Result<std::vector<std::string>> r) {
        if (!r) return done(std::move(r).take_error());
        if (r->empty()) return done(Json(nullptr));
        done(multiple ? Json(*r) : Json(r->front()));
      });
    }
    if (op == "save") {
      SaveDialogOptions o;
      o.title = string_member(options, "title");
      o.default_path = string_member(options, "defaultPath");
      o.filters = filters_from(options);
      return app_.save_file_dialog(label, o, [done](core::Result<std::optional<std::string>> r) {
        if (!r) return done(std::move(r).take_error());
        done(*r ? Json(**r) : Json(nullptr));
      });
    }
    if (op == "message") {
      MessageDialogOptions o;
      o.message = string_member(args, "message");
      o.title = string_member(options, "title");
      auto kind = message_kind(string_member(options, "kind"));
      if (!kind) return done(std::move(kind).take_error());
      auto buttons = message_buttons(string_member(options, "buttons"));
      if (!buttons) return done(std::move(buttons).take_error());
      o.kind = *kind;
      o.buttons = *buttons;
      return app_.message_dialog(label, o, [done](core::Result<std::string> r) {
        if (!r) return done(std::move(r).take_error());
        done(Json(*r));
      });
    }
  }
  if (plugin == "updater" || (plugin == "resources" && op == "close")) return updater_op(label, op, args, done);
  done(core::err(plugin + "." + op + " is not available"));
}

void PageBridge::updater_op(const std::string& label, std::string_view op, const core::Json& args,
                            const std::function<void(core::Result<Json>)>& done) {
  std::shared_ptr<UpdaterBackend> backend = app_.has_plugin(Plugin::Updater) ? app_.updater() : nullptr;
  if (!backend) return done(core::err("the updater plugin is not available"));
  if (op == "check") {
    // The page passes its limit; a missing or absurd one falls back to the usual 15 s.
    const double ms = number_member(args, "timeout").value_or(15'000);
    const auto limit = std::chrono::milliseconds(ms >= 1 && ms <= 600'000 ? static_cast<long long>(ms) : 15'000);
    return backend->check(limit, done);
  }
  const double rid_number = number_member(args, "rid").value_or(-1);
  if (!(rid_number >= 0 && rid_number <= 9e15) ||
      rid_number != static_cast<double>(static_cast<std::uint64_t>(rid_number)))
    return done(core::err("invalid resource id"));
  const auto rid = static_cast<std::uint64_t>(rid_number);
  if (op == "close") {
    backend->close(rid);
    return done(Json(nullptr));
  }
  auto progress = [this, label, rid](const Json& event) {
    Json payload = event;
    payload["rid"] = rid;
    (void)app_.emit_to(label, kUpdaterProgressEvent, payload);
  };
  auto finished = [done](core::Result<void> r) { done(void_result(r)); };
  if (op == "download") return backend->download(rid, progress, finished);
  if (op == "install") return backend->install(rid, finished);
  if (op == "download_and_install") return backend->download_and_install(rid, progress, finished);
  done(core::err("updater." + std::string(op) + " is not available"));
}

core::Result<core::Json> PageBridge::window_op(const std::string& caller, std::string_view op, const core::Json& args) {
  if (op == "available_monitors") {
    return map_result(app_.monitors(), [](const std::vector<Monitor>& ms) {
      Json out = Json::array();
      for (const auto& m : ms) out.push_back(monitor_json(m));
      return out;
    });
  }
  if (op == "primary_monitor") {
    return map_result(app_.monitors(), [](const std::vector<Monitor>& ms) {
      return ms.empty() ? Json(nullptr) : monitor_json(ms.front());
    });
  }
  if (op == "cursor_position") return map_result(app_.cursor_position(), position_json);
  if (op == "get_all_windows") {
    Json out = Json::array();
    for (const auto& w : app_.windows()) out.push_back(w->label());
    return out;
  }

  std::string target = string_member(args, "label");
  if (target.empty()) target = caller;
  auto w = app_.get_window(target);
  if (!w) return core::err("window not found");

  if (op == "outer_position") return map_result(w->outer_position(), position_json);
  if (op == "inner_position") return map_result(w->inner_position(), position_json);
  if (op == "outer_size") return map_result(w->outer_size(), size_json);
  if (op == "inner_size") return map_result(w->inner_size(), size_json);
  if (op == "scale_factor") return map_result(w->scale_factor(), [](double s) { return s; });
  if (op == "is_minimized") return map_result(w->is_minimized(), [](bool b) { return b; });
  if (op == "is_visible") return map_result(w->is_visible(), [](bool b) { return b; });
  if (op == "is_focused") return map_result(w->is_focused(), [](bool b) { return b; });
  if (op == "current_monitor") {
    return map_result(w->current_monitor(),
                      [](const std::optional<Monitor>& m) { return m ? monitor_json(*m) : Json(nullptr); });
  }
  if (op == "show") return void_result(w->show());
  if (op == "close") return void_result(w->close());
  if (op == "set_focus") return void_result(w->set_focus());
  if (op == "unminimize") return void_result(w->unminimize());
  if (op == "start_dragging") return void_result(w->start_dragging());
  if (op == "set_always_on_top") return void_result(w->set_always_on_top(bool_member(args, "value", true)));
  if (op == "set_size" || op == "set_position") {
    const bool logical = string_member(args, "type") == "Logical";
    if (op == "set_size") {
      auto width = number_member(args, "width");
      auto height = number_member(args, "height");
      if (logical) {
        if (!width || !height || *width < 0 || *height < 0) return core::err("invalid size");
        return void_result(w->set_size_logical({*width, *height}));
      }
      Q_TRY_ASSIGN(pw, to_u32(width, "size"));
      Q_TRY_ASSIGN(ph, to_u32(height, "size"));
      return void_result(w->set_size({pw, ph}));
    }
    auto x = number_member(args, "x");
    auto y = number_member(args, "y");
    if (logical) {
      if (!x || !y) return core::err("invalid position");
      return void_result(w->set_position_logical({*x, *y}));
    }
    Q_TRY_ASSIGN(px, to_i32(x, "position"));
    Q_TRY_ASSIGN(py, to_i32(y, "position"));
    return void_result(w->set_position({px, py}));
  }
  return core::err("window." + std::string(op) + " is not available");
}

}  // namespace quillorin::framework
