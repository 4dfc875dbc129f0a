#pragma once
// The backend half of the page bridge, free of any toolkit: it reads the messages that
// ui/lib/bridge.js posts, checks the caller (own page origin, a window the app created, the
// capability), runs commands through the command handler and framework operations through
// framework::App, and writes the replies. Bulk bytes do not travel inside messages: the page
// POSTs them to the app's scheme (put_bytes) and fetches reply bytes from it (take_bytes),
// and messages carry {"__quillorinBytes": token} in their place. Reply bytes also carry their
// bytes_checksum and stay kept for a while, fetched or not: a page that sends them back (a
// recording on its way to the transcription, which the page never reads) sends
// {"__quillorinBytes": token, "checksum": C} instead of the bytes.
//
// Message (a JSON text): {"kind":"invoke","cmd":NAME,"args":{...}} or
// {"kind":"op","plugin":P,"op":O,"args":{...}}. Reply (a JSON text): {"ok":VALUE} or
// {"err":TEXT}; {"ok":VALUE,"keep":true} when the command let the page keep the answer (see
// Invocation::keep_reply).
//
// The calls a page makes in one go travel as one message, {"kind":"batch","calls":[CALL...]},
// each CALL a message as above with an "id" (a string or a number): they are dispatched one by
// one, in order, and the reply {"batch":[REPLY or null...]} answers every call that answered
// during the dispatch (sync commands always do). Each later answer goes to the window as the
// event kBatchAnswerEvent {id, reply: REPLY text}.
//
// Byte lists are kept per window (framework/bridge_bytes.h): a window's uploads are bounded in
// count and bytes, reply bytes in count, everything expires after two minutes (on a timer the
// transport runs, see set_expiry_timer) and goes when the window closes (drop_window). A page can
// only name bytes given to its own window. Framework operations run through the handler table of
// framework/bridge_operations.h once the capability allows them; the names both use (the scheme,
// the byte paths, the bridge's events, its error texts) are framework/bridge_names.h's.
//
// Thread-safe. handle_message is called on the main thread; replies may come from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "framework/app.h"
#include "framework/bridge_bytes.h"
#include "framework/bridge_names.h"

namespace quillorin::framework {

/// The policy every response of the app's scheme carries: scripts, styles and everything else
/// from the app's own origin only; no inline script or style, no frames, no plugins, no
/// foreign form targets or base address.
inline constexpr std::string_view kPageContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
    "media-src 'self' blob: mediastream:; connect-src 'self'; font-src 'self'; worker-src 'self'; "
    "object-src 'none'; frame-src 'none'; child-src 'none'; frame-ancestors 'none'; base-uri 'none'; "
    "form-action 'none'";

/// kPageContentSecurityPolicy with `connect_origins` admitted by connect-src after 'self'. An
/// origin that is not "http://" or "https://" and a host (see core::is_valid_host) is left out.
std::string page_content_security_policy(std::span<const std::string> connect_origins);

/// Whether `uri` is a page of the app's own origin.
bool is_app_origin_uri(std::string_view uri);

/// The script that delivers an event to a page's bridge: {event, payload, target}
/// (target "" for every window).
std::string event_script(std::string_view event, const core::Json& payload, std::string_view target);

/// The name of the internal event for a window notification, e.g. "quillorin://window/moved".
std::string window_event_name(WindowEventKind kind);
/// The notification payload for `event` ({label, payload}), or nullopt for a close request.
std::optional<core::Json> window_event_payload(const WindowEvent& event);

class PageBridge {
 public:
  /// `app` must outlive the bridge.
  explicit PageBridge(App& app);

  void set_command_handler(CommandHandler handler);

  /// Handles one message of the window `label`; `trusted` says the page is of the app's own
  /// origin in a window the app created. `reply` is called exactly once, possibly later and
  /// on another thread, with the reply text.
  void handle_message(const std::string& label, bool trusted, std::string_view message,
                      std::function<void(std::string)> reply);

  /// `clock` stands in for the steady clock (tests).
  PageBridge(App& app, std::function<std::chrono::steady_clock::time_point()> clock);

  /// Keeps bytes a page uploaded for the window `label`; answers the token, or
  /// kUploadTooLargeText beyond kMaxUploadBytes.
  core::Result<std::string> put_bytes(const std::string& label, std::vector<std::uint8_t> bytes);
  /// The bytes of `token` when they belong to `label`: an upload is removed (used once); reply
  /// bytes stay available for the page to send back by token and checksum.
  std::optional<std::vector<std::uint8_t>> take_bytes(const std::string& label, std::string_view token);
  /// As take_bytes, for the page's GET: reply bytes are shared with the list kept for sending
  /// back instead of copied (a recording is megabytes). Null when there are none.
  std::shared_ptr<const std::vector<std::uint8_t>> fetch_bytes(const std::string& label, std::string_view token);
  /// Drops everything kept for the window `label` (it closed).
  void drop_window(const std::string& label);
  /// `start_timer(after)` asks the transport to call expire_bytes once, `after` from now; the
  /// bridge asks for one while it keeps anything, so an idle bridge runs no timer.
  void set_expiry_timer(std::function<void(std::chrono::milliseconds)> start_timer);
  /// Drops what expired; asks for the next timer while anything is left.
  void expire_bytes();
  /// How many uploads wait for their call, of `label` or of all windows (tests).
  std::size_t stored_byte_lists(std::string_view label = {}) const;
  /// How many reply byte lists are kept, of `label` or of all windows (tests).
  std::size_t kept_byte_lists(std::string_view label = {}) const;

  /// The reply text for a command result (binary values turned into tokens of `label`).
  std::string reply_text(const std::string& label, core::Result<core::Json> result, bool keep = false);

 private:
  void dispatch(const std::string& label, const core::Json& msg, std::function<void(std::string)> reply);
  void batch(const std::string& label, const core::Json& msg, std::function<void(std::string)> reply);
  void invoke(const std::string& label, const core::Json& msg, std::function<void(std::string)> reply);
  void operation(const std::string& label, const core::Json& msg, std::function<void(std::string)> reply);
  core::Result<core::Json> resolve_bytes(const std::string& label, core::Json value);
  core::Json tokenize_bytes(const std::string& label, core::Json&& value);

  App& app_;
  mutable std::mutex mu_;
  CommandHandler command_handler_;
  BridgeBytes bytes_;
};

}  // namespace quillorin::framework
