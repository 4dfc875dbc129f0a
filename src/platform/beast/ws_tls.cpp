// wss:// connections over OpenSSL: SNI, host name verification, the system's default store.

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "platform/beast/ws_stream.h"

namespace quillorin::platform::beast::detail {

namespace ssl = boost::asio::ssl;
using TlsWs = websocket::stream<bb::ssl_stream<bb::tcp_stream>>;

template <>
struct StreamKind<TlsWs> {
  using Keep = std::unique_ptr<ssl::context>;
  template <class Handler>
  static void async_secure(TlsWs& ws, const std::string& host, Handler&& done) {
    auto& tls = ws.next_layer();
    // The name travels in the first handshake message, so it must be set before async_handshake; a
    // server with several hosts picks its certificate by it.
    if (!SSL_set_tlsext_host_name(tls.native_handle(), host.c_str())) {
      done(bb::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
      return;
    }
    // Chain verification alone would accept a valid certificate issued for another host; this
    // check ties it to the requested one.
    tls.set_verify_callback(ssl::host_name_verification(host));
    tls.async_handshake(ssl::stream_base::client, std::forward<Handler>(done));
  }
  static void close(TlsWs& ws) { close_socket(ws); }
  // A peer that drops TCP without the TLS closing alert ends up here, and deliver_end reports End
  // instead of Error.
  static bool is_truncated(const bb::error_code& ec) { return ec == ssl::error::stream_truncated; }
};

core::Result<std::unique_ptr<WsConnection>> connect_tls(const WsRequest& request, const Endpoints& endpoints,
                                                        milliseconds limit, milliseconds whole_limit, WsSink sink) {
  auto io = std::make_unique<asio::io_context>(1);
  auto tls = std::make_unique<ssl::context>(ssl::context::tls_client);
  bb::error_code ec;
  tls->set_default_verify_paths(ec);
  if (ec) return core::err("TLS set-up failed: " + ec.message());
  // Set before the stream is built, because a new TLS session takes over the context's settings at
  // creation.
  tls->set_verify_mode(ssl::verify_peer);
  auto ws = std::make_unique<TlsWs>(*io, *tls);
  Q_TRY_VOID(open(*io, *ws, request, endpoints, limit, whole_limit));
  // The context moves in as Keep, since the stream still refers to it.
  std::unique_ptr<WsConnection> conn =
      std::make_unique<Connection<TlsWs>>(std::move(io), std::move(tls), std::move(ws), std::move(sink));
  return conn;
}

}  // namespace quillorin::platform::beast::detail
