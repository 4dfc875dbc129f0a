// The language-model commands through the dispatcher, as the pages call them, against a chat peer
// on 127.0.0.1, on a runtime of the application's size.
#include "language_model/commands.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/dispatcher.h"
#include "core/runtime.h"
#include "framework/testing/fake_app.h"
#include "insertion/commands.h"
#include "insertion/context.h"
#include "platform/curl/curl_http_client.h"
#include "support/fake_chat_peer.h"

namespace quillorin::language_model {
namespace {

using namespace std::chrono_literals;
using core::Json;

class LanguageModelCommandsTest : public ::testing::Test {
 protected:
  LanguageModelCommandsTest() {
    char tmpl[] = "/tmp/quillorin-lm-commands-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    env_.set("XDG_DATA_HOME", root_.string());
    env_.set("QUILLORIN_RELAY_URL", peer_.base_url());
    attach_commands(registry_, platform::curl::make_http_client(env_));
    insertion::attach_commands(registry_, insertion::headless_context());
  }
  ~LanguageModelCommandsTest() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  std::shared_future<core::Result<Json>> call(std::string name, Json args) {
    auto promise = std::make_shared<std::promise<core::Result<Json>>>();
    framework::Invocation inv;
    inv.name = std::move(name);
    inv.body = std::move(args);
    inv.reply = [promise](core::Result<Json> r) { promise->set_value(std::move(r)); };
    EXPECT_TRUE(dispatcher_.dispatch(std::move(inv)));
    return promise->get_future().share();
  }
  std::shared_future<core::Result<Json>> rewrite(const std::string& id) {
    return call("rewrite_transcript", Json{{"rawTranscript", "we ship today"}, {"rewriteReqId", id}});
  }

  // Destroyed in reverse: the peer goes first and releases its stalled replies, then the runtime
  // lets the abandoned calls end before what they touch goes.
  std::filesystem::path root_;
  core::Env env_;
  framework::testing::FakeApp app_{env_};
  std::shared_ptr<state::AppState> state_ = state::AppState::create();
  commands::Registry registry_;
  core::Runtime runtime_{4, 4};
  commands::Dispatcher dispatcher_{registry_, app_, state_, runtime_};
  testing::FakeChatPeer peer_;
};

// Four calls abandoned mid-body (as many as the runtime has workers and the pool had threads)
// must not keep the next rewrite or an insertion waiting.
TEST_F(LanguageModelCommandsTest, CallsStalledMidBodyDelayNeitherTheNextRewriteNorInsertion) {
  for (int i = 0; i < 4; ++i) {
    testing::FakeChatPeer::Reply stalled = testing::FakeChatPeer::ok("never whole");
    stalled.stall_body = true;
    peer_.script(stalled);
  }
  peer_.set_default(testing::FakeChatPeer::ok("We ship today."));
  std::vector<std::shared_future<core::Result<Json>>> stalled;
  for (int i = 0; i < 4; ++i) stalled.push_back(rewrite("stalled-" + std::to_string(i)));
  ASSERT_TRUE(peer_.wait_for_requests(4, 5s));

  auto next = rewrite("next");
  auto inserted = call("insert_text", Json{{"text", "hello"}});
  ASSERT_EQ(next.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(next.get().value(), Json("We ship today."));
  EXPECT_EQ(inserted.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(peer_.request_count(), 5u);
  for (auto& s : stalled) EXPECT_EQ(s.wait_for(0s), std::future_status::timeout) << "still in flight";
}

// Requests with one id that arrive while its run is in flight wait for it without a call of their
// own, however many there are.
TEST_F(LanguageModelCommandsTest, FiftyConcurrentRequestsWithOneIdMakeOneModelCall) {
  testing::FakeChatPeer::Reply slow = testing::FakeChatPeer::ok("Shared answer.");
  slow.delay_before_head = 300ms;
  peer_.set_default(slow);
  std::vector<std::shared_future<core::Result<Json>>> replies;
  for (int i = 0; i < 50; ++i) replies.push_back(rewrite("same"));
  for (auto& r : replies) {
    ASSERT_EQ(r.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(r.get().value(), Json("Shared answer."));
  }
  EXPECT_EQ(peer_.request_count(), 1u);
}

}  // namespace
}  // namespace quillorin::language_model
