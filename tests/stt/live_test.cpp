// The live session: the merge and language rules, the start's checks, and whole sessions of the
// real WebSocket client against the fake speech peer.

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/env.h"
#include "platform/beast/beast_ws_client.h"
#include "state/app_state.h"
#include "stt/live_stream.h"
#include "support/fake_speech_peer.h"
#include "support/loopback_socket.h"

namespace quillorin::stt {
namespace {

using namespace std::chrono_literals;
using testing::FakeLiveScript;
using testing::FakeSpeechPeer;
using ::testing::HasSubstr;
using testing::live_result_json;
using testing::LiveStep;
using Vars = std::map<std::string, std::string>;

TEST(MergeTranscriptSegments, Examples) {
  struct Case {
    std::vector<std::string> segments;
    const char* merged;
  } cases[] = {
      {{"Hello world", "world how are you"}, "Hello world how are you"},
      {{"I went to the", "The store"}, "I went to the store"},
      {{"Thank you.", "you. Bye"}, "Thank you. Bye"},
      {{"Thank you", "you. Bye"}, "Thank you you. Bye"},
      {{"one two", "ONE TWO"}, "one two"},
      {{"a  b", "c"}, "a  b c"},
      {{"a", "   ", ""}, "a"},
      {{"\u00c9l dijo", "\u00e9l dijo"}, "\u00c9l dijo \u00e9l dijo"},
      {{"see you then", "you then"}, "see you then"},
      {{" first ", "second\u3000 third"}, "first second third"},
      // The longest overlap wins, also where a shorter one starts inside it.
      {{"a a b a a", "A a B a a c"}, "a a b a a c"},
      {{"x a b a b a", "a b a b c"}, "x a b a b a b c"},
      {{"a a a", "a a a a b"}, "a a a a b"},
      {{"one", "two", "two three", "three  four"}, "one two three four"},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(merge_transcript_segments(c.segments), c.merged) << c.merged;
}

TEST(DetectedLanguageFromResult, WhereTheLanguageIsFound) {
  struct Case {
    const char* message;
    std::optional<std::string> language;
  } cases[] = {
      {R"({"results":{"channels":[{"detected_language":"EN-us"}]},"channel":{"detected_language":"de"}})", "en"},
      {R"({"results":{"channels":[]},"channel":{"detected_language":"de"}})", "de"},
      {R"({"channel":{"alternatives":[{"languages":["pt_BR","en"]}]}})", "pt"},
      {R"({"channel":{"detected_language":7,"alternatives":[{"languages":["fr"]}]}})", "fr"},
      {R"({"channel":{"detected_language":"","alternatives":[{"languages":["fr"]}]}})", std::nullopt},
      {R"({"channel":{"alternatives":[{"languages":[]}]}})", std::nullopt},
      {R"({"channel":[]})", std::nullopt},
      {R"({"type":"Metadata"})", std::nullopt},
      {R"([1,2])", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(detected_language_from_result(core::Json::parse(c.message)), c.language) << c.message;
}

TEST(ReadLiveMessage, FieldsAndTheirFallbacks) {
  struct Case {
    const char* text;
    bool parses;
    bool is_final;
    const char* transcript;
    float confidence;
  } cases[] = {
      {R"({"is_final":true,"channel":{"alternatives":[{"transcript":"  hi\n","confidence":1}]}})", true, true, "hi",
       1.0f},
      {R"({"is_final":"true","channel":{"alternatives":[{"transcript":"a","confidence":"0.5"}]}})", true, false, "a",
       0.0f},
      {R"({"is_final":true,"channel":{"alternatives":[]}})", true, true, "", 0.0f},
      {R"({"channel":{"alternatives":[{"transcript":5,"confidence":0.25}]}})", true, false, "", 0.25f},
      {R"({"type":"UtteranceEnd"})", true, false, "", 0.0f},
      {R"("just a string")", true, false, "", 0.0f},
      {"{\"is_final\":", false, false, "", 0.0f},
  };
  for (const Case& c : cases) {
    std::optional<LiveMessage> m = read_live_message(c.text);
    ASSERT_EQ(m.has_value(), c.parses) << c.text;
    if (!m) continue;
    EXPECT_EQ(m->is_final, c.is_final) << c.text;
    EXPECT_EQ(m->transcript, c.transcript) << c.text;
    EXPECT_EQ(m->confidence, c.confidence) << c.text;
  }
}

TEST(ParseWsUrl, WhatIsReadAndWhatIsRefused) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    const char* port;
    const char* target;
  } cases[] = {
      {"wss://api.deepgram.com/v1/listen?x=1", true, "api.deepgram.com", "443", "/v1/listen?x=1"},
      {"WS://127.0.0.1:8710?x", true, "127.0.0.1", "8710", "/?x"},
      {"ws://[::1]:9", true, "::1", "9", "/"},
      {"ws://Z::1`]:9/", false, "", "", ""},
      {"ws://h:1:2/", false, "", "", ""},
      {"ws://u@h/", false, "", "", ""},
      {"ws://h/#f", false, "", "", ""},
      {"https://h/", false, "", "", ""},
      {"ws://h:0/", false, "", "", ""},
      {"ws:///x", false, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    core::Result<platform::WsUrl> url = platform::parse_ws_url(c.url);
    ASSERT_EQ(url.ok(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->target, c.target);
  }
}

// 16-bit samples as they go on the wire (little-endian).
std::string pcm(const std::vector<std::int16_t>& samples) {
  std::string out;
  for (std::int16_t v : samples) {
    out += static_cast<char>(static_cast<std::uint16_t>(v) & 0xff);
    out += static_cast<char>(static_cast<std::uint16_t>(v) >> 8);
  }
  return out;
}

// A port with nothing behind it, and one that accepts connections but never answers.
std::string closed_port_base() {
  FakeSpeechPeer gone;
  return gone.http_base();
}

class LiveTest : public ::testing::Test {
 protected:
  // Privacy mode with the customer endpoint at `base`, so that the stream goes to ws://base.
  void route_to(const std::string& base, const std::string& auth = "tok") {
    env_.set("QUILLORIN_PRIVACY_MODE", "1");
    env_.set("QUILLORIN_PRIVACY_COMPLIANCE_PROFILE", "customer_endpoint");
    env_.set("QUILLORIN_PRIVACY_CUSTOMER_ENDPOINT_URL", base);
    env_.set("QUILLORIN_PRIVACY_CUSTOMER_ENDPOINT_AUTH", auth);
  }
  LiveServices services() {
    LiveServices s{env_, ws_};
    s.connect_limit = 2000ms;
    s.close_limit = 2000ms;
    return s;
  }
  // What the capture callback does with one block.
  void send_chunk(std::vector<std::int16_t> samples) {
    auto slot = state_->live_audio_sender->lock();
    ASSERT_TRUE(slot.ok());
    ASSERT_TRUE(slot.value()->has_value());
    (*slot.value())->send(std::move(samples));
  }
  // What close_streaming_audio does.
  void end_audio() { state_->live_audio_sender->lock().value()->reset(); }
  std::optional<LiveResult> take_result(std::chrono::milliseconds limit = 5000ms) {
    std::optional<core::OneshotReceiver<LiveResult>> rx = std::move(*state_->stream_session.lock().value());
    if (!rx) return std::nullopt;
    auto outcome = rx->wait_for(limit);
    return outcome.value;
  }
  // Waits until the session has let go of its audio receiver, which it does last, after its
  // lines on standard error; false on time-out.
  bool wait_for_session_end(std::chrono::milliseconds limit = 3000ms) {
    auto slot = state_->live_audio_sender->lock();
    if (!slot.ok() || !slot.value()->has_value()) return false;
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (!(*slot.value())->send({})) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  std::optional<std::pair<std::string, float>> interim() { return *state_->stream_interim->lock().value(); }
  std::optional<std::string> language() { return *state_->stream_detected_language->lock().value(); }

  core::Env env_;
  std::shared_ptr<platform::WsClient> ws_ = platform::beast::make_ws_client();
  std::shared_ptr<state::AppState> state_ = state::AppState::create();
};

TEST_F(LiveTest, StartsThatInstallNothing) {
  **state_->stream_interim->lock() = std::make_pair(std::string("old"), 0.5f);
  struct Case {
    const char* name;
    Vars vars;
    const char* language;
    const char* error;  // "" for success without a session
  } cases[] = {
      {"unavailable",
       {{"QUILLORIN_PRIVACY_MODE", "1"}, {"QUILLORIN_PRIVACY_COMPLIANCE_PROFILE", "customer_endpoint"}},
       "en",
       "PRIVATE_ROUTE_NOT_CONFIGURED: Customer Endpoint URL is required."},
      {"cloud without key", {{"QUILLORIN_RELAY_DISABLED", "1"}}, "en", ""},
      {"cloud with an empty key", {{"QUILLORIN_RELAY_DISABLED", "1"}, {"DEEPGRAM_API_KEY", ""}}, "en", ""},
      {"auth with a line break",
       {{"QUILLORIN_PRIVACY_MODE", "1"},
        {"QUILLORIN_PRIVACY_COMPLIANCE_PROFILE", "customer_endpoint"},
        {"QUILLORIN_PRIVACY_CUSTOMER_ENDPOINT_URL", "http://127.0.0.1:9"},
        {"QUILLORIN_PRIVACY_CUSTOMER_ENDPOINT_AUTH", "a\nb"}},
       "en",
       "WS auth header parse failed: failed to parse header value"},
      {"key with a control byte",
       {{"DEEPGRAM_API_KEY", "k\x7f"}},
       "en",
       "WS auth header parse failed: failed to parse header value"},
      {"URL that is no address",
       {{"QUILLORIN_PRIVACY_MODE", "1"},
        {"QUILLORIN_PRIVACY_COMPLIANCE_PROFILE", "custom"},
        {"QUILLORIN_PRIVACY_CUSTOM_DEEPGRAM_ENDPOINT", "http://x:99999"}},
       "en",
       "WS request build failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::Env env(c.vars);
    LiveServices s{env, ws_};
    core::Result<void> r = start_streaming_stt(s, *state_, 48000, c.language);
    if (*c.error == '\0') {
      EXPECT_TRUE(r.ok());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_THAT(r.error(), ::testing::StartsWith(c.error));
    }
    EXPECT_FALSE(state_->live_audio_sender->lock().value()->has_value());
    EXPECT_FALSE(state_->stream_session.lock().value()->has_value());
    EXPECT_EQ(interim()->first, "old");
  }
}

TEST_F(LiveTest, AWholeSessionSendsTheAudioAndMergesTheFinals) {
  FakeSpeechPeer peer;
  FakeLiveScript script;
  script.while_streaming = {{live_result_json("hel", 0.4, false), 0ms, 1},
                            {live_result_json("hello", 0.93, true), 0ms, 2},
                            {"not json at all", 0ms, 2},
                            {live_result_json("", 0.0, true, "EN-us"), 0ms, 2}};
  script.after_close_stream = {{live_result_json("hello world", 0.88, true), 20ms}};
  peer.set_live_script(script);
  route_to(peer.http_base(), "tok");
  **state_->stream_interim->lock() = std::make_pair(std::string("from before"), 0.1f);

  ASSERT_TRUE(start_streaming_stt(services(), *state_, 48000, "en").ok());
  EXPECT_FALSE(interim().has_value());
  // Chunks captured while the connection opens wait in the channel. They go out in messages of
  // at least 10 ms (480 samples at 48 kHz), whatever the capture's block size; the rest at the end.
  std::vector<std::int16_t> first(200, 7);
  first[0] = 32767;
  first[1] = -32767;
  send_chunk(first);
  send_chunk(std::vector<std::int16_t>(200, 8));
  send_chunk(std::vector<std::int16_t>(200, 9));
  send_chunk(std::vector<std::int16_t>(480, 16383));
  send_chunk({});
  send_chunk(std::vector<std::int16_t>(10, 1));
  end_audio();
  std::optional<LiveResult> result = take_result();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->text, "hello world");
  EXPECT_EQ(result->confidence, 0.93f);
  EXPECT_EQ(interim(), std::make_pair(std::string("hello world"), 0.88f));
  EXPECT_EQ(language(), "en");

  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].websocket);
  EXPECT_EQ(reqs[0].target,
            "/v1/listen?model=nova-3&encoding=linear16&sample_rate=48000&channels=1&punctuate=true&interim_results=true"
            "&smart_format=true&language=en");
  EXPECT_EQ(reqs[0].header("Authorization"), "Token tok");
  auto frames = peer.frames();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_TRUE(frames[0].binary);
  std::vector<std::int16_t> joined = first;
  joined.insert(joined.end(), 200, 8);
  joined.insert(joined.end(), 200, 9);
  EXPECT_EQ(frames[0].data, pcm(joined));
  EXPECT_EQ(frames[0].data.substr(0, 4), std::string("\xff\x7f\x01\x80", 4));
  EXPECT_TRUE(frames[1].binary);
  EXPECT_EQ(frames[1].data, pcm(std::vector<std::int16_t>(480, 16383)));
  EXPECT_TRUE(frames[2].binary);
  EXPECT_EQ(frames[2].data, pcm(std::vector<std::int16_t>(10, 1)));
  EXPECT_FALSE(frames[3].binary);
  EXPECT_EQ(frames[3].data, R"({"type":"CloseStream"})");
}

// The server sends its last final result and then closes (or drops) the connection while audio
// is still being written: the result is kept every time, whatever the send in flight meets.
TEST_F(LiveTest, AFinalJustBeforeTheServerEndsTheStreamIsKept) {
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE(run);
    FakeSpeechPeer peer;
    FakeLiveScript script;
    script.while_streaming = {{live_result_json("last words", 0.9, true), 0ms, 3}};
    script.end = run % 2 == 0 ? FakeLiveScript::End::Close : FakeLiveScript::End::Drop;
    script.end_while_streaming = true;
    peer.set_live_script(script);
    route_to(peer.http_base());
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(start_streaming_stt(services(), *state_, 48000, "en").ok());
    std::optional<core::OneshotReceiver<LiveResult>> rx = std::move(*state_->stream_session.lock().value());
    ASSERT_TRUE(rx.has_value());
    // The capture keeps sending 10 ms blocks until the session has ended.
    std::optional<LiveResult> result;
    for (int i = 0; i < 5000 && !result; ++i) {
      send_chunk(std::vector<std::int16_t>(480, static_cast<std::int16_t>(i)));
      result = rx->wait_for(1ms).value;
    }
    end_audio();
    if (!result) result = rx->wait_for(3000ms).value;
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->text, "last words");
  }
}

TEST_F(LiveTest, HeaderValuesWithLineBreaksAreRefusedBeforeConnecting) {
  FakeSpeechPeer peer;
  platform::WsRequest request{platform::parse_ws_url("ws://127.0.0.1:" + std::to_string(peer.port()) + "/").value(),
                              {{"Authorization", "Token abc\r\nX-Injected: yes"}}};
  auto conn = ws_->connect(request, 2000ms, [](platform::WsIncoming) {});
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error(), "invalid HTTP header value");
  request.headers = {{"X-Bad\nName", "v"}};
  conn = ws_->connect(request, 2000ms, [](platform::WsIncoming) {});
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error(), "invalid HTTP header name");
  EXPECT_TRUE(peer.requests().empty());
}

