#include "language_model/rewrite_run.h"

#include <fstream>
#include <iterator>
#include <regex>
#include <stdexcept>
#include <thread>

#include "language_model/rewrite_fixture.h"

namespace quillorin::language_model {
namespace {

using namespace std::chrono_literals;

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(QUILLORIN_LANGUAGE_MODEL_FIXTURES) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(RewritePrompt, GoldensForTheFourTones) {
  EXPECT_EQ(build_rewrite_prompt(std::nullopt, std::nullopt, {}), fixture("prompt_professional_off.txt"));
  EXPECT_EQ(build_rewrite_prompt(1, " MOD ", {"Kubernetes"}), fixture("prompt_casual_mod.txt"));
  EXPECT_EQ(build_rewrite_prompt(2, "on", {}), fixture("prompt_very_casual_on.txt"));
  for (const char* mode : {"mod", "on", "off"}) {
    EXPECT_EQ(build_rewrite_prompt(3, std::string(mode), {}), fixture("prompt_drunken_sailor.txt")) << mode;
  }
  // Tone 0, 7 and 255 are Professional; an unknown or empty profanity mode is "off".
  for (std::uint8_t tone : {0, 4, 7, 255}) {
    for (const char* mode : {"yes", "", "off"}) {
      EXPECT_EQ(build_rewrite_prompt(tone, std::string(mode), {}), fixture("prompt_professional_off.txt"))
          << int(tone) << " " << mode;
    }
  }
}

TEST(RewritePrompt, DictionarySection) {
  auto section = [](std::vector<std::string> words) {
    std::string p = build_rewrite_prompt(std::nullopt, std::nullopt, std::move(words));
    return p.substr(p.rfind("\n\n## Personal Dictionary"));
  };
  EXPECT_EQ(section({}), "\n\n## Personal Dictionary (exact spellings): Quillorin");
  EXPECT_EQ(section({"quillorin", "gRPC"}), "\n\n## Personal Dictionary (exact spellings): quillorin, gRPC");
  EXPECT_EQ(section({"gRPC", "Dr. Ñúñez"}), "\n\n## Personal Dictionary (exact spellings): gRPC, Dr. Ñúñez, Quillorin");
}

TEST(RewriteSettings, TimeLimitAndModel) {
  const std::vector<std::pair<std::optional<std::uint64_t>, std::uint64_t>> limits = {
      {std::nullopt, 7000}, {0, 1000}, {250, 1000}, {5000, 5000}, {9000, 7000}};
  for (const auto& [given, want] : limits) EXPECT_EQ(rewrite_time_limit(given), want);

  core::Env env;
  env.set("QUILLORIN_REWRITE_MODEL", "gpt-4.1-nano");
  EXPECT_EQ(choose_rewrite_model(std::string(" GPT-5-NANO "), env), "gpt-5-nano");
  EXPECT_EQ(choose_rewrite_model(std::string("gpt-4o"), env), "gpt-4.1-nano");
  EXPECT_EQ(choose_rewrite_model(std::nullopt, env), "gpt-4.1-nano");
}

TEST(RewriteFallback, RetriesOnceOnNonTimeoutApiErrors) {
  struct Case {
    std::string model;
    std::string first_error;
    bool retried;
  };
  const std::vector<Case> cases = {
      {"gpt-6-luna", "REWRITE_API_MODEL_ERROR model=gpt-6-luna status=404 Not Found code=x: y", true},
      {"gpt-6-luna", "REWRITE_API_EMPTY_ERROR model=gpt-6-luna: no response choices", true},
      {"gpt-6-luna", "REWRITE_API_TIMEOUT model=gpt-6-luna timeout_ms=7000", false},
      {"gpt-6-luna", "REWRITE_API_MODEL_ERROR code=x: upstream REWRITE_BACKEND_TIMEOUT", false},
      {"gpt-6-luna", "something else", false},
      {"GPT-5-Nano", "REWRITE_API_MODEL_ERROR model=GPT-5-Nano status=500", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_error);
    std::vector<std::string> models;
    RewriteApiCall call = [&](const std::optional<std::string>&, const std::string& model, const std::string&,
                              const std::string&, std::uint64_t) -> core::Result<std::string> {
      models.push_back(model);
      if (models.size() == 1) return core::err(c.first_error);
      return std::string("retried text");
    };
    auto r = rewrite_with_model_fallback(call, std::nullopt, c.model, "p", "t", 5000);
    if (!c.retried) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.first_error);
      EXPECT_EQ(models.size(), 1u);
      continue;
    }
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(models, (std::vector<std::string>{c.model, "gpt-5-nano"}));
    EXPECT_EQ(r->text, "retried text");
    EXPECT_EQ(r->effective_model, "gpt-5-nano");
    EXPECT_TRUE(r->fallback_applied);
    EXPECT_EQ(r->fallback_reason, "primary_model_api_error");
  }

