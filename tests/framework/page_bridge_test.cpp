/*
 * Feeds message texts to the page bridge and checks the JSON replies. A message asks for a
 * command, which goes to the handler that was set, for a framework operation, which must pass the
 * window's capability before it acts on the fake app, or for a batch of both. Byte lists travel
 * beside the messages under tokens tied to one window: uploads are used once, while reply lists
 * stay for a time and can be sent back with their checksum. The closing tests cover expiry under a
 * hand-moved clock and the texts the bridge makes.
 */
#include "framework/page_bridge.h"

#include <gtest/gtest.h>

#include <limits>

#include "framework/testing/fake_app.h"
#include "support/app_capability.h"

namespace quillorin::framework {
namespace {

using testing_support::with_app_capability;

using core::Json;
using testing::FakeApp;

// Puts a bridge on a fake app with one window, floating-bar, and a handler that shows several ways
// a command can end: a reply at once, a reply kept for later, a reply dropped, and a name it does
// not know. Tests that need other commands set their own handler, which replaces this one.
class PageBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Returning true means the command was taken, even if no reply has been given yet; false makes
    // the bridge answer that the command was not found.
    bridge_.set_command_handler([this](Invocation inv) {
      if (inv.name == "echo") {
        inv.reply(std::get<Json>(inv.body));
        return true;
      }
      if (inv.name == "stop_recording") {
        inv.reply(Json::binary({1, 2, 3}));
        return true;
      }
      if (inv.name == "later") {
        pending_ = std::move(inv.reply);
        return true;
      }
      if (inv.name == "forgets") return true;  // takes the call and drops the reply
      return false;
    });
    WindowConfig bar;
    bar.label = "floating-bar";
    ASSERT_TRUE(app_.create_window(bar).ok());
  }

  /// Sends a message and answers the reply text parsed.
  Json send(const Json& msg, const std::string& label = "floating-bar", bool trusted = true) {
    // The callback writes to this local, so the reply has to come before handle_message returns. A
    // lone invoke of a command that answers later must not go through send(); call handle_message
    // directly for that.
    Json out;
    bridge_.handle_message(label, trusted, msg.dump(), [&](std::string r) { out = Json::parse(r); });
    return out;
  }
  static Json op(std::string plugin, std::string name, Json args = Json::object()) {
    return {{"kind", "op"}, {"plugin", plugin}, {"op", name}, {"args", std::move(args)}};
  }

  // Declaration order matters: the bridge is built on app_ and app_ on env_. pending_ comes last
  // and so is destroyed first, which means a reply still held is dropped while the bridge and the
  // app exist.
  core::Env env_;
  FakeApp app_{env_, with_app_capability()};
  PageBridge bridge_{app_};
  std::function<void(core::Result<Json>)> pending_;
};

TEST(PageContentSecurityPolicyTest, AdmitsOnlyWellFormedConnectOrigins) {
  const std::string base(kPageContentSecurityPolicy);
  EXPECT_EQ(page_content_security_policy({}), base);
  const std::vector<std::string> origins = {
      "https://metrics.example.org",
      "http://127.0.0.1:9000",
      // Each of these would widen the policy beyond one origin.
      "https://a.org; script-src *",
      "https://*",
      "ftp://a.org",
      "https://a.org/path",
      "*",
      "https://",
  };
  // The 18 characters replaced are connect-src 'self' itself, so the two accepted origins follow
  // it in the order given. The rejected entries are skipped one by one and do not spoil the list.
  std::string expected = base;
  expected.replace(expected.find("connect-src 'self'"), 18,
                   "connect-src 'self' https://metrics.example.org http://127.0.0.1:9000");
  EXPECT_EQ(page_content_security_policy(origins), expected);
}