TEST_F(LiveTest, CloudAndRelayUrlsCarryTheOptOutAndAutoIsMulti) {
  FakeSpeechPeer peer;
  peer.set_live_script({});
  env_.set("QUILLORIN_PRIVACY_MODE", "1");
  env_.set("QUILLORIN_RELAY_URL", peer.http_base());
  ASSERT_TRUE(start_streaming_stt(services(), *state_, 16000, "AUTO").ok());
  end_audio();
  ASSERT_TRUE(take_result().has_value());
  LiveServices cloud = services();
  cloud.hosts.us_base = peer.http_base();
  env_.set("DEEPGRAM_API_KEY", "dg");
  ASSERT_TRUE(start_streaming_stt(cloud, *state_, 44100, "de").ok());
  end_audio();
  ASSERT_TRUE(take_result().has_value());

  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target,
            "/v1/listen?model=nova-3&encoding=linear16&sample_rate=16000&channels=1&punctuate=true&interim_results=true"
            "&smart_format=true&language=multi&mip_opt_out=true");
  EXPECT_FALSE(reqs[0].header("Authorization").has_value());
  EXPECT_THAT(reqs[1].target, HasSubstr("sample_rate=44100&"));
  EXPECT_THAT(reqs[1].target, ::testing::EndsWith("&language=de&mip_opt_out=true"));
  EXPECT_EQ(reqs[1].header("Authorization"), "Token dg");
}

