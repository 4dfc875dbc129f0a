#include "postprocess/commands.h"

#include <string>

#include <gtest/gtest.h>

#include "commands/registry.h"
#include "core/runtime.h"
#include "framework/testing/fake_app.h"

namespace quillorin::postprocess {
namespace {

class PostprocessCommandsTest : public ::testing::Test {
 protected:
  PostprocessCommandsTest() { attach_commands(registry_); }

  core::Result<core::Json> call(std::string_view name, commands::Args args) {
    const commands::Invoker* handler = registry_.handler(name);
    EXPECT_NE(handler, nullptr) << name;
    if (handler == nullptr) return core::err("no handler");
    commands::Call c(*commands::find_command(name), app_, state_, runtime_, label_);
    return (*handler)(c, args);
  }

  core::Env env_;
  framework::testing::FakeApp app_{env_};
  std::shared_ptr<state::AppState> state_ = state::AppState::create();
  core::Runtime runtime_{1, 1};
  std::string label_;
  commands::Registry registry_;
};

TEST_F(PostprocessCommandsTest, PrivacyFlagIsSetAndReadWithoutTouchingTheEnvironment) {
  commands::Args none;
  EXPECT_EQ(call("get_privacy_mode", none).value(), core::Json(false));

  commands::Args on;
  on.put("enabled", true);
  EXPECT_EQ(call("set_privacy_mode", on).value(), core::Json(nullptr));
  EXPECT_TRUE(state_->privacy_mode.load());
  EXPECT_EQ(call("get_privacy_mode", none).value(), core::Json(true));
  EXPECT_FALSE(env_.contains("QUILLORIN_PRIVACY_MODE"));

  commands::Args off;
  off.put("enabled", false);
  EXPECT_EQ(call("set_privacy_mode", off).value(), core::Json(nullptr));
  EXPECT_EQ(call("get_privacy_mode", none).value(), core::Json(false));
}

TEST_F(PostprocessCommandsTest, LocalPolishReadsThePatchLevelFromTheAppEnvironment) {
  commands::Args args;
  args.put("rawTranscript", std::string("  one, call the bank period "));
  EXPECT_EQ(call("local_polish_transcript", args).value(), core::Json("one, call the bank."));
  env_.set("QUILLORIN_LANG_PATCH_LEVEL", "2");
  EXPECT_EQ(call("local_polish_transcript", args).value(), core::Json("1. call the bank."));

  commands::Args blank;
  blank.put("rawTranscript", std::string(" \n "));
  EXPECT_EQ(call("local_polish_transcript", blank).value(), core::Json(""));
}

}  // namespace
}  // namespace quillorin::postprocess
