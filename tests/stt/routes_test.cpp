// Speech routes: the decision table with its input quirks, the addresses, and the shared rules.

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/env.h"
#include "stt/routes.h"

namespace quillorin::stt {
namespace {

using Vars = std::map<std::string, std::string>;
// Checks how environment settings become a speech route, and how language and privacy settings end
// up in a request address. The route tests build an in-memory environment from a map, resolve it
// and compare the kind, credential, addresses and refusal reason; the remaining tests feed short
// input and output pairs to the helper functions. Optional results are turned into text first,
// with this marker standing for an absent value, so that a missing credential and an empty or
// blank one compare as different.
constexpr const char* kNone = "<none>";

// One row of the decision table. The kind and the credential are compared for every row, while the
// defaulted fields may be left out, with a meaning that differs between the addresses and the
// reason.
struct RouteCase {
  const char* name;
  Vars vars;
  SttRouteKind kind;
  const char* auth;  // kNone: no header
  // An empty address here means "not compared", not "expected to be empty". The row with the relay
  // disabled and no key gives only a batch address, so its stream address goes unchecked.
  const char* batch_url = "";
  const char* stream_url = "";
  // Unlike the addresses, an empty reason is a real expectation: the route must carry no reason at
  // all.
  const char* reason = "";
};

std::string show(const std::optional<std::string>& v) { return v ? *v : kNone; }

// Privacy mode counts as on only for exactly "1"; otherwise the profile is ignored. The profile is
// matched without regard to case or surrounding blanks, and an unknown one follows the US rule.
// Under the US and EU rules a non-blank key selects the cloud and a missing or blank key selects
// the relay, unless the relay is disabled. For example, "  EU_Residency " with key "k2" gives
// CloudEu, and without a key the relay's /eu path.
TEST(ResolveSttRoute, DecisionTable) {
  // Batch addresses already carry the model query, while stream addresses end at the path, because
  // the live session adds its own parameters such as the sample rate.
  const char* us_batch = "https://api.deepgram.com/v1/listen?model=nova-3&smart_format=true";
  const char* us_stream = "wss://api.deepgram.com/v1/listen";
  const char* eu_batch = "https://api.eu.deepgram.com/v1/listen?model=nova-3&smart_format=true";
  const char* relay_us = "https://relay.quillorin.app/v1/listen?model=nova-3&smart_format=true";
  const char* relay_eu = "https://relay.quillorin.app/eu/v1/listen?model=nova-3&smart_format=true";
  const RouteCase cases[] = {
      {"privacy off, key", {{"DEEPGRAM_API_KEY", "k1"}}, SttRouteKind::CloudUs, "k1", us_batch, us_stream},
      {"privacy off, no key", {}, SttRouteKind::Relay, kNone, relay_us, "wss://relay.quillorin.app/v1/listen"},
      {"privacy off, no key, relay disabled",
       {{"QUILLORIN_RELAY_DISABLED", " 1 "}},
       SttRouteKind::CloudUs,
       kNone,
       us_batch},
      {"relay switch 'true' is not 1", {{"QUILLORIN_RELAY_DISABLED", "true"}}, SttRouteKind::Relay, kNone},
      {"blank key counts as none", {{"DEEPGRAM_API_KEY", "  "}}, SttRouteKind::Relay, kNone},
      {"blank key, relay disabled: sent as stored",
       {{"DEEPGRAM_API_KEY", "  "}, {"QUILLORIN_RELAY_DISABLED", "1"}},
       SttRouteKind::CloudUs,
       "  "},
      {"key kept untrimmed", {{"DEEPGRAM_API_KEY", " k "}}, SttRouteKind::CloudUs, " k "},
      {"privacy off ignores the profile",
       {{"QUILLORIN_PRIVACY_MODE", "0"}, {"QUILLORIN_PRIVACY_COMPLIANCE_PROFILE", "local_runtime"}},
       SttRouteKind::Relay,
       kNone},
      {"privacy ' 1' is off",
       {{"QUILLORIN_PRIVACY_MODE", " 1"}, {"QUILLORIN_PRIVACY_COMPLIANCE_PROFILE", "customer_endpoint"}},
       SttRouteKind::Relay,
       kNone},
      {"privacy 'true' is off",
       {{"QUILLORIN_PRIVACY_MODE", "true"}, {"QUILLORIN_PRIVACY_COMPLIANCE_PROFILE", "eu_residency"}},
       SttRouteKind::Relay,
       kNone},
      {"eu, key, any case and blanks",
       {{"QUILLORIN_PRIVACY_MODE", "1"},
        {"QUILLORIN_PRIVACY_COMPLIANCE_PROFILE", "  EU_Residency "},
        {"DEEPGRAM_API_KEY", "k2"}},
       SttRouteKind::CloudEu,
       "k2",
       eu_batch,
       "wss://api.eu.deepgram.com/v1/listen"},
      {"eu, no key",
       {{"QUILLORIN_PRIVACY_MODE", "1"}, {"QUILLORIN_PRIVACY_COMPLIANCE_PROFILE", "eu_residency"}},
       SttRouteKind::Relay,
       kNone,
       relay_eu,
       "wss://relay.quillorin.app/eu/v1/listen"},
      {"eu, no key, relay disabled",
       {{"QUILLORIN_PRIVACY_MODE", "1"},
        {"QUILLORIN_PRIVACY_COMPLIANCE_PROFILE", "eu_residency"},
        {"QUILLORIN_RELAY_DISABLED", "1"}},
       SttRouteKind::CloudEu,
       kNone},
      {"us_compliance is the US rule",
       {{"QUILLORIN_PRIVACY_MODE", "1"},
        {"QUILLORIN_PRIVACY_COMPLIANCE_PROFILE", "us_compliance"},
        {"DEEPGRAM_API_KEY", "k"}},
       SttRouteKind::CloudUs,
       "k"},
      {"unknown profile is the US rule",
       {{"QUILLORIN_PRIVACY_MODE", "1"}, {"QUILLORIN_PRIVACY_COMPLIANCE_PROFILE", "martian"}},
       SttRouteKind::Relay,
       kNone},
      {"custom, endpoint missing",
       {{"QUILLORIN_PRIVACY_MODE", "1"},
        {"QUILLORIN_PRIVACY_COMPLIANCE_PROFILE", "custom"},
        {"QUILLORIN_PRIVACY_CUSTOM_DEEPGRAM_ENDPOINT", " /// "}},
       SttRouteKind::Unavailable,
       kNone,
       "",
       "",
       "PRIVATE_ROUTE_NOT_CONFIGURED: Custom Deepgram endpoint is required."},
      {"custom, key absent",
       {{"QUILLORIN_PRIVACY_MODE", "1"},
        {"QUILLORIN_PRIVACY_COMPLIANCE_PROFILE", "custom"},
        {"QUILLORIN_PRIVACY_CUSTOM_DEEPGRAM_ENDPOINT", "https://dg.example.com/v1/listen/"}},
       SttRouteKind::CustomerEndpoint,
       kNone,
       "https://dg.example.com/v1/listen?model=nova-3&smart_format=true",
       "wss://dg.example.com/v1/listen"},
      {"custom, blank key used unchanged",
       {{"QUILLORIN_PRIVACY_MODE", "1"},
        {"QUILLORIN_PRIVACY_COMPLIANCE_PROFILE", "custom"},
        {"QUILLORIN_PRIVACY_CUSTOM_DEEPGRAM_ENDPOINT", "http://10.0.0.5:9000"},
        {"DEEPGRAM_API_KEY", " "}},
       SttRouteKind::CustomerEndpoint,
       " ",
       "http://10.0.0.5:9000/v1/listen?model=nova-3&smart_format=true",
       "ws://10.0.0.5:9000/v1/listen"},
      {"custom, upper-case path is extended",
       {{"QUILLORIN_PRIVACY_MODE", "1"},
        {"QUILLORIN_PRIVACY_COMPLIANCE_PROFILE", "custom"},
        {"QUILLORIN_PRIVACY_CUSTOM_DEEPGRAM_ENDPOINT", "https://dg/V1/LISTEN"}},
       SttRouteKind::CustomerEndpoint,
       kNone,
       "https://dg/V1/LISTEN/v1/listen?model=nova-3&smart_format=true",
       "wss://dg/V1/LISTEN/v1/listen"},
      {"custom, query stays where it is",
       {{"QUILLORIN_PRIVACY_MODE", "1"},
        {"QUILLORIN_PRIVACY_COMPLIANCE_PROFILE", "custom"},
        {"QUILLORIN_PRIVACY_CUSTOM_DEEPGRAM_ENDPOINT", "https://h/x?a=1"}},
       SttRouteKind::CustomerEndpoint,
       kNone,
       "https://h/x?a=1/v1/listen?model=nova-3&smart_format=true",
       "wss://h/x?a=1/v1/listen"},
      {"local runtime",
       {{"QUILLORIN_PRIVACY_MODE", "1"},
        {"QUILLORIN_PRIVACY_COMPLIANCE_PROFILE", "local_runtime"},
        {"DEEPGRAM_API_KEY", "k"},
        {"QUILLORIN_PRIVACY_LOCAL_RUNTIME_ENABLED", "false"}},
       SttRouteKind::LocalRuntime,
       kNone,
       "http://127.0.0.1:8710/v1/listen?model=nova-3&smart_format=true",
       "ws://127.0.0.1:8710/v1/listen"},
      {"local runtime, ' 0' still allows",
       {{"QUILLORIN_PRIVACY_MODE", "1"},
        {"QUILLORIN_PRIVACY_COMPLIANCE_PROFILE", "local_runtime"},
        {"QUILLORIN_PRIVACY_LOCAL_RUNTIME_ENABLED", " 0"}},
       SttRouteKind::LocalRuntime,
       kNone},
      {"local runtime disabled",
       {{"QUILLORIN_PRIVACY_MODE", "1"},
        {"QUILLORIN_PRIVACY_COMPLIANCE_PROFILE", "Local_Runtime "},
        {"QUILLORIN_PRIVACY_LOCAL_RUNTIME_ENABLED", "0"}},
       SttRouteKind::Unavailable,
       kNone,
       "",
       "",
       "PRIVATE_ROUTE_DISABLED: Local Runtime is disabled in Privacy & Settings."},
      {"customer endpoint missing",
       {{"QUILLORIN_PRIVACY_MODE", "1"},
        {"QUILLORIN_PRIVACY_COMPLIANCE_PROFILE", "customer_endpoint"},
        {"QUILLORIN_PRIVACY_CUSTOMER_ENDPOINT_AUTH", "t"}},
       SttRouteKind::Unavailable,
       kNone,
       "",
       "",
       "PRIVATE_ROUTE_NOT_CONFIGURED: Customer Endpoint URL is required."},
      {"customer endpoint, auth trimmed",
       {{"QUILLORIN_PRIVACY_MODE", "1"},
        {"QUILLORIN_PRIVACY_COMPLIANCE_PROFILE", "customer_endpoint"},
        {"QUILLORIN_PRIVACY_CUSTOMER_ENDPOINT_URL", " https://stt.corp.example// "},
        {"QUILLORIN_PRIVACY_CUSTOMER_ENDPOINT_AUTH", " tok "},
        {"DEEPGRAM_API_KEY", "k"}},
       SttRouteKind::CustomerEndpoint,
       "tok",
       "https://stt.corp.example/v1/listen?model=nova-3&smart_format=true",
       "wss://stt.corp.example/v1/listen"},
      {"customer endpoint, blank auth is none",
       {{"QUILLORIN_PRIVACY_MODE", "1"},
        {"QUILLORIN_PRIVACY_COMPLIANCE_PROFILE", "customer_endpoint"},
        {"QUILLORIN_PRIVACY_CUSTOMER_ENDPOINT_URL", "http://h:1"},
        {"QUILLORIN_PRIVACY_CUSTOMER_ENDPOINT_AUTH", " "}},
       SttRouteKind::CustomerEndpoint,
       kNone},
      {"relay base override",
       {{"QUILLORIN_RELAY_URL", " http://127.0.0.1:9/base/// "}},
       SttRouteKind::Relay,
       kNone,
       "http://127.0.0.1:9/base/v1/listen?model=nova-3&smart_format=true",
       "ws://127.0.0.1:9/base/v1/listen"},
      {"relay base of slashes falls back", {{"QUILLORIN_RELAY_URL", " // "}}, SttRouteKind::Relay, kNone, relay_us},
      {"relay base without scheme",
       {{"QUILLORIN_RELAY_URL", "relay.test"}},
       SttRouteKind::Relay,
       kNone,
       "relay.test/v1/listen?model=nova-3&smart_format=true",
       "wss://relay.test/v1/listen"},
  };
  for (const RouteCase& c : cases) {
    // All rows fail on the same source lines, so the row's name has to be attached to each
    // failure.
    SCOPED_TRACE(c.name);
    core::Env env(c.vars);
    SttRoute r = resolve_stt_route(env);
    // Comparing the names rather than the enum values makes a mismatch readable in the test
    // output.
    EXPECT_EQ(route_name(r.kind), route_name(c.kind));
    EXPECT_EQ(show(r.auth), c.auth);
    if (*c.batch_url != '\0') {
      EXPECT_EQ(r.batch_url, c.batch_url);
    }
    if (*c.stream_url != '\0') {
      EXPECT_EQ(r.stream_url, c.stream_url);
    }
    // This check has no guard like those above, so a route that resolves but also carries a reason
    // fails here.
    EXPECT_EQ(show(r.unavailable_reason), *c.reason != '\0' ? c.reason : kNone);
    // Rows for unavailable routes leave their addresses empty, which skips the comparisons above;
    // this block is what proves that a refused route offers no address to send to.
    if (r.kind == SttRouteKind::Unavailable) {
      EXPECT_EQ(r.batch_url, "");
      EXPECT_EQ(r.stream_url, "");
    }
  }
}

TEST(ResolveSttRoute, EnteredEndpointsWithoutAnHttpSchemeAreNotConfigured) {
  // Neither is ever sent as plain http with the credential, nor streamed over a guessed wss.
  for (const char* endpoint : {"dg.local", "localhost:9080/v1/listen", "admin:pw@host/v1/listen", "wss:user@h/p",
                               "HTTPS://dg/v1/listen", "wss://h/x", "ws://h:1", "ftp://h", "https:", "/v1/listen"}) {
    SCOPED_TRACE(endpoint);
    core::Env custom(Vars{{"QUILLORIN_PRIVACY_MODE", "1"},
                          {"QUILLORIN_PRIVACY_COMPLIANCE_PROFILE", "custom"},
                          {"QUILLORIN_PRIVACY_CUSTOM_DEEPGRAM_ENDPOINT", endpoint},
                          {"DEEPGRAM_API_KEY", "k"}});
    SttRoute r = resolve_stt_route(custom);
    EXPECT_EQ(r.kind, SttRouteKind::Unavailable);
    EXPECT_EQ(show(r.unavailable_reason), "PRIVATE_ROUTE_NOT_CONFIGURED: Custom Deepgram endpoint is required.");
    core::Env customer(Vars{{"QUILLORIN_PRIVACY_MODE", "1"},
                            {"QUILLORIN_PRIVACY_COMPLIANCE_PROFILE", "customer_endpoint"},
                            {"QUILLORIN_PRIVACY_CUSTOMER_ENDPOINT_URL", endpoint},
                            {"QUILLORIN_PRIVACY_CUSTOMER_ENDPOINT_AUTH", "t"}});
    r = resolve_stt_route(customer);
    EXPECT_EQ(r.kind, SttRouteKind::Unavailable);
    EXPECT_EQ(show(r.unavailable_reason), "PRIVATE_ROUTE_NOT_CONFIGURED: Customer Endpoint URL is required.");
    // The auth value "t" was configured, yet a refused route must not hand it on.
    EXPECT_FALSE(r.auth.has_value());
  }
}

TEST(ResolveSttRoute, TheCloudHostsCanBePointedElsewhere) {
  core::Env env(Vars{{"DEEPGRAM_API_KEY", "k"}});
  // With a key and privacy off this is the US cloud route, so the first host is the one used, and
  // its http scheme becomes ws for streaming. The different ports would reveal a mix-up of the two
  // hosts.
  SttRoute r = resolve_stt_route(env, DeepgramHosts{"http://127.0.0.1:5", "http://127.0.0.1:6"});
  EXPECT_EQ(r.batch_url, "http://127.0.0.1:5/v1/listen?model=nova-3&smart_format=true");
  EXPECT_EQ(r.stream_url, "ws://127.0.0.1:5/v1/listen");
  EXPECT_EQ(host_of("https://api.deepgram.com"), "api.deepgram.com");
}

// Only "auto" in any letter case becomes "multi"; the input is not trimmed, so "auto " is treated
// as an ordinary value and its blank is escaped. Escaping works byte by byte with upper-case hex
// digits: the two UTF-8 bytes of é become %C3%A9. Escaping & and = keeps "en&mip_opt_out=false"
// inside the language value, where it cannot add a second parameter that contradicts the privacy
// setting.
TEST(LanguageQueryParam, AutoIsMultiAndOnlyWhatWouldBreakTheQueryIsEscaped) {
  const std::pair<const char*, const char*> cases[] = {
      {"auto", "language=multi"},
      {"AuTo", "language=multi"},
      {"", "language="},
      {"en-US", "language=en-US"},
      {"EN", "language=EN"},
      {"pt_BR", "language=pt_BR"},
      {"auto ", "language=auto%20"},
      {"en#x", "language=en%23x"},
      {"en&mip_opt_out=false", "language=en%26mip_opt_out%3Dfalse"},
      {"a+b%", "language=a%2Bb%25"},
      {"\xc3\xa9\n", "language=%C3%A9%0A"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(language_query_param(in), out) << in;
}

TEST(AppendMipOptOut, OnlyPrivacyOnCloudAndRelay) {
  struct Case {
    const char* url;
    bool privacy;
    SttRouteKind kind;
    const char* out;
  } cases[] = {
      {"https://h/v1/listen?model=nova-3", true, SttRouteKind::CloudUs,
       "https://h/v1/listen?model=nova-3&mip_opt_out=true"},
      {"wss://h/v1/listen", true, SttRouteKind::CloudEu, "wss://h/v1/listen?mip_opt_out=true"},
      {"https://r/v1/listen?a&language=en", true, SttRouteKind::Relay,
       "https://r/v1/listen?a&language=en&mip_opt_out=true"},
      {"https://h/v1/listen?x", false, SttRouteKind::CloudUs, "https://h/v1/listen?x"},
      {"https://c/v1/listen?x", true, SttRouteKind::CustomerEndpoint, "https://c/v1/listen?x"},
      {"http://127.0.0.1:8710/v1/listen?x", true, SttRouteKind::LocalRuntime, "http://127.0.0.1:8710/v1/listen?x"},
      {"", true, SttRouteKind::Unavailable, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(append_mip_opt_out(c.url, c.privacy, c.kind), c.out) << c.url;
}

// The code is reduced to its lower-case primary part: surrounding blanks go, including the
// non-breaking and the ideographic space, and the text is cut at the first "-" or "_". So " pt-BR
// " gives "pt" and "ZH_tw" gives "zh", while "English" has no separator and stays whole. When
// nothing remains, as with "-x", the result is absent rather than an empty string.
TEST(NormalizeLanguageCode, Examples) {
  const std::pair<const char*, const char*> cases[] = {
      {" pt-BR ", "pt"},      {"ZH_tw", "zh"},  {"AUTO", "auto"},
      {"-x", kNone},          {"  ", kNone},    {"", kNone},
      {"English", "english"}, {"en- US", "en"}, {"\u00a0de\u3000", "de"},
      {"auto-x", "auto"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(show(normalize_language_code(in)), out) << in;
  // Normalising keeps "auto" as a code, but here it means that no particular language was
  // requested, so the result is absent.
  EXPECT_EQ(show(requested_language_code(" Auto ")), kNone);
  EXPECT_EQ(show(requested_language_code("EN")), "en");
  // The test for "auto" ignores case but not blanks, in line with the query parameter, where "auto
  // " is not turned into "multi".
  EXPECT_TRUE(is_auto_language("aUTO"));
  EXPECT_FALSE(is_auto_language("auto "));
  EXPECT_TRUE(privacy_mode_from_env(core::Env(Vars{{"QUILLORIN_PRIVACY_MODE", "1"}})));
  // A trailing blank is enough to leave privacy mode off, whereas the relay switch accepts " 1 ";
  // the two settings must not be assumed to share one parser.
  EXPECT_FALSE(privacy_mode_from_env(core::Env(Vars{{"QUILLORIN_PRIVACY_MODE", "1 "}})));
}

}  // namespace
}  // namespace quillorin::stt