TEST_F(LiveTest, OnlyInterimResultsDeliverAnEmptyResult) {
  FakeSpeechPeer peer;
  FakeLiveScript script;
  script.after_close_stream = {{live_result_json("maybe this", 0.6, false)},
                               {live_result_json("maybe that", 0.7, false)}};
  peer.set_live_script(script);
  route_to(peer.http_base());
  ASSERT_TRUE(start_streaming_stt(services(), *state_, 48000, "en").ok());
  end_audio();
  auto result = take_result();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->text, "");
  EXPECT_EQ(result->confidence, 0.0f);
  EXPECT_EQ(interim(), std::make_pair(std::string("maybe that"), 0.7f));
}

TEST_F(LiveTest, ConnectFailuresDeliverTheEmptyResultAtOnce) {
  testing::LoopbackSocket silent;
  FakeSpeechPeer refusing;
  FakeLiveScript refuse;
  refuse.refuse = true;
  refusing.set_live_script(refuse);
  struct Case {
    const char* name;
    std::string base;
    const char* line;
  } cases[] = {
      {"closed port", closed_port_base(), "[stt] Streaming connect failed: "},
      {"declined upgrade", refusing.http_base(),
       "[stt] Streaming connect failed: WebSocket handshake declined: HTTP 401 Unauthorized"},
      {"never answers", silent.http_base(), "[stt] Streaming connect failed: WebSocket connect timeout after 300 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    route_to(c.base, "secret-token");
    LiveServices s = services();
    s.connect_limit = 300ms;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(start_streaming_stt(s, *state_, 48000, "en").ok());
    const auto start = std::chrono::steady_clock::now();
    auto result = take_result(3000ms);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(wait_for_session_end());  // the line follows the result
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->text, "");
    EXPECT_LT(took, 1500ms);
    EXPECT_THAT(err, HasSubstr(c.line));
    EXPECT_THAT(err, ::testing::Not(HasSubstr("secret-token")));
    // The capture side can still send into the channel; nothing reads it.
    send_chunk({1, 2});
    end_audio();
  }
}

