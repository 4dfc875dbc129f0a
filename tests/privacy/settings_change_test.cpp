// Privacy that follows a change at once: settings saved while a recording streams end the live
// session opened under the old ones before any more audio leaves, and the run is transcribed over
// the route the new settings allow. The real settings store, the real WebSocket and HTTP clients,
// and loopback peers for the relay and the customer's endpoint.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "config/config_store.h"
#include "config/test_support.h"
#include "core/runtime.h"
#include "platform/beast/beast_ws_client.h"
#include "platform/curl/curl_http_client.h"
#include "platform/testing/fake_protector.h"
#include "state/app_state.h"
#include "stt/batch.h"
#include "stt/live_stream.h"
#include "support/fake_speech_peer.h"

namespace {

using namespace quillorin;
using namespace std::chrono_literals;
using quillorin::testing::FakeLiveScript;
using quillorin::testing::FakeSpeechPeer;

std::size_t audio_frames(const FakeSpeechPeer& peer) {
  std::size_t n = 0;
  for (const auto& f : peer.frames()) n += f.binary ? 1 : 0;
  return n;
}

// What the capture callback does with one block of 10 ms at 16 kHz: it goes to the live session
// while one is installed.
void capture_block(state::AppState& state) {
  auto slot = state.live_audio_sender->lock();
  ASSERT_TRUE(slot.ok());
  if ((*slot)->has_value()) (**slot)->send(state::PcmChunk(160, 1000));
}

TEST(SettingsChange, PrivacyTurnedOnDuringARecordingEndsTheStreamAtOnce) {
  FakeSpeechPeer relay, customer;
  FakeLiveScript held;
  held.end = FakeLiveScript::End::Hold;  // a relay that would go on listening
  held.after_close_stream = {{quillorin::testing::live_result_json("relay heard this", 0.9, true), 0ms, 0}};
  relay.set_live_script(held);
  relay.set_listen_reply({200, quillorin::testing::prerecorded_json("relay heard this", 0.9)});
  customer.set_listen_reply({200, quillorin::testing::prerecorded_json("kept private", 0.8)});

  testing_support::AppFixture f;
  f.env.set("QUILLORIN_RELAY_URL", relay.http_base());
  auto state = state::AppState::create();
  platform::testing::FakeProtector protector;
  config::AppConfig settings = config::default_app_config();
  settings.privacy_customer_endpoint_url = customer.http_base();
  ASSERT_TRUE(config::save_config(f.app, *state, protector, settings));

  // The press: no key, privacy off, so the stream goes to the relay without the opt-out.
  stt::LiveServices live{f.env, platform::beast::make_ws_client()};
  ASSERT_TRUE(stt::start_streaming_stt(live, *state, 16000, "en").ok());
  for (int i = 0; i < 5; ++i) capture_block(*state);
  ASSERT_TRUE(relay.wait_for_frames(5, 5s));

  // A save that leaves the stream as it is (usage sharing) keeps it.
  settings.share_usage_data = false;
  ASSERT_TRUE(config::save_config(f.app, *state, protector, settings));
  for (int i = 0; i < 3; ++i) capture_block(*state);
  ASSERT_TRUE(relay.wait_for_frames(8, 5s));
  ASSERT_EQ(audio_frames(relay), 8u);

  // Privacy on, with the customer's endpoint: nothing more reaches the relay, and the connection
  // ends without waiting for the recording to stop.
  settings.privacy_mode = true;
  settings.privacy_compliance_profile = "customer_endpoint";
  std::vector<std::string> warns;
  ASSERT_TRUE(
      config::save_config(f.app, *state, protector, settings, [&warns](std::string_view source, std::string_view m) {
        warns.push_back(std::string(source) + ": " + std::string(m));
      }));
  // The log says where the audio went until then.
  EXPECT_EQ(warns, std::vector<std::string>{"privacy: privacy_live_stream_ended route=relay reason=settings_changed"});
  for (int i = 0; i < 250; ++i) {  // the 2.5 s the user goes on speaking
    capture_block(*state);
    if (i % 50 == 0) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(relay.wait_for_live_end(1s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(audio_frames(relay), 8u);
  EXPECT_EQ(relay.frames().size(), 8u) << "the relay heard more than the audio before the save";

  // The stop: the run goes over the route the new settings allow, and says so.
  core::Runtime runtime{2, 2};
  std::vector<std::string> routes;
  stt::BatchServices batch{f.env, platform::curl::make_http_client(f.env)};
  batch.route_taken = [&routes](std::string_view r) { routes.emplace_back(r); };
  std::promise<core::Result<stt::TranscriptionResult>> done;
  stt::transcribe_audio(runtime, batch, state, std::vector<std::uint8_t>(64, 1), "en",
                        [&done](core::Result<stt::TranscriptionResult> r) { done.set_value(std::move(r)); });
  auto future = done.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  auto result = future.get();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->transcript, "kept private");
  EXPECT_EQ(routes, std::vector<std::string>{"customer_endpoint"});
  ASSERT_EQ(customer.requests().size(), 1u);
  EXPECT_EQ(customer.requests()[0].method, "POST");
  for (const auto& r : relay.requests()) EXPECT_TRUE(r.websocket) << r.method << " " << r.target;

  // A session that has ended by itself is left alone by the next change: nothing to end, no line.
  ASSERT_TRUE(stt::start_streaming_stt(live, *state, 16000, "en").ok());
  capture_block(*state);
  state->live_audio_sender->lock().value()->reset();  // the stop
  ASSERT_TRUE(customer.wait_for_live_end(5s));
  f.env.set("QUILLORIN_PRIVACY_MODE", "0");  // what the next save exports
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!(*state->live_stream.lock().value())->still_current() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  warns.clear();
  settings.privacy_mode = false;
  ASSERT_TRUE(config::save_config(f.app, *state, protector, settings,
                                  [&warns](std::string_view, std::string_view m) { warns.emplace_back(m); }));
  EXPECT_TRUE(warns.empty()) << warns[0];
}

}  // namespace
