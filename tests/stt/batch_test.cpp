// Batch transcription end to end: the real HTTP client against the fake speech peer.

#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/env.h"
#include "core/runtime.h"
#include "core/text.h"
#include "platform/curl/curl_http_client.h"
#include "state/app_state.h"
#include "stt/batch.h"
#include "support/fake_speech_peer.h"

namespace quillorin::stt {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpReply;
using testing::FakeSpeechPeer;
using ::testing::HasSubstr;
using testing::prerecorded_json;
using Vars = std::map<std::string, std::string>;

// Only the first four bytes look like a WAV file. As 31 is odd, i * 31 runs through all 256 byte
// values, including NUL, CR and LF, so an upload that treated the audio as text would not match.
std::vector<std::uint8_t> some_wav() {
  std::vector<std::uint8_t> wav{'R', 'I', 'F', 'F'};
  for (int i = 0; i < 5000; ++i) wav.push_back(static_cast<std::uint8_t>(i * 31));
  return wav;
}

class BatchTest : public ::testing::Test {
 protected:
  // This is the default reply. Tests that need another one replace it before they transcribe.
  void SetUp() override { peer_.set_listen_reply({200, prerecorded_json("hello world", 0.93)}); }

  BatchServices services() {
    // Both regions point at the same peer and differ only in their path prefix, so the request
    // target reveals which host was chosen.
    BatchServices s{env_, http_, DeepgramHosts{peer_.http_base() + "/us", peer_.http_base() + "/eu"}};
    return s;
  }
  void set(const Vars& vars) {
    for (const auto& [k, v] : vars) env_.set(k, v);
  }
  // The header names of the one request, in the order sent.
  std::vector<std::string> header_names() {
    std::vector<std::string> names;
    // The list is kept in a local so that the headers stay alive for the whole loop. at(0) throws
    // if nothing was sent.
    const auto reqs = peer_.requests();
    for (const auto& [k, v] : reqs.at(0).headers) names.push_back(k);
    return names;
  }
  // A live result that arrives after `delay` (never when nullopt: the session ends unsent).
  void install_live(std::optional<state::LiveResult> result, std::chrono::milliseconds delay) {
    // Assigning to a std::thread that is still joinable terminates the process, so an earlier live
    // thread is finished first.
    if (live_thread_.joinable()) live_thread_.join();
    // The receiving end goes into the shared state, where the transcription looks for a live
    // session, and the sending end moves into the thread.
    auto [tx, rx] = core::oneshot_channel<state::LiveResult>();
    **state_->stream_session.lock() = std::move(rx);
    // The lambda is mutable because the captured sender is used to send. Without a result it just
    // ends, and destroying the sender closes the channel with no value, which the waiting side
    // sees as a session that ended.
    live_thread_ = std::thread([tx = std::move(tx), result, delay]() mutable {
      std::this_thread::sleep_for(delay);
      if (result) tx.send(*result);
    });
  }
  void TearDown() override {
    // A test that stops early at a failed ASSERT can leave the thread running, and destroying it
    // unjoined would terminate the process.
    if (live_thread_.joinable()) live_thread_.join();
  }
  core::Result<TranscriptionResult> transcribe(const BatchServices& s, std::vector<std::uint8_t> wav,
                                               std::string language) {
    // Turns the callback form into a blocking call. Capturing the promise by reference works
    // because get() holds this frame until the callback has set the value. A callback that never
    // came would block here for good.
    std::promise<core::Result<TranscriptionResult>> answer;
    auto result = answer.get_future();
    transcribe_audio(runtime_, s, state_, std::move(wav), std::move(language),
                     [&answer](core::Result<TranscriptionResult> r) { answer.set_value(std::move(r)); });
    return result.get();
  }

