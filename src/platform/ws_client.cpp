/*
 * Splits a WebSocket URL into TLS flag, host, port and request target, filling in defaults and
 * returning an error for the forms it does not accept.
 */
#include "platform/ws_client.h"

#include <string>

#include "core/text.h"

namespace quillorin::platform {

core::Result<WsUrl> parse_ws_url(std::string_view url) {
  for (char c : url) {
    // As a signed char, a byte from 0x80 up would be negative and count as blank; unsigned, it
    // passes this check.
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7f) return core::err("invalid URL: blank or control character");
  }
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return core::err("invalid URL: no scheme");
  WsUrl out;
  const std::string scheme = core::ascii_lower(url.substr(0, sep));
  if (scheme == "wss") {
    out.tls = true;
  } else if (scheme != "ws") {
    return core::err("invalid URL: the scheme is not ws or wss");
  }
  std::string_view rest = url.substr(sep + 3);
  if (rest.find('#') != std::string_view::npos) return core::err("invalid URL: fragment");
  const size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // Only the authority is searched, so an '@' in the path or query is accepted.
  if (authority.find('@') != std::string_view::npos) return core::err("invalid URL: user information");

  Q_TRY_ASSIGN(parts, parse_url_authority(authority));
  out.host = std::move(parts.host);
  out.port = parts.port.empty() ? (out.tls ? "443" : "80") : std::move(parts.port);
  out.target = target.empty() ? "/" : (target.front() == '?' ? "/" + std::string(target) : std::string(target));
  return out;
}

}  // namespace quillorin::platform
