// Local transcript processing on a 1,000-word dictation: spoken commands, local polish and the
// rewrite guards per call, and the seven clean-up expressions on PCRE2 beside a std::regex
// build of the same expressions as the reference.
//   bench_postprocess --benchmark_repetitions=15 --benchmark_report_aggregates_only=true

#include <regex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/env.h"
#include "core/regex.h"
#include "core/text.h"
#include "postprocess/local_polish.h"
#include "postprocess/rewrite_guards.h"
#include "postprocess/spoken_commands.h"
#include "postprocess/text_units.h"

namespace {

using namespace quillorin;

// About 1,000 words of dictation with spoken punctuation, line breaks, quotes, doubled words
// and, at the end, a spoken list.
std::string dictation() {
  const std::vector<std::string> sentences = {
      "so I think we should move the weekly meeting to thursday comma because the team is busy period",
      "new paragraph the budget review is still open comma and finance wants the numbers by friday period",
      "can you send me the latest draft question mark I want to check the figures before lunch period",
      "she said open quote we are almost there close quote and then she left the room period",
      "the release em dash if nothing else breaks em dash goes out next week period",
      "please remember to update the the tickets comma the wiki and the release notes period",
      "next line we also need a decision on the vendor open paren the second one close paren period",
      "honestly I was not sure about it dot dot dot but the demo went really well exclamation mark",
      "the periodic report shows 1,000 new users comma which is a nice surprise period",
      "let us keep the scope small colon two features comma one fix and a round of testing period",
  };
  std::string text;
  std::size_t words = 0;
  for (std::size_t i = 0; words < 980; ++i) {
    const std::string& s = sentences[i % sentences.size()];
    if (!text.empty()) text += ' ';
    text += s;
    words = quillorin::postprocess::split_words(text).size();
  }
  text += " shopping list one eggs two milk three bread four coffee";
  return text;
}

const std::string& raw_text() {
  static const std::string text = dictation();
  return text;
}

// What the rewrite path does with one dictation that no model touched.
void BM_SpokenCommandsPolishAndGuard(benchmark::State& state) {
  core::Env env;
  const std::string& input = raw_text();
  for (auto _ : state) {
    std::string raw = postprocess::replace_spoken_commands(core::trim(input));
    std::string polished = postprocess::apply_local_polish(raw, raw, env);
    auto verdict = postprocess::guard_rewrite_output(raw, polished);
    benchmark::DoNotOptimize(polished);
    benchmark::DoNotOptimize(verdict);
  }
  state.counters["words"] = static_cast<double>(postprocess::split_words(input).size());
}
BENCHMARK(BM_SpokenCommandsPolishAndGuard)->Unit(benchmark::kMicrosecond);

// The seven clean-up expressions, in their order, with the trim between rows 6 and 7.
constexpr const char* kPatterns[7] = {
    R"((?i)\bcomma\b)",        R"(\s+,)", R"(,\s*,+)", R"(,\s*\.)", R"(\.\s*,)", R"(,([^\s\n\r,.;:!?]))",
    R"((?i)\band\s*\.(\s|$))",
};
constexpr const char* kReplacements[7] = {",", ",", ",", ".", ",", ", $1", "and$1"};

// The text as the comma step sees it: spoken commands applied, commas still spoken. The
// polish would also have turned spoken periods into marks already.
const std::string& comma_step_input() {
  static const std::string text = postprocess::replace_spoken_commands(core::trim(raw_text()));
  return text;
}

void BM_SevenExpressions_Pcre2(benchmark::State& state) {
  std::vector<core::Regex> res;
  for (const char* p : kPatterns) res.push_back(std::move(core::Regex::compile(p)).value());
  const std::string& input = comma_step_input();
  for (auto _ : state) {
    std::string text = input;
    for (int i = 0; i < 6; ++i) text = res[i].replace_all(text, kReplacements[i]);
    text = std::string(core::trim(text));
    text = res[6].replace_all(text, kReplacements[6]);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_SevenExpressions_Pcre2)->Unit(benchmark::kMicrosecond);

// std::regex (ECMAScript) has neither inline flags nor Unicode classes: case-insensitivity
// moves to the icase flag, and \s and \b are its byte-wise ASCII forms. Close enough to time
// the same work.
void BM_SevenExpressions_StdRegex(benchmark::State& state) {
  const auto icase = std::regex::ECMAScript | std::regex::icase;
  const std::vector<std::regex> res = {
      std::regex(R"(\bcomma\b)", icase),
      std::regex(R"(\s+,)"),
      std::regex(R"(,\s*,+)"),
      std::regex(R"(,\s*\.)"),
      std::regex(R"(\.\s*,)"),
      std::regex(R"(,([^\s\n\r,.;:!?]))"),
      std::regex(R"(\band\s*\.(\s|$))", icase),
  };
  const std::string& input = comma_step_input();
  for (auto _ : state) {
    std::string text = input;
    for (int i = 0; i < 6; ++i) text = std::regex_replace(text, res[i], kReplacements[i]);
    text = std::string(core::trim(text));
    text = std::regex_replace(text, res[6], kReplacements[6]);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_SevenExpressions_StdRegex)->Unit(benchmark::kMicrosecond);

}  // namespace
