#pragma once
// Speech routes: where recorded speech goes and how the request is authorised, chosen afresh
// from the privacy settings and the Deepgram key in the environment at every use.

#include <optional>
#include <string>
#include <string_view>

#include "core/env.h"
#include "core/result.h"

namespace quillorin::stt {

enum class SttRouteKind {
  CloudUs,
  CloudEu,
  Relay,
  /// A custom Deepgram endpoint or a customer endpoint.
  CustomerEndpoint,
  /// The speech runtime on 127.0.0.1:8710.
  LocalRuntime,
  Unavailable,
};

/// "cloud_us", "cloud_eu", "relay", "customer_endpoint", "local_runtime", "unavailable".
std::string_view route_name(SttRouteKind kind);

struct SttRoute {
  SttRouteKind kind = SttRouteKind::Unavailable;
  /// Pre-recorded listen URL, ending in "?model=nova-3&smart_format=true"; empty when unavailable.
  std::string batch_url;
  /// Live listen URL without a query; empty when unavailable.
  std::string stream_url;
  /// Sent as "Authorization: Token {}"; nullopt means no such header.
  std::optional<std::string> auth;
  /// The user's message, only for the unavailable kind.
  std::optional<std::string> unavailable_reason;
};

/// Deepgram's API bases (scheme and host, no path). Tests point them at a loopback peer.
struct DeepgramHosts {
  std::string us_base = "https://api.deepgram.com";
  std::string eu_base = "https://api.eu.deepgram.com";
};

/// The query every pre-recorded listen URL starts with.
inline constexpr std::string_view kBatchQuery = "?model=nova-3&smart_format=true";
/// The error of a cloud request without a usable key.
inline constexpr std::string_view kNoDeepgramKey = "DEEPGRAM_API_KEY not set";
/// The local runtime's fixed address.
inline constexpr std::string_view kLocalRuntimeBase = "http://127.0.0.1:8710";

/// The route the environment selects (see the decision table in the implementation). A custom or
/// customer endpoint must begin with "http://" or "https://"; any other is not configured.
SttRoute resolve_stt_route(const core::Env& env, const DeepgramHosts& hosts = {});
/// The relay route for its US ("/v1/listen") or EU ("/eu/v1/listen") path.
SttRoute relay_listen_url(const core::Env& env, bool eu);
SttRoute unavailable_route(std::string message);
/// The cloud route of a base ("https://host"), with `auth`.
SttRoute cloud_route(SttRouteKind kind, std::string_view base, std::optional<std::string> auth);

/// The credential a request over `route` sends ("Token {}"): none for the relay and the local
/// runtime, the route's value as given (even empty) for a custom or customer endpoint, the key for
/// the cloud hosts, where an absent or empty key is "DEEPGRAM_API_KEY not set".
core::Result<std::optional<std::string>> route_authorization(const SttRoute& route);

/// Whether QUILLORIN_PRIVACY_MODE is exactly "1".
bool privacy_mode_from_env(const core::Env& env);

/// "language=multi" for "auto" in any ASCII case (exactly four characters), else "language="
/// and the code as given, every byte other than ASCII letters, digits, "-", ".", "_" and "~"
/// percent-encoded (so "en-US" stays as it is and "en#x" cannot end the query).
std::string language_query_param(std::string_view code);
/// The URL with "mip_opt_out=true" appended ("&" when it has a "?", else "?") when `privacy`
/// is on and the kind is cloud_us, cloud_eu or relay; unchanged otherwise.
std::string append_mip_opt_out(std::string url, bool privacy, SttRouteKind kind);
/// Trimmed, ASCII lower-cased, "auto" kept, else the part before the first "-" or "_",
/// trimmed; nullopt when that leaves nothing.
std::optional<std::string> normalize_language_code(std::string_view code);
/// "auto" in any ASCII case.
bool is_auto_language(std::string_view code);
/// normalize_language_code, but nullopt for "auto".
std::optional<std::string> requested_language_code(std::string_view code);

/// The scheme mapping of live URLs: "https://" becomes "wss://", "http://" becomes "ws://",
/// "wss://" and "ws://" stay, anything else gets "wss://" in front.
std::string to_stream_scheme(std::string_view url);
/// The host part of a base URL (what follows "://", up to the next "/").
std::string_view host_of(std::string_view base);

}  // namespace quillorin::stt