  FakeSpeechPeer peer_;
  core::Env env_;
  // Built from env_, so env_ must stay declared above it.
  std::shared_ptr<platform::HttpClient> http_ = platform::curl::make_http_client(env_);
  std::shared_ptr<state::AppState> state_ = state::AppState::create();
  std::thread live_thread_;
  // Declared after the peer, client and state, and therefore destroyed before them, so they
  // outlive the runtime whose work uses them.
  core::Runtime runtime_{4, 4};
  std::vector<std::uint8_t> wav_ = some_wav();
};

TEST_F(BatchTest, EachRouteGetsItsAddressQueryAndHeaders) {
  struct Case {
    const char* name;
    Vars vars;
    const char* language;
    const char* target;
    const char* auth;  // nullptr: no header
  };
  const std::string base = peer_.http_base();
  // In privacy mode the cloud and relay routes add mip_opt_out, while the custom and customer
  // endpoints do not. "auto" is sent as "multi" and other languages keep their case. A '#' is
  // encoded as %23, since a raw one would start a fragment and cut off the opt-out after it.
  // Trailing slashes are dropped, and an endpoint that already ends in /v1/listen is not extended
  // again. The profile name matches in any case, and EU on a relay adds /eu to the path. Customer
  // auth is trimmed, but the Deepgram key is not.
  const Case cases[] = {
      {"cloud us",
       {{"DEEPGRAM_API_KEY", "dg-key"}},
       "en-US",
       "/us/v1/listen?model=nova-3&smart_format=true&language=en-US",
       "Token dg-key"},
      {"cloud eu, privacy, auto",
       {{"DEEPGRAM_API_KEY", "dg-key"},
        {"QUILLORIN_PRIVACY_MODE", "1"},
        {"QUILLORIN_PRIVACY_COMPLIANCE_PROFILE", "eu_residency"}},
       "auto",
       "/eu/v1/listen?model=nova-3&smart_format=true&language=multi&mip_opt_out=true",
       "Token dg-key"},
      {"relay, privacy",
       {{"QUILLORIN_RELAY_URL", base + "/relay/"}, {"QUILLORIN_PRIVACY_MODE", "1"}},
       "en",
       "/relay/v1/listen?model=nova-3&smart_format=true&language=en&mip_opt_out=true",
       nullptr},
      {"relay, privacy, a language that would end the query",
       {{"QUILLORIN_RELAY_URL", base}, {"QUILLORIN_PRIVACY_MODE", "1"}},
       "en#x",
       "/v1/listen?model=nova-3&smart_format=true&language=en%23x&mip_opt_out=true",
       nullptr},
      {"relay eu",
       {{"QUILLORIN_RELAY_URL", base},
        {"QUILLORIN_PRIVACY_MODE", "1"},
        {"QUILLORIN_PRIVACY_COMPLIANCE_PROFILE", "EU_RESIDENCY"}},
       "de",
       "/eu/v1/listen?model=nova-3&smart_format=true&language=de&mip_opt_out=true",
       nullptr},
      {"custom endpoint, privacy: no opt-out",
       {{"DEEPGRAM_API_KEY", "dg-key"},
        {"QUILLORIN_PRIVACY_MODE", "1"},
        {"QUILLORIN_PRIVACY_COMPLIANCE_PROFILE", "custom"},
        {"QUILLORIN_PRIVACY_CUSTOM_DEEPGRAM_ENDPOINT", base + "/dg/v1/listen/"}},
       "EN",
       "/dg/v1/listen?model=nova-3&smart_format=true&language=EN",
       "Token dg-key"},
      {"customer endpoint",
       {{"DEEPGRAM_API_KEY", "dg-key"},
        {"QUILLORIN_PRIVACY_MODE", "1"},
        {"QUILLORIN_PRIVACY_COMPLIANCE_PROFILE", "customer_endpoint"},
        {"QUILLORIN_PRIVACY_CUSTOMER_ENDPOINT_URL", base + "/corp"},
        {"QUILLORIN_PRIVACY_CUSTOMER_ENDPOINT_AUTH", " tok "}},
       "fr",
       "/corp/v1/listen?model=nova-3&smart_format=true&language=fr",
       "Token tok"},
      {"customer endpoint without auth",
       {{"QUILLORIN_PRIVACY_MODE", "1"},
        {"QUILLORIN_PRIVACY_COMPLIANCE_PROFILE", "customer_endpoint"},
        {"QUILLORIN_PRIVACY_CUSTOMER_ENDPOINT_URL", base}},
       "fr",
       "/v1/listen?model=nova-3&smart_format=true&language=fr",
       nullptr},
      {"relay disabled, blank key sent unchanged",
       {{"DEEPGRAM_API_KEY", "  "}, {"QUILLORIN_RELAY_DISABLED", "1"}},
       "en",
       "/us/v1/listen?model=nova-3&smart_format=true&language=en",
       "Token   "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh peer for each case means its request list holds this case's upload and nothing else.
    FakeSpeechPeer peer;
    peer.set_listen_reply({200, prerecorded_json("ok", 0.5)});
    core::Env env(c.vars);
    for (auto& [k, v] : env.snapshot()) {
      std::string fixed = v;
      // The cases name the test peer by its base; rewrite it to this case's own peer.
      if (auto at = fixed.find(base); at != std::string::npos) fixed.replace(at, base.size(), peer.http_base());
      env.set(k, fixed);
    }
    BatchServices s{env, http_, DeepgramHosts{peer.http_base() + "/us", peer.http_base() + "/eu"}};
    auto r = transcribe(s, wav_, c.language);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->transcript, "ok");
    auto reqs = peer.requests();
    // Exactly one request also rules out a silent retry, and stopping here protects the indexing
    // below.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, c.target);
    EXPECT_EQ(reqs[0].header("Content-Type"), "audio/wav");
    if (c.auth) {
      // Matched on the raw bytes between two line ends, so the blank key's two spaces count:
      // "Token", one space, then two more.
      EXPECT_THAT(reqs[0].raw_head, HasSubstr(std::string("\r\nAuthorization: ") + c.auth + "\r\n"));
    } else {
      EXPECT_FALSE(reqs[0].header("Authorization").has_value());
    }
    EXPECT_EQ(reqs[0].body, std::string(wav_.begin(), wav_.end()));
  }
}

TEST_F(BatchTest, HeadersComeInTheirOrderPerCommand) {
  set({{"DEEPGRAM_API_KEY", "k"}});
  ASSERT_TRUE(transcribe(services(), wav_, "en").ok());
  auto names = header_names();
  // A name that was not sent gives names.size(), which is past every real position.
  auto pos = [&](const char* n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_LT(pos("Content-Type"), pos("Authorization"));

  FakeSpeechPeer peer;
  peer.set_listen_reply({200, prerecorded_json("x", 1)});
  // The EU host can stay empty because this command goes to the US one.
  BatchServices s{env_, http_, DeepgramHosts{peer.http_base(), ""}};
  ASSERT_TRUE(transcribe_audio_cloud_us(s, wav_, "en").ok());
  std::vector<std::string> cloud_names;
  const auto cloud_reqs = peer.requests();
  for (const auto& [k, v] : cloud_reqs.at(0).headers) cloud_names.push_back(k);
  auto cpos = [&](const char* n) { return std::find(cloud_names.begin(), cloud_names.end(), n) - cloud_names.begin(); };
  // This command sends the two headers in the opposite order to transcribe_audio. Both orders are
  // part of what is checked, so sharing one header builder would break one of them.
  EXPECT_LT(cpos("Authorization"), cpos("Content-Type"));
}

TEST_F(BatchTest, RouteFailuresBeforeAnyUpload) {
  struct Case {
    Vars vars;
    const char* error;
  } cases[] = {
      {{{"QUILLORIN_RELAY_DISABLED", "1"}}, "DEEPGRAM_API_KEY not set"},
      {{{"QUILLORIN_RELAY_DISABLED", "1"}, {"DEEPGRAM_API_KEY", ""}}, "DEEPGRAM_API_KEY not set"},
      {{{"QUILLORIN_PRIVACY_MODE", "1"}, {"QUILLORIN_PRIVACY_COMPLIANCE_PROFILE", "custom"}},
       "PRIVATE_ROUTE_NOT_CONFIGURED: Custom Deepgram endpoint is required."},
  };
  for (const Case& c : cases) {
    core::Env env(c.vars);
    BatchServices s{env, http_, DeepgramHosts{peer_.http_base(), peer_.http_base()}};
    // No audio left: the privacy line names no route.
    std::vector<std::string> routes;
    // The route name arrives as a view, so it is copied into a string for the check after the
    // call.
    s.route_taken = [&routes](std::string_view r) { routes.emplace_back(r); };
    auto r = transcribe(s, wav_, "en");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    // Comparing the whole list shows that the route was reported once, not just that the word
    // appeared.
    EXPECT_EQ(routes, std::vector<std::string>{"unavailable"});
  }
  EXPECT_TRUE(peer_.requests().empty());
}

TEST_F(BatchTest, TheLiveResultWithinTheWaitIsTakenWithoutUpload) {
  set({{"DEEPGRAM_API_KEY", "k"}});
  **state_->stream_detected_language->lock() = "de";
  // The delay means the result is not there yet when the call starts, so the call really has to
  // wait. The third field is the route the live session used.
  install_live(state::LiveResult{"  live text ", 0.8f, "relay"}, 50ms);
  std::vector<std::string> routes;
  BatchServices told = services();
  told.route_taken = [&routes](std::string_view route) { routes.emplace_back(route); };
  // Only the cloud key is set, so an upload would have gone to the cloud. The "relay" reported
  // here can come only from the live result.
  auto r = transcribe(told, wav_, "auto");
  // The text came over the live session's route, and the line names that one.
  EXPECT_EQ(routes, std::vector<std::string>{"relay"});
  ASSERT_TRUE(r.ok()) << r.error();
  // The text is passed on with its blanks. Only a result that is blank throughout is rejected.
  EXPECT_EQ(r->transcript, "  live text ");
  EXPECT_EQ(r->confidence, 0.8f);
  EXPECT_EQ(r->detected_language, "de");
  EXPECT_TRUE(peer_.requests().empty());
  // The session is taken out of the state, so a later transcription does not wait on a channel
  // that has already been used.
  EXPECT_FALSE(state_->stream_session.lock().value()->has_value());

  // A requested language is the answer's language, whatever the live session detected.
  install_live(state::LiveResult{"again", 0.5f}, 0ms);
  auto r2 = transcribe(services(), wav_, "EN-gb");
  ASSERT_TRUE(r2.ok());
  // The requested tag is cut to its primary part and lowercased: EN-gb becomes en.
  EXPECT_EQ(r2->detected_language, "en");
}

TEST_F(BatchTest, BlankMissingOrLateLiveResultsFallBackToTheUpload) {
  set({{"DEEPGRAM_API_KEY", "k"}});
  // A result that settles the wait ends it at once: with a limit far beyond any scheduling delay,
  // ending well inside it shows that the wait did not run out, even on a loaded machine.
  struct Case {
    const char* name;
    std::optional<state::LiveResult> result;
    std::chrono::milliseconds delay;
    std::chrono::milliseconds limit;
    bool waits_out_the_limit;
  } cases[] = {
      {"blank", state::LiveResult{" \n ", 0.9f}, 0ms, 20s, false},
      {"session ended without a result", std::nullopt, 0ms, 20s, false},
      {"late", state::LiveResult{"late", 0.9f}, 600ms, 300ms, true},
  };
  // The first two cases must finish within 10 of their 20 seconds. The late one has a 300 ms limit
  // and a result due at 600 ms, so it must take at least 300 ms.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BatchServices s = services();
    s.live_wait = c.limit;
    install_live(c.result, c.delay);
    const auto start = std::chrono::steady_clock::now();
    auto r = transcribe(s, wav_, "en");
    const auto took = std::chrono::steady_clock::now() - start;
    // In the late case the sender may still be asleep when the upload's answer is back. It then
    // sends to a receiver that has given up, which must do no harm.
    live_thread_.join();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->transcript, "hello world");
    if (c.waits_out_the_limit) {
      EXPECT_GE(took, c.limit);
    } else {
      EXPECT_LT(took, c.limit / 2);
    }
  }
  // The peer is shared by the three cases, so this total means one upload for each.
  EXPECT_EQ(peer_.requests().size(), 3u);
}

