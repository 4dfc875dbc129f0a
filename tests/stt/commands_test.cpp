// The speech commands through the dispatcher, as the pages call them, against a speech peer on
// 127.0.0.1, on a runtime of the application's size.
#include "stt/commands.h"

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commands/dispatcher.h"
#include "core/channels.h"
#include "core/runtime.h"
#include "framework/testing/fake_app.h"
#include "platform/curl/curl_http_client.h"
#include "support/fake_speech_peer.h"

namespace quillorin::stt {
namespace {

using namespace std::chrono_literals;
using core::Json;

// Stops of many windows at once, each waiting for its live result: the waits hold no network
// thread, so they neither starve other calls nor make the pool grow.
TEST(SttCommandsTest, LiveWaitsHoldNoNetworkThread) {
  testing::FakeSpeechPeer peer;
  peer.set_listen_reply({200, testing::prerecorded_json("uploaded", 0.9)});
  core::Env env;
  env.set("DEEPGRAM_API_KEY", "k");
  framework::testing::FakeApp app{env};
  commands::Registry registry;
  // A wait far longer than the test takes: no stop may fall back to the upload meanwhile.
  attach_commands(registry, platform::curl::make_http_client(env), {},
                  DeepgramHosts{peer.http_base(), peer.http_base()}, 60s);
  core::Runtime runtime{4, 4};
  const std::size_t threads = runtime.blocking().thread_count();

  constexpr int kStops = 24;
  std::vector<std::shared_ptr<state::AppState>> states;
  std::vector<std::unique_ptr<commands::Dispatcher>> dispatchers;
  std::vector<core::OneshotSender<state::LiveResult>> live;
  std::vector<std::future<core::Result<Json>>> answers;
  for (int i = 0; i < kStops; ++i) {
    auto state = states.emplace_back(state::AppState::create());
    auto [tx, rx] = core::oneshot_channel<state::LiveResult>();
    **state->stream_session.lock() = std::move(rx);
    live.push_back(std::move(tx));
    auto& d = dispatchers.emplace_back(std::make_unique<commands::Dispatcher>(registry, app, state, runtime));
    auto promise = std::make_shared<std::promise<core::Result<Json>>>();
    answers.push_back(promise->get_future());
    framework::Invocation inv;
    inv.name = "transcribe_audio";
    inv.body = Json{{"wavBytes", Json::array({82, 73, 70, 70})}, {"language", "en"}};
    inv.reply = [promise](core::Result<Json> r) { promise->set_value(std::move(r)); };
    ASSERT_TRUE(d->dispatch(std::move(inv)));
  }
  // Every body has run once it took its window's live session.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  const auto all_taken = [&] {
    for (const auto& state : states) {
      if (state->stream_session.lock().value()->has_value()) return false;
    }
    return true;
  };
  while (!all_taken() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(all_taken());
  EXPECT_EQ(runtime.blocking().thread_count(), threads);

  for (int i = 0; i < kStops; ++i) live[i].send(state::LiveResult{"live " + std::to_string(i), 0.8f});
  for (int i = 0; i < kStops; ++i) {
    ASSERT_EQ(answers[i].wait_for(30s), std::future_status::ready);
    auto r = answers[i].get();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)["transcript"], "live " + std::to_string(i));
  }
  EXPECT_TRUE(peer.requests().empty());
}

}  // namespace
}  // namespace quillorin::stt