TEST_F(PageBridgeTest, InvokesCommandsAndAnswersOnce) {
  EXPECT_EQ(send({{"kind", "invoke"}, {"cmd", "echo"}, {"args", {{"a", 1}}}}), (Json{{"ok", {{"a", 1}}}}));
  EXPECT_EQ(send({{"kind", "invoke"}, {"cmd", "echo"}}), (Json{{"ok", Json::object()}}));
  EXPECT_EQ(send({{"kind", "invoke"}, {"cmd", "nope"}}), (Json{{"err", "command nope not found"}}));
  EXPECT_EQ(send({{"kind", "invoke"}, {"cmd", "forgets"}}), (Json{{"err", "the command ended without a reply"}}));

  int replies = 0;
  bridge_.handle_message("floating-bar", true, R"({"kind":"invoke","cmd":"later"})", [&](std::string) { ++replies; });
  EXPECT_EQ(replies, 0);
  // Both copies belong to the same call: the first answer counts and the second is ignored.
  // Clearing them afterwards must not add the error that a dropped reply gives, so the count stays
  // at 1.
  auto reply = pending_;
  reply(Json(7));
  reply(Json(8));
  pending_ = nullptr;
  reply = nullptr;
  EXPECT_EQ(replies, 1);
}

TEST_F(PageBridgeTest, RefusesForeignPagesAndBadMessages) {
  const Json invoke = {{"kind", "invoke"}, {"cmd", "echo"}};
  EXPECT_EQ(send(invoke, "floating-bar", false),
            (Json{{"err", "calls are accepted only from the application's own pages"}}));
  EXPECT_EQ(send(op("window", "show"), "floating-bar", false)["err"],
            "calls are accepted only from the application's own pages");
  // In turn: empty text, a list, no kind, an invoke without cmd, an unknown kind, and text that is
  // no JSON. Each still gets a reply, so the page is not left waiting.
  for (const char* bad : {"", "[]", "{}", R"({"kind":"invoke"})", R"({"kind":"other"})", "not json"}) {
    Json out;
    bridge_.handle_message("floating-bar", true, bad, [&](std::string r) { out = Json::parse(r); });
    EXPECT_EQ(out, (Json{{"err", "invalid bridge message"}})) << bad;
  }
}

TEST_F(PageBridgeTest, DeepMessagesAreRefusedBeforeAnythingWalksThem) {
  // nested(2, "1") gives [[1]]. It builds text and no Json value, so the depth is first met by the
  // bridge's own parsing.
  auto nested = [](int levels, const std::string& inner) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += "[";
    text += inner;
    for (int i = 0; i < levels; ++i) text += "]";
    return text;
  };
  auto raw = [&](const std::string& text) {
    Json out;
    bridge_.handle_message("floating-bar", true, text, [&](std::string r) { out = Json::parse(r); });
    return out;
  };
  // About 40 KB, 20,000 levels: a crash by stack overflow once; now a plain error reply, for the
  // command path and the framework-operation path alike.
  const Json too_deep = {{"err", "recursion limit exceeded: more than 128 levels of nesting"}};
  EXPECT_EQ(raw(R"({"kind":"invoke","cmd":"echo","args":{"a":)" + nested(20000, "1") + "}}"), too_deep);
  EXPECT_EQ(
      raw(R"({"kind":"op","plugin":"event","op":"emit","args":{"event":"e","payload":)" + nested(20000, "1") + "}}"),
      too_deep);
  // Within the limit the message is whole, byte tokens deep inside included.
  const std::string token = *bridge_.put_bytes("floating-bar", {7});
  // 120 lists inside the args object and the message make 122 levels, and the token object makes
  // 123, below the limit of 128.
  Json out = raw(R"({"kind":"invoke","cmd":"echo","args":{"a":)" +
                 nested(120, R"({"__quillorinBytes":")" + token + R"("})") + "}}");
  ASSERT_TRUE(out.contains("ok")) << out.dump();
  EXPECT_EQ(bridge_.stored_byte_lists(), 0u);  // the upload was taken...
  EXPECT_EQ(bridge_.kept_byte_lists(), 1u);    // ...and the echo's bytes kept for the reply
}

TEST_F(PageBridgeTest, ExitCodesOutsideAnIntAreRefused) {
  ASSERT_TRUE(app_.has_plugin(Plugin::Process));
  // One above the largest int, one below the smallest, and one far outside. Converting such a
  // double to int is undefined in C++, so the range has to be checked before the cast. A refused
  // code leaves no exit request behind.
  for (double code : {2147483648.0, -2147483649.0, 1e300}) {
    EXPECT_EQ(send(op("process", "exit", {{"code", code}}))["err"], "invalid exit code") << code;
    EXPECT_FALSE(app_.exit_code());
  }
  EXPECT_TRUE(send(op("process", "exit", {{"code", -2147483648.0}})).contains("ok"));
  EXPECT_EQ(app_.exit_code(), std::numeric_limits<int>::min());  // the first code asked stands
}