TEST_F(BatchTest, DetectedLanguageOfTheReply) {
  set({{"DEEPGRAM_API_KEY", "k"}});
  // The reply's channel language comes first, then the first entry of its languages list, then the
  // requested language, and with "auto" the one stored by the live session. Tags are cut at the
  // hyphen and lowercased, so PT-br gives pt. "-x" leaves nothing, yet it still counts as present,
  // so the list is skipped and the requested EN is used. "Auto" is recognised in any case.
  struct Case {
    const char* name;
    const char* body;
    const char* language;
    const char* stored;  // stream_detected_language
    std::optional<std::string> expected;
  } cases[] = {
      {"channel language",
       R"({"results":{"channels":[{"detected_language":"PT-br","alternatives":[{"transcript":"a","confidence":1}]}]}})",
       "auto", nullptr, "pt"},
      {"languages list",
       R"({"results":{"channels":[{"alternatives":[{"transcript":"a","confidence":1,"languages":["fr-CA","en"]}]}]}})",
       "auto", nullptr, "fr"},
      {"region only: the list is not tried",
       R"({"results":{"channels":[{"detected_language":"-x","alternatives":[{"transcript":"a","confidence":1,"languages":["fr"]}]}]}})",
       "EN", nullptr, "en"},
      {"none: the live session's", R"({"results":{"channels":[{"alternatives":[{"transcript":"","confidence":0}]}]}})",
       "Auto", "it", "it"},
      {"none at all", R"({"results":{"channels":[{"alternatives":[{"transcript":"a","confidence":1}]}]}})", "auto",
       nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The state is shared by the rows, so the stored language is set again for each. Otherwise
    // "it" from the fourth row would answer the fifth, which expects no language.
    peer_.set_listen_reply({200, c.body});
    **state_->stream_detected_language->lock() = c.stored ? std::optional<std::string>(c.stored) : std::nullopt;
    auto r = transcribe(services(), wav_, c.language);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->detected_language, c.expected);
  }
}

