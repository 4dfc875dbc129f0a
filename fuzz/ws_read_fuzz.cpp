// The WebSocket client's read path: after a real opening handshake over Beast's in-memory test
// stream, the input arrives as the server's raw bytes (frames or anything else), followed by the
// end of the stream. The connection's own reading delivers it to the sink. Properties: exactly
// one Close, End or Error arrives, and last; every Text message is valid UTF-8; no message is
// longer than the 16 MiB bound; the connection is destroyed without a call after it.

#include <condition_variable>
#include <mutex>
#include <vector>

#include <boost/beast/_experimental/test/stream.hpp>

#include "core/text.h"
#include "fuzz_check.h"
#include "platform/beast/ws_stream.h"

namespace quillorin::platform::beast::detail {

using TestWs = websocket::stream<bb::test::stream>;

template <>
struct StreamKind<TestWs> {
  struct Keep {};
  static void close(TestWs& ws) { ws.next_layer().close(); }
  static bool is_truncated(const bb::error_code& ec) { return ec == bb::test::error::test_failure; }
};

}  // namespace quillorin::platform::beast::detail

namespace {

namespace detail = quillorin::platform::beast::detail;
namespace bb = boost::beast;
using quillorin::platform::WsIncoming;

struct Heard {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<WsIncoming> events;
  bool ended = false;
  bool after_end = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto io = std::make_unique<boost::asio::io_context>(1);
  auto client = std::make_unique<detail::TestWs>(*io);
  auto server = std::make_unique<detail::TestWs>(*io);
  client->next_layer().connect(server->next_layer());
  bool accepted = false;
  bool shook = false;
  server->async_accept([&](bb::error_code ec) { accepted = !ec; });
  client->async_handshake("peer.test", "/v1/listen", [&](bb::error_code ec) { shook = !ec; });
  io->run();
  io->restart();
  QFUZZ_CHECK(accepted && shook);
  client->read_message_max(detail::kMaxMessage);
  // The server's bytes as they are, then the end of its stream.
  client->next_layer().append(bb::string_view(reinterpret_cast<const char*>(data), size));
  server->next_layer().close();
  server.reset();  // it belongs to the io_context that the connection takes over

  auto heard = std::make_shared<Heard>();
  {
    detail::Connection<detail::TestWs> conn(std::move(io), {}, std::move(client), [heard](WsIncoming in) {
      std::lock_guard lock(heard->mu);
      if (heard->ended) heard->after_end = true;
      if (in.kind != WsIncoming::Kind::Text && in.kind != WsIncoming::Kind::Binary) heard->ended = true;
      heard->events.push_back(std::move(in));
      heard->cv.notify_all();
    });
    std::unique_lock lock(heard->mu);
    heard->cv.wait(lock, [&] { return heard->ended; });
  }
  QFUZZ_CHECK(!heard->after_end);
  QFUZZ_CHECK(!heard->events.empty());
  for (std::size_t i = 0; i < heard->events.size(); ++i) {
    const WsIncoming& in = heard->events[i];
    const bool last = i + 1 == heard->events.size();
    QFUZZ_CHECK(last == (in.kind != WsIncoming::Kind::Text && in.kind != WsIncoming::Kind::Binary));
    if (in.kind == WsIncoming::Kind::Text) QFUZZ_CHECK(quillorin::core::is_valid_utf8(in.data));
    if (in.kind == WsIncoming::Kind::Text || in.kind == WsIncoming::Kind::Binary)
      QFUZZ_CHECK(in.data.size() <= detail::kMaxMessage);
  }
  return 0;
}