  RewriteApiCall both_fail = [](const std::optional<std::string>&, const std::string& model, const std::string&,
                                const std::string&, std::uint64_t) -> core::Result<std::string> {
    return core::err("REWRITE_API_READ_ERROR model=" + model + ": reset");
  };
  auto r = rewrite_with_model_fallback(both_fail, std::nullopt, "gpt-4.1-nano", "p", "t", 5000);
  EXPECT_EQ(r.error(),
            "REWRITE_API_READ_ERROR model=gpt-5-nano: reset fallback_from_model=gpt-4.1-nano "
            "fallback_to_model=gpt-5-nano fallback_reason=primary_model_api_error");
}

using RewriteRunTest = RewriteTest;

TEST_F(RewriteRunTest, ReplyIsPolishedAndLoggedWithItsModel) {
  env_.set("OPENAI_API_KEY", " sk-run ");
  (*state_->dictionary_words.lock().value()) = {"Kubernetes"};
  auto b = backend([](const SeenCall&) { return core::Result<std::string>("\"we ship kubernetes today period\""); });
  RewriteInputs in = inputs("we ship kubernetes today");
  in.tone = 1;
  in.profanity_mode = "mod";
  in.requested_model = "GPT-4.1-NANO";
  in.time_limit_ms = 250;
  in.frontend_dispatch_ms = 17;
  auto r = run(b, in);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "we ship kubernetes today.");

  ASSERT_EQ(calls().size(), 1u);
  const SeenCall seen = calls()[0];
  EXPECT_EQ(seen.key, "sk-run");
  EXPECT_EQ(seen.model, "gpt-4.1-nano");
  EXPECT_EQ(seen.prompt, fixture("prompt_casual_mod.txt"));
  EXPECT_EQ(seen.text, "we ship kubernetes today");
  EXPECT_EQ(seen.time_limit_ms, 1000u);

  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0],
            "info rewrite_req_id=r1 rewrite_frontend_dispatch_ms=17 rewrite_backend_start_ms=0 "
            "rewrite_http_start_ms=na rewrite_http_done_ms=na rewrite_backend_done_ms=0 "
            "rewrite_backend_outcome=backend_start");
  EXPECT_TRUE(std::regex_match(lines[1], std::regex("info rewrite_req_id=r1 rewrite_frontend_dispatch_ms=17 "
                                                    "rewrite_backend_start_ms=0 rewrite_http_start_ms=(\\d+) "
                                                    "rewrite_http_done_ms=na rewrite_backend_done_ms=\\1 "
                                                    "rewrite_backend_outcome=http_dispatch")))
      << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], std::regex("info rewrite_req_id=r1 rewrite_frontend_dispatch_ms=17 "
                                                    "rewrite_backend_start_ms=0 rewrite_http_start_ms=\\d+ "
                                                    "rewrite_http_done_ms=\\d+ rewrite_backend_done_ms=\\d+ "
                                                    "rewrite_backend_outcome=ok")))
      << lines[2];
  EXPECT_EQ(lines[3],
            "info rewrite_req_id=r1 rewrite_requested_model=gpt-4.1-nano rewrite_effective_model=gpt-4.1-nano "
            "rewrite_fallback_applied=false rewrite_fallback_reason=none");
}

TEST_F(RewriteRunTest, GuardRejectionFallsBackToThePolishedTranscript) {
  auto b = backend([](const SeenCall&) { return core::Result<std::string>("- Milk\n- Eggs\n- Bread"); });
  ::testing::internal::CaptureStderr();
  auto r = run(b, inputs("we need milk eggs and bread period"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "__QUILLORIN_SAFE_FALLBACK__:rewrite_rejected_generated_list\nwe need milk eggs and bread.");
  EXPECT_EQ(err, "[rewrite-guard] rewrite_rejected_generated_list\n");
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[2].find("rewrite_backend_outcome=ok"), std::string::npos);
}