TEST_F(BatchTest, AReplyWithoutAlternativesUsesTheInterimText) {
  set({{"DEEPGRAM_API_KEY", "k"}});
  // No channel means there is no alternative to read. That differs from an alternative with an
  // empty transcript, which is accepted as a result.
  peer_.set_listen_reply({200, R"({"results":{"channels":[]}})"});
  auto none = transcribe(services(), wav_, "en");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "No transcript returned");

  **state_->stream_interim->lock() = std::make_pair(std::string("interim words"), 0.4f);
  auto r = transcribe(services(), wav_, "en");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->transcript, "interim words");
  EXPECT_EQ(r->confidence, 0.4f);
  EXPECT_EQ(r->detected_language, "en");
  // The interim text is only read and stays in the state, unlike the live session, which is taken.
  EXPECT_TRUE(state_->stream_interim->lock().value()->has_value());

  // transcribe_audio_cloud_us has no such fallback.
  set({{"DEEPGRAM_API_KEY", "k"}});
  // This command is not given the application state, so it cannot see the interim text that is
  // still stored there.
  auto cloud = transcribe_audio_cloud_us(services(), wav_, "en");
  ASSERT_FALSE(cloud.ok());
  EXPECT_EQ(cloud.error(), "No transcript returned");
}

TEST_F(BatchTest, TransportAndReplyFailures) {
  set({{"DEEPGRAM_API_KEY", "secret-key-123"}});
  // One peer closes the connection without replying, and the other keeps it open in silence. These
  // are separate failures: a transport error and a timeout.
  FakeHttpReply dropped;
  dropped.drop = true;
  FakeHttpReply silent;
  silent.never_answer = true;
  struct Case {
    const char* name;
    FakeHttpReply reply;
    const char* error;
  } cases[] = {
      {"garbage", {200, "\x01\x02 not json"}, "error decoding response body: invalid JSON"},
      {"401 with an error object",
       {401, R"({"err_code":"INVALID_AUTH","err_msg":"Invalid credentials."})"},
       "error decoding response body: missing field `results` in struct DgResponse"},
      {"dropped", dropped, ""},
      {"never answers", silent, "timeout"},
      // Peer data in the error is cut short and made valid UTF-8 (within the bound; past it the
      // body is refused whole).
      {"15 MiB unterminated string",
       {200, "{\"results\":\"\xff" + std::string(15u * 1024 * 1024, 'a')},
       "error decoding response body: "},
      {"past the bound",
       {200, std::string(17u * 1024 * 1024, ' ')},
       "reply body refused: larger than the bound of 16 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSpeechPeer peer;
    peer.set_listen_reply(c.reply);
    BatchServices s{env_, http_, DeepgramHosts{peer.http_base(), peer.http_base()}};
    // Only the silent peer gets the short limit, which keeps the test quick. The others get ten
    // seconds, so a slow machine does not turn their error into a timeout.
    s.limits.head = c.reply.never_answer ? 300ms : 10'000ms;
    auto r = transcribe(s, wav_, "en");
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error(), HasSubstr(c.error));
    // The key travels in the request header, and an error text may be shown or logged, so it must
    // not contain the key.
    EXPECT_THAT(r.error(), ::testing::Not(HasSubstr("secret-key-123")));
    // The unterminated string runs to 15 MiB, so quoting it whole would fail this, and its 0xFF
    // byte would fail the UTF-8 check below unless it is replaced.
    EXPECT_LT(r.error().size(), 400u);
    EXPECT_TRUE(core::is_valid_utf8(r.error()));
    auto cloud = transcribe_audio_cloud_us(s, wav_, "en");
    ASSERT_FALSE(cloud.ok());
    EXPECT_THAT(cloud.error(), HasSubstr(c.error));
  }

  // A closed port.
  std::string closed;
  {
    FakeSpeechPeer gone;
    closed = gone.http_base();
  }
  BatchServices s{env_, http_, DeepgramHosts{closed, closed}};
  auto r = transcribe(s, wav_, "en");
  ASSERT_FALSE(r.ok());
  // A transport error names the host it could not reach, which tells it apart from a bad reply.
  EXPECT_THAT(r.error(), HasSubstr("127.0.0.1"));
}

