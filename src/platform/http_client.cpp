/*
 * Parses, checks and prints the HTTP values that requests and replies are made of, without any
 * network access. A URL goes through parse_http_url, which hands the host and port to
 * parse_url_authority and yields an HttpUrl; http_url_text, shown_http_url and follow_redirect
 * build on that form. Refusals come back as error results, and their fixed wording leaves out the
 * URL, which may carry a password. The remaining functions check headers, clean up text received
 * from a peer and name status codes.
 */
#include "platform/http_client.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "core/text.h"

namespace quillorin::platform {
namespace {

// The registered reason phrases (RFC 9110 and the extensions in the IANA status code registry).
constexpr std::pair<int, std::string_view> kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// Plain ASCII ranges, unlike std::isalnum, do not depend on the locale and accept negative char
// values.
bool is_alpha_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_unreserved(char c) { return is_alpha_digit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool is_sub_delim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// RFC 3986's userinfo: unreserved, percent escapes, sub-delims and ":".
bool valid_userinfo(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Both hex digits must exist: in "a%4" the escape starts at 1 and 1 + 2 reaches the size 3,
      // so it is refused. In "a%41" it passes, and the skip of 2 plus the loop's own step lands
      // behind the escape.
      if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) return false;
      i += 2;
    } else if (!is_unreserved(c) && !is_sub_delim(c) && c != ':') {
      return false;
    }
  }
  return true;
}

bool valid_ipv6(std::string_view s) {
  // 45 characters is the longest textual IPv6 form, one with an embedded IPv4 tail. The copy below
  // supplies the terminating NUL that inet_pton needs and a string_view lacks.
  if (s.empty() || s.size() > 45) return false;
  in6_addr addr{};
  return ::inet_pton(AF_INET6, std::string(s).c_str(), &addr) == 1;
}

// Expects the scheme in lower case, as parse_http_url stores it; "HTTPS" would get port 80.
std::string default_port(std::string_view scheme) { return scheme == "https" ? "443" : "80"; }

// A character of a UTF-8 text at `i`: its length when well-formed, 0 when not.
std::size_t utf8_char_length(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  // The high bits of the lead byte give the length; a stray continuation byte (0x80 to 0xBF) or
  // 0xF8 and above gives 0. The size check must precede the validation, because substr would
  // silently shorten a character cut off at the end.
  const std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  return core::is_valid_utf8(s.substr(i, len)) ? len : 0;
}

}  // namespace

std::optional<std::string> header_refusal(const HttpHeader& header) {
  auto control = [](std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) {
      // Without the unsigned cast, bytes from 0x80 up would be negative where char is signed and
      // count as control characters. CR and LF are refused because they would end the header line
      // early and start another one.
      const auto b = static_cast<unsigned char>(c);
      return (b < 0x20 && b != '\t') || b == 0x7f;
    });
  };
  if (header.name.empty() || control(header.name) || header.name.find(':') != std::string::npos)
    return "invalid HTTP header name";
  if (control(header.value)) return "invalid HTTP header value";
  return std::nullopt;
}

bool is_url_port(std::string_view port) {
  // Five digits keep the value at 99999 or less, so the sum cannot overflow. Leading zeros count
  // towards the length: "00080" passes, "000080" does not.
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value != 0 && value <= 65535;
}

core::Result<UrlAuthority> parse_url_authority(std::string_view authority) {
  std::string_view host = authority;
  std::string_view port;
  // Tells "host:" from "host": the port is empty in both, but the first is refused as a bad port
  // and the second means the scheme's default.
  bool has_port = false;
  // Brackets keep the address's own colons apart from the port's: "[::1]:8080" gives host "::1"
  // and port "8080". The host is stored without them, and http_url_text puts them back.
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return core::err("invalid URL: bad IPv6 address");
    host = authority.substr(1, close - 1);
    if (!valid_ipv6(host)) return core::err("invalid URL: bad IPv6 address");
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return core::err("invalid URL: bad authority");
      port = after.substr(1);
      has_port = true;
    }
  } else {
    // The first colon splits, so a further one, as in an unbracketed IPv6 address, ends up in the
    // port and is_url_port refuses it.
    if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      has_port = true;
    }
    for (char c : host) {
      if (!is_unreserved(c)) return core::err("invalid URL: bad host");
    }
  }
  if (host.empty()) return core::err("invalid URL: empty host");
  if (has_port && !is_url_port(port)) return core::err("invalid URL: bad port");
  // "08710" is port 8710: kept in its plain decimal form, as the transport reads it.
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  return UrlAuthority{std::string(host), std::string(port)};
}

std::string HttpUrl::origin() const {
  return scheme + "://" + core::ascii_lower(host) + ":" + (port.empty() ? default_port(scheme) : port);
}

