/*
 * A WebSocket client that never connects: it ignores the request, the time limit and the sink, and
 * returns kWsNotAvailableText at once.
 */
#include "platform/ws_client.h"

namespace quillorin::platform {
namespace {

class NullWsClient final : public WsClient {
 public:
  core::Result<std::unique_ptr<WsConnection>> connect(const WsRequest&, std::chrono::milliseconds, WsSink) override {
    return core::err(std::string(kWsNotAvailableText));
  }
};

}  // namespace

std::shared_ptr<WsClient> make_null_ws_client() { return std::make_shared<NullWsClient>(); }

}  // namespace quillorin::platform
