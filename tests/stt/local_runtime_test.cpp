// The local runtime route on its fixed port 127.0.0.1:8710 (serialised with the other users of
// that port): the health probe, the upload and the live session, and the port left empty.

#include <chrono>
#include <future>
#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/env.h"
#include "core/runtime.h"
#include "platform/beast/beast_ws_client.h"
#include "platform/curl/curl_http_client.h"
#include "state/app_state.h"
#include "stt/batch.h"
#include "stt/health.h"
#include "stt/live_stream.h"
#include "support/fake_speech_peer.h"

namespace quillorin::stt {
namespace {

using namespace std::chrono_literals;
using testing::FakeSpeechPeer;

// Drives the probe, the batch upload and the live stream through real HTTP and WebSocket clients,
// with privacy mode on and the local runtime profile chosen. One test leaves the port without a
// listener and expects the probe to fail; the other sends all three kinds of request in turn to
// one fake peer and then inspects what the peer recorded. The calls share one environment, and the
// live session hands over its audio sender and its receiver through the application state.
class LocalRuntimeTest : public ::testing::Test {
 protected:
  // The key is present so that the last check of the second test means something: a credential
  // exists and still must not reach this route. http_ is built from env_, so env_ has to stay
  // declared first.
  core::Env env_{std::map<std::string, std::string>{{"QUILLORIN_PRIVACY_MODE", "1"},
                                                    {"QUILLORIN_PRIVACY_COMPLIANCE_PROFILE", "local_runtime"},
                                                    {"DEEPGRAM_API_KEY", "never-sent"}}};
  std::shared_ptr<platform::HttpClient> http_ = platform::curl::make_http_client(env_);
  std::shared_ptr<state::AppState> state_ = state::AppState::create();
};

TEST_F(LocalRuntimeTest, NothingListening) {
  RouteValidation v = validate_private_route(HealthServices{env_, http_});
  EXPECT_FALSE(v.ok);
  EXPECT_EQ(v.route, "local_runtime");
  EXPECT_THAT(v.details, ::testing::StartsWith("Health probe failed at http://127.0.0.1:8710/v1/listen/health: "));
}

TEST_F(LocalRuntimeTest, ProbeUploadAndLiveSessionWithoutCredentials) {
  FakeSpeechPeer peer(8710);
  // A bare 204 is enough for the probe to report the route as valid.
  peer.set_health_reply({204});
  peer.set_listen_reply({200, testing::prerecorded_json("local words", 0.75)});
  testing::FakeLiveScript script;
  script.after_close_stream = {{testing::live_result_json("live words", 0.5, true)}};
  peer.set_live_script(script);

  RouteValidation v = validate_private_route(HealthServices{env_, http_});
  EXPECT_TRUE(v.ok);
  EXPECT_EQ(v.details, "Validated with http://127.0.0.1:8710/v1/listen/health.");

  const std::vector<std::uint8_t> wav{'R', 'I', 'F', 'F'};
  core::Runtime runtime{1, 1};
  std::promise<core::Result<TranscriptionResult>> answer;
  auto answered = answer.get_future();
  transcribe_audio(runtime, BatchServices{env_, http_}, state_, wav, "en",
                   [&answer](core::Result<TranscriptionResult> r) { answer.set_value(std::move(r)); });
  auto r = answered.get();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->transcript, "local words");

  LiveServices live{env_, platform::beast::make_ws_client()};
  ASSERT_TRUE(start_streaming_stt(live, *state_, 48000, "en").ok());
  // The script holds its result back until the stream is closed, so the sender is dropped before
  // the wait.
  state_->live_audio_sender->lock().value()->reset();
  // The receiver is moved out of the state, and the temporary lock ends with this statement,
  // before the wait begins.
  auto rx = std::move(*state_->stream_session.lock().value());
  ASSERT_TRUE(rx.has_value());
  auto outcome = rx->wait_for(5s);
  ASSERT_TRUE(outcome.value.has_value());
  EXPECT_EQ(outcome.value->text, "live words");

  auto reqs = peer.requests();
  // Each step finishes before the next starts, so index 0 is the probe, 1 the upload and 2 the
  // live session; a wrong count must stop the test before the indexing below.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].target, "/v1/listen?model=nova-3&smart_format=true&language=en");
  EXPECT_EQ(reqs[2].target,
            "/v1/listen?model=nova-3&encoding=linear16&sample_rate=48000&channels=1&punctuate=true&interim_results=true"
            "&smart_format=true&language=en");
  for (const auto& req : reqs) EXPECT_FALSE(req.header("Authorization").has_value()) << req.target;
}

}  // namespace
}  // namespace quillorin::stt