TEST_F(PageBridgeTest, FrameworkOperationsPassTheCapability) {
  EXPECT_TRUE(send(op("window", "show"))["ok"].is_null());
  // Neither main nor settings-dialog-tool-4 was created here, yet the error is about permission:
  // the capability is checked before the window is looked up.
  EXPECT_EQ(send(op("window", "show"), "main")["err"], "window.show not allowed in window `main`");
  EXPECT_EQ(send(op("window", "show"), "settings-dialog-tool-4")["err"],
            "window.show not allowed in window `settings-dialog-tool-4`");
  EXPECT_EQ(send(op("window", "hide"))["err"], "window.hide not allowed in window `floating-bar`");
  EXPECT_EQ(send(op("shell", "execute"))["err"], "shell.execute not allowed in window `floating-bar`");
  // Opener URLs pass the scope as well.
  EXPECT_TRUE(send(op("opener", "open_url", {{"url", "mailto:a@b.c"}})).contains("ok"));
  EXPECT_EQ(send(op("opener", "open_url", {{"url", "javascript:alert(1)"}}))["err"],
            "Not allowed to open url javascript:alert(1)");
  // A page may not forge the framework's window notifications.
  EXPECT_EQ(send(op("event", "emit", {{"event", "quillorin://window/moved"}}))["err"], "invalid event name");
}

TEST_F(PageBridgeTest, WindowOperationsReachTheWindow) {
  auto w = app_.fake_window("floating-bar");
  EXPECT_TRUE(send(op("window", "set_position", {{"type", "Physical"}, {"x", 97}, {"y", -108}})).contains("ok"));
  EXPECT_EQ(w->state().outer_position, (PhysicalPosition{97, -108}));
  EXPECT_EQ(send(op("window", "outer_position"))["ok"], (Json{{"x", 97}, {"y", -108}}));
  EXPECT_TRUE(send(op("window", "set_size", {{"type", "Logical"}, {"width", 260}, {"height", 440}})).contains("ok"));
  EXPECT_EQ(send(op("window", "inner_size"))["ok"], (Json{{"width", 260}, {"height", 440}}));
  EXPECT_EQ(send(op("window", "set_size", {{"type", "Physical"}, {"width", -1}, {"height", 4}}))["err"],
            "invalid size");
  EXPECT_EQ(send(op("window", "set_position", {{"x", 1e12}, {"y", 0}}))["err"], "invalid position");
  // The label in args picks another window than the caller's. The permission is the caller's, so
  // the call gets as far as the lookup and fails there.
  EXPECT_EQ(send(op("window", "show", {{"label", "settings-dialog"}}))["err"], "window not found");
  EXPECT_EQ(send(op("window", "get_all_windows"))["ok"], (Json{"floating-bar"}));
  EXPECT_EQ(send(op("window", "current_monitor"))["ok"]["name"], "FAKE-1");
  EXPECT_EQ(send(op("app", "version"))["ok"], "1.4.3");
  w->fail_for_testing(testing::WindowOp::Show, "show refused");
  EXPECT_EQ(send(op("window", "show"))["err"], "show refused");
}

TEST_F(PageBridgeTest, MessageDialogAnswersTheButton) {
  app_.set_message_dialog_answer_for_testing("Cancel");
  EXPECT_EQ(send(op("dialog", "message", {{"message", "Sure?"}, {"options", {{"buttons", "OkCancel"}}}}))["ok"],
            "Cancel");
  EXPECT_EQ(send(op("dialog", "message", {{"message", "x"}, {"options", {{"buttons", "Maybe"}}}}))["err"],
            "unknown message dialog buttons `Maybe`");
  // A save dialog closed without a choice is a success with null, not an error.
  app_.set_save_dialog_answer_for_testing(std::nullopt);
  EXPECT_TRUE(send(op("dialog", "save", {{"options", {{"defaultPath", "history.txt"}}}}))["ok"].is_null());
}

