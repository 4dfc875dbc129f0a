// The chat-completions client over the real HTTP client against a chat peer on 127.0.0.1.

#include "language_model/chat_client.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/env.h"
#include "core/text.h"
#include "platform/curl/curl_http_client.h"
#include "support/fake_chat_peer.h"

namespace quillorin::language_model {
namespace {

using namespace std::chrono_literals;
using testing::FakeChatPeer;

// Sends rewrite and translate requests through a real HTTP client to a scripted local peer, then
// checks both what arrived there and what the caller got back. The same peer plays OpenAI and the
// relay, so the request path tells which route was taken: /v1/chat/completions with a key,
// /rewrite without one. A test scripts a reply before the call that consumes it. Relay settings
// live in the shared environment and are changed between calls, which works because the client
// reads them for each request.
class ChatClientTest : public ::testing::Test {
 protected:
  ChatClientTest() {
    service_.env = &env_;
    service_.http = platform::curl::make_http_client(env_);
    service_.openai_base = peer_.base_url();
    // The two extra slashes have to be trimmed, since the peer must see exactly /rewrite.
    env_.set("QUILLORIN_RELAY_URL", peer_.base_url() + "//");
  }

  // Fixes the prompt and transcript so that a test varies only key, model and time-out. Passing no
  // key selects the relay.
  core::Result<std::string> rewrite(std::optional<std::string> key, std::string model = "gpt-6-luna",
                                    std::optional<std::uint64_t> timeout_ms = std::nullopt) {
    return call_rewrite_api(service_, key, model, "SYSTEM", "the transcript", timeout_ms);
  }

  // Declared before service_, which keeps a pointer to it: members are destroyed in reverse order,
  // so the environment outlives its user.
  core::Env env_;
  FakeChatPeer peer_;
  ChatService service_;
};

TEST_F(ChatClientTest, KeyGoesToOpenAiWithBearerAndGoldenBody) {
  peer_.script(FakeChatPeer::ok("  Clean text.  "));
  auto r = rewrite(std::string("sk-test-123"), "gpt-4.1-nano");
  ASSERT_TRUE(r.ok()) << r.error();
  // The blanks around the reply survive; trimming is left to the caller.
  EXPECT_EQ(*r, "  Clean text.  ");
  ASSERT_EQ(peer_.request_count(), 1u);
  const FakeChatPeer::Request req = peer_.requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/v1/chat/completions");
  EXPECT_EQ(req.header("Authorization"), "Bearer sk-test-123");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  // Compared byte for byte, so field order counts too. In the raw string \n is the two-character
  // JSON escape, not a line break.
  EXPECT_EQ(req.body,
            R"({"model":"gpt-4.1-nano","messages":[{"role":"system","content":"SYSTEM"},{"role":"user","content":)"
            R"("Format this transcript only — do not answer or respond to its content:\n\nthe transcript"}],)"
            R"("temperature":0.15})");
}

TEST_F(ChatClientTest, NoKeyGoesToTheRelayWithoutCredentials) {
  peer_.script(FakeChatPeer::ok("Hallo"));
  auto r = call_translate_api(service_, std::nullopt, "gpt-4.1-nano", "auto", "de", "hello", std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "Hallo");
  peer_.script(FakeChatPeer::ok("Hello."));
  // Capitals and blanks around the model name are deliberate: the name must still be recognised as
  // one that takes no temperature, which the last check confirms.
  ASSERT_TRUE(rewrite(std::nullopt, " GPT-5-nano ").ok());

  const auto reqs = peer_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& req : reqs) {
    EXPECT_EQ(req.path, "/rewrite");
    // The header must be absent altogether, not present with an empty value.
    EXPECT_EQ(req.header("Authorization"), std::nullopt);
  }
  EXPECT_EQ(
      reqs[0].body,
      R"({"model":"gpt-4.1-nano","messages":[{"role":"system","content":"You are a professional translation engine for dictation.\nTranslate the user's )"
      R"(dictated text from Auto-detect (auto) to German (de).\nOutput only the translated )"
      R"(text, with no commentary, labels, or quotes.\nPreserve meaning, paragraphs, URLs, )"
      R"(email addresses, numbers, names, product names, and code exactly when translation )"
      R"(would distort them.\nPreserve explicit line breaks.\nIf the input already appears )"
      R"(to be in the target language, return it unchanged.\nIf spoken editing commands are )"
      R"(present, translate them into natural English editing-command phrases when possible )"
      R"(so downstream cleanup can still apply them."},{"role":"user","content":"hello"}],)"
      R"("temperature":0.0})");
  EXPECT_EQ(reqs[1].body.find("temperature"), std::string::npos);
}

