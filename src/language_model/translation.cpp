/*
 * Translates a text by chaining up to two asynchronous attempts, each a pool job with its own
 * deadline. translate_transcript answers at once when no request is needed; otherwise it starts
 * the first attempt, whose continuation either finishes or starts the second. attempt_outcome
 * reduces each job status to an Attempt, and its abnormal flag keeps pool failures and deadlines
 * away from the retry. State travels by value in the lambda captures, and done is moved along the
 * chain so that one branch ends up calling it.
 */
#include "language_model/translation.h"

#include <algorithm>

#include "core/json_record.h"
#include "core/text.h"
#include "language_model/chat_api.h"
#include "language_model/rewrite_run.h"

namespace quillorin::language_model {
namespace {

// One attempt on the blocking pool, waited for at most the deadline. A job that ended abnormally
// is the command's error as it stands: only an error text of the call itself may earn a retry.
struct Attempt {
  core::Result<std::string> result;
  bool abnormal = false;
};

// Maps a job's end to a result. The model is passed in only for the error texts, so a failed retry
// names the retry model.
Attempt attempt_outcome(core::JobHandle<core::Result<std::string>>& job,
                        core::JobHandle<core::Result<std::string>>::Outcome& outcome, const std::string& model) {
  switch (outcome.status) {
    // Leaves abnormal at false even when the call returned an error; that error is the kind the
    // retry test may examine.
    case core::JobStatus::Done: return {std::move(*outcome.value)};
    case core::JobStatus::Failed:
      return {core::err("TRANSLATE_API_REQUEST_ERROR model=" + model + ": join_error:the job failed unexpectedly"),
              true};
    case core::JobStatus::Cancelled:
      return {core::err("TRANSLATE_API_REQUEST_ERROR model=" + model + ": join_error:the job was cancelled"), true};
    case core::JobStatus::TimedOut:
      // The call runs on until its own limits end it; its result is dropped.
      job.cancel();
      return {core::err("TRANSLATE_API_TIMEOUT model=" + model +
                        " timeout_ms=" + std::to_string(kTranslateAttemptDeadline.count())),
              true};
  }
  return {core::err("TRANSLATE_API_REQUEST_ERROR model=" + model + ": join_error:unknown job status"), true};
}

// One attempt on the network pool; `then` gets it on a runtime worker when the job ends or the
// deadline passes, whichever comes first.
void attempt(const TranslateBackend& backend, const std::optional<std::string>& key, const std::string& model,
             const std::string& source, const std::string& target, const std::string& text, std::uint64_t t,
             std::function<void(Attempt)> then) {
  // Everything is captured by value, since an abandoned call may outlast both this function and
  // the whole translation.
  auto job = backend.runtime->blocking().submit(
      [call = backend.call, key, model, source, target, text, t] { return call(key, model, source, target, text, t); });
  backend.runtime->await(
      job, std::chrono::steady_clock::now() + backend.attempt_deadline,
      [job, model, then = std::move(then)](auto outcome) mutable { then(attempt_outcome(job, outcome, model)); });
}

}  // namespace

core::Json to_json(const TranslationResult& result) {
  return core::record_json(result, core::field("text", &TranslationResult::text),
                           core::field("effective_model", &TranslationResult::effective_model),
                           core::field("fallback_applied", &TranslationResult::fallback_applied));
}

void translate_transcript(const TranslateBackend& backend, const std::string& input_text,
                          const std::string& source_language, const std::string& target_language,
                          const std::optional<std::string>& model, std::optional<std::uint64_t> timeout_ms,
                          TranslateDone done) {
  const std::string input(core::trim(input_text));
  // Blank input succeeds with an empty text, and "none" as the effective model shows that no
  // request was made.
  if (input.empty()) return done(TranslationResult{"", "none", false});
  const std::string source = core::ascii_lower(core::trim(source_language));
  const std::string target = core::ascii_lower(core::trim(target_language));
  // Codes are compared after trimming and lowercasing, so "EN " and "en" count as the same
  // language. The trimmed input comes back unchanged, also when either code is blank.
  if (source.empty() || target.empty() || source == target) return done(TranslationResult{input, "none", false});

  const std::optional<std::string> key = openai_api_key_from_env(*backend.env);
  const std::string chosen = choose_rewrite_model(model, *backend.env);
  // Uses the rewrite's limits, so a call is given 1000 to 7000 ms, less than the default 8000 ms
  // that an attempt is waited for.
  const std::uint64_t t = rewrite_time_limit(timeout_ms);

  attempt(backend, key, chosen, source, target, input, t,
          [backend, key, chosen, source, target, input, t, done = std::move(done)](Attempt first) mutable {
            if (first.result.ok()) return done(TranslationResult{std::move(first.result).value(), chosen, false});
            const std::string& e = first.result.error();
            // The reference e points into first, so it must not be used once the error has been
            // moved out. The retry needs a normally ended call, a different model, an API error
            // code and no time-out.
            if (first.abnormal || core::ascii_iequals(chosen, kRetryModel) || !parse_api_error_code(e) ||
                is_timeout_error(e)) {
              return done(std::move(first.result).take_error());
            }
            // The retry starts only once the first attempt has ended.
            const std::string retry_model(kRetryModel);
            // The retry gets a fresh deadline and the same time limit, so with the defaults the
            // two attempts together can take almost 16 seconds.
            attempt(backend, key, retry_model, source, target, input, t,
                    [chosen, retry_model, done = std::move(done)](Attempt second) {
                      if (second.result.ok()) {
                        return done(TranslationResult{std::move(second.result).value(), retry_model, true});
                      }
                      // A pool failure or deadline in the retry is passed on without the fallback
                      // details; its text already names the retry model.
                      if (second.abnormal) return done(std::move(second.result).take_error());
                      done(core::err(second.result.error() + " fallback_from_model=" + chosen +
                                     " fallback_to_model=" + retry_model));
                    });
          });
}

}  // namespace quillorin::language_model