TEST_F(LiveTest, APeerThatNeverClosesIsLeftAfterTheCloseLimit) {
  FakeSpeechPeer peer;
  FakeLiveScript script;
  script.while_streaming = {{live_result_json("kept", 0.9, true), 0ms, 1}};
  // Past the close limit: the drain still takes a final result that comes within its gap.
  script.after_close_stream = {{live_result_json("drained", 0.5, true), 350ms}};
  script.end = FakeLiveScript::End::Hold;
  peer.set_live_script(script);
  route_to(peer.http_base());
  LiveServices s = services();
  s.close_limit = 300ms;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(start_streaming_stt(s, *state_, 48000, "en").ok());
  send_chunk(std::vector<std::int16_t>(480, 5));
  ASSERT_TRUE(peer.wait_for_frames(1, 2000ms));
  end_audio();
  auto result = take_result(3000ms);  // the line comes before the result
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->text, "kept drained");
  EXPECT_THAT(err, HasSubstr("[stt] Streaming recv failed: timeout"));
}

TEST_F(LiveTest, ASessionStillClosingCannotWriteIntoTheNextRecording) {
  FakeSpeechPeer peer;
  FakeLiveScript script;
  script.after_close_stream = {{live_result_json("stale words", 0.5, false, "fr"), 300ms}};
  script.end = FakeLiveScript::End::Hold;
  peer.set_live_script(script);
  route_to(peer.http_base());
  LiveServices s = services();
  s.close_limit = 500ms;

  ASSERT_TRUE(start_streaming_stt(s, *state_, 48000, "en").ok());
  ASSERT_TRUE(peer.wait_for_requests(1, 2000ms));
  end_audio();  // the first session sends CloseStream and waits for the server
  ASSERT_TRUE(start_streaming_stt(s, *state_, 48000, "en").ok());
  // The first session has ended: the stale result came (at 300 ms) before its close limit.
  ASSERT_TRUE(peer.wait_for_live_end(3000ms));
  EXPECT_FALSE(interim().has_value());
  EXPECT_FALSE(language().has_value());
  end_audio();
  EXPECT_TRUE(take_result(3000ms).has_value());
}

}  // namespace
}  // namespace quillorin::stt