TEST_F(RewriteRunTest, PrivacyModeSendsNothing) {
  env_.set("OPENAI_API_KEY", "sk-private");
  state_->privacy_mode.store(true);
  auto b = backend([](const SeenCall&) { return core::Result<std::string>("never"); });
  auto r = run(b, inputs("hello comma world"));
  EXPECT_EQ(r.value(), "hello, world");
  EXPECT_TRUE(calls().empty());
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("rewrite_backend_outcome=backend_start"), std::string::npos);
  EXPECT_TRUE(std::regex_search(lines[1], std::regex("rewrite_http_start_ms=na rewrite_http_done_ms=na "
                                                     "rewrite_backend_done_ms=\\d+ rewrite_backend_outcome=ok$")));
}

TEST_F(RewriteRunTest, BusyDictionaryLeavesOnlyTheProductWord) {
  (*state_->dictionary_words.lock().value()) = {"Kubernetes"};
  auto held = state_->dictionary_words.lock();
  auto b = backend([](const SeenCall&) { return core::Result<std::string>("ok then"); });
  ASSERT_TRUE(run(b, inputs("ok then")).ok());
  EXPECT_EQ(calls().at(0).prompt, fixture("prompt_professional_off.txt"));
}

TEST_F(RewriteRunTest, CallErrorsBecomeBackendErrors) {
  struct Case {
    std::string error;
    std::string reply;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"REWRITE_API_TIMEOUT model=gpt-6-luna timeout_ms=7000",
       "REWRITE_BACKEND_TIMEOUT req_id=r1 cause=REWRITE_API_TIMEOUT model=gpt-6-luna timeout_ms=7000", "timeout"},
      {"upstream exploded", "REWRITE_BACKEND_ERROR req_id=r1 cause=upstream exploded", "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    (void)activity_log::clear_activity_logs(app_->app_data_dir());
    auto b = backend([&](const SeenCall&) -> core::Result<std::string> { return core::err(c.error); });
    auto r = run(b, inputs("text"));
    EXPECT_EQ(r.error(), c.reply);
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(std::regex_search(lines[2], std::regex("rewrite_http_done_ms=(\\d+) rewrite_backend_done_ms=\\1 "
                                                       "rewrite_backend_outcome=" +
                                                       c.outcome + "$")))
        << lines[2];
    EXPECT_EQ(lines[3],
              "info rewrite_req_id=r1 rewrite_requested_model=gpt-6-luna rewrite_effective_model=gpt-6-luna "
              "rewrite_fallback_applied=false rewrite_fallback_reason=none");
  }
}

TEST_F(RewriteRunTest, EscapedFailureIsAJoinError) {
  auto b = backend([](const SeenCall&) -> core::Result<std::string> { throw std::runtime_error("boom"); });
  auto r = run(b, inputs("text"));
  EXPECT_EQ(r.error(), "REWRITE_BACKEND_ERROR req_id=r1 cause=join_error:the job failed unexpectedly");
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[2].find("rewrite_backend_outcome=error"), std::string::npos);
  EXPECT_NE(lines[3].find("rewrite_fallback_applied=false rewrite_fallback_reason=join_error"), std::string::npos);
}

TEST_F(RewriteRunTest, HardDeadlineWinsOverALateReply) {
  auto gate = std::make_shared<Gate>();  // outlives the abandoned call
  auto b = backend([gate](const SeenCall&) {
    gate->wait(5s);
    return core::Result<std::string>("late reply");
  });
  b.hard_deadline = 50ms;
  auto r = run(b, inputs("text"));
  gate->open();
  EXPECT_EQ(r.error(), "REWRITE_BACKEND_TIMEOUT req_id=r1 hard_timeout_ms=8000");
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(std::regex_search(lines[2], std::regex("rewrite_http_done_ms=(\\d+) rewrite_backend_done_ms=\\1 "
                                                     "rewrite_backend_outcome=timeout$")));
  EXPECT_EQ(lines[3],
            "info rewrite_req_id=r1 rewrite_requested_model=gpt-6-luna rewrite_effective_model=gpt-6-luna "
            "rewrite_fallback_applied=false rewrite_fallback_reason=backend_hard_timeout");
}

}  // namespace
}  // namespace quillorin::language_model
