#include "stt/routes.h"

#include <utility>

#include "core/relay.h"
#include "core/setting_vars.h"
#include "core/text.h"

namespace quillorin::stt {
namespace {

constexpr std::string_view kListenPath = "/v1/listen";

std::string trimmed(const core::Env& env, std::string_view name) { return std::string(core::trim(env.get(name))); }

std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Whether an address the user entered says how to reach it. Without "http://" or "https://" the
// HTTP library would guess plain http (sending the credential in clear) while the stream went
// over wss, so such an endpoint counts as not configured.
bool has_explicit_scheme(std::string_view endpoint) {
  return starts_with(endpoint, "https://") || starts_with(endpoint, "http://");
}

// Custom Deepgram and customer endpoints: plain text, never parsed, so a query or fragment in it
// stays where it is.
SttRoute private_endpoint_route(const std::string& endpoint, std::optional<std::string> auth) {
  std::string listen = endpoint;
  if (!(listen.size() >= kListenPath.size() && listen.ends_with(kListenPath))) listen += kListenPath;
  SttRoute r;
  r.kind = SttRouteKind::CustomerEndpoint;
  r.batch_url = listen + std::string(kBatchQuery);
  r.stream_url = to_stream_scheme(listen);
  r.auth = std::move(auth);
  return r;
}

// Privacy off, or a profile without a rule of its own: the user's key on the cloud host, else the
// relay unless it is switched off, in which case the cloud host with whatever key there is.
SttRoute keyed_rule(const core::Env& env, bool eu, const DeepgramHosts& hosts) {
  const std::optional<std::string> key = env.lookup("DEEPGRAM_API_KEY");
  const bool has_key = key.has_value() && !core::is_blank(*key);
  const SttRouteKind kind = eu ? SttRouteKind::CloudEu : SttRouteKind::CloudUs;
  const std::string& base = eu ? hosts.eu_base : hosts.us_base;
  if (has_key || core::relay_disabled(env)) return cloud_route(kind, base, key);
  return relay_listen_url(env, eu);
}

}  // namespace

std::string_view route_name(SttRouteKind kind) {
  switch (kind) {
    case SttRouteKind::CloudUs: return "cloud_us";
    case SttRouteKind::CloudEu: return "cloud_eu";
    case SttRouteKind::Relay: return "relay";
    case SttRouteKind::CustomerEndpoint: return "customer_endpoint";
    case SttRouteKind::LocalRuntime: return "local_runtime";
    case SttRouteKind::Unavailable: return "unavailable";
  }
  return "unavailable";
}

std::string to_stream_scheme(std::string_view url) {
  if (starts_with(url, "https://")) return "wss://" + std::string(url.substr(8));
  if (starts_with(url, "http://")) return "ws://" + std::string(url.substr(7));
  if (starts_with(url, "wss://") || starts_with(url, "ws://")) return std::string(url);
  return "wss://" + std::string(url);
}

std::string_view host_of(std::string_view base) {
  const size_t sep = base.find("://");
  std::string_view rest = sep == std::string_view::npos ? base : base.substr(sep + 3);
  return rest.substr(0, rest.find('/'));
}

SttRoute cloud_route(SttRouteKind kind, std::string_view base, std::optional<std::string> auth) {
  SttRoute r;
  r.kind = kind;
  r.batch_url = std::string(base) + std::string(kListenPath) + std::string(kBatchQuery);
  r.stream_url = to_stream_scheme(base) + std::string(kListenPath);
  r.auth = std::move(auth);
  return r;
}

SttRoute unavailable_route(std::string message) {
  SttRoute r;
  r.kind = SttRouteKind::Unavailable;
  r.unavailable_reason = std::move(message);
  return r;
}

SttRoute relay_listen_url(const core::Env& env, bool eu) {
  const std::string base = core::relay_base_url(env);
  const std::string path = eu ? "/eu/v1/listen" : "/v1/listen";
  SttRoute r;
  r.kind = SttRouteKind::Relay;
  r.batch_url = base + path + std::string(kBatchQuery);
  r.stream_url = to_stream_scheme(base) + path;
  return r;
}

core::Result<std::optional<std::string>> route_authorization(const SttRoute& route) {
  switch (route.kind) {
    case SttRouteKind::CloudUs:
    case SttRouteKind::CloudEu:
      if (!route.auth || route.auth->empty()) return core::err(std::string(kNoDeepgramKey));
      return route.auth;
    case SttRouteKind::CustomerEndpoint: return route.auth;
    case SttRouteKind::Relay:
    case SttRouteKind::LocalRuntime:
    case SttRouteKind::Unavailable: break;
  }
  return std::optional<std::string>();
}

bool privacy_mode_from_env(const core::Env& env) { return env.get(core::kPrivacyModeVar) == "1"; }

SttRoute resolve_stt_route(const core::Env& env, const DeepgramHosts& hosts) {
  if (!privacy_mode_from_env(env)) return keyed_rule(env, false, hosts);
  const std::string profile = core::ascii_lower(trimmed(env, core::kPrivacyComplianceProfileVar));

  if (profile == "custom") {
    const std::string endpoint = without_trailing_slashes(trimmed(env, core::kPrivacyCustomDeepgramEndpointVar));
    if (!has_explicit_scheme(endpoint))
      return unavailable_route("PRIVATE_ROUTE_NOT_CONFIGURED: Custom Deepgram endpoint is required.");
    return private_endpoint_route(endpoint, env.lookup("DEEPGRAM_API_KEY"));
  }
  if (profile == "eu_residency") return keyed_rule(env, true, hosts);
  // Settings whose profile could not be read chose no route: nothing is sent until the user
  // agrees to the cloud for a run, or picks a profile.
  if (profile == core::kUnreadableComplianceProfile)
    return unavailable_route(
        "PRIVATE_ROUTE_NOT_CONFIGURED: The compliance profile could not be read. Choose one in Privacy & Settings.");
  if (profile == "local_runtime") {
    if (env.get(core::kPrivacyLocalRuntimeEnabledVar) == "0")
      return unavailable_route("PRIVATE_ROUTE_DISABLED: Local Runtime is disabled in Privacy & Settings.");
    SttRoute r;
    r.kind = SttRouteKind::LocalRuntime;
    r.batch_url = std::string(kLocalRuntimeBase) + std::string(kListenPath) + std::string(kBatchQuery);
    r.stream_url = to_stream_scheme(kLocalRuntimeBase) + std::string(kListenPath);
    return r;
  }
  if (profile == "customer_endpoint") {
    const std::string url = without_trailing_slashes(trimmed(env, core::kPrivacyCustomerEndpointUrlVar));
    if (!has_explicit_scheme(url))
      return unavailable_route("PRIVATE_ROUTE_NOT_CONFIGURED: Customer Endpoint URL is required.");
    std::string auth = trimmed(env, core::kPrivacyCustomerEndpointAuthVar);
    return private_endpoint_route(url, auth.empty() ? std::nullopt : std::optional<std::string>(std::move(auth)));
  }
  return keyed_rule(env, false, hosts);
}

std::string language_query_param(std::string_view code) {
  if (code.size() == 4 && core::ascii_iequals(code, "auto")) return "language=multi";
  // Escaped where a byte could end the query ("#"), split it ("&", "="), change what a value
  // means ("+", "%") or break the address (blanks, controls); codes such as "en-US" stay as they
  // are.
  std::string out = "language=";
  for (char c : code) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain) {
      out += c;
      continue;
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    const auto b = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

std::string append_mip_opt_out(std::string url, bool privacy, SttRouteKind kind) {
  const bool opts_out = kind == SttRouteKind::CloudUs || kind == SttRouteKind::CloudEu || kind == SttRouteKind::Relay;
  if (!privacy || !opts_out) return url;
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += "mip_opt_out=true";
  return url;
}

std::optional<std::string> normalize_language_code(std::string_view code) {
  const std::string lower = core::ascii_lower(core::trim(code));
  if (lower.empty()) return std::nullopt;
  if (lower == "auto") return lower;
  const std::string_view head = core::trim(std::string_view(lower).substr(0, lower.find_first_of("-_")));
  if (head.empty()) return std::nullopt;
  return std::string(head);
}

bool is_auto_language(std::string_view code) { return core::ascii_iequals(code, "auto"); }

std::optional<std::string> requested_language_code(std::string_view code) {
  std::optional<std::string> n = normalize_language_code(code);
  if (n && *n == "auto") return std::nullopt;
  return n;
}

}  // namespace quillorin::stt
