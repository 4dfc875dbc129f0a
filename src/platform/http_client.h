#pragma once
// One HTTP request and its reply, with separate time limits for the phases of the exchange.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillorin::platform {

/// One request or response header, as sent or received (names keep their spelling).
struct HttpHeader {
  std::string name;
  std::string value;
};

/// Time limits of one exchange. `head` bounds everything up to the end of the response head
/// (connecting, sending the request, waiting for the status and headers); `connect` bounds the
/// connection set-up inside it; `body` bounds reading the body once the head has arrived.
struct HttpLimits {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds head{30'000};
  std::chrono::milliseconds body{30'000};
};

struct HttpResponse;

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
/// HTTP/1.1 only; server certificates of https URLs are verified; redirects to http or https are
/// followed (at most 10), and an Authorization header is never sent on to another host.
/// Threads: send() may be called from any number of threads at once; each call blocks its thread
/// until the exchange ends or a limit strikes.
/// Ownership: the composition root creates one and shares it.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual HttpOutcome send(const HttpRequest& request) = 0;
};

/// The standard reason phrase of an HTTP status code; nullopt for a code without one.
std::optional<std::string_view> http_reason_phrase(int status);
/// "401 Unauthorized": the three-digit code, a blank and the reason phrase, or
/// "<unknown status code>" for a code without one.
std::string http_status_text(int status);

}  // namespace quillorin::platform
