// Plain ws:// connections.

#include "platform/beast/ws_stream.h"

namespace quillorin::platform::beast::detail {

using PlainWs = websocket::stream<bb::tcp_stream>;

// No layer sits between TCP and the WebSocket here, so there is nothing to keep alive or to
// secure.
template <>
struct StreamKind<PlainWs> {
  struct Keep {};
  template <class Handler>
  static void async_secure(PlainWs&, const std::string&, Handler&& done) {
    // Completes at once with a cleared error, so open() goes straight on to the WebSocket
    // handshake.
    done(bb::error_code());
  }
  static void close(PlainWs& ws) { close_socket(ws); }
  // A plain peer's hang-up arrives as eof, which deliver_end already reports as End.
  static bool is_truncated(const bb::error_code&) { return false; }
};

core::Result<std::unique_ptr<WsConnection>> connect_plain(const WsRequest& request, const Endpoints& endpoints,
                                                          milliseconds limit, milliseconds whole_limit, WsSink sink) {
  auto io = std::make_unique<asio::io_context>(1);
  auto ws = std::make_unique<PlainWs>(*io);
  Q_TRY_VOID(open(*io, *ws, request, endpoints, limit, whole_limit));
  // Reached only after open() succeeded; on failure the sink is never called.
  std::unique_ptr<WsConnection> conn =
      std::make_unique<Connection<PlainWs>>(std::move(io), StreamKind<PlainWs>::Keep{}, std::move(ws), std::move(sink));
  return conn;
}

}  // namespace quillorin::platform::beast::detail