// A command that lets the page keep its answer says so in the reply; an error is never kept.
TEST_F(PageBridgeTest, AKeepableReplySaysSo) {
  bridge_.set_command_handler([&](Invocation inv) {
    EXPECT_TRUE(inv.keep_reply);
    if (inv.keep_reply) inv.keep_reply();
    if (inv.name == "fails") {
      inv.reply(core::err("no monitor"));
    } else {
      inv.reply(Json(1040));
    }
    return true;
  });
  EXPECT_EQ(send({{"kind", "invoke"}, {"cmd", "get_effective_work_bottom"}}), (Json{{"ok", 1040}, {"keep", true}}));
  EXPECT_EQ(send({{"kind", "invoke"}, {"cmd", "fails"}}), (Json{{"err", "no monitor"}}));
}

TEST_F(PageBridgeTest, ByteListsTravelAsTokensOfTheirWindow) {
  const std::string token = *bridge_.put_bytes("floating-bar", {9, 8, 7});
  // The object with the token takes the place of the bytes. The bridge swaps in the binary value
  // before the handler sees the args, and leaves other fields such as language alone.
  Json args = {{"wavBytes", {{"__quillorinBytes", token}}}, {"language", "en"}};
  Json seen;
  bridge_.set_command_handler([&](Invocation inv) {
    seen = std::get<Json>(inv.body);
    inv.reply(Json::binary({1, 2}));
    return true;
  });
  // Another window cannot use the token.
  EXPECT_EQ(send({{"kind", "invoke"}, {"cmd", "transcribe_audio"}, {"args", args}}, "settings-dialog")["err"],
            "the byte list is no longer available");
  // The other window's failed try did not use the token up, so the owner can still spend it.
  Json reply = send({{"kind", "invoke"}, {"cmd", "transcribe_audio"}, {"args", args}});
  ASSERT_TRUE(seen["wavBytes"].is_binary());
  EXPECT_EQ(seen["wavBytes"].get_binary(), (std::vector<std::uint8_t>{9, 8, 7}));
  EXPECT_EQ(seen["language"], "en");
  // Used once.
  EXPECT_EQ(send({{"kind", "invoke"}, {"cmd", "transcribe_audio"}, {"args", args}})["err"],
            "the byte list is no longer available");

  // Reply bytes do not go into the JSON. The page gets a token with length and checksum, and the
  // bytes are read through fetch_bytes when they are wanted.
  ASSERT_TRUE(reply["ok"].contains("__quillorinBytes"));
  EXPECT_EQ(reply["ok"]["length"], 2);
  EXPECT_EQ(reply["ok"]["checksum"], bytes_checksum(std::vector<std::uint8_t>{1, 2}));
  const std::string down = reply["ok"]["__quillorinBytes"];
  EXPECT_FALSE(bridge_.fetch_bytes("settings-dialog", down));
  const auto fetched = bridge_.fetch_bytes("floating-bar", down);
  ASSERT_TRUE(fetched);
  EXPECT_EQ(*fetched, (std::vector<std::uint8_t>{1, 2}));
  // Reply bytes stay the page's (shared, not copied) until they expire.
  EXPECT_EQ(bridge_.fetch_bytes("floating-bar", down), fetched);
  // stored_byte_lists counts uploads not yet used and kept_byte_lists counts reply lists. The
  // upload is spent and the fetched reply stays, hence 0 and 1.
  EXPECT_EQ(bridge_.stored_byte_lists(), 0u);
  EXPECT_EQ(bridge_.kept_byte_lists("floating-bar"), 1u);
}

