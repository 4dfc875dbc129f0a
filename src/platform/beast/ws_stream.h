#pragma once
// The connection and the opening of one kind of stream (plain or TLS), shared by the two
// translation units that each instantiate one kind: Beast's templates over a TLS stream are the
// costliest code of the build, so the two kinds compile apart and in parallel.

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "core/text.h"
#include "core/thread_name.h"
#include "platform/ws_client.h"

namespace quillorin::platform::beast::detail {

namespace asio = boost::asio;
namespace bb = boost::beast;
namespace http = bb::http;
namespace websocket = bb::websocket;
using tcp = asio::ip::tcp;
using std::chrono::milliseconds;

// A send that the peer never drains must not hold the session for ever.
inline constexpr milliseconds kSendLimit{10'000};
// The largest message taken in; a longer one fails the read.
inline constexpr std::size_t kMaxMessage = 16u * 1024 * 1024;

/// The addresses a name resolved to, resolved before the stream is opened.
using Endpoints = std::vector<tcp::endpoint>;

/// What each kind of stream brings: what it keeps alive beside the stream (Keep), the TLS
/// handshake (async_secure; nothing for a plain stream), how its end reads (is_truncated), and
/// how its socket is closed (close).
template <class Ws>
struct StreamKind;

inline std::string host_header(const WsUrl& url) {
  const bool default_port = url.port == (url.tls ? "443" : "80");
  std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  return default_port ? host : host + ":" + url.port;
}

// An open connection: the io_context, the stream and the one thread that runs them.
template <class Ws>
class Connection final : public WsConnection {
 public:
  using Keep = typename StreamKind<Ws>::Keep;

  Connection(std::unique_ptr<asio::io_context> io, Keep keep, std::unique_ptr<Ws> ws, WsSink sink)
      : io_(std::move(io)),
        work_(asio::make_work_guard(*io_)),
        keep_(std::move(keep)),
        ws_(std::move(ws)),
        sink_(std::move(sink)) {
    thread_ = std::thread([this] {
      core::name_this_thread("q-ws-io");
      read_next();
      io_->run();
    });
  }

  ~Connection() override {
    asio::post(*io_, [this] {
      stopping_ = true;
      StreamKind<Ws>::close(*ws_);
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
      asio::post(*io_, [this] { StreamKind<Ws>::close(*ws_); });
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
      // The message's frames together must be UTF-8 (a character may span two of them): the
      // stream's own check passes a broken last character when an empty final frame follows.
      if (in.kind == WsIncoming::Kind::Text && !core::is_valid_utf8(in.data)) {
        deliver_end(websocket::error::bad_frame_payload);
        // As the protocol says (1007); the peer's answer is not awaited by anyone.
        ws_->async_close(websocket::close_code::bad_payload, [](bb::error_code) {});
        return;
      }
      sink_(std::move(in));
      read_next();
    });
  }

  void deliver_end(bb::error_code ec) {
    WsIncoming in;
    if (ec == websocket::error::closed) {
      in.kind = WsIncoming::Kind::Close;
    } else if (ec == asio::error::eof || StreamKind<Ws>::is_truncated(ec)) {
      in.kind = WsIncoming::Kind::End;
    } else {
      in.kind = WsIncoming::Kind::Error;
      in.data = ec.message();
    }
    sink_(std::move(in));
  }

  std::unique_ptr<asio::io_context> io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  Keep keep_;  // outlives the stream that uses it
  std::unique_ptr<Ws> ws_;
  WsSink sink_;
  bb::flat_buffer buffer_;
  bool stopping_ = false;  // I/O thread only
  std::thread thread_;
};

/// Closes the TCP socket under a stream of any kind.
template <class Ws>
void close_socket(Ws& ws) {
  bb::error_code ec;
  bb::get_lowest_layer(ws).socket().close(ec);
}

// Runs the TCP connect to the resolved addresses, the kind's TLS handshake and the opening
// handshake on `io` in the calling thread; a timer closes the socket when `limit` strikes.
template <class Ws>
core::Result<void> open(asio::io_context& io, Ws& ws, const WsRequest& request, const Endpoints& endpoints,
                        milliseconds limit, milliseconds whole_limit) {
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
    close_socket(ws);
  });

  ws.read_message_max(kMaxMessage);
  ws.set_option(websocket::stream_base::decorator([&request](websocket::request_type& req) {
    for (const HttpHeader& h : request.headers) req.set(h.name, h.value);
  }));
  auto handshake = [&] {
    ws.async_handshake(handshake_reply, host_header(request.url), request.url.target,
                       [&](bb::error_code ec) { finish(ec); });
  };
  bb::get_lowest_layer(ws).async_connect(endpoints, [&](bb::error_code ec, const tcp::endpoint&) {
    if (ec) return finish(ec);
    StreamKind<Ws>::async_secure(ws, request.url.host, [&](bb::error_code ec) {
      if (ec) return finish(ec);
      handshake();
    });
  });
  io.run();
  io.restart();

  if (timed_out) return core::err("WebSocket connect timeout after " + std::to_string(whole_limit.count()) + " ms");
  if (!outcome) return core::err("WebSocket connect failed");
  if (*outcome == websocket::error::upgrade_declined) {
    return core::err("WebSocket handshake declined: HTTP " +
                     http_status_text(static_cast<int>(handshake_reply.result_int())));
  }
  if (*outcome) return core::err(outcome->message());
  return core::ok();
}

/// Opens a ws:// connection to `endpoints` within `limit`; `whole_limit` is the caller's limit,
/// which the time-out text names.
core::Result<std::unique_ptr<WsConnection>> connect_plain(const WsRequest& request, const Endpoints& endpoints,
                                                          milliseconds limit, milliseconds whole_limit, WsSink sink);
/// The same for wss://, with the server certificate verified against the system's store.
core::Result<std::unique_ptr<WsConnection>> connect_tls(const WsRequest& request, const Endpoints& endpoints,
                                                        milliseconds limit, milliseconds whole_limit, WsSink sink);

}  // namespace quillorin::platform::beast::detail
