#include "platform/beast/beast_ws_client.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace quillorin::platform::beast {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace bb = boost::beast;
namespace http = bb::http;
namespace websocket = bb::websocket;
using tcp = asio::ip::tcp;
using std::chrono::milliseconds;

using PlainWs = websocket::stream<bb::tcp_stream>;
using TlsWs = websocket::stream<bb::ssl_stream<bb::tcp_stream>>;

// A send that the peer never drains must not hold the session for ever.
constexpr milliseconds kSendLimit{10'000};

template <class Ws>
constexpr bool kIsTls = std::is_same_v<Ws, TlsWs>;

std::string host_header(const WsUrl& url) {
  const bool default_port = url.port == (url.tls ? "443" : "80");
  std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  return default_port ? host : host + ":" + url.port;
}

// An open connection: the io_context, the stream and the one thread that runs them.
template <class Ws>
class Connection final : public WsConnection {
 public:
  Connection(std::unique_ptr<asio::io_context> io, std::unique_ptr<ssl::context> tls, std::unique_ptr<Ws> ws,
             WsSink sink)
      : io_(std::move(io)),
        work_(asio::make_work_guard(*io_)),
        tls_(std::move(tls)),
        ws_(std::move(ws)),
        sink_(std::move(sink)) {
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "q-ws-io");
      read_next();
      io_->run();
    });
  }

  ~Connection() override {
    asio::post(*io_, [this] {
      stopping_ = true;
      bb::error_code ec;
      bb::get_lowest_layer(*ws_).socket().close(ec);
    });
    work_.reset();
    thread_.join();
  }

  core::Result<void> send_binary(std::span<const std::uint8_t> bytes) override {
    return send(true, asio::const_buffer(bytes.data(), bytes.size()));
  }
  core::Result<void> send_text(std::string_view text) override {
    return send(false, asio::const_buffer(text.data(), text.size()));
  }

 private:
  core::Result<void> send(bool binary, asio::const_buffer data) {
    auto done = std::make_shared<std::promise<bb::error_code>>();
    std::future<bb::error_code> result = done->get_future();
    // The caller's bytes must outlive the write: on the send limit the socket is closed, and the
    // caller still waits for the aborted write to complete before it returns.
    asio::post(*io_, [this, binary, data, done] {
      ws_->binary(binary);
      ws_->async_write(data, [done](bb::error_code ec, std::size_t) { done->set_value(ec); });
    });
    if (result.wait_for(kSendLimit) != std::future_status::ready) {
      asio::post(*io_, [this] {
        bb::error_code ec;
        bb::get_lowest_layer(*ws_).socket().close(ec);
      });
      result.wait();
      return core::err("WebSocket send timeout after " + std::to_string(kSendLimit.count()) + " ms");
    }
    bb::error_code ec = result.get();
    if (ec) return core::err(ec.message());
    return core::ok();
  }

  void read_next() {
    ws_->async_read(buffer_, [this](bb::error_code ec, std::size_t) {
      if (stopping_) return;
      if (ec) {
        deliver_end(ec);
        return;
      }
      WsIncoming in;
      in.kind = ws_->got_text() ? WsIncoming::Kind::Text : WsIncoming::Kind::Binary;
      in.data = bb::buffers_to_string(buffer_.data());
      buffer_.consume(buffer_.size());
      sink_(std::move(in));
      read_next();
    });
  }

  void deliver_end(bb::error_code ec) {
    WsIncoming in;
    if (ec == websocket::error::closed) {
      in.kind = WsIncoming::Kind::Close;
    } else if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
      in.kind = WsIncoming::Kind::End;
    } else {
      in.kind = WsIncoming::Kind::Error;
      in.data = ec.message();
    }
    sink_(std::move(in));
  }

  std::unique_ptr<asio::io_context> io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::unique_ptr<ssl::context> tls_;  // outlives the stream that uses it
  std::unique_ptr<Ws> ws_;
  WsSink sink_;
  bb::flat_buffer buffer_;
  bool stopping_ = false;  // I/O thread only
  std::thread thread_;
};

