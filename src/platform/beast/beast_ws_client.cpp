#include "platform/beast/beast_ws_client.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "core/thread_name.h"
#include "platform/beast/ws_stream.h"

namespace quillorin::platform::beast {
namespace {

using detail::Endpoints;
using detail::tcp;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// One name resolution on a thread of its own. The system resolver cannot be interrupted, so a
// caller whose limit strikes first leaves and the thread finishes alone (a DNS server that never
// answers holds it for the resolver's own time-outs, not the caller).
struct Resolution {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int status = 0;
  Endpoints endpoints;
};

core::Result<Endpoints> resolve(const WsUrl& url, Clock::time_point deadline, milliseconds limit) {
  auto state = std::make_shared<Resolution>();
  std::thread([state, host = url.host, port = url.port] {
    core::name_this_thread("q-ws-resolve");
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    Endpoints endpoints;
    for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
      tcp::endpoint ep;
      std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
      ep.resize(ai->ai_addrlen);
      endpoints.push_back(ep);
    }
    if (found != nullptr) ::freeaddrinfo(found);
    std::lock_guard lock(state->mu);
    state->status = status;
    state->endpoints = std::move(endpoints);
    state->done = true;
    state->cv.notify_all();
  }).detach();

  std::unique_lock lock(state->mu);
  if (!state->cv.wait_until(lock, deadline, [&] { return state->done; }))
    return core::err("WebSocket connect timeout after " + std::to_string(limit.count()) + " ms");
  if (state->status != 0) return core::err(std::string("host name lookup failed: ") + ::gai_strerror(state->status));
  if (state->endpoints.empty()) return core::err("host name lookup failed: no address");
  return std::move(state->endpoints);
}

class BeastWsClient final : public WsClient {
 public:
  core::Result<std::unique_ptr<WsConnection>> connect(const WsRequest& request, milliseconds limit,
                                                      WsSink sink) override {
    // A line break in a value would start a header of its own.
    for (const HttpHeader& h : request.headers) {
      if (std::optional<std::string> refused = header_refusal(h)) return core::err(*refused);
    }
    const Clock::time_point deadline = Clock::now() + limit;
    Q_TRY_ASSIGN(endpoints, resolve(request.url, deadline, limit));
    const auto left = std::max(milliseconds(1), std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
    if (!request.url.tls) return detail::connect_plain(request, endpoints, left, limit, std::move(sink));
    return detail::connect_tls(request, endpoints, left, limit, std::move(sink));
  }
};

}  // namespace

std::shared_ptr<WsClient> make_ws_client() { return std::make_shared<BeastWsClient>(); }

}  // namespace quillorin::platform::beast