core::Result<HttpUrl> parse_http_url(std::string_view url) {
  // Runs over the whole text before any splitting, so a blank or line break is refused even in the
  // fragment that is dropped below.
  for (char c : url) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7f) return core::err("invalid URL: blank or control character");
  }
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return core::err("invalid URL: no http:// or https:// scheme");
  HttpUrl out;
  out.scheme = core::ascii_lower(url.substr(0, sep));
  if (out.scheme != "http" && out.scheme != "https") return core::err("invalid URL: the scheme is not http or https");
  std::string_view rest = url.substr(sep + 3);
  // Cut before the authority is looked for, so that a "/", "?" or "@" inside the fragment cannot
  // move its bounds. Without a "#", find answers npos and the whole rest stays.
  rest = rest.substr(0, rest.find('#'));
  const std::size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  const std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // The last "@" separates the host; an earlier one stays in the user information, where
  // valid_userinfo refuses it.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    out.userinfo = std::string(authority.substr(0, at));
    out.has_userinfo = true;
    if (!valid_userinfo(out.userinfo)) return core::err("invalid URL: bad user information");
    authority = authority.substr(at + 1);
  }
  Q_TRY_ASSIGN(parts, parse_url_authority(authority));
  out.host = std::move(parts.host);
  out.port = std::move(parts.port);
  out.target = target.empty() || target.front() == '?' ? "/" : "";
  for (char c : target) {
    const auto b = static_cast<unsigned char>(c);
    // Bytes beyond ASCII are escaped one by one, so "é" (C3 A9) becomes "%C3%A9". A "%" already
    // there is copied as it is, which keeps existing escapes from being escaped twice.
    if (b < 0x80) {
      out.target += c;
    } else {
      char esc[4];
      std::snprintf(esc, sizeof esc, "%%%02X", b);
      out.target += esc;
    }
  }
  return out;
}

std::string http_url_text(const HttpUrl& url) {
  std::string out = url.scheme + "://";
  if (url.has_userinfo) out += url.userinfo + "@";
  // A parsed host holds a colon only when it is an IPv6 address, since the other branch admits
  // unreserved characters alone.
  out += url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  if (!url.port.empty()) out += ":" + url.port;
  out += url.target;
  return out;
}

std::string shown_http_url(std::string_view url) {
  core::Result<HttpUrl> parsed = parse_http_url(url);
  if (parsed.ok()) {
    if (parsed->has_userinfo) parsed->userinfo = "***";
    return http_url_text(*parsed);
  }
  const std::size_t at = url.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const std::size_t sep = url.find("://");
  const std::size_t from = sep != std::string_view::npos && sep < at ? sep + 3 : 0;
  return std::string(url.substr(0, from)) + "***" + std::string(url.substr(at));
}

core::Result<RedirectHop> follow_redirect(const HttpUrl& from, std::string_view method, int status,
                                          std::string_view location) {
  // `location` must be absolute, because parse_http_url refuses an address without a scheme.
  core::Result<HttpUrl> to = parse_http_url(location);
  if (!to.ok()) return core::err("redirect refused: the new address is not a usable http or https URL");
  if (from.scheme == "https" && to->scheme == "http") return core::err("redirect refused: from https to http");
  const bool same_origin = from.origin() == to->origin();
  RedirectHop hop{std::string(method), std::move(to).value(), true, same_origin};
  // 307 and 308 keep method and body, so a POST may stay only within its origin. With other
  // statuses a POST goes on as a GET without its body, while other methods are kept.
  if (status == 307 || status == 308) {
    if (method == "POST" && !same_origin)
      return core::err("redirect refused: " + std::to_string(status) + " would send the request body to another host");
  } else if (method == "POST") {
    hop.method = "GET";
    hop.keeps_body = false;
  }
  return hop;
}

std::string peer_text(std::string_view data, std::size_t max_bytes) {
  static constexpr std::string_view kEllipsis = "\u2026";
  std::string out;
  // The 8 spare bytes leave room for the ellipsis, which comes on top of `max_bytes`: a cut result
  // can be 3 bytes longer than the bound.
  out.reserve(std::min(data.size(), max_bytes) + 8);
  for (std::size_t i = 0; i < data.size();) {
    std::size_t len = utf8_char_length(data, i);
    std::string piece;
    // Only one byte is skipped, so reading picks up again at the next well-formed character.
    if (len == 0) {
      piece = "\uFFFD";
      len = 1;
    } else if (len == 1 && (static_cast<unsigned char>(data[i]) < 0x20 || data[i] == 0x7f)) {
      piece = " ";
    } else {
      piece = std::string(data.substr(i, len));
    }
    // Checked on whole pieces, so no character is split: with a bound of 4, "abcé" would need 3 +
    // 2 bytes and becomes "abc…". The size counted is that of the output, where a replacement
    // character takes 3 bytes for one bad byte.
    if (out.size() + piece.size() > max_bytes) {
      out += kEllipsis;
      return out;
    }
    out += piece;
    i += len;
  }
  return out;
}

// The first match wins when a name is repeated. A header with an empty value gives an empty
// string, not nullopt.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const HttpHeader& h : headers) {
    if (core::ascii_iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

// The view points at a string literal, so it stays valid for the whole run.
std::optional<std::string_view> http_reason_phrase(int status) {
  for (const auto& [code, phrase] : kReasons) {
    if (code == status) return phrase;
  }
  return std::nullopt;
}

// 404 gives "404 Not Found", and a code outside the table, such as 599, gives "599 <unknown status
// code>".
std::string http_status_text(int status) {
  std::string out = std::to_string(status);
  out += ' ';
  out += http_reason_phrase(status).value_or("<unknown status code>");
  return out;
}

}  // namespace quillorin::platform
