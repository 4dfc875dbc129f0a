#pragma once
// The WebSocket client over Boost.Beast (TLS by OpenSSL).

#include <memory>

#include "platform/ws_client.h"

namespace quillorin::platform::beast {

/// Each connection runs its own io_context on one named I/O thread ("q-ws-io"), which alone
/// reads and writes the stream; the system's certificate store verifies wss servers.
std::shared_ptr<WsClient> make_ws_client();

}  // namespace quillorin::platform::beast
