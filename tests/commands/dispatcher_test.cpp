/*
 * Exercises the command dispatcher end to end, from an invocation with a name and a body through
 * argument decoding to the reply. A test first attaches bodies to the registry, then calls the
 * fixture's invoke, which dispatches, waits for the answer, drains the runtime and hands back an
 * Outcome. Bodies leave what they received in a record shared with the test and guarded by a
 * mutex, because async commands run on the runtime's worker. Large tables of argument cases pin
 * the accepted ranges and the exact error texts; later tests cover threads, raw bytes, records,
 * exceptions and answers given after the body has returned.
 */
#include "commands/dispatcher.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commands/builtin.h"
#include "commands/decode.h"
#include "core/build_info.h"
#include "framework/testing/fake_app.h"

namespace quillorin::commands {
namespace {

using core::Json;

// What one dispatch produced: whether the dispatcher took it, and every reply it got.
struct Outcome {
  bool handled = false;
  // Counts replies beyond the first too, so a double answer shows as 2 although `result` keeps the
  // first one.
  int replies = 0;
  // Stays empty when no reply came, either because the name was not handled or because the wait
  // ran out.
  std::optional<core::Result<Json>> result;
  std::thread::id reply_thread;

  bool ok() const { return result && result->ok(); }
  // A success and a missing reply both give "<no error>", so a comparison with an expected text
  // fails readably instead of reading an empty optional.
  std::string error() const { return result && !result->ok() ? result->error() : std::string("<no error>"); }
};

// What the fake body saw.
struct Seen {
  // Guards the fields below: an async body writes them on the worker while the test reads them on
  // its own thread.
  std::mutex mu;
  int runs = 0;
  // Holds the arguments of the latest run and is not cleared between calls, so check the run count
  // before trusting it.
  std::optional<Args> args;
  std::string window_label;
  std::thread::id thread;
};

// invoke calls drain_runtime itself; a test that dispatches by hand must arrange its own waiting.
// seen_ accumulates over a whole test, so tables compare run counts before and after a call.
class DispatcherTest : public ::testing::Test {
 protected:
  // A body that records its call and answers `reply`.
  void attach_fake(const std::string& name,
                   std::function<core::Result<Json>(const Call&, const Args&)> reply = nullptr) {
    // Tests attach several bodies under one name in turn and rely on the latest one being run.
    registry_.attach_untyped(name, [this, reply](const Call& call, const Args& args) -> core::Result<Json> {
      {
        // The lock covers the recording alone and is released before `reply` runs, so a custom
        // body may sleep, throw or start threads without holding it.
        std::lock_guard lock(seen_.mu);
        ++seen_.runs;
        seen_.args = args;
        seen_.window_label = call.window_label();
        seen_.thread = std::this_thread::get_id();
      }
      // Without a custom `reply` the body succeeds with JSON null.
      return reply ? reply(call, args) : core::Result<Json>(Json(nullptr));
    });
  }

  // Takes a ready Body, for values JSON text cannot express, such as raw bytes. Must not be called
  // while seen_.mu is held: a sync body would lock it again on this same thread.
  Outcome invoke(const std::string& name, Body body) {
    struct Slot {
      std::mutex mu;
      std::condition_variable cv;
      Outcome out;
    };
    // Shared with the reply callback, so a reply arriving after the wait has timed out still
    // writes to live memory.
    auto slot = std::make_shared<Slot>();
    framework::Invocation call;
    call.name = name;
    call.body = std::move(body);
    call.window_label = "floating-bar";
    call.reply = [slot](core::Result<Json> r) {
      std::lock_guard lock(slot->mu);
      // The first reply wins; later ones are counted but leave result and thread untouched.
      if (++slot->out.replies == 1) {
        slot->out.result = std::move(r);
        slot->out.reply_thread = std::this_thread::get_id();
      }
      slot->cv.notify_all();
    };
    bool handled = dispatcher_.dispatch(std::move(call));
    // An unhandled name gets no reply, and waiting for one would cost the full ten seconds. For a
    // sync command the predicate already holds, so the wait returns at once.
    if (handled) {
      std::unique_lock lock(slot->mu);
      // The limit turns a lost reply into a failed expectation with `replies` at 0 rather than a
      // hung test.
      slot->cv.wait_for(lock, std::chrono::seconds(10), [&] { return slot->out.replies > 0; });
    }
    // Runs with slot->mu released: a second reply from the worker needs that mutex, and holding it
    // here would block the very task being waited for.
    drain_runtime();
    std::lock_guard lock(slot->mu);
    Outcome out = slot->out;
    out.handled = handled;
    return out;
  }