TEST_F(BatchTest, CloudUsFollowsOnlyTheKeyAndThePrivacyFlag) {
  BatchServices s = services();
  // The environment is still empty here, so this is the key being absent, not empty.
  auto absent = transcribe_audio_cloud_us(s, wav_, "en");
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error(), "DEEPGRAM_API_KEY not set");

  // An empty key is still sent; the profile and endpoints play no part; privacy still opts out.
  set({{"DEEPGRAM_API_KEY", ""},
       {"QUILLORIN_PRIVACY_MODE", "1"},
       {"QUILLORIN_PRIVACY_COMPLIANCE_PROFILE", "custom"},
       {"QUILLORIN_PRIVACY_CUSTOM_DEEPGRAM_ENDPOINT", "http://127.0.0.1:1"}});
  peer_.set_listen_reply({200, R"({"results":{"channels":[{"detected_language":"","alternatives":[
      {"transcript":"hey","confidence":0.25,"languages":["fr"]}]}]}})"});
  // The reply's language is present but empty, so its "fr" list is skipped and the requested
  // language answers, the same rule as in transcribe_audio.
  auto r = transcribe_audio_cloud_us(s, wav_, "EN-us");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->transcript, "hey");
  EXPECT_EQ(r->detected_language, "en");
  auto req = peer_.requests().at(0);
  // The query keeps the language as it was given, EN-us. Only the language in the answer is
  // reduced to en.
  EXPECT_EQ(req.target, "/us/v1/listen?model=nova-3&smart_format=true&language=EN-us&mip_opt_out=true");
  // With an empty key the header still ends in the space after "Token", which this raw match
  // requires.
  EXPECT_THAT(req.raw_head, HasSubstr("\r\nAuthorization: Token \r\n"));
  EXPECT_EQ(req.header("Content-Type"), "audio/wav");
}

TEST_F(BatchTest, AnEmptyRecordingIsUploadedAsAnEmptyBody) {
  set({{"DEEPGRAM_API_KEY", "k"}});
  // A recording of zero bytes is not rejected locally: it is still posted, and the peer's answer
  // is returned as usual.
  auto r = transcribe(services(), {}, "en");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(peer_.requests().at(0).body, "");
}

}  // namespace
}  // namespace quillorin::stt
