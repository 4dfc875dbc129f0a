#pragma once
// The rewrite run: one transcript turned into clean dictation by a language model, for the one
// request that owns a request id. The privacy flag keeps the text local; otherwise the prompt
// (instructions, tone, personal dictionary) goes with the text to the chat call on the blocking
// pool, with one retry on "gpt-5-nano" and a hard deadline; the reply is polished locally and
// judged by the output guards, which may fall back to the polished transcript.
//
// Threads: the run starts on a command task and hands its chat call to the runtime's network pool;
// it waits for the job through a completion and a deadline timer, so no thread is held meanwhile.
// The job owns copies of what it sends. Activity-log lines go out under source "rewrite".

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/runtime.h"
#include "framework/app.h"
#include "state/app_state.h"

namespace quillorin::language_model {

/// The marker that opens a reply the guards refused: marker, ":", reason, "\n", polished text.
inline constexpr std::string_view kSafeFallbackMarker = "__QUILLORIN_SAFE_FALLBACK__";
/// The model of the one retry after an API error.
inline constexpr std::string_view kRetryModel = "gpt-5-nano";
/// The longest a run waits for its blocking job; logged as 8000.
inline constexpr std::chrono::milliseconds kRewriteHardDeadline{8000};

/// One chat call as the run makes it (call_rewrite_api bound to its service).
using RewriteApiCall = std::function<core::Result<std::string>(
    const std::optional<std::string>& api_key, const std::string& model, const std::string& system_prompt,
    const std::string& transcript, std::uint64_t time_limit_ms)>;

/// What the run uses from outside. The pointers must outlive the run (its abandoned job included).
struct RewriteBackend {
  framework::App* app = nullptr;
  state::AppState* state = nullptr;
  /// The chat call goes to its network pool; its timers bound the waits.
  core::Runtime* runtime = nullptr;
  RewriteApiCall call;
  /// kRewriteHardDeadline; tests shorten it (the error text still says 8000).
  std::chrono::milliseconds hard_deadline = kRewriteHardDeadline;
};

/// The run's inputs, settled by the rewrite command.
struct RewriteInputs {
  /// The trimmed transcript after spoken commands.
  std::string text;
  std::optional<std::uint8_t> tone;
  std::optional<std::string> profanity_mode;
  std::optional<std::string> requested_model;
  std::optional<std::uint64_t> time_limit_ms;
  std::string request_id;
  std::optional<std::uint64_t> frontend_dispatch_ms;
  /// Every stamp of the request is the whole milliseconds since this instant.
  std::chrono::steady_clock::time_point request_clock;
};

/// The result of a successful blocking job.
struct RewriteModelResult {
  std::string text;
  std::string effective_model;
  bool fallback_applied = false;
  std::string fallback_reason = "none";
};

/// The system prompt: the fifteen instruction lines, the tone section (tone 1 Casual, 2 Very
/// Casual, 3 Drunken Sailor, else Professional; profanity "on", "off" or "mod", else "off"), and
/// the personal-dictionary section, which always holds the product word.
std::string build_rewrite_prompt(std::optional<std::uint8_t> tone, const std::optional<std::string>& profanity_mode,
                                 std::vector<std::string> dictionary_words);

/// The page's limit clamped to 1000..7000 ms; 7000 when none.
std::uint64_t rewrite_time_limit(std::optional<std::uint64_t> requested_ms);

/// The chosen model: the requested one when the model table knows it, else the configured one.
std::string choose_rewrite_model(const std::optional<std::string>& requested, const core::Env& env);

/// One call, and one retry on "gpt-5-nano" after a non-time-out API error of another model.
core::Result<RewriteModelResult> rewrite_with_model_fallback(const RewriteApiCall& call,
                                                             const std::optional<std::string>& api_key,
                                                             const std::string& model, const std::string& system_prompt,
                                                             const std::string& text, std::uint64_t time_limit_ms);

/// Appends the info timing line of a request under source "rewrite"; "na" for absent stamps.
/// A failure to append is ignored.
void log_rewrite_timing(framework::App& app, std::string_view request_id,
                        std::optional<std::uint64_t> frontend_dispatch, std::uint64_t backend_start,
                        std::optional<std::uint64_t> http_start, std::optional<std::uint64_t> http_done,
                        std::uint64_t backend_done, std::string_view outcome);

/// Whole milliseconds elapsed since `clock`.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point clock);

/// Receives the outcome of a run or of a rewrite request, once.
using RewriteDone = std::function<void(core::Result<std::string>)>;

/// The run: `done` receives the final text (possibly a safe-fallback text) or one of the
/// REWRITE_BACKEND_ errors, here and now on the privacy path, else on a runtime worker when the
/// job ends or the deadline passes. When an unexpected failure escapes the run's own code,
/// `failed` is called instead (the run then calls neither again).
void run_rewrite_backend(const RewriteBackend& backend, RewriteInputs inputs, RewriteDone done,
                         std::function<void()> failed);

}  // namespace quillorin::language_model
