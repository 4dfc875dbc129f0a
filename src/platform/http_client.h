#pragma once
// One HTTP request and its reply, with separate time limits for the phases of the exchange.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace quillorin::platform {

/// The reply-body bound that fits the speech and chat replies many times over.
inline constexpr std::size_t kMaxReplyBody = 16u * 1024 * 1024;

/// One request or response header, as sent or received (names keep their spelling).
struct HttpHeader {
  std::string name;
  std::string value;
};

/// Time limits of one exchange. `head` bounds everything up to the end of the response head
/// (connecting, sending the request, waiting for the status and headers); `connect` bounds the
/// connection set-up inside it; `body` bounds reading the body once the head has arrived.
/// `max_body` bounds the bytes of a reply body kept in memory; a longer body (announced or
/// arriving) ends the exchange with a body-phase error that names the bound.
struct HttpLimits {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds head{30'000};
  std::chrono::milliseconds body{30'000};
  std::size_t max_body = kMaxReplyBody;
  /// Above zero: one deadline for the whole exchange from the start of send(), redirects and
  /// body included, for callers whose limit is not the sum of the phases.
  std::chrono::milliseconds total{0};
  /// Above zero: the body ends in a timeout when no byte of it arrives for this long.
  std::chrono::milliseconds stall{0};
  /// Both above zero: the body ends in a timeout when fewer than `floor_bytes` of it arrive in
  /// one `floor_window` (consecutive windows from the end of the head).
  std::size_t floor_bytes = 0;
  std::chrono::milliseconds floor_window{0};
};

struct HttpResponse;
struct HttpUrl;

/// Receives the body of the final response piece by piece instead of HttpResponse::body (which
/// then stays empty): `head` holds the status and headers. Answering false ends the transfer
/// with a Body error. Called on the thread running send().
using HttpBodySink = std::function<bool(const HttpResponse& head, std::string_view chunk)>;

struct HttpRequest {
  /// "GET" or "POST".
  std::string method = "GET";
  std::string url;
  /// Sent in this order after the client's own (Host, Content-Length). A name or value holding a
  /// control character other than tab is refused before anything is sent.
  std::vector<HttpHeader> headers;
  /// The request body, sent as it is (POST only). The caller keeps the bytes alive during send().
  std::string_view body;
  HttpLimits limits;
  /// When set, the body goes here (large downloads written to a file, bounded by the receiver).
  HttpBodySink body_sink = {};
  /// When set, asked before each redirect is followed, with its target: a text refuses it (the
  /// exchange fails in the send phase with "redirect refused: " and that text).
  std::function<std::optional<std::string>(const HttpUrl& target)> redirect_check = {};
  /// When set, polled while the exchange runs (at least every 50 ms, also while nothing
  /// arrives): true ends it with "the request was cancelled". Called on the thread running send().
  std::function<bool()> cancelled = {};
};

/// Where an exchange failed.
enum class HttpPhase {
  /// The client could not be set up for this request.
  Build,
  /// Before the response head was complete: address, connection, TLS, sending, waiting.
  Send,
  /// While reading the body; the status and headers had arrived.
  Body,
};

/// A failure. `text` never holds header values (credentials) or the request body.
struct HttpError {
  HttpPhase phase = HttpPhase::Send;
  /// A time limit ran out (then `text` contains "timeout").
  bool timed_out = false;
  std::string text;
};

struct HttpResponse {
  /// The final status after redirects.
  int status = 0;
  /// Headers of the final response, in arrival order.
  std::vector<HttpHeader> headers;
  std::string body;

  /// The first header of that name (ASCII case ignored).
  std::optional<std::string> header(std::string_view name) const;
};

/// The outcome of send(): a response, or an error, or (phase Body) both: the status and headers
/// that arrived and the part of the body read before the failure.
struct HttpOutcome {
  std::optional<HttpResponse> response;
  std::optional<HttpError> error;

