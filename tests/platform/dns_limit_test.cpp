// Both network clients bound name resolution by their connect limit: with a DNS server that
// never answers (a loopback UDP socket that reads nothing, the only server the resolver knows
// under with_silent_dns.sh) they give up at the limit instead of the resolver's own 10 s.

#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/env.h"
#include "platform/beast/beast_ws_client.h"
#include "platform/curl/curl_http_client.h"
#include "support/loopback_socket.h"

namespace quillorin::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;

class SilentDnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("QUILLORIN_TEST_SILENT_DNS") == nullptr)
      GTEST_SKIP() << "needs the private resolver of tests/support/with_silent_dns.sh";
    ASSERT_TRUE(dns_.bound());
  }
  quillorin::testing::LoopbackSocket dns_{SOCK_DGRAM, 53};
};

TEST_F(SilentDnsTest, TheHttpClientGivesUpAtTheConnectLimit) {
  core::Env env;
  std::shared_ptr<HttpClient> http = curl::make_http_client(env);
  HttpRequest req;
  req.url = "http://speech.test:8710/v1/listen/health";
  req.limits.connect = 2000ms;
  req.limits.head = 30s;
  const auto start = Clock::now();
  HttpOutcome out = http->send(req);
  const auto took = Clock::now() - start;
  ASSERT_TRUE(out.error.has_value());
  EXPECT_EQ(out.error->phase, HttpPhase::Send);
  EXPECT_TRUE(out.error->timed_out) << out.error->text;
  EXPECT_THAT(out.error->text, HasSubstr("timeout"));
  EXPECT_LT(took, 6s);
}

TEST_F(SilentDnsTest, TheWebSocketClientGivesUpAtTheConnectLimit) {
  std::shared_ptr<WsClient> ws = beast::make_ws_client();
  WsRequest req{parse_ws_url("ws://speech.test:8710/v1/listen").value(), {}};
  const auto start = Clock::now();
  auto conn = ws->connect(req, 2000ms, [](WsIncoming) {});
  const auto took = Clock::now() - start;
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error(), "WebSocket connect timeout after 2000 ms");
  EXPECT_LT(took, 6s);
}

}  // namespace
}  // namespace quillorin::platform
