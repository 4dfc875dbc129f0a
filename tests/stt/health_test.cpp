// The private-route health check against the fake speech peer.

#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/env.h"
#include "platform/curl/curl_http_client.h"
#include "stt/health.h"
#include "support/fake_speech_peer.h"

namespace quillorin::stt {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpReply;
using testing::FakeSpeechPeer;
using ::testing::HasSubstr;
using Vars = std::map<std::string, std::string>;

class HealthTest : public ::testing::Test {
 protected:
  RouteValidation check(const Vars& vars, std::chrono::milliseconds head_limit = 10'000ms) {
    core::Env env(vars);
    HealthServices s{env, http_};
    s.limits.head = head_limit;
    return validate_private_route(s);
  }
  core::Env no_env_;
  std::shared_ptr<platform::HttpClient> http_ = platform::curl::make_http_client(no_env_);
};

TEST_F(HealthTest, RoutesAnsweredWithoutTraffic) {
  struct Case {
    const char* name;
    Vars vars;
    bool ok;
    const char* profile;
    const char* route;
    const char* details;
  } cases[] = {
      {"relay", {}, true, "us_standard", "relay", "Quillorin relay active (provider keys held server-side)."},
      {"cloud us",
       {{"DEEPGRAM_API_KEY", "k"}},
       true,
       "us_standard",
       "cloud_us",
       "Cloud route active: api.deepgram.com."},
      {"cloud eu",
       {{"DEEPGRAM_API_KEY", "k"},
        {"QUILLORIN_PRIVACY_MODE", "1"},
        {"QUILLORIN_PRIVACY_COMPLIANCE_PROFILE", "eu_residency"}},
       true,
       "eu_residency",
       "cloud_eu",
       "Cloud route active: api.eu.deepgram.com."},
      {"cloud without a key",
       {{"QUILLORIN_RELAY_DISABLED", "1"}},
       false,
       "us_standard",
       "cloud_us",
       "DEEPGRAM_API_KEY not set"},
      {"cloud with an empty key",
       {{"QUILLORIN_RELAY_DISABLED", "1"}, {"DEEPGRAM_API_KEY", ""}},
       false,
       "us_standard",
       "cloud_us",
       "DEEPGRAM_API_KEY not set"},
      {"privacy off ignores the local runtime",
       {{"QUILLORIN_PRIVACY_COMPLIANCE_PROFILE", "local_runtime"}},
       true,
       "local_runtime",
       "relay",
       "Quillorin relay active (provider keys held server-side)."},
      {"local runtime disabled",
       {{"QUILLORIN_PRIVACY_MODE", "1"},
        {"QUILLORIN_PRIVACY_COMPLIANCE_PROFILE", "Local_Runtime "},
        {"QUILLORIN_PRIVACY_LOCAL_RUNTIME_ENABLED", "0"}},
       false,
       "Local_Runtime ",
       "unavailable",
       "PRIVATE_ROUTE_DISABLED: Local Runtime is disabled in Privacy & Settings."},
      {"customer endpoint missing",
       {{"QUILLORIN_PRIVACY_MODE", "1"}, {"QUILLORIN_PRIVACY_COMPLIANCE_PROFILE", "customer_endpoint"}},
       false,
       "customer_endpoint",
       "unavailable",
       "PRIVATE_ROUTE_NOT_CONFIGURED: Customer Endpoint URL is required."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RouteValidation v = check(c.vars);
    EXPECT_EQ(v.ok, c.ok);
    EXPECT_EQ(v.profile, c.profile);
    EXPECT_EQ(v.route, c.route);
    EXPECT_EQ(v.details, c.details);
  }
  EXPECT_EQ(core::write_json_compact(route_validation_json({true, "p", "relay", "d"})),
            R"({"ok":true,"profile":"p","route":"relay","details":"d"})");
}

TEST_F(HealthTest, PrivateEndpointsAreProbedOnTheirHealthPath) {
  FakeSpeechPeer peer;
  const std::string base = peer.http_base();
  const Vars customer{{"QUILLORIN_PRIVACY_MODE", "1"},
                      {"QUILLORIN_PRIVACY_COMPLIANCE_PROFILE", "customer_endpoint"},
                      {"QUILLORIN_PRIVACY_CUSTOMER_ENDPOINT_URL", base + "/corp///"},
                      {"QUILLORIN_PRIVACY_CUSTOMER_ENDPOINT_AUTH", "tok"}};
  const std::string probe = base + "/corp/v1/listen/health";

  peer.set_health_reply({204});
  RouteValidation v = check(customer);
  EXPECT_TRUE(v.ok);
  EXPECT_EQ(v.route, "customer_endpoint");
  EXPECT_EQ(v.details, "Validated with " + probe + ".");

  peer.set_health_reply({401, R"({"err":"no"})"});
  v = check(customer);
  EXPECT_FALSE(v.ok);
  EXPECT_EQ(v.details, "Health probe returned status 401 Unauthorized at " + probe + ".");
  peer.set_health_reply({599});
  EXPECT_EQ(check(customer).details, "Health probe returned status 599 <unknown status code> at " + probe + ".");

  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/corp/v1/listen/health");
  EXPECT_EQ(reqs[0].header("Authorization"), "Token tok");
  EXPECT_EQ(reqs[0].body, "");

  // A custom Deepgram endpoint carries the key; its query is cut off before the health path.
  peer.set_health_reply({200});
  v = check({{"QUILLORIN_PRIVACY_MODE", "1"},
             {"QUILLORIN_PRIVACY_COMPLIANCE_PROFILE", "custom"},
             {"QUILLORIN_PRIVACY_CUSTOM_DEEPGRAM_ENDPOINT", base + "/dg?region=x"},
             {"DEEPGRAM_API_KEY", "dg"}});
  EXPECT_TRUE(v.ok);
  EXPECT_EQ(v.details, "Validated with " + base + "/dg/health.");
  EXPECT_EQ(peer.requests().back().header("Authorization"), "Token dg");

  // A password written into the address is not shown back.
  v = check({{"QUILLORIN_PRIVACY_MODE", "1"},
             {"QUILLORIN_PRIVACY_COMPLIANCE_PROFILE", "customer_endpoint"},
             {"QUILLORIN_PRIVACY_CUSTOMER_ENDPOINT_URL",
              "http://user:pa55@127.0.0.1:" + std::to_string(peer.port()) + "/x"}});
  EXPECT_TRUE(v.ok) << v.details;
  EXPECT_EQ(v.details, "Validated with http://***@127.0.0.1:" + std::to_string(peer.port()) + "/x/v1/listen/health.");
}

TEST_F(HealthTest, CredentialsInAnAddressAreNeverShownWhateverItsForm) {
  struct Case {
    const char* endpoint;
    const char* details;
  } cases[] = {
      {"https:///user:p%40ss@host",
       "Health probe failed at https://***@host/v1/listen/health: invalid URL: empty host"},
      {"http://user:pw@[::1/x",
       "Health probe failed at http://***@[::1/x/v1/listen/health: invalid URL: bad IPv6 address"},
      {"user:pw@host", "PRIVATE_ROUTE_NOT_CONFIGURED: Customer Endpoint URL is required."},
      {"wss:user@h/p", "PRIVATE_ROUTE_NOT_CONFIGURED: Customer Endpoint URL is required."},
  };
  for (const Case& c : cases) {
    RouteValidation v = check({{"QUILLORIN_PRIVACY_MODE", "1"},
                               {"QUILLORIN_PRIVACY_COMPLIANCE_PROFILE", "customer_endpoint"},
                               {"QUILLORIN_PRIVACY_CUSTOMER_ENDPOINT_URL", c.endpoint}});
    EXPECT_FALSE(v.ok);
    EXPECT_EQ(v.details, c.details);
  }
}

TEST_F(HealthTest, ALargeReplyBodyIsNotTakenInButTheStatusCounts) {
  FakeSpeechPeer peer;
  peer.set_health_reply({200, std::string(3u * 1024 * 1024, 'x')});
  RouteValidation v = check({{"QUILLORIN_PRIVACY_MODE", "1"},
                             {"QUILLORIN_PRIVACY_COMPLIANCE_PROFILE", "customer_endpoint"},
                             {"QUILLORIN_PRIVACY_CUSTOMER_ENDPOINT_URL", peer.http_base()}});
  EXPECT_TRUE(v.ok) << v.details;
  EXPECT_EQ(v.details, "Validated with " + peer.http_base() + "/v1/listen/health.");
}

TEST_F(HealthTest, AProbeThatFailsOrNeverAnswers) {
  std::string closed;
  {
    FakeSpeechPeer gone;
    closed = gone.http_base();
  }
  RouteValidation v = check({{"QUILLORIN_PRIVACY_MODE", "1"},
                             {"QUILLORIN_PRIVACY_COMPLIANCE_PROFILE", "customer_endpoint"},
                             {"QUILLORIN_PRIVACY_CUSTOMER_ENDPOINT_URL", closed}});
  EXPECT_FALSE(v.ok);
  EXPECT_THAT(v.details, ::testing::StartsWith("Health probe failed at " + closed + "/v1/listen/health: "));

  FakeSpeechPeer silent;
  FakeHttpReply never;
  never.never_answer = true;
  silent.set_health_reply(never);
  v = check({{"QUILLORIN_PRIVACY_MODE", "1"},
             {"QUILLORIN_PRIVACY_COMPLIANCE_PROFILE", "customer_endpoint"},
             {"QUILLORIN_PRIVACY_CUSTOMER_ENDPOINT_URL", silent.http_base()},
             {"QUILLORIN_PRIVACY_CUSTOMER_ENDPOINT_AUTH", "secret-auth"}},
            300ms);
  EXPECT_FALSE(v.ok);
  EXPECT_THAT(v.details, HasSubstr("timeout"));
  EXPECT_THAT(v.details, ::testing::Not(HasSubstr("secret-auth")));
}

}  // namespace
}  // namespace quillorin::stt
