// The readers of addresses: parse_http_url against libcurl's own URL parser, the shown address,
// parse_ws_url, and the speech-route helpers. The first byte picks one, the rest is the input:
//   0  parse_http_url: an accepted URL reads back the same from its canonical text, and libcurl
//      reads the canonical text to the same scheme, host, port and user information
//   1  shown_http_url: what stood before the last "@" of the authority never shows
//   2  parse_ws_url: an accepted URL has a host, a port of 1 to 65535 and a target from "/",
//      and its text rebuilt from the parts reads back the same
//   3  the route helpers: the language parameter carries no byte that ends or splits a query;
//      the opt-out is only ever appended; the stream scheme always reads as ws or wss text;
//      normalised codes are trimmed lower case without "-" or "_"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cstring>

#include <string>

#include "core/text.h"
#include "fuzz_check.h"
#include "fuzz_curl.h"
#include "platform/http_client.h"
#include "platform/ws_client.h"
#include "stt/health.h"
#include "stt/routes.h"

namespace {

using quillorin::fuzz::curl_part;

namespace core = quillorin::core;
namespace platform = quillorin::platform;
namespace stt = quillorin::stt;

void check_http(std::string_view text) {
  core::Result<platform::HttpUrl> url = platform::parse_http_url(text);
  if (!url.ok()) return;
  const std::string canonical = platform::http_url_text(*url);
  core::Result<platform::HttpUrl> again = platform::parse_http_url(canonical);
  QFUZZ_CHECK(again.ok());
  QFUZZ_CHECK(platform::http_url_text(*again) == canonical);
  QFUZZ_CHECK(again->origin() == url->origin());
  CURLU* u = curl_url();
  const CURLUcode rc = curl_url_set(u, CURLUPART_URL, canonical.c_str(), 0);
  QFUZZ_CHECK(rc == CURLUE_OK);
  QFUZZ_CHECK(curl_part(u, CURLUPART_SCHEME) == url->scheme);
  std::string host = curl_part(u, CURLUPART_HOST);
  if (host.size() >= 2 && host.front() == '[') {
    // libcurl writes an IPv6 address in its shortest form: compare the addresses.
    in6_addr ours{};
    in6_addr theirs{};
    QFUZZ_CHECK(::inet_pton(AF_INET6, url->host.c_str(), &ours) == 1);
    QFUZZ_CHECK(::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &theirs) == 1);
    QFUZZ_CHECK(std::memcmp(&ours, &theirs, sizeof ours) == 0);
  } else if (in_addr ours{}; ::inet_aton(url->host.c_str(), &ours) != 0) {
    // A numeric host ("1", "0x7f.1") is an IPv4 address to libcurl and to the resolver alike.
    in_addr theirs{};
    QFUZZ_CHECK(::inet_aton(host.c_str(), &theirs) != 0);
    QFUZZ_CHECK(ours.s_addr == theirs.s_addr);
  } else {
    QFUZZ_CHECK(core::ascii_lower(host) == core::ascii_lower(url->host));
  }
  QFUZZ_CHECK(curl_part(u, CURLUPART_PORT) == url->port);
  if (url->has_userinfo) {
    const std::string user = curl_part(u, CURLUPART_USER);
    const std::string password = curl_part(u, CURLUPART_PASSWORD);
    const std::size_t colon = url->userinfo.find(':');
    QFUZZ_CHECK(user == url->userinfo.substr(0, colon));
    QFUZZ_CHECK(password == (colon == std::string::npos ? "" : url->userinfo.substr(colon + 1)));
  }
  curl_url_cleanup(u);
}

void check_shown(std::string_view text) {
  const std::string shown = platform::shown_http_url(text);
  core::Result<platform::HttpUrl> url = platform::parse_http_url(text);
  if (url.ok()) {
    if (url->has_userinfo && !url->userinfo.empty()) {
      // The authority shows "***" in place of the user information (the path may hold anything).
      QFUZZ_CHECK(shown.starts_with(url->scheme + "://***@" + (url->host.find(':') != std::string::npos ? "[" : "")));
    }
    return;
  }
  const std::size_t at = text.rfind('@');
  if (at == std::string_view::npos) {
    QFUZZ_CHECK(shown == text);
    return;
  }
  QFUZZ_CHECK(shown.ends_with(text.substr(at)));
  QFUZZ_CHECK(shown.size() <= text.size() + 3);
}

void check_ws(std::string_view text) {
  core::Result<platform::WsUrl> url = platform::parse_ws_url(text);
  if (!url.ok()) return;
  QFUZZ_CHECK(!url->host.empty());
  QFUZZ_CHECK(platform::is_url_port(url->port));
  QFUZZ_CHECK(!url->target.empty() && url->target.front() == '/');
  const std::string host = url->host.find(':') != std::string::npos ? "[" + url->host + "]" : url->host;
  const std::string rebuilt = std::string(url->tls ? "wss://" : "ws://") + host + ":" + url->port + url->target;
  core::Result<platform::WsUrl> again = platform::parse_ws_url(rebuilt);
  QFUZZ_CHECK(again.ok());
  QFUZZ_CHECK(again->host == url->host && again->port == url->port && again->target == url->target);
}

void check_routes(std::string_view text) {
  const std::string param = stt::language_query_param(text);
  QFUZZ_CHECK(param.starts_with("language="));
  QFUZZ_CHECK(param.find_first_of("#&+ ?\r\n", 9) == std::string::npos);
  QFUZZ_CHECK(param.find('=', 9) == std::string::npos);
  for (stt::SttRouteKind kind :
       {stt::SttRouteKind::CloudUs, stt::SttRouteKind::Relay, stt::SttRouteKind::CustomerEndpoint}) {
    const std::string out = stt::append_mip_opt_out(std::string(text), true, kind);
    QFUZZ_CHECK(out.starts_with(text));
  }
  const std::string stream = stt::to_stream_scheme(text);
  QFUZZ_CHECK(stream.starts_with("ws://") || stream.starts_with("wss://"));
  if (std::optional<std::string> code = stt::normalize_language_code(text)) {
    QFUZZ_CHECK(!code->empty() && core::trim(*code) == *code);
    QFUZZ_CHECK(core::ascii_lower(*code) == *code);
    if (*code != "auto") QFUZZ_CHECK(code->find_first_of("-_") == std::string::npos);
  }
  stt::SttRoute route;
  route.batch_url = std::string(text);
  const std::string probe = stt::health_probe_url(route);
  QFUZZ_CHECK(probe.ends_with("/health"));
  QFUZZ_CHECK(probe.find('?') == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillorin::fuzz::first_byte_picks(data, size, {check_http, check_shown, check_ws, check_routes});
  return 0;
}