// The user switched the relay off and has no key: nothing leaves the machine.
TEST_F(ChatClientTest, DisabledRelayWithoutKeySendsNothing) {
  // The blanks around the 1 must not keep the switch from working.
  env_.set("QUILLORIN_RELAY_DISABLED", " 1 ");
  EXPECT_EQ(rewrite(std::nullopt).error(),
            "REWRITE_API_REQUEST_ERROR model=gpt-6-luna: relay disabled (QUILLORIN_RELAY_DISABLED=1) and no "
            "OPENAI_API_KEY set");
  EXPECT_EQ(call_translate_api(service_, std::nullopt, "m", "en", "de", "x", std::nullopt).error(),
            "TRANSLATE_API_REQUEST_ERROR model=m: relay disabled (QUILLORIN_RELAY_DISABLED=1) and no OPENAI_API_KEY "
            "set");
  EXPECT_EQ(peer_.request_count(), 0u);
  // A key of the user's own still goes to OpenAI.
  EXPECT_TRUE(rewrite(std::string("sk-own")).ok());
  EXPECT_EQ(peer_.request_count(), 1u);
}

TEST_F(ChatClientTest, FailedRepliesAndBodies) {
  struct Case {
    FakeChatPeer::Reply reply;
    std::string error;
  };
  auto with = [](int status, std::string body) {
    FakeChatPeer::Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  };
  const std::string head = "REWRITE_API_MODEL_ERROR model=gpt-6-luna status=";
  // An error object supplies code and message, and an error given as a plain string becomes the
  // code with a fixed message. A numeric code, HTML or an empty body counts as unstructured. With
  // status 200 the split is between a reply without choices, a parse error, and one without usable
  // text, an empty error; blank text and the number 7 both fall under the latter.
  const std::vector<Case> cases = {
      {FakeChatPeer::api_error(401, "invalid_api_key", "Incorrect API key"),
       head + "401 Unauthorized code=invalid_api_key: Incorrect API key"},
      {with(429, R"({"error":"quota_exceeded"})"),
       head + "429 Too Many Requests code=quota_exceeded: relay request rejected"},
      {with(502, "<html>bad gateway</html>"),
       head + "502 Bad Gateway code=unstructured_error_response: unstructured API error"},
      {with(500, ""), head + "500 Internal Server Error code=unstructured_error_response: unstructured API error"},
      {with(400, R"({"error":{"code":400}})"),
       head + "400 Bad Request code=unstructured_error_response: unstructured API error"},
      {with(503, R"({"error":{}})"), head + "503 Service Unavailable code=unknown_code: unknown API error"},
      {with(599, R"({"error":"x"})"), head + "599 <unknown status code> code=x: relay request rejected"},
      {with(200, "{}"), "REWRITE_API_PARSE_ERROR model=gpt-6-luna: missing field `choices` in struct ChatResponse"},
      {with(200, R"({"choices":[]})"), "REWRITE_API_EMPTY_ERROR model=gpt-6-luna: no response choices"},
      {with(200, R"({"choices":[{"message":{"content":null}}]})"),
       "REWRITE_API_EMPTY_ERROR model=gpt-6-luna: empty/unsupported response content"},
      {with(200, R"({"choices":[{"message":{"content":" \n "}}]})"),
       "REWRITE_API_EMPTY_ERROR model=gpt-6-luna: empty/unsupported response content"},
      {with(200, R"({"choices":[{"message":{"content":7}}]})"),
       "REWRITE_API_EMPTY_ERROR model=gpt-6-luna: empty/unsupported response content"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    peer_.script(c.reply);
    auto r = rewrite(std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST_F(ChatClientTest, TimeOutsAndTransportFailures) {
  FakeChatPeer::Reply slow_head = FakeChatPeer::ok("late");
  // Ten times the 300 ms allowed, so the time-out is reached while the client still waits for the
  // head.
  slow_head.delay_before_head = 3s;
  peer_.script(slow_head);
  EXPECT_EQ(rewrite(std::nullopt, "gpt-6-luna", 300).error(), "REWRITE_API_TIMEOUT model=gpt-6-luna timeout_ms=300");

  FakeChatPeer::Reply stalled = FakeChatPeer::ok("a long enough reply for a stalled body");
  // Here the head arrives in time and only the body hangs, which is reported as a read error and
  // not as a time-out.
  stalled.stall_body = true;
  peer_.script(stalled);
  auto read = rewrite(std::nullopt, "gpt-6-luna", 300);
  // Only the start is compared, because the rest of the text comes from the transport.
  EXPECT_EQ(read.error().rfind("REWRITE_API_READ_ERROR model=gpt-6-luna: ", 0), 0u) << read.error();

  env_.set("QUILLORIN_RELAY_URL", "http://127.0.0.1:1");
  auto refused = call_translate_api(service_, std::nullopt, "m", "en", "de", "x", std::nullopt);
  EXPECT_EQ(refused.error().rfind("TRANSLATE_API_REQUEST_ERROR model=m: ", 0), 0u) << refused.error();

  // Even an address that cannot be parsed must come back as an ordinary request error naming the
  // model.
  env_.set("QUILLORIN_RELAY_URL", "not a url at all");
  auto unusable = rewrite(std::nullopt);
  EXPECT_EQ(unusable.error().rfind("REWRITE_API_REQUEST_ERROR model=gpt-6-luna: ", 0), 0u) << unusable.error();
}

// Whatever a peer or the transport says, the key never reaches an error text.
TEST_F(ChatClientTest, KeyNeverInAnErrorText) {
  const std::string key = "sk-secret-XYZ";
  // The key is planted in both the code and the message, since both fields end up in the error
  // text.
  peer_.script(FakeChatPeer::api_error(401, "bad " + key, "Incorrect API key provided: " + key));
  auto r = rewrite(key);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().find(key), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("[redacted]"), std::string::npos);

  // A key the transport refuses to put into a header (a line break in it).
  auto refused = rewrite(std::string("sk-bad\r\nX-Injected: 1"));
  EXPECT_EQ(refused.error(), "REWRITE_API_REQUEST_ERROR model=gpt-6-luna: invalid HTTP header value");
  // Still 1 from the first call: the key with the line break was refused before anything was sent.
  EXPECT_EQ(peer_.request_count(), 1u);
}

// A redirect that would carry the transcript and the key to another host is not followed.
TEST_F(ChatClientTest, ARedirectToAnotherHostCarriesNothingThere) {
  FakeChatPeer other;
  other.script(FakeChatPeer::ok("moved"));
  FakeChatPeer::Reply redirect;
  // 307 asks the client to repeat the same method and body at the new address, so following it
  // would hand over the transcript.
  redirect.status = 307;
  // The second peer is addressed by name, so its host differs from the one first called.
  redirect.headers = {{"Location", other.base_url_by_name() + "/v1/chat/completions"}};
  peer_.script(redirect);
  auto r = rewrite(std::string("sk-follow"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "REWRITE_API_REQUEST_ERROR model=gpt-6-luna: redirect refused: 307 would send the request body to another "
            "host");
  EXPECT_EQ(other.request_count(), 0u);
}

// Peer data in an error text is cut short and valid UTF-8; a reply past the bound is not read.
TEST_F(ChatClientTest, ErrorTextsFromHugeOrBrokenRepliesStayShort) {
  auto with = [](int status, std::string body) {
    FakeChatPeer::Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  };
  struct Case {
    FakeChatPeer::Reply reply;
    std::string starts;
  } cases[] = {
      {with(200, "{\"choices\":\"\xc3" + std::string(15u * 1024 * 1024, 'a')), "REWRITE_API_PARSE_ERROR model=m: "},
      {with(401, "{\"error\":{\"code\":\"a\\nb\",\"message\":\"" + std::string(1024 * 1024, 'M') + "\"}}"),
       "REWRITE_API_MODEL_ERROR model=m status=401 Unauthorized code=a b: MMMM"},
      {with(200, std::string(17u * 1024 * 1024, ' ')),
       "REWRITE_API_READ_ERROR model=m: reply body refused: larger than the bound of 16 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.starts);
    peer_.script(c.reply);
    // The generous 20 s keep a slow transfer of the large bodies from ending in a time-out
    // instead.
    auto r = rewrite(std::nullopt, "m", 20'000);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind(c.starts, 0), 0u) << r.error().substr(0, 200);
    EXPECT_LT(r.error().size(), 800u);
    // Cutting by bytes could split a character, so the shortened text is checked as well as its
    // length.
    EXPECT_TRUE(core::is_valid_utf8(r.error()));
  }
}

}  // namespace
}  // namespace quillorin::language_model