TEST_F(PageBridgeTest, ReplyBytesComeBackByTokenAndChecksum) {
  const std::vector<std::uint8_t> wav = {82, 73, 70, 70, 1};
  std::vector<Json> seen;
  bridge_.set_command_handler([&](Invocation inv) {
    if (inv.name == "stop_recording") {
      inv.reply(Json::binary(wav));
    } else {
      seen.push_back(std::get<Json>(inv.body)["wavBytes"]);
      inv.reply(Json(nullptr));
    }
    return true;
  });
  const Json down = send({{"kind", "invoke"}, {"cmd", "stop_recording"}})["ok"];
  const std::string token = down["__quillorinBytes"];
  const std::string checksum = down["checksum"];
  auto back = [&](Json ref, const std::string& label = "floating-bar") {
    return send({{"kind", "invoke"}, {"cmd", "transcribe_audio"}, {"args", {{"wavBytes", ref}}}}, label);
  };
  const Json ref = {{"__quillorinBytes", token}, {"checksum", checksum}};
  // A page that never read them sends them back all the same (the recording's length check needs
  // no download), as often as the page sends them back unchanged (a retry over another route too).
  EXPECT_TRUE(back(ref).contains("ok"));
  EXPECT_TRUE(back(ref).contains("ok"));
  ASSERT_EQ(seen.size(), 2u);
  for (const Json& b : seen) EXPECT_EQ(b.get_binary(), wav);

  EXPECT_EQ(back(ref, "settings-dialog")["err"], "the byte list is no longer available");
  // A reply list is given back only against its own checksum. A wrong or missing one is answered
  // as if the list were gone, while a checksum that is no string makes the whole message invalid.
  EXPECT_EQ(back({{"__quillorinBytes", token}, {"checksum", bytes_checksum(std::vector<std::uint8_t>{0})}})["err"],
            "the byte list is no longer available");
  EXPECT_EQ(back({{"__quillorinBytes", token}})["err"], "the byte list is no longer available");
  EXPECT_EQ(back({{"__quillorinBytes", token}, {"checksum", 7}})["err"], "invalid bridge message");
  // Uploaded bytes are used once, never kept, whichever way they are taken.
  for (bool by_fetch : {false, true}) {
    const std::string up = *bridge_.put_bytes("floating-bar", {1});
    // Fetching spends an upload just as taking does, unlike a reply list, which can be fetched
    // again.
    ASSERT_TRUE(by_fetch ? bridge_.fetch_bytes("floating-bar", up) != nullptr
                         : bridge_.take_bytes("floating-bar", up).has_value());
    EXPECT_FALSE(bridge_.take_bytes("floating-bar", up));
    EXPECT_EQ(bridge_.kept_byte_lists(), 1u);
  }

  // Only the latest few reply lists of a window are kept.
  for (int i = 0; i < 5; ++i) send({{"kind", "invoke"}, {"cmd", "stop_recording"}});
  EXPECT_EQ(bridge_.kept_byte_lists(), 4u);
  EXPECT_EQ(back(ref)["err"], "the byte list is no longer available");
}