  // Parsing keeps the kind of number as written, so 100 arrives as an integer and 100.0 as
  // floating point, a difference the refusal table depends on.
  Outcome invoke(const std::string& name, const char* args_json) { return invoke(name, Body(Json::parse(args_json))); }

  // The runtime has one worker: once a marker task has run, every task spawned before it has ended,
  // so a second reply would already have been counted.
  void drain_runtime() {
    std::promise<void> done;
    auto f = done.get_future();
    runtime_.spawn([&] { done.set_value(); });
    f.wait_for(std::chrono::seconds(10));
  }

  // Locks seen_.mu, which is not recursive, so call it before taking that lock in a test, not
  // after.
  int runs() {
    std::lock_guard lock(seen_.mu);
    return seen_.runs;
  }

  // Members are built in declaration order: app_ needs env_, and dispatcher_ needs the registry,
  // app, state and runtime above it.
  core::Env env_;
  framework::testing::FakeApp app_{env_};
  std::shared_ptr<state::AppState> state_ = state::AppState::create();
  Registry registry_;
  // drain_runtime depends on the single worker. With two, the marker could finish while an earlier
  // task was still running on the other.
  core::Runtime runtime_{1, 1};
  Dispatcher dispatcher_{registry_, app_, state_, runtime_};
  Seen seen_;
};

// ---- Accepted values reach the body in their decoded form.

struct AcceptCase {
  const char* command;
  const char* args;
  // Null when it is enough that the call succeeds and the body runs once.
  std::function<void(const Args&)> check;
};

// Walks the accepting side of each limit, such as 255 for a byte and both ends of i32, and shows
// that an optional argument decodes the same whether it is absent or null.
TEST_F(DispatcherTest, AcceptedArgumentsReachTheBodyDecoded) {
  const std::vector<AcceptCase> cases = {
      {"get_effective_work_bottom", R"({"monX": -5, "monY": 0})",
       [](const Args& a) {
         EXPECT_EQ(a.i32("monX"), -5);
         EXPECT_EQ(a.i32("monY"), 0);
       }},
      {"get_monitor_work_area", R"({"monX": 2147483647, "monY": -2147483648})",
       [](const Args& a) {
         EXPECT_EQ(a.i32("monX"), 2147483647);
         // Written as a subtraction because 2147483648 does not fit a 32-bit int, so -2147483648
         // would be the negation of a wider literal.
         EXPECT_EQ(a.i32("monY"), -2147483647 - 1);
       }},
      {"open_settings_dialog",
       R"({"label": "settings-dialog", "kind": "main", "mode": null, "width": 320.5, "height": 440})",
       [](const Args& a) {
         EXPECT_EQ(a.string("label"), "settings-dialog");
         EXPECT_EQ(a.opt_string("mode"), std::nullopt);
         EXPECT_DOUBLE_EQ(a.number("width"), 320.5);
         // The JSON holds the integer 440; a floating-point argument takes integers, whereas an
         // integer argument refuses 440.0.
         EXPECT_DOUBLE_EQ(a.number("height"), 440.0);
         EXPECT_EQ(a.opt_byte("toolSlot"), std::nullopt);
       }},
      {"open_settings_dialog",
       R"({"label": "settings-dialog-tool-1", "kind": "theme", "mode": "x", "width": 260, "height": 430, "toolSlot": 255})",
       [](const Args& a) {
         EXPECT_EQ(a.opt_string("mode"), std::optional<std::string>("x"));
         // 255 is the largest byte; 256 is in the refusal table.
         EXPECT_EQ(a.opt_byte("toolSlot"), std::optional<std::uint8_t>(255));
       }},
      {"append_history", R"({"text": "hi"})",
       [](const Args& a) { EXPECT_EQ(a.opt_count("durationMs"), std::nullopt); }},
      {"append_history", R"({"text": "hi", "durationMs": null})",
       [](const Args& a) { EXPECT_EQ(a.opt_count("durationMs"), std::nullopt); }},
      {"append_history", R"({"text": "hi", "durationMs": 1500})",
       [](const Args& a) { EXPECT_EQ(a.opt_count("durationMs"), std::optional<std::uint64_t>(1500)); }},
      {"compact_activity_logs", R"({"maxEntries": 18446744073709551615})",
       [](const Args& a) { EXPECT_EQ(a.count("maxEntries"), 18446744073709551615ull); }},
      {"compact_activity_logs", R"({"maxEntries": 0})", [](const Args& a) { EXPECT_EQ(a.count("maxEntries"), 0u); }},
      {"show_settings_and_reflow_tools", R"({"toolLabels": [], "detachedLabels": ["settings-dialog-tool-2"]})",
       [](const Args& a) {
         // An empty list is a valid value, distinct from a missing one.
         EXPECT_TRUE(a.string_list("toolLabels").empty());
         EXPECT_EQ(a.string_list("detachedLabels"), std::vector<std::string>{"settings-dialog-tool-2"});
       }},
      {"transcribe_audio", R"({"wavBytes": [0, 255, 7], "language": "en"})",
       [](const Args& a) {
         EXPECT_EQ(a.bytes("wavBytes"), (std::vector<std::uint8_t>{0, 255, 7}));
       }},
      {"transcribe_audio", R"({"wavBytes": [], "language": "auto"})",
       [](const Args& a) { EXPECT_TRUE(a.bytes("wavBytes").empty()); }},
      {"start_recording", R"({})",
       [](const Args& a) {
         // An empty object suffices for a command whose arguments are all optional.
         EXPECT_EQ(a.opt_string("deviceName"), std::nullopt);
         EXPECT_EQ(a.opt_string("language"), std::nullopt);
       }},
      {"set_settings_open", R"({"open": false, "state": true})",
       [](const Args& a) { EXPECT_FALSE(a.boolean("open")); }},
      // Members nobody asks for, "app" and "state" among them, are ignored.
      {"check_setup", R"({"app": 1, "state": {"privacy_mode": true}})", nullptr},
      {"load_history", R"([1, 2, 3])", nullptr},
      {"load_history", R"("whatever")", nullptr},
  };
  for (const AcceptCase& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    attach_fake(c.command);
    // The counter runs on through the table, so the check below is for one more run than here, not
    // for a fixed number.
    int before = runs();
    Outcome out = invoke(c.command, c.args);
    ASSERT_TRUE(out.handled);
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out.replies, 1);
    EXPECT_EQ(runs(), before + 1);
    // Taken after runs(), which locks the same mutex. The assertions above have established that
    // the body ran, so `args` is filled.
    std::lock_guard lock(seen_.mu);
    if (c.check) c.check(*seen_.args);
  }
}

// ---- Refused values: the body never runs, the text names command and key, never the value.

struct RefuseCase {
  const char* command;
  const char* args;
  const char* key;      // the key the text must name
  const char* message;  // expected text after "invalid args `KEY` for command `CMD`: "
  const char* hidden;   // a value the text must not repeat (nullptr: none)
};

// Distinguishes a required key that is absent ("missing required key") from one that is null
// ("invalid type: null"). The number's form matters as well as its value: 1e2 equals 100 but is
// refused for an i32.
TEST_F(DispatcherTest, RefusedArgumentsFailBeforeTheBodyRuns) {
  // One past the u64 maximum, 18446744073709551616, no longer fits an integer when parsed, so its
  // row expects the floating-point message rather than "out of range".
  const std::vector<RefuseCase> cases = {
      {"get_effective_work_bottom", R"({"monX": 2147483648, "monY": 0})", "monX",
       "invalid value: integer out of range, expected i32", "2147483648"},
      {"get_effective_work_bottom", R"({"monX": -2147483649, "monY": 0})", "monX",
       "invalid value: integer out of range, expected i32", "2147483649"},
      {"get_effective_work_bottom", R"({"monX": 100.0, "monY": 0})", "monX",
       "invalid type: floating point, expected i32", "100"},
      {"get_effective_work_bottom", R"({"monX": 1e2, "monY": 0})", "monX", "invalid type: floating point, expected i32",
       nullptr},
      {"get_effective_work_bottom", R"({"monX": "5", "monY": 0})", "monX", "invalid type: string, expected i32",
       nullptr},
      {"get_effective_work_bottom", R"({"monX": null, "monY": 0})", "monX", "invalid type: null, expected i32",
       nullptr},
      {"get_effective_work_bottom", R"({"monX": 1})", "monY",
       "command get_effective_work_bottom missing required key monY", nullptr},
      {"append_history", R"({"text": "hi", "durationMs": 1500.5})", "durationMs",
       "invalid type: floating point, expected u64", "1500"},
      {"append_history", R"({"text": "hi", "durationMs": -1})", "durationMs",
       "invalid value: negative integer, expected u64", nullptr},
      {"append_history", R"({"durationMs": 5})", "text", "command append_history missing required key text", nullptr},
      {"append_history", R"({"text": null})", "text", "invalid type: null, expected a string", nullptr},
      {"compact_activity_logs", R"({"maxEntries": -1})", "maxEntries", "invalid value: negative integer, expected u64",
       nullptr},
      {"compact_activity_logs", R"({"maxEntries": null})", "maxEntries", "invalid type: null, expected u64", nullptr},
      {"compact_activity_logs", R"({"maxEntries": 18446744073709551616})", "maxEntries",
       "invalid type: floating point, expected u64", nullptr},
      {"load_activity_logs", R"({"limit": 2.5})", "limit", "invalid type: floating point, expected u64", nullptr},
      {"open_settings_dialog", R"({"label": "l", "kind": "k", "width": 1, "height": 2, "toolSlot": 256})", "toolSlot",
       "invalid value: integer out of range, expected u8", "256"},
      {"open_settings_dialog", R"({"label": "l", "kind": "k", "width": 1, "height": 2, "toolSlot": 3.0})", "toolSlot",
       "invalid type: floating point, expected u8", nullptr},
      {"open_settings_dialog", R"({"label": "l", "kind": "k", "width": 1, "height": 2, "toolSlot": -1})", "toolSlot",
       "invalid value: negative integer, expected u8", nullptr},
      {"open_settings_dialog", R"({"label": "l", "kind": "k", "width": null, "height": 2})", "width",
       "invalid type: null, expected f64", nullptr},
      {"open_settings_dialog", R"({"label": "l", "kind": "k", "width": "320", "height": 2})", "width",
       "invalid type: string, expected f64", "320"},
      {"open_settings_dialog", R"({"label": "l", "kind": "k", "mode": 5, "width": 1, "height": 2})", "mode",
       "invalid type: integer, expected a string or null", nullptr},
      {"set_no_activate", R"({"noActivate": 1})", "noActivate", "invalid type: integer, expected a boolean", nullptr},
      {"set_no_activate", R"({"noActivate": "sk-secret-value"})", "noActivate",
       "invalid type: string, expected a boolean", "sk-secret"},
      {"show_settings_and_reflow_tools", R"({"toolLabels": ["a", 2], "detachedLabels": []})", "toolLabels",
       "invalid type: integer at index 1, expected a string", nullptr},
      {"show_settings_and_reflow_tools", R"({"toolLabels": "a", "detachedLabels": []})", "toolLabels",
       "invalid type: string, expected a sequence of strings", nullptr},
      {"save_dictionary", R"({"words": null})", "words", "invalid type: null, expected a sequence of strings", nullptr},
      {"transcribe_audio", R"({"wavBytes": [1, 2, 300], "language": "en"})", "wavBytes",
       "invalid value: integer out of range at index 2, expected u8", "300"},
      {"transcribe_audio", R"({"wavBytes": [1.5], "language": "en"})", "wavBytes",
       "invalid type: floating point at index 0, expected u8", nullptr},
      {"transcribe_audio", R"({"wavBytes": {"0": 1}, "language": "en"})", "wavBytes",
       "invalid type: map, expected a sequence of bytes (0 to 255)", nullptr},
      {"transcribe_audio", R"({"language": "en"})", "wavBytes",
       "command transcribe_audio missing required key wavBytes", nullptr},
      // Decoding stops at the first bad argument: only `timestamp` is reported.
      {"delete_history_entry", R"({})", "timestamp", "command delete_history_entry missing required key timestamp",
       nullptr},
      // The other arguments' values are not repeated either.
      {"rewrite_transcript", R"({"rawTranscript": "private words", "tone": 256})", "tone",
       "invalid value: integer out of range, expected u8", "private"},
      {"append_history", R"([1, 2])", "text", "invalid type: sequence, expected a map of arguments", nullptr},
  };
  for (const RefuseCase& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    attach_fake(c.command);
    int before = runs();
    Outcome out = invoke(c.command, c.args);
    // A refusal still counts as handled; the error travels through the reply, not through
    // dispatch's return value.
    ASSERT_TRUE(out.handled);
    EXPECT_EQ(out.replies, 1);
    EXPECT_EQ(out.error(), invalid_args_text(c.command, c.key, c.message));
    EXPECT_EQ(runs(), before) << "the body ran";
    if (c.hidden != nullptr) {
      // A substring search also catches partial leaks: "1500" finds both 1500.5 and a truncated
      // 1500, and "2147483649" is found with or without its minus sign.
      EXPECT_EQ(out.error().find(c.hidden), std::string::npos) << out.error();
    }
  }
}

// Spells the full texts out literally. The other tests build their expectation with
// invalid_args_text, so a change in that helper's wording would pass them unnoticed.
TEST_F(DispatcherTest, InvalidArgumentTextNamesCommandAndKey) {
  attach_fake("append_history");
  EXPECT_EQ(invoke("append_history", R"({"text": "x", "durationMs": 1500.5})").error(),
            "invalid args `durationMs` for command `append_history`: invalid type: floating point, expected u64");
  EXPECT_EQ(invoke("append_history", R"({})").error(),
            "invalid args `text` for command `append_history`: command append_history missing required key text");
}

TEST_F(DispatcherTest, ByteListAcceptsTheBridgeBinaryValue) {
  attach_fake("transcribe_audio_cloud_us");
  Json args = Json::object();
  // JSON text has no binary type, so the value is built in code and passed as a Body. It must
  // decode to the same byte vector as a list of numbers would.
  args["wavBytes"] = Json::binary({82, 73, 70, 70});
  args["language"] = "en";
  Outcome out = invoke("transcribe_audio_cloud_us", Body(args));
  ASSERT_TRUE(out.ok()) << out.error();
  std::lock_guard lock(seen_.mu);
  EXPECT_EQ(seen_.args->bytes("wavBytes"), (std::vector<std::uint8_t>{82, 73, 70, 70}));
}

TEST_F(DispatcherTest, RawByteBodyFailsForCommandsWithArgumentsOnly) {
  attach_fake("append_history");
  attach_fake("load_activity_logs");
  attach_fake("load_history");
  // The whole body is bytes here, unlike the previous test, where one member of an object is
  // binary.
  const Body raw = std::vector<std::uint8_t>{1, 2, 3};

  Outcome with_required = invoke("append_history", raw);
  EXPECT_EQ(with_required.error(),
            invalid_args_text("append_history", "text",
                              "the call carried raw bytes where a value for key text was expected"));
  // Raw bytes are an error even when the command's argument is optional; they are not treated as
  // an absent value.
  Outcome only_optional = invoke("load_activity_logs", raw);
  EXPECT_NE(only_optional.error().find("`limit`"), std::string::npos) << only_optional.error();
  EXPECT_NE(only_optional.error().find("raw bytes"), std::string::npos);
  EXPECT_EQ(runs(), 0);

  // With no arguments to decode, the body's form does not matter and the command runs.
  Outcome without_args = invoke("load_history", raw);
  EXPECT_TRUE(without_args.ok()) << without_args.error();
  EXPECT_EQ(runs(), 1);
}

TEST_F(DispatcherTest, RecordsGoThroughTheirAttachedReaders) {
  attach_fake("save_config");
  attach_fake("save_api_keys");
  attach_fake("insert_text");
  // Atomic because arguments of an async command may be decoded on the worker rather than on the
  // test's thread.
  std::atomic<int> reads{0};
  // The reader's result type must be the one later asked for with record<std::string>. For
  // {"language": "en"} size() is 1, giving "config with 1 members".
  registry_.attach_record<std::string>("AppConfig", [&](const Json& v) -> core::Result<std::string> {
    ++reads;
    if (!v.is_object()) return core::err("invalid type: " + std::string(v.type_name()) + ", expected struct AppConfig");
    return std::string("config with ") + std::to_string(v.size()) + " members";
  });
  registry_.attach_record<std::string>("InsertTextOptions", [&](const Json&) -> core::Result<std::string> {
    ++reads;
    return std::string("options");
  });

  Outcome ok = invoke("save_config", R"({"config": {"language": "en"}})");
  ASSERT_TRUE(ok.ok()) << ok.error();
  {
    // Scoped so the lock is gone before the next invoke, whose body would need it.
    std::lock_guard lock(seen_.mu);
    EXPECT_EQ(seen_.args->record<std::string>("config"), "config with 1 members");
  }
  // Null for a required record goes to the reader, whose own message appears after the standard
  // prefix. An absent key gets the missing-key text instead.
  EXPECT_EQ(invoke("save_config", R"({"config": null})").error(),
            invalid_args_text("save_config", "config", "invalid type: null, expected struct AppConfig"));
  EXPECT_EQ(invoke("save_config", R"({})").error(),
            invalid_args_text("save_config", "config", "command save_config missing required key config"));
  // No reader attached yet: an invalid-argument error, not a crash.
  EXPECT_EQ(invoke("save_api_keys", R"({"keys": {}})").error(),
            invalid_args_text("save_api_keys", "keys", "no reader attached for record ApiKeys"));

  // A reader that throws refuses the argument like one that reports its failure.
  registry_.attach_record<std::string>(
      "ApiKeys", [](const Json& v) -> core::Result<std::string> { return v.at("deepgram").get<std::string>(); });
  // The reader asks for a string where the JSON holds 5, so get throws inside it.
  Outcome thrown = invoke("save_api_keys", R"({"keys": {"deepgram": 5}})");
  // rfind from position 0 tests for a prefix; what follows is the exception's own wording, which
  // is left open.
  EXPECT_EQ(thrown.error().rfind(invalid_args_text("save_api_keys", "keys", "invalid value: "), 0), 0u)
      << thrown.error();
  EXPECT_EQ(thrown.replies, 1);

  // Cleared because the AppConfig reader has counted its calls above.
  reads = 0;
  for (const char* absent : {R"({"text": "t"})", R"({"text": "t", "options": null})"}) {
    ASSERT_TRUE(invoke("insert_text", absent).ok());
    std::lock_guard lock(seen_.mu);
    EXPECT_EQ(seen_.args->opt_record<std::string>("options"), nullptr) << absent;
  }
  // Absent and null both yield nullptr without calling the reader.
  EXPECT_EQ(reads, 0);
  // A record's shape is left to its reader: this one takes anything, so even an array is accepted.
  ASSERT_TRUE(invoke("insert_text", R"({"text": "t", "options": [true, null]})").ok());
  std::lock_guard lock(seen_.mu);
  ASSERT_NE(seen_.args->opt_record<std::string>("options"), nullptr);
  EXPECT_EQ(*seen_.args->opt_record<std::string>("options"), "options");
}

// The body is attached with a typed parameter, and a failed decode of `open` must stop it before
// it touches the flag. The later call with true shows that the body does change the same state the
// fixture holds.
TEST_F(DispatcherTest, SetSettingsOpenWithoutOpenLeavesStateAlone) {
  registry_.attach("set_settings_open", [](const Call& call, bool open) -> core::Result<Json> {
    call.state()->settings_open.exchange(open);
    return Json(nullptr);
  });
  Outcome out = invoke("set_settings_open", R"({})");
  EXPECT_EQ(out.error(),
            invalid_args_text("set_settings_open", "open", "command set_settings_open missing required key open"));
  EXPECT_FALSE(state_->settings_open.load());
  EXPECT_TRUE(invoke("set_settings_open", R"({"open": true})").ok());
  EXPECT_TRUE(state_->settings_open.load());
}

TEST_F(DispatcherTest, UnknownNamesAreNotHandled) {
  // Attached so that a match ignoring case or spaces would run a body and be noticed.
  attach_fake("quit_app");
  for (const char* name : {"QUIT_APP", "Quit_App", "quit_app ", " quit_app", "nope", ""}) {
    Outcome out = invoke(name, R"({})");
    EXPECT_FALSE(out.handled) << '"' << name << '"';
    // Unhandled means no reply at all, so the not-found answer is left to dispatch's caller.
    EXPECT_EQ(out.replies, 0) << name;
  }
  EXPECT_EQ(runs(), 0);
  EXPECT_EQ(command_not_found_text("nope"), "command nope not found");
}

// Contrast with an unknown name: a command in the table is taken even when nothing is attached,
// and the not-found text then arrives as its one reply.
TEST_F(DispatcherTest, TableNameWithoutBodyAnswersNotFound) {
  for (const char* name : {"load_history", "load_config"}) {  // one sync, one async
    Outcome out = invoke(name, R"({})");
    EXPECT_TRUE(out.handled) << name;
    EXPECT_EQ(out.replies, 1) << name;
    EXPECT_EQ(out.error(), command_not_found_text(name));
  }
}

TEST_F(DispatcherTest, SyncRunsOnTheCallingThreadAsyncAsATask) {
  attach_fake("load_history");
  attach_fake("load_dictionary");
  Outcome sync = invoke("load_history", R"({})");
  {
    std::lock_guard lock(seen_.mu);
    EXPECT_EQ(seen_.thread, std::this_thread::get_id());
    EXPECT_EQ(seen_.window_label, "floating-bar");
  }
  EXPECT_EQ(sync.reply_thread, std::this_thread::get_id());

  Outcome async = invoke("load_dictionary", R"({})");
  ASSERT_TRUE(async.ok());
  std::lock_guard lock(seen_.mu);
  EXPECT_NE(seen_.thread, std::this_thread::get_id());
  EXPECT_EQ(seen_.window_label, "floating-bar");
  // The async reply comes from the thread that ran the body, without a hop back to the caller.
  EXPECT_EQ(async.reply_thread, seen_.thread);
}

TEST_F(DispatcherTest, SyncReplyIsAnsweredBeforeDispatchReturns) {
  attach_fake("get_usage_stats");
  int replies = 0;
  framework::Invocation call;
  call.name = "get_usage_stats";
  // A plain int is enough because the reply runs on this thread inside dispatch. There is
  // deliberately no wait before the check, unlike in invoke.
  call.reply = [&](core::Result<Json>) { ++replies; };
  EXPECT_TRUE(dispatcher_.dispatch(std::move(call)));
  EXPECT_EQ(replies, 1);
}

TEST_F(DispatcherTest, AsyncRejectionMatchesSyncRejection) {
  attach_fake("set_privacy_mode");  // async
  attach_fake("set_no_activate");   // sync
  Outcome async = invoke("set_privacy_mode", R"({"enabled": 1})");
  Outcome sync = invoke("set_no_activate", R"({"noActivate": 1})");
  EXPECT_EQ(async.error(),
            invalid_args_text("set_privacy_mode", "enabled", "invalid type: integer, expected a boolean"));
  EXPECT_EQ(sync.error(),
            invalid_args_text("set_no_activate", "noActivate", "invalid type: integer, expected a boolean"));
  // Async arguments are decoded inside the task, so even a refusal reaches the caller from the
  // worker.
  EXPECT_NE(async.reply_thread, std::this_thread::get_id()) << "rejected from the task";
  EXPECT_EQ(async.replies, 1);
  EXPECT_EQ(runs(), 0);
}

TEST_F(DispatcherTest, BodyOutcomesAreAnsweredOnceAndUnchanged) {
  struct Case {
    const char* command;
    std::function<core::Result<Json>(const Call&)> body;
    // Set when a success is expected; when empty, `error` holds the expected text.
    std::optional<Json> value;
    std::string error;
  };
  // Returned errors pass through word for word. A thrown std::exception gets the command's name
  // and its what() text; any other thrown value, such as 42, has no text to add.
  const std::vector<Case> cases = {
      {"rewrite_transcript",
       [](const Call&) -> core::Result<Json> { return core::err("REWRITE_BACKEND_TIMEOUT req_id=r1 timeout_ms=10"); },
       std::nullopt, "REWRITE_BACKEND_TIMEOUT req_id=r1 timeout_ms=10"},
      {"load_history",
       [](const Call&) -> core::Result<Json> {
         return Json::array({1, 2});
       },
       Json::array({1, 2}), ""},
      {"stop_recording",
       [](const Call&) -> core::Result<Json> {
         return Json::binary({1, 2});
       },
       Json::binary({1, 2}), ""},
      {"get_usage_stats", [](const Call&) -> core::Result<Json> { throw std::runtime_error("disk on fire"); },
       std::nullopt, "command `get_usage_stats` failed: disk on fire"},
      {"list_input_devices", [](const Call&) -> core::Result<Json> { throw 42; }, std::nullopt,
       "command `list_input_devices` failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    registry_.attach_untyped(c.command, [body = c.body](const Call& call, const Args&) { return body(call); });
    // The member is there for rewrite_transcript, which needs it; the other commands ignore it.
    Outcome out = invoke(c.command, R"({"rawTranscript": "x"})");
    EXPECT_TRUE(out.handled);
    EXPECT_EQ(out.replies, 1);
    if (c.value) {
      ASSERT_TRUE(out.ok()) << out.error();
      EXPECT_EQ(out.result->value(), *c.value);
    } else {
      EXPECT_EQ(out.error(), c.error);
    }
  }
}

TEST_F(DispatcherTest, ManyAsyncCallsEachAnswerOnce) {
  // Echoes its argument, so a reply delivered to the wrong call shows up as a wrong number.
  attach_fake("local_polish_transcript",
              [](const Call&, const Args& args) -> core::Result<Json> { return Json(args.string("rawTranscript")); });
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> replies(50, 0);
  int total = 0;
  for (int i = 0; i < 50; ++i) {
    framework::Invocation call;
    call.name = "local_polish_transcript";
    call.body = Json{{"rawTranscript", std::to_string(i)}};
    // `i` is captured by value because the loop moves on before the worker answers; the counters
    // are shared by reference and guarded by mu.
    call.reply = [&, i](core::Result<Json> r) {
      std::lock_guard lock(mu);
      EXPECT_TRUE(r.ok());
      if (r.ok()) {
        EXPECT_EQ(r.value(), Json(std::to_string(i)));
      }
      ++replies[i];
      ++total;
      cv.notify_all();
    };
    ASSERT_TRUE(dispatcher_.dispatch(std::move(call)));
  }
  {
    std::unique_lock lock(mu);
    // Compares with >= so that a surplus reply cannot make the wait miss its end.
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return total >= 50; });
  }
  // Lets a late duplicate be counted before the check, and runs without mu because the callbacks
  // need it.
  drain_runtime();
  std::lock_guard lock(mu);
  EXPECT_EQ(total, 50);
  // The total alone could hide one call answered twice and another not at all.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(replies[i], 1) << i;
}

