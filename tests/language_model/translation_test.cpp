#include "language_model/translation.h"

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "language_model/rewrite_fixture.h"

namespace quillorin::language_model {
namespace {

using namespace std::chrono_literals;

struct SeenTranslation {
  std::optional<std::string> key;
  std::string model, source, target, text;
  std::uint64_t t = 0;
};

class TranslationTest : public ::testing::Test {
 protected:
  // Answers the n-th call (from 0) with answers[n]; a call past the list answers "extra".
  TranslateBackend backend(std::vector<std::function<core::Result<std::string>()>> answers) {
    TranslateBackend b;
    b.env = &env_;
    b.runtime = &runtime_;
    b.call = [this, answers = std::move(answers)](const std::optional<std::string>& key, const std::string& model,
                                                  const std::string& source, const std::string& target,
                                                  const std::string& text, std::uint64_t t) {
      std::size_t n;
      {
        std::lock_guard lock(mu_);
        n = seen_.size();
        seen_.push_back({key, model, source, target, text, t});
      }
      if (n < answers.size()) return answers[n]();
      return core::Result<std::string>("extra");
    };
    return b;
  }
  static std::function<core::Result<std::string>()> text(std::string s) {
    return [s] { return core::Result<std::string>(s); };
  }
  static std::function<core::Result<std::string>()> error(std::string s) {
    return [s]() -> core::Result<std::string> { return core::err(s); };
  }
  static core::Result<TranslationResult> translate(const TranslateBackend& b, const std::string& input,
                                                   const std::string& source, const std::string& target,
                                                   const std::optional<std::string>& model,
                                                   std::optional<std::uint64_t> timeout) {
    return settle<TranslationResult>(
        [&](TranslateDone done) { translate_transcript(b, input, source, target, model, timeout, done); });
  }
  std::vector<SeenTranslation> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  core::Env env_;
  std::mutex mu_;
  std::vector<SeenTranslation> seen_;
  // Last, so that it drains before what its calls touch goes.
  core::Runtime runtime_{2, 2};
};

TEST_F(TranslationTest, NothingToTranslateAsksNoModel) {
  auto b = backend({});
  struct Case {
    std::string input, source, target;
    std::string text;
  };
  const std::vector<Case> cases = {
      {" \n ", "en", "de", ""},
      {"  hello  ", " EN ", "en", "hello"},
      {" hello", "", "de", "hello"},
      {"hello ", "en", " ", "hello"},
  };
  for (const Case& c : cases) {
    auto r = translate(b, c.input, c.source, c.target, std::nullopt, std::nullopt);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(to_json(*r).dump(),
              core::Json({{"text", c.text}, {"effective_model", "none"}, {"fallback_applied", false}}).dump());
  }
  EXPECT_TRUE(seen().empty());
}

TEST_F(TranslationTest, ModelLimitAndArgumentsOfTheCall) {
  env_.set("OPENAI_API_KEY", " sk-t ");
  struct Case {
    std::optional<std::string> model;
    std::optional<std::uint64_t> timeout;
    std::string want_model;
    std::uint64_t want_t;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "gpt-6-luna", 7000},
      {"gpt-4o-mini", 0, "gpt-6-luna", 1000},
      {"gpt-5-mini", 20000, "gpt-5.4-mini", 7000},
      {"nonsense", 2500, "gpt-6-luna", 2500},
  };
  for (const Case& c : cases) {
    seen_.clear();
    auto r = translate(backend({text("  Hallo  ")}), " hello ", " AUTO", "De ", c.model, c.timeout);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->text, "  Hallo  ");
    EXPECT_EQ(r->effective_model, c.want_model);
    EXPECT_FALSE(r->fallback_applied);
    ASSERT_EQ(seen().size(), 1u);
    const SeenTranslation s = seen()[0];
    EXPECT_EQ(s.key, "sk-t");
    EXPECT_EQ(s.model, c.want_model);
    EXPECT_EQ(s.source, "auto");
    EXPECT_EQ(s.target, "de");
    EXPECT_EQ(s.text, "hello");
    EXPECT_EQ(s.t, c.want_t);
  }
}

TEST_F(TranslationTest, RetryRules) {
  struct Case {
    std::optional<std::string> model;
    std::vector<std::function<core::Result<std::string>()>> answers;
    std::size_t calls;
    std::string error;  // empty: success from the retry
  };
  const std::vector<Case> cases = {
      {std::nullopt, {error("TRANSLATE_API_MODEL_ERROR model=gpt-6-luna status=500 x"), text("Hallo")}, 2, ""},
      {std::nullopt, {error("TRANSLATE_API_PARSE_ERROR model=gpt-6-luna: x"), text("Hallo")}, 2, ""},
      {std::nullopt, {error("TRANSLATE_API_CLIENT_BUILD_ERROR model=gpt-6-luna: x"), text("Hallo")}, 2, ""},
      {std::nullopt,
       {error("TRANSLATE_API_TIMEOUT model=gpt-6-luna timeout_ms=7000")},
       1,
       "TRANSLATE_API_TIMEOUT model=gpt-6-luna timeout_ms=7000"},
      {std::string("GPT-5-NANO"),
       {error("TRANSLATE_API_READ_ERROR model=gpt-5-nano: x")},
       1,
       "TRANSLATE_API_READ_ERROR model=gpt-5-nano: x"},
      {std::nullopt, {error("weird")}, 1, "weird"},
      {std::nullopt,
       {error("TRANSLATE_API_EMPTY_ERROR model=gpt-6-luna: e1"), error("TRANSLATE_API_REQUEST_ERROR e2")},
       2,
       "TRANSLATE_API_REQUEST_ERROR e2 fallback_from_model=gpt-6-luna fallback_to_model=gpt-5-nano"},
      {std::nullopt,
       {[]() -> core::Result<std::string> { throw std::runtime_error("x"); }},
       1,
       "TRANSLATE_API_REQUEST_ERROR model=gpt-6-luna: join_error:the job failed unexpectedly"},
      {std::nullopt,
       {error("TRANSLATE_API_MODEL_ERROR x"), []() -> core::Result<std::string> { throw std::runtime_error("x"); }},
       2,
       "TRANSLATE_API_REQUEST_ERROR model=gpt-5-nano: join_error:the job failed unexpectedly"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    seen_.clear();
    auto r = translate(backend(c.answers), "hello", "en", "de", c.model, std::nullopt);
    EXPECT_EQ(seen().size(), c.calls);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->text, "Hallo");
      EXPECT_EQ(r->effective_model, "gpt-5-nano");
      EXPECT_TRUE(r->fallback_applied);
      EXPECT_EQ(seen().back().model, "gpt-5-nano");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST_F(TranslationTest, AttemptDeadlineIsNotRetried) {
  auto gate = std::make_shared<Gate>();  // outlives the abandoned call
  auto b = backend({[gate]() -> core::Result<std::string> {
    gate->wait(5s);
    return std::string("late");
  }});
  b.attempt_deadline = 40ms;
  auto r = translate(b, "hello", "en", "de", std::string("gpt-4.1-nano"), std::nullopt);
  gate->open();
  EXPECT_EQ(r.error(), "TRANSLATE_API_TIMEOUT model=gpt-4.1-nano timeout_ms=8000");
  EXPECT_EQ(seen().size(), 1u);
}

}  // namespace
}  // namespace quillorin::language_model