// Runs resolve, connect, TLS and the opening handshake on `io` in the calling thread; a timer
// closes the socket when `limit` strikes.
template <class Ws>
core::Result<void> open(asio::io_context& io, Ws& ws, const WsRequest& request, milliseconds limit) {
  tcp::resolver resolver(io);
  asio::steady_timer timer(io);
  bool timed_out = false;
  std::optional<bb::error_code> outcome;
  http::response<http::string_body> handshake_reply;
  auto finish = [&](bb::error_code ec) {
    outcome = ec;
    timer.cancel();
  };
  timer.expires_after(limit);
  timer.async_wait([&](bb::error_code ec) {
    if (ec) return;
    timed_out = true;
    resolver.cancel();
    bb::error_code ignored;
    bb::get_lowest_layer(ws).socket().close(ignored);
  });

  ws.set_option(websocket::stream_base::decorator([&request](websocket::request_type& req) {
    for (const HttpHeader& h : request.headers) req.set(h.name, h.value);
  }));
  auto handshake = [&] {
    ws.async_handshake(handshake_reply, host_header(request.url), request.url.target,
                       [&](bb::error_code ec) { finish(ec); });
  };
  resolver.async_resolve(request.url.host, request.url.port, [&](bb::error_code ec, tcp::resolver::results_type hits) {
    if (ec) return finish(ec);
    if (timed_out) return finish(asio::error::operation_aborted);
    bb::get_lowest_layer(ws).async_connect(hits, [&](bb::error_code ec, const tcp::endpoint&) {
      if (ec) return finish(ec);
      if constexpr (kIsTls<Ws>) {
        auto& tls = ws.next_layer();
        if (!SSL_set_tlsext_host_name(tls.native_handle(), request.url.host.c_str()))
          return finish(bb::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
        tls.set_verify_callback(ssl::host_name_verification(request.url.host));
        tls.async_handshake(ssl::stream_base::client, [&](bb::error_code ec) {
          if (ec) return finish(ec);
          handshake();
        });
      } else {
        handshake();
      }
    });
  });
  io.run();
  io.restart();

  if (timed_out) return core::err("WebSocket connect timeout after " + std::to_string(limit.count()) + " ms");
  if (!outcome) return core::err("WebSocket connect failed");
  if (*outcome == websocket::error::upgrade_declined) {
    return core::err("WebSocket handshake declined: HTTP " +
                     http_status_text(static_cast<int>(handshake_reply.result_int())));
  }
  if (*outcome) return core::err(outcome->message());
  return core::ok();
}

class BeastWsClient final : public WsClient {
 public:
  core::Result<std::unique_ptr<WsConnection>> connect(const WsRequest& request, milliseconds limit,
                                                      WsSink sink) override {
    auto io = std::make_unique<asio::io_context>(1);
    if (!request.url.tls) {
      auto ws = std::make_unique<PlainWs>(*io);
      Q_TRY_VOID(open(*io, *ws, request, limit));
      std::unique_ptr<WsConnection> conn =
          std::make_unique<Connection<PlainWs>>(std::move(io), nullptr, std::move(ws), std::move(sink));
      return conn;
    }
    auto tls = std::make_unique<ssl::context>(ssl::context::tls_client);
    bb::error_code ec;
    tls->set_default_verify_paths(ec);
    if (ec) return core::err("TLS set-up failed: " + ec.message());
    tls->set_verify_mode(ssl::verify_peer);
    auto ws = std::make_unique<TlsWs>(*io, *tls);
    Q_TRY_VOID(open(*io, *ws, request, limit));
    std::unique_ptr<WsConnection> conn =
        std::make_unique<Connection<TlsWs>>(std::move(io), std::move(tls), std::move(ws), std::move(sink));
    return conn;
  }
};

}  // namespace

std::shared_ptr<WsClient> make_ws_client() { return std::make_shared<BeastWsClient>(); }

}  // namespace quillorin::platform::beast
