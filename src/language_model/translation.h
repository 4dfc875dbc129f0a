#pragma once
// Translation of a dictated text through the chat-completions client: no request when there is
// nothing to translate, one attempt per hard deadline, one retry on "gpt-5-nano" after a
// non-time-out API error. Nothing here writes a log line.
//
// Threads: starts on a command task; each attempt's network call runs on the runtime's network
// pool, and its end or its deadline (a runtime timer) continues the translation, so nothing waits.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/env.h"
#include "core/json.h"
#include "core/result.h"
#include "core/runtime.h"

namespace quillorin::language_model {

/// The longest one attempt is waited for; reported as 8000.
inline constexpr std::chrono::milliseconds kTranslateAttemptDeadline{8000};

/// One translation call as the command makes it (call_translate_api bound to its service).
using TranslateApiCall = std::function<core::Result<std::string>(
    const std::optional<std::string>& api_key, const std::string& model, const std::string& source_language,
    const std::string& target_language, const std::string& text, std::uint64_t time_limit_ms)>;

struct TranslationResult {
  std::string text;
  std::string effective_model;
  bool fallback_applied = false;
};

/// {"text", "effective_model", "fallback_applied"} in this order.
core::Json to_json(const TranslationResult& result);

/// What translation uses from outside. The pointers must outlive the call (its abandoned jobs included).
struct TranslateBackend {
  const core::Env* env = nullptr;
  core::Runtime* runtime = nullptr;
  TranslateApiCall call;
  /// kTranslateAttemptDeadline; tests shorten it (the error text still says 8000).
  std::chrono::milliseconds attempt_deadline = kTranslateAttemptDeadline;
};

/// Receives a translation's outcome, once.
using TranslateDone = std::function<void(core::Result<TranslationResult>)>;

/// The body of translate_transcript: `done` gets the result here and now when there is nothing to
/// translate, else on a runtime worker.
void translate_transcript(const TranslateBackend& backend, const std::string& input_text,
                          const std::string& source_language, const std::string& target_language,
                          const std::optional<std::string>& model, std::optional<std::uint64_t> timeout_ms,
                          TranslateDone done);

}  // namespace quillorin::language_model