  bool ok() const { return response.has_value() && !error.has_value(); }
};

/// Sends requests, each on a connection of its own that is closed afterwards (nothing is pooled).
/// HTTP/1.1 only; server certificates of https URLs are verified. The URL must read as
/// parse_http_url reads it (an explicit http or https scheme). Redirects are followed (at most
/// 10) unless one goes from https to http, or would carry the body (307, 308) to another origin:
/// then the exchange fails in the send phase with "redirect refused: ...". 301, 302 and 303 turn
/// a POST into a GET without body; an Authorization header never goes on to another origin.
/// Threads: send() may be called from any number of threads at once; each call blocks its thread
/// until the exchange ends or a limit strikes.
/// Ownership: the composition root creates one and shares it.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual HttpOutcome send(const HttpRequest& request) = 0;
};

/// "HTTP requests are not available in this program"
inline constexpr std::string_view kHttpNotAvailableText = "HTTP requests are not available in this program";
/// A client that sends nothing: every request fails at once (phase Build, kHttpNotAvailableText).
/// For programs and tests that have no network.
std::shared_ptr<HttpClient> make_null_http_client();
/// Why a header cannot go on the wire: "invalid HTTP header name" for a name that is empty or
/// holds ":" or a control character, "invalid HTTP header value" for a value with a control
/// character other than tab (a line break would start a header of its own); nullopt when it can.
std::optional<std::string> header_refusal(const HttpHeader& header);

/// A parsed http:// or https:// address, in the one reading the client sends.
struct HttpUrl {
  /// "http" or "https" (the scheme is compared without case and kept in lower case).
  std::string scheme;
  /// What stood before "@" in the authority, as written (percent escapes kept); empty for none.
  std::string userinfo;
  bool has_userinfo = false;
  /// A name or IPv4 address, or an IPv6 address without its brackets.
  std::string host;
  /// Empty when the address names none.
  std::string port;
  /// Path and query as sent: "/" when the address has neither; the fragment is dropped, bytes
  /// outside ASCII are percent-encoded.
  std::string target;

  /// scheme, host and port (the default port filled in): where a redirect may carry what.
  std::string origin() const;
};

/// Reads an absolute http or https URL strictly: the scheme must be spelt out; refused are a
/// missing or empty host, a host with characters outside letters, digits, "-", ".", "_" and
/// "~" (or a bracketed IPv6 address), a port that is not 1 to 65535, user information outside
/// RFC 3986's characters, and blanks or control characters anywhere.
core::Result<HttpUrl> parse_http_url(std::string_view url);
/// A port of an address: 1 to 65535 in at most five decimal digits.
bool is_url_port(std::string_view port);

/// The host and port of an authority without user information: a name of letters, digits, "-",
/// ".", "_" and "~", or a bracketed IPv6 address (returned without its brackets), then
/// optionally ":" and a port; the port is empty when none is written.
struct UrlAuthority {
  std::string host;
  std::string port;
};
core::Result<UrlAuthority> parse_url_authority(std::string_view authority);
/// The URL in the canonical form the client hands to the transport.
std::string http_url_text(const HttpUrl& url);
/// The URL as a user may see it: user information shown as "***". A text that parse_http_url
/// refuses is masked from its start (or after "://") up to its last "@".
std::string shown_http_url(std::string_view url);

/// Where a redirect reply leads: the next request's method and address, and whether the body
/// and an Authorization header go with it.
struct RedirectHop {
  std::string method;
  HttpUrl url;
  bool keeps_body = true;
  bool keeps_authorization = true;
};
/// The hop a redirect (`status`, the Location resolved to an absolute `location`) leads to from
/// `method` at `from`, or "redirect refused: ..." when it goes from https to http, to an address
/// parse_http_url refuses, or would carry a POST body to another origin (307, 308). 301, 302 and
/// 303 turn a POST into a GET without body; another origin never gets the Authorization header.
core::Result<RedirectHop> follow_redirect(const HttpUrl& from, std::string_view method, int status,
                                          std::string_view location);

/// Peer data made fit for an error text: invalid UTF-8 becomes U+FFFD, control characters a
/// blank, and a text longer than `max_bytes` is cut at a character boundary and ends in "…".
std::string peer_text(std::string_view data, std::size_t max_bytes = 300);

/// The standard reason phrase of an HTTP status code; nullopt for a code without one.
std::optional<std::string_view> http_reason_phrase(int status);
/// "401 Unauthorized": the three-digit code, a blank and the reason phrase, or
/// "<unknown status code>" for a code without one.
std::string http_status_text(int status);

}  // namespace quillorin::platform
