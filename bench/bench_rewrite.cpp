// One rewrite's own work on a dictation of about 80 words: the prompt with a 20-word personal
// dictionary, the request body, the reading of the reply, the local polish and the guards
// (BM_RewriteLocal); the whole rewrite run against a chat peer on 127.0.0.1 that answers at
// once (BM_RewriteRunInstantPeer), which adds the network-pool hand-off and one HTTP exchange;
// and 50 rewrite requests at once with distinct ids against a peer that answers each after
// 300 ms (BM_FiftyConcurrentRewrites), on a runtime of the application's size: the wall time
// of the last answer, which stays near 300 ms when no request waits behind another.
//   bench_rewrite --benchmark_repetitions=15 --benchmark_report_aggregates_only=true

#include <stdlib.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/env.h"
#include "core/runtime.h"
#include "framework/testing/fake_app.h"
#include "platform/curl/curl_http_client.h"
#include "language_model/chat_api.h"
#include "language_model/chat_client.h"
#include "language_model/chat_records.h"
#include "postprocess/local_polish.h"
#include "postprocess/rewrite_guards.h"
#include "language_model/rewrite_command.h"
#include "language_model/rewrite_run.h"
#include "state/app_state.h"
#include "support/fake_chat_peer.h"

namespace {

using namespace quillorin;
using namespace quillorin::language_model;
using namespace quillorin::postprocess;

const std::string kTranscript =
    "so um I think we should move the weekly sync with the kubernetes team to thursday comma because "
    "the release of quillorin is close and everybody is busy period the budget review is still open and "
    "finance wants the numbers by friday period can you send me the latest draft of the grpc migration "
    "plan question mark I want to check the figures before lunch and then talk to dana about the vendor period";

const std::string kReply =
    "So I think we should move the weekly sync with the Kubernetes team to Thursday, because the release "
    "of Quillorin is close and everybody is busy. The budget review is still open and finance wants the "
    "numbers by Friday.\n\nCan you send me the latest draft of the gRPC migration plan? I want to check the "
    "figures before lunch and then talk to Dana about the vendor.";

std::vector<std::string> dictionary() {
  std::vector<std::string> words;
  for (const char* w : {"Kubernetes", "gRPC",    "Dana",    "PostgreSQL", "Terraform", "OAuth",      "Grafana",
                        "Kafka",      "Jira",    "Figma",   "Redis",      "nginx",     "TypeScript", "WebKitGTK",
                        "PipeWire",   "Wayland", "libcurl", "Asio",       "Beast",     "Quillorin"}) {
    words.emplace_back(w);
  }
  return words;
}

// A run's backend whose chat calls go over HTTP to the address the environment names.
RewriteBackend chat_backend(core::Env& env, framework::App& app, state::AppState& app_state, core::Runtime& runtime) {
  ChatService chat;
  chat.env = &env;
  chat.http = platform::curl::make_http_client(env);
  RewriteBackend backend;
  backend.app = &app;
  backend.state = &app_state;
  backend.runtime = &runtime;
  backend.call = [chat](const std::optional<std::string>& key, const std::string& model, const std::string& prompt,
                        const std::string& text,
                        std::uint64_t t) { return call_rewrite_api(chat, key, model, prompt, text, t); };
  return backend;
}

void BM_RewriteLocal(benchmark::State& state) {
  const core::Env env;
  const std::vector<std::string> words = dictionary();
  const std::string reply_body = testing::FakeChatPeer::reply_body(kReply);
  for (auto _ : state) {
    std::string prompt = build_rewrite_prompt(0, std::string("off"), words);
    ChatRequest request{"gpt-4.1-nano", {{"system", prompt}, {"user", rewrite_user_message(kTranscript)}}, 0.15f, {}};
    std::string body = encode_chat_request(request);
    auto reply = decode_chat_response(reply_body);
    std::string text = *chat_content_text(reply->choices.front().content);
    std::string polished = apply_local_polish(kTranscript, text, env);
    auto verdict = guard_rewrite_output(kTranscript, polished);
    benchmark::DoNotOptimize(body);
    benchmark::DoNotOptimize(polished);
    benchmark::DoNotOptimize(verdict);
  }
}
BENCHMARK(BM_RewriteLocal)->Unit(benchmark::kMicrosecond);

void BM_RewriteRunInstantPeer(benchmark::State& state) {
  char tmpl[] = "/tmp/quillorin-bench-rewrite-XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  core::Env env;
  env.set("XDG_DATA_HOME", root);
  testing::FakeChatPeer peer;
  peer.set_default(testing::FakeChatPeer::ok(kReply));
  env.set("QUILLORIN_RELAY_URL", peer.base_url());
  framework::testing::FakeApp app(env);
  auto app_state = state::AppState::create();
  *app_state->dictionary_words.lock().value() = dictionary();
  core::Runtime runtime(1, 1);
  RewriteBackend backend = chat_backend(env, app, *app_state, runtime);
  for (auto _ : state) {
    RewriteInputs in;
    in.text = kTranscript;
    in.request_id = "bench";
    in.request_clock = std::chrono::steady_clock::now();
    std::promise<core::Result<std::string>> done;
    auto answer = done.get_future();
    run_rewrite_backend(
        backend, in, [&done](core::Result<std::string> r) { done.set_value(std::move(r)); },
        [&done] { done.set_value(core::err("the run failed")); });
    auto r = answer.get();
    if (!r.ok()) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_RewriteRunInstantPeer)->Unit(benchmark::kMicrosecond);

void BM_FiftyConcurrentRewrites(benchmark::State& state) {
  constexpr int kRequests = 50;
  char tmpl[] = "/tmp/quillorin-bench-rewrite-XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  core::Env env;
  env.set("XDG_DATA_HOME", root);
  testing::FakeChatPeer peer(kRequests);  // answers every request at once
  testing::FakeChatPeer::Reply slow = testing::FakeChatPeer::ok(kReply);
  slow.delay_before_head = std::chrono::milliseconds(300);
  peer.set_default(slow);
  env.set("QUILLORIN_RELAY_URL", peer.base_url());
  framework::testing::FakeApp app(env);
  auto app_state = state::AppState::create();
  core::Runtime runtime(4, 4);  // as the application has
  RewriteBackend backend = chat_backend(env, app, *app_state, runtime);
  int round = 0;
  for (auto _ : state) {
    std::vector<std::future<core::Result<std::string>>> answers;
    std::vector<std::shared_ptr<std::promise<core::Result<std::string>>>> promises;
    for (int i = 0; i < kRequests; ++i) {
      auto p = std::make_shared<std::promise<core::Result<std::string>>>();
      answers.push_back(p->get_future());
      RewriteRequest request;
      request.raw_transcript = kTranscript;
      request.rewrite_req_id = "bench-" + std::to_string(round) + "-" + std::to_string(i);
      // Each request starts on a command task, as the dispatcher starts it.
      runtime.spawn([&backend, request, p] {
        rewrite_transcript(backend, request, [p](core::Result<std::string> r) { p->set_value(std::move(r)); });
      });
    }
    for (auto& a : answers) {
      auto r = a.get();
      if (!r.ok()) state.SkipWithError(r.error().c_str());
    }
    ++round;
  }
  state.counters["requests"] = kRequests;
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_FiftyConcurrentRewrites)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