TEST_F(PageBridgeTest, ABatchRunsItsCallsInOrderAndAnswersEachOnce) {
  std::vector<std::string> order;
  bridge_.set_command_handler([&](Invocation inv) {
    order.push_back(inv.name);
    if (inv.name == "later") {
      pending_ = std::move(inv.reply);
    } else if (inv.name == "append") {
      inv.reply(std::get<Json>(inv.body));
    } else {
      return false;
    }
    return true;
  });
  // Ids may be text or numbers. The calls mix immediate answers, one that comes later, a framework
  // operation, an unknown command and a batch inside the batch, which is refused without stopping
  // the call after it.
  const Json batch = {{"kind", "batch"},
                      {"calls",
                       {{{"id", "p1:1"}, {"kind", "invoke"}, {"cmd", "append"}, {"args", {{"n", 1}}}},
                        {{"id", "p1:2"}, {"kind", "invoke"}, {"cmd", "later"}},
                        {{"id", 3}, {"kind", "op"}, {"plugin", "app"}, {"op", "version"}},
                        {{"id", 4}, {"kind", "invoke"}, {"cmd", "nope"}},
                        {{"id", 5}, {"kind", "batch"}, {"calls", Json::array()}},
                        {{"id", 6}, {"kind", "invoke"}, {"cmd", "append"}, {"args", {{"n", 2}}}}}}};
  const Json reply = send(batch);
  EXPECT_EQ(order, (std::vector<std::string>{"append", "later", "nope", "append"}));
  // What answered during the dispatch is in the reply, in order; the open call is null.
  EXPECT_EQ(reply, (Json{{"batch",
                          {{{"ok", {{"n", 1}}}},
                           nullptr,
                           {{"ok", app_.config().version}},
                           {{"err", "command nope not found"}},
                           {{"err", "invalid bridge message"}},
                           {{"ok", {{"n", 2}}}}}}}));
  // Answers given in the reply must not be emitted as well, or the page would get them twice.
  EXPECT_TRUE(app_.take_emits().empty());
  // The later answer goes to the calling window alone, once, under its id.
  ASSERT_TRUE(pending_);
  pending_(Json("done"));
  pending_(Json("again"));
  const auto emits = app_.take_emits();
  ASSERT_EQ(emits.size(), 1u);
  EXPECT_EQ(emits[0].target, "floating-bar");
  EXPECT_EQ(emits[0].event, kBatchAnswerEvent);
  EXPECT_EQ(emits[0].payload, (Json{{"id", "p1:2"}, {"reply", R"({"ok":"done"})"}}));

  // A batch needs calls with ids; a page cannot forge the answer event; untrusted pages reach nothing.
  for (const Json& bad : {Json{{"kind", "batch"}}, Json{{"kind", "batch"}, {"calls", {{{"kind", "invoke"}}}}},
                          Json{{"kind", "batch"}, {"calls", {{{"id", {1}}, {"kind", "invoke"}}}}}}) {
    // In turn, there is no calls list, a call has no id, and an id is a list. One bad call refuses
    // the whole batch.
    EXPECT_EQ(send(bad), (Json{{"err", "invalid bridge message"}})) << bad;
  }
  EXPECT_EQ(send(op("event", "emit", {{"event", kBatchAnswerEvent}, {"payload", nullptr}}))["err"],
            "invalid event name");
  order.clear();
  EXPECT_EQ(send(batch, "floating-bar", false)["err"], "calls are accepted only from the application's own pages");
  EXPECT_TRUE(order.empty());
}