TEST_F(DispatcherTest, BuiltinBodies) {
  attach_builtin_commands(registry_);
  Outcome quit = invoke("quit_app", R"({"ignored": true})");
  ASSERT_TRUE(quit.ok()) << quit.error();
  EXPECT_EQ(quit.result->value(), Json(nullptr));
  // The fake app records the exit code instead of ending the process, so the test can go on.
  EXPECT_EQ(app_.exit_code(), std::optional<int>(0));

  Outcome id = invoke("get_build_fingerprint", R"({})");
  ASSERT_TRUE(id.ok()) << id.error();
  ASSERT_TRUE(id.result->value().is_string());
  const std::string text = id.result->value().get<std::string>();
  EXPECT_EQ(text, core::build_id());
  // Eight lowercase hex digits, a dash and ten decimal digits, for example 0a1b2c3d-1234567890.
  EXPECT_TRUE(std::regex_match(text, std::regex("^[0-9a-f]{8}-[0-9]{10}$"))) << text;
}

}  // namespace
}  // namespace quillorin::commands

namespace quillorin::commands {
namespace {

// A body that takes its answer for later is answered exactly once: by its Reply, by the error it
// returns or throws before answering, or, when every copy of the Reply goes unanswered, by an error.
TEST_F(DispatcherTest, AnswersTakenForLaterComeOnceWhateverTheBodyDoes) {
  struct Case {
    const char* name;
    std::function<core::Result<Json>(const Call&)> body;
    core::Result<Json> want;
  };
  const std::vector<Case> cases = {
      {"answered from another thread after the body returned",
       [](const Call& call) -> core::Result<Json> {
         // The delay lets the body return first, so the answer arrives with no body running. The
         // thread holds its own copy of the Reply, which keeps it from counting as dropped.
         std::thread([reply = call.answer_later()] {
           std::this_thread::sleep_for(std::chrono::milliseconds(20));
           reply(Json("late"));
         }).detach();
         // Once the answer has been taken, a successful return value is discarded.
         return Json("ignored");
       },
       Json("late")},
      {"an error returned after taking the answer",
       [](const Call& call) -> core::Result<Json> {
         // The Reply is destroyed unanswered on return, yet the returned error must win over the
         // "ended without an answer" text.
         Reply reply = call.answer_later();
         return core::err("refused");
       },
       core::err("refused")},
      {"an answer, then a throw",
       [](const Call& call) -> core::Result<Json> {
         // The answer has already gone out, so the exception that follows must not produce a
         // second one.
         call.answer_later()(Json(1));
         throw std::runtime_error("after");
       },
       Json(1)},
      {"a Reply dropped without an answer",
       [](const Call& call) -> core::Result<Json> {
         (void)call.answer_later();
         // This null is not used as the answer either; the dropped Reply turns the call into an
         // error.
         return Json(nullptr);
       },
       core::err("command `load_dictionary` ended without an answer")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Capturing the case by reference works because invoke waits for the reply within the same
    // iteration.
    attach_fake("load_dictionary", [&c](const Call& call, const Args&) { return c.body(call); });
    Outcome out = invoke("load_dictionary", R"({})");
    EXPECT_EQ(out.replies, 1);
    // Stops here if no reply came, since the lines below read through the optional.
    ASSERT_TRUE(out.result.has_value());
    EXPECT_EQ(out.result->ok(), c.want.ok());
    if (c.want.ok()) {
      EXPECT_EQ(out.result->value(), c.want.value());
    } else {
      EXPECT_EQ(out.result->error(), c.want.error());
    }
  }
}

}  // namespace
}  // namespace quillorin::commands
