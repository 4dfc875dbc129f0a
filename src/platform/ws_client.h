#pragma once
// WebSocket client connections (ws and wss) for the live transcription session.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"
#include "platform/http_client.h"

namespace quillorin::platform {

/// A parsed ws:// or wss:// address.
struct WsUrl {
  bool tls = false;
  std::string host;
  std::string port;
  /// Path and query, "/" at least.
  std::string target;
};

/// Parses a ws or wss URL (scheme compared without case, as RFC 6455 says); an error text for
/// anything else: another scheme, no host, a host that parse_url_authority refuses (a ":"
/// outside brackets, say), a bad port, user information, a fragment, spaces or control
/// characters.
core::Result<WsUrl> parse_ws_url(std::string_view url);

/// The opening-handshake request: the address and the headers added to the standard ones.
struct WsRequest {
  WsUrl url;
  std::vector<HttpHeader> headers;
};

/// Something that arrived on a connection, delivered to the connection's sink.
struct WsIncoming {
  enum class Kind {
    Text,
    Binary,
    /// The peer's close frame (the closing handshake is answered).
    Close,
    /// The stream ended without a close frame.
    End,
    /// Reading failed; `data` holds the description.
    Error,
  };
  Kind kind = Kind::Text;
  std::string data;
};

/// Receives everything that arrives, in order, on the connection's I/O thread; after a Close,
/// End or Error nothing more comes. It must not block.
using WsSink = std::function<void(WsIncoming)>;

/// One open connection. Pings are answered by the connection itself.
/// Threads: the send functions may be called from any one thread at a time; they hand the frame
/// to the connection's own I/O thread, which alone reads and writes the stream, and wait until
/// it is written and flushed. Destroying the connection closes the socket without a close
/// handshake and joins the I/O thread; the sink is not called after that.
class WsConnection {
 public:
  virtual ~WsConnection() = default;
  virtual core::Result<void> send_binary(std::span<const std::uint8_t> bytes) = 0;
  virtual core::Result<void> send_text(std::string_view text) = 0;
};

/// Opens connections. Threads: connect() may be called from any thread.
class WsClient {
 public:
  virtual ~WsClient() = default;
  /// Resolves, connects, does TLS (server certificate verified) and the opening handshake within
  /// `limit`; the error text contains "timeout" when the limit struck. `sink` hears what arrives.
  virtual core::Result<std::unique_ptr<WsConnection>> connect(const WsRequest& request, std::chrono::milliseconds limit,
                                                              WsSink sink) = 0;
};

/// "WebSocket connections are not available in this program"
inline constexpr std::string_view kWsNotAvailableText = "WebSocket connections are not available in this program";
/// A client that opens nothing: every connect fails at once with kWsNotAvailableText.
std::shared_ptr<WsClient> make_null_ws_client();

}  // namespace quillorin::platform