TEST_F(PageBridgeTest, ByteListsAreKeptPerWindowAndBounded) {
  int stops = 0;
  bridge_.set_command_handler([&](Invocation inv) {
    inv.reply(Json::binary(std::vector<std::uint8_t>(4, static_cast<std::uint8_t>(++stops))));
    return true;
  });
  auto recording = [&](const std::string& label) {
    return send({{"kind", "invoke"}, {"cmd", "stop_recording"}}, label)["ok"];
  };
  const Json bars = recording("floating-bar");
  // Another window's many replies cannot push the bar's recording out.
  for (int i = 0; i < 10; ++i) recording("settings-dialog");
  // Ten replies leave the latest 4, and the limit is counted per window, so the bar's single list
  // is untouched.
  EXPECT_EQ(bridge_.kept_byte_lists("settings-dialog"), 4u);
  ASSERT_TRUE(bridge_.fetch_bytes("floating-bar", bars["__quillorinBytes"].get<std::string>()));

  // Uploads: the oldest give way beyond the count or the bytes; one too large is refused.
  std::vector<std::string> tokens;
  // Nine uploads against a limit of 8 push out the first. Taking the last one then leaves seven.
  for (int i = 0; i < 9; ++i) tokens.push_back(*bridge_.put_bytes("settings-dialog", {1, 2, 3}));
  EXPECT_EQ(bridge_.stored_byte_lists("settings-dialog"), 8u);
  EXPECT_FALSE(bridge_.take_bytes("settings-dialog", tokens.front()));
  EXPECT_TRUE(bridge_.take_bytes("settings-dialog", tokens.back()));
  // Seven lists of 3 bytes are waiting. Even one of them beside this upload would make
  // kMaxUploadBytes - 2 + 3, one byte too many, so all seven are dropped.
  const std::string big = *bridge_.put_bytes("settings-dialog", std::vector<std::uint8_t>(kMaxUploadBytes - 2));
  EXPECT_EQ(bridge_.stored_byte_lists("settings-dialog"), 1u) << "the bytes bound made room";
  EXPECT_TRUE(bridge_.fetch_bytes("settings-dialog", big));
  auto refused = bridge_.put_bytes("settings-dialog", std::vector<std::uint8_t>(kMaxUploadBytes + 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the byte list is too large");

  // A closed window's lists go; the others stay.
  bridge_.drop_window("settings-dialog");
  EXPECT_EQ(bridge_.kept_byte_lists("settings-dialog") + bridge_.stored_byte_lists("settings-dialog"), 0u);
  EXPECT_EQ(bridge_.kept_byte_lists("floating-bar"), 1u);
}

TEST(PageBridgeExpiry, ATimerDropsWhatExpiredAndRunsOnlyWhileAnythingIsKept) {
  core::Env env;
  FakeApp app{env, with_app_capability()};
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // The bridge reads the time through this function, so the test moves it by adding to now. The
  // timer callback set below only notes the delay it was asked for, so the test has to call
  // expire_bytes() itself.
  PageBridge bridge(app, [&] { return now; });
  std::vector<std::chrono::milliseconds> timers;
  bridge.set_expiry_timer([&](std::chrono::milliseconds after) { timers.push_back(after); });

  const std::string first = *bridge.put_bytes("floating-bar", {1});
  now += std::chrono::seconds(30);
  const std::string second = *bridge.put_bytes("floating-bar", {2});
  EXPECT_EQ(timers, (std::vector<std::chrono::milliseconds>{std::chrono::minutes(2)})) << "one timer at a time";

  now += std::chrono::seconds(90);  // the first is two minutes old
  bridge.expire_bytes();
  EXPECT_FALSE(bridge.take_bytes("floating-bar", first));
  EXPECT_EQ(bridge.stored_byte_lists(), 1u);
  ASSERT_EQ(timers.size(), 2u);
  // The second upload is 90 seconds old and has 30 seconds left; the new timer is set one
  // millisecond beyond that.
  EXPECT_EQ(timers[1], std::chrono::seconds(30) + std::chrono::milliseconds(1));

  now += std::chrono::seconds(31);
  bridge.expire_bytes();
  EXPECT_EQ(bridge.stored_byte_lists(), 0u);
  EXPECT_EQ(timers.size(), 2u) << "nothing kept, no timer";
  EXPECT_FALSE(bridge.take_bytes("floating-bar", second));
  (void)bridge.put_bytes("floating-bar", {3});
  EXPECT_EQ(timers.size(), 3u);
}

TEST(PageBridgeText, BytesChecksumMatchesThePagesFunction) {
  // The same values stand in tests/ui/bridge.test.mjs.
  std::vector<std::uint8_t> bytes;
  for (int i = 0; i < 11; ++i) bytes.push_back(static_cast<std::uint8_t>((i * 7) & 0xff));
  // These values fix the result on both sides. The bridge refuses a returned list whose checksum
  // differs, so this function and the page's have to change together.
  EXPECT_EQ(bytes_checksum({}), "a61db31c1068eecb");
  EXPECT_EQ(bytes_checksum(bytes), "129ba5b0a70b357c");
  EXPECT_EQ(bytes_checksum(std::span(bytes).first(8)), "b2707c66f3fb50e1");
}

TEST(PageBridgeText, EventScriptsAndOrigins) {
  // The script first tests that the page's IPC object exists, so it does nothing in a page without
  // it.
  EXPECT_EQ(
      event_script("reset-position", nullptr, ""),
      R"(window.__QUILLORIN_IPC__&&window.__QUILLORIN_IPC__.deliver({"event":"reset-position","payload":null,"target":""});)");
  // A payload cannot end the script early.
  const std::string s = event_script("x", Json("</script>\"); alert(1); (\""), "floating-bar");
  // The quote in the payload is escaped with a backslash, so it cannot close the string around it,
  // and the rest stays plain data.
  EXPECT_NE(s.find(R"("payload":"</script>\"); alert(1); (\"")"), std::string::npos);
  for (const char* ok : {"quillorin://localhost/index.html", "quillorin://localhost/"})
    EXPECT_TRUE(is_app_origin_uri(ok));
  // The slash after the host is required: comparing the start without it would also admit a longer
  // host name that begins with localhost.
  for (const char* no : {"quillorin://localhost", "quillorin://localhost.evil/x", "quillorin://evil/index.html",
                         "http://localhost/", "about:blank", ""}) {
    EXPECT_FALSE(is_app_origin_uri(no)) << no;
  }
}

}  // namespace
}  // namespace quillorin::framework
