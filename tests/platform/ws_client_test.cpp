// The WebSocket client against a peer on 127.0.0.1 that writes its frames byte by byte: a Text
// message is delivered only when its frames together are UTF-8, and otherwise the connection
// ends with close code 1007.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/beast/beast_ws_client.h"

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using namespace quillorin::platform;
using namespace std::chrono_literals;

// Accepts one connection, writes `frames` as they are after the opening handshake and keeps
// what the client's close frame said.
class RawFramePeer {
 public:
  explicit RawFramePeer(std::string frames) : frames_(std::move(frames)) {
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    close_code_ = std::async(std::launch::async, [this] { return run(); });
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  // The close code the client sent once the connection has ended; 0 when it sent none, -1 when
  // it has not ended within `limit`.
  int close_code(std::chrono::milliseconds limit = 10s) {
    return close_code_.wait_for(limit) == std::future_status::ready ? close_code_.get() : -1;
  }

 private:
  int run() {
    boost::system::error_code ec;
    websocket::stream<tcp::socket> ws(io_);
    acceptor_.accept(ws.next_layer(), ec);
    if (!ec) ws.accept(ec);
    if (!ec) asio::write(ws.next_layer(), asio::buffer(frames_), ec);
    boost::beast::flat_buffer buffer;
    while (!ec) ws.read(buffer, ec);
    return ec == websocket::error::closed ? ws.reason().code : 0;
  }

  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::string frames_;
  std::future<int> close_code_;
};

struct Heard {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<WsIncoming> events;
  bool ended = false;
};

TEST(WsClient, ATextMessageIsDeliveredOnlyWhenItsFramesTogetherAreUtf8) {
  struct Case {
    const char* name;
    std::string frames;
    bool delivered;
  } cases[] = {
      // A first frame ending inside a character, then an empty final frame.
      {"broken last character, empty final frame", std::string("\x01\x01\xE8\x80\x00", 5), false},
      {"broken character in one final frame", std::string("\x81\x01\xE8", 3), false},
      // U+8000 split over two frames is one good character.
      {"character split across frames", std::string("\x01\x01\xE8\x80\x02\x80\x80", 7), true},
  };
  for (const auto& c : cases) {
    RawFramePeer peer(c.frames);
    auto url = parse_ws_url("ws://127.0.0.1:" + std::to_string(peer.port()) + "/v1/listen");
    ASSERT_TRUE(url) << url.error();
    auto heard = std::make_shared<Heard>();
    auto conn = beast::make_ws_client()->connect(WsRequest{*url, {}}, 5000ms, [heard](WsIncoming in) {
      std::lock_guard lock(heard->mu);
      heard->ended = heard->ended || (in.kind != WsIncoming::Kind::Text && in.kind != WsIncoming::Kind::Binary);
      heard->events.push_back(std::move(in));
      heard->cv.notify_all();
    });
    ASSERT_TRUE(conn) << c.name << ": " << conn.error();
    std::unique_lock lock(heard->mu);
    heard->cv.wait_for(lock, 10s, [&] { return c.delivered ? !heard->events.empty() : heard->ended; });
    const std::vector<WsIncoming> events = heard->events;
    lock.unlock();
    // A refused message ends the connection with the client's close frame; a delivered one
    // leaves it open until the socket is closed here.
    if (!c.delivered) {
      EXPECT_EQ(peer.close_code(), 1007) << c.name;
    }
    conn->reset();
    ASSERT_EQ(events.size(), 1u) << c.name;
    if (c.delivered) {
      EXPECT_EQ(events.front().kind, WsIncoming::Kind::Text) << c.name;
      EXPECT_EQ(events.front().data, "\xE8\x80\x80") << c.name;
      EXPECT_EQ(peer.close_code(), 0) << c.name;
    } else {
      EXPECT_EQ(events.front().kind, WsIncoming::Kind::Error) << c.name << ": " << events.front().data;
    }
  }
}

}  // namespace
