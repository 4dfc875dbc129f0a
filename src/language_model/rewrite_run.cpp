/*
 * Builds the system prompt, makes the chat call off the calling thread, and turns the job's end
 * into a final text or an error string. run_rewrite_backend gathers key, dictionary, prompt, model
 * and time limit, submits rewrite_with_model_fallback as a job, and leaves the rest to a
 * continuation. The shared PendingRun carries inputs, chosen model and dispatch stamp across that
 * gap, so they must be set before the job is submitted. PendingRun::finish then maps the job
 * status to polished text or an error and writes the closing log lines.
 */
#include "language_model/rewrite_run.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "activity_log/activity_log.h"
#include "core/app_identity.h"
#include "core/text.h"
#include "language_model/chat_api.h"
#include "postprocess/local_polish.h"
#include "postprocess/rewrite_guards.h"

namespace quillorin::language_model {
namespace {

// The adjacent literals join with nothing between them, so each rule carries its own "\n" and a
// wrapped rule needs its trailing space. The last rule has no newline because tone_section opens
// with a blank line.
constexpr std::string_view kInstructions =
    "You are a dictation formatter.\n"
    "Output only the cleaned transcript text (no commentary, no quotes).\n"
    "Never add new ideas or answer the content.\n"
    "Keep user meaning and language unchanged.\n"
    "Preserve explicit line breaks already present.\n"
    "Preserve dictionary terms and technical spellings exactly.\n"
    "Never invent a subject line, recipient, greeting, closing, signature, contact detail, or other document "
    "section. Format those sections only when the user explicitly dictates them.\n"
    "Apply spoken correction commands (scratch/delete/never mind/ignore that/actually/I mean/change that "
    "to/correction) to replace or remove the immediately previous segment as intended.\n"
    "Infer punctuation and sentence casing conservatively.\n"
    "Remove filler words only when clearly filler (um, uh, like, you know, etc.).\n"
    "Format clear list intent only:\n"
    "- bullet list/bullet point commands -> '- ' lines\n"
    "- numbered list/counting patterns -> '1. 2. 3.' lines\n"
    "If list intent is unclear, keep prose.\n"
    "If input is empty/filler-only, output empty.";

constexpr std::string_view kProductWord = core::kProductName;
constexpr std::string_view kDictionaryHeading = "\n\n## Personal Dictionary (exact spellings): ";

constexpr std::string_view kNoFilter =
    "No profanity filter — preserve swear words and crude language exactly as spoken.";
// This text and kNoFilter are shared by the three tones built from a Tone; only the "mod" wording
// differs per tone.
constexpr std::string_view kStrictFilter = "Strict profanity filter: remove vulgar terms silently.";

enum class Profanity { Off, On, Mod };

// One tone's prompt text: heading, then base on the next line, then a filter sentence. The mod
// field is used only when the profanity mode is Mod.
struct Tone {
  std::string_view heading;
  std::string_view base;
  std::string_view mod;
};

constexpr Tone kProfessional{
    "## Tone: Professional",
    "Use correct capitalisation, grammar, punctuation, and clean paragraphs. Turn clear changes of thought or topic "
    "into separate paragraphs, even if the speaker did not say new paragraph. Format a subject line, greeting, "
    "closing, signature, or contact block only when the speaker explicitly dictates that section (for example, says "
    "subject, dear, sincerely, phone, or email). Put each explicitly dictated section on its own appropriate line. "
    "Never infer or add any missing section.",
    "Modified profanity filter: replace vulgar words with milder professional-safe alternatives while preserving "
    "intent and sentence meaning. Do not remove non-profanity words."};
constexpr Tone kCasual{
    "## Tone: Casual",
    "Use readable capitalisation and light punctuation. Turn clear changes of thought or topic into short, readable "
    "paragraphs, even if the speaker did not say new paragraph. Preserve explicitly dictated greetings, closings, and "
    "contact lines, but do not add or infer letter sections.",
    "Modified profanity filter: replace vulgar words with milder alternatives while preserving intent and sentence "
    "meaning (for example: shit->crap, fuck->friggin, damn->darn, ass->butt, bitch->jerk, bastard->idiot). If no "
    "suitable alternative exists, mask part of the word with *** (for example: c***)."};
constexpr Tone kVeryCasual{
    "## Tone: Very Casual",
    "Use a relaxed text-message style: lowercase, sparse punctuation, and only explicit spoken line breaks. Do not "
    "create letter or email sections.",
    "Modified profanity filter: replace vulgar words with milder alternatives while preserving intent (for example: "
    "shit->crap, fuck->frig, damn->darn, ass->butt, bitch->witch, bastard->muppet). If no suitable alternative "
    "exists, mask part of the word with *** (for example: c***)."};
// This tone stays outside the Tone struct because its body already rules out a profanity filter,
// so there is no mod text to choose.
constexpr std::string_view kDrunkenSailorHeading = "## Tone: Drunken Sailor";
constexpr std::string_view kDrunkenSailorBody =
    "Return the dictated words in a raw, unpolished style: no capitalisation, no punctuation, no paragraph or letter "
    "layout, and no profanity filter. Preserve all language exactly as spoken. Keep only explicit spoken line-break "
    "commands.";

// Trims and lowercases before comparing, so " MOD " gives Mod. An absent or unknown value, such as
// "strict", gives Off, which keeps the words as spoken.
Profanity profanity_from(const std::optional<std::string>& mode) {
  if (!mode) return Profanity::Off;
  const std::string m = core::ascii_lower(core::trim(*mode));
  if (m == "on") return Profanity::On;
  if (m == "mod") return Profanity::Mod;
  return Profanity::Off;
}

std::string tone_section(std::optional<std::uint8_t> tone, Profanity profanity) {
  std::string out = "\n\n";
  // Returns before the switch, so the profanity mode has no effect on tone 3. An empty optional
  // compares unequal to 3 and goes on to the default below.
  if (tone == 3) {
    out += kDrunkenSailorHeading;
    out += '\n';
    out += kDrunkenSailorBody;
    return out;
  }
  // Anything but 1 or 2 ends at Professional here, so both an absent tone and a value such as 7
  // are accepted without an error.
  const Tone& t = tone == 1 ? kCasual : tone == 2 ? kVeryCasual : kProfessional;
  out += t.heading;
  out += '\n';
  out += t.base;
  out += ' ';
  switch (profanity) {
    case Profanity::Off: out += kNoFilter; break;
    case Profanity::On: out += kStrictFilter; break;
    case Profanity::Mod: out += t.mod; break;
  }
  return out;
}

// Writes "na" instead of leaving the value out, so each timing line keeps the same fields in the
// same order.
std::string optional_number(std::optional<std::uint64_t> v) { return v ? std::to_string(*v) : "na"; }

void log_info(framework::App& app, std::string message) {
  (void)activity_log::append_activity_log(app, "info", "rewrite", std::move(message));
}

// Writes the model summary that accompanies the closing timing line. The shared request id ties
// the two together. On the failure paths the caller passes the requested model as the effective
// one too.
void log_result_line(framework::App& app, std::string_view request_id, std::string_view requested,
                     std::string_view effective, bool fallback_applied, std::string_view reason) {
  std::string line = "rewrite_req_id=";
  line += request_id;
  line += " rewrite_requested_model=";
  line += requested;
  line += " rewrite_effective_model=";
  line += effective;
  line += fallback_applied ? " rewrite_fallback_applied=true" : " rewrite_fallback_applied=false";
  line += " rewrite_fallback_reason=";
  line += reason;
  log_info(app, std::move(line));
}

}  // namespace

std::string build_rewrite_prompt(std::optional<std::uint8_t> tone, const std::optional<std::string>& profanity_mode,
                                 std::vector<std::string> dictionary_words) {
  std::string prompt(kInstructions);
  prompt += tone_section(tone, profanity_from(profanity_mode));
  // The comparison ignores ASCII case, so a user entry that differs only in case counts as the
  // product word. It keeps the user's spelling and no second entry is added.
  const bool has_product_word = std::any_of(dictionary_words.begin(), dictionary_words.end(),
                                            [](const std::string& w) { return core::ascii_iequals(w, kProductWord); });
  if (!has_product_word) dictionary_words.emplace_back(kProductWord);
  prompt += kDictionaryHeading;
  // Joins the words with ", " and no trailing separator: "Foo" and "Bar" become "Foo, Bar, "
  // followed by the product word. The list is never empty, since the product word was added above
  // if it was absent.
  for (std::size_t i = 0; i < dictionary_words.size(); ++i) {
    if (i != 0) prompt += ", ";
    prompt += dictionary_words[i];
  }
  return prompt;
}

std::uint64_t rewrite_time_limit(std::optional<std::uint64_t> requested_ms) {
  if (!requested_ms) return kDefaultChatTimeoutMs;
  // A request of 500 becomes 1000 and one of 9000 becomes 7000. The upper bound lies below the
  // 8000 ms hard deadline, which leaves a single call room to report its own time-out first.
  return std::clamp<std::uint64_t>(*requested_ms, 1000, kDefaultChatTimeoutMs);
}

std::string choose_rewrite_model(const std::optional<std::string>& requested, const core::Env& env) {
  if (requested) {
    // The normalised id is returned, not the caller's spelling. An unknown name is not an error;
    // it falls through to the configured model.
    if (auto id = normalize_rewrite_model(*requested)) return *id;
  }
  return rewrite_model_from_env(env);
}

// Runs on the blocking pool and makes its calls one after the other, each with the full
// time_limit_ms. The hard deadline covers both together: if the first fails after 5000 ms, the
// retry has about 3000 ms before the run stops waiting, whatever its own limit says.
core::Result<RewriteModelResult> rewrite_with_model_fallback(const RewriteApiCall& call,
                                                             const std::optional<std::string>& api_key,
                                                             const std::string& model, const std::string& system_prompt,
                                                             const std::string& text, std::uint64_t time_limit_ms) {
  auto first = call(api_key, model, system_prompt, text, time_limit_ms);
  if (first.ok()) return RewriteModelResult{std::move(first).value(), model, false, "none"};
  const std::string& e = first.error();
  // The first error is returned as it stands when the retry would use the same model, when the
  // text holds no API error code, or when it is a time-out. After a time-out at 7000 ms, a second
  // call of that length could not fit into the 8000 ms deadline.
  if (core::ascii_iequals(model, kRetryModel) || !parse_api_error_code(e) || is_timeout_error(e)) {
    return std::move(first).take_error();
  }
  const std::string retry_model(kRetryModel);
  auto second = call(api_key, retry_model, system_prompt, text, time_limit_ms);
  if (second.ok()) return RewriteModelResult{std::move(second).value(), retry_model, true, "primary_model_api_error"};
  // The second error's text comes first and the fallback details are appended, so both model names
  // reach the caller. The first call's error text is dropped.
  return core::err(second.error() + " fallback_from_model=" + model + " fallback_to_model=" + retry_model +
                   " fallback_reason=primary_model_api_error");
}

// Writes one line of space-separated key=value pairs. A run calls it at its start, at dispatch and
// at its end, so one request id normally appears on several lines, told apart by the outcome.
void log_rewrite_timing(framework::App& app, std::string_view request_id,
                        std::optional<std::uint64_t> frontend_dispatch, std::uint64_t backend_start,
                        std::optional<std::uint64_t> http_start, std::optional<std::uint64_t> http_done,
                        std::uint64_t backend_done, std::string_view outcome) {
  std::string line = "rewrite_req_id=";
  line += request_id;
  line += " rewrite_frontend_dispatch_ms=" + optional_number(frontend_dispatch);
  line += " rewrite_backend_start_ms=" + std::to_string(backend_start);
  line += " rewrite_http_start_ms=" + optional_number(http_start);
  line += " rewrite_http_done_ms=" + optional_number(http_done);
  line += " rewrite_backend_done_ms=" + std::to_string(backend_done);
  line += " rewrite_backend_outcome=";
  line += outcome;
  log_info(app, std::move(line));
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point clock) {
  const auto d = std::chrono::steady_clock::now() - clock;
  // A start instant in the future gives a negative duration, which the unsigned cast would turn
  // into an enormous number; such a stamp reads 0 instead.
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

namespace {

// What the run's outcome is made of, for the continuation that finishes it.
struct PendingRun {
  framework::App* app;
  RewriteInputs in;
  // Empty until run_rewrite_backend has chosen a model; the privacy path returns before that.
  std::string model;
  // Request-clock stamp taken just before the job is submitted. finish() logs it as the HTTP
  // start, so it includes any wait for a pool thread.
  std::uint64_t h = 0;

  std::uint64_t now() const { return elapsed_ms(in.request_clock); }
  // Fills in the request's own fields and fixes the backend start at 0; the stamps passed in are
  // offsets from request_clock.
  void timing(std::optional<std::uint64_t> http_start, std::optional<std::uint64_t> http_done, std::uint64_t done,
              std::string_view outcome) const {
    log_rewrite_timing(*app, in.request_id, in.frontend_dispatch_ms, 0, http_start, http_done, done, outcome);
  }

  // Turns the job's end into what the caller receives. Each handled status writes its timing line,
  // then its result line, before returning. An exception thrown here is caught by the
  // continuation, which then reports through failed.
  core::Result<std::string> finish(core::JobHandle<core::Result<RewriteModelResult>>& job,
                                   core::JobHandle<core::Result<RewriteModelResult>>::Outcome& outcome) const {
    const std::string& id = in.request_id;
    switch (outcome.status) {
      case core::JobStatus::Done: {
        // The value is read only under Done; the other statuses carry no reply to look at.
        core::Result<RewriteModelResult>& r = *outcome.value;
        if (!r.ok()) {
          const std::uint64_t e = now();
          // Decides both the logged outcome and the error prefix, so the two agree. The text
          // tested is the one from rewrite_with_model_fallback, including its fallback details if
          // the retry failed too.
          const bool timed_out = is_timeout_error(r.error());
          timing(h, e, e, timed_out ? "timeout" : "error");
          log_result_line(*app, id, model, model, false, "none");
          return core::err(std::string(timed_out ? "REWRITE_BACKEND_TIMEOUT" : "REWRITE_BACKEND_ERROR") +
                           " req_id=" + id + " cause=" + r.error());
        }
        // Taken before polishing so that local work is not counted as network time. With dispatch
        // at 40, the reply at 900 and 15 ms of polishing and guarding, the line reads 40, 900 and
        // 915.
        const std::uint64_t reply_at = now();
        std::string polished = postprocess::apply_local_polish(in.text, r->text, app->env());
        std::string final_text;
        // The guard judges the polished reply, not the raw one, because that is the text the user
        // would get. A refusal is still a success for the caller: the result is the marker text,
        // and the outcome is logged as "ok".
        if (auto reason = postprocess::guard_rewrite_output(in.text, polished)) {
          // The precision argument limits the print to the reason's length, so it need not end in
          // a null character.
          std::fprintf(stderr, "[rewrite-guard] %.*s\n", static_cast<int>(reason->size()), reason->data());
          final_text = std::string(kSafeFallbackMarker) + ":" + std::string(*reason) + "\n" +
                       postprocess::apply_local_polish(in.text, in.text, app->env());
        } else {
          final_text = std::move(polished);
        }
        timing(h, reply_at, now(), "ok");
        log_result_line(*app, id, model, r->effective_model, r->fallback_applied, r->fallback_reason);
        return final_text;
      }
      case core::JobStatus::Failed:
      case core::JobStatus::Cancelled: {
        // There is no reply time for a job that ended this way, so one stamp serves as both HTTP
        // end and backend end.
        const std::uint64_t n = now();
        timing(h, n, n, "error");
        log_result_line(*app, id, model, model, false, "join_error");
        const char* why =
            outcome.status == core::JobStatus::Failed ? "the job failed unexpectedly" : "the job was cancelled";
        return core::err("REWRITE_BACKEND_ERROR req_id=" + id + " cause=join_error:" + why);
      }
      case core::JobStatus::TimedOut: {
        // A job not yet started never runs; a call already running finishes on its thread and
        // its result is dropped.
        job.cancel();
        const std::uint64_t n = now();
        timing(h, n, n, "timeout");
        log_result_line(*app, id, model, model, false, "backend_hard_timeout");
        return core::err("REWRITE_BACKEND_TIMEOUT req_id=" + id +
                         " hard_timeout_ms=" + std::to_string(kRewriteHardDeadline.count()));
      }
    }
    // Reached only if the status matches none of the cases above; it returns an error without
    // writing log lines.
    return core::err("REWRITE_BACKEND_ERROR req_id=" + id + " cause=join_error:unknown job status");
  }
};

}  // namespace

void run_rewrite_backend(const RewriteBackend& backend, RewriteInputs in, RewriteDone done,
                         std::function<void()> failed) {
  // Shared ownership keeps the inputs alive after this function returns, since the continuation
  // runs later. The inputs are moved in here, so the code below must read them through pending.
  auto pending = std::make_shared<PendingRun>(PendingRun{backend.app, std::move(in), {}, 0});
  framework::App& app = *backend.app;
  const RewriteInputs& inputs = pending->in;

  pending->timing(std::nullopt, std::nullopt, 0, "backend_start");

  // The flag is read once, before the key, the dictionary or the prompt is touched. Switching it
  // on later does not stop a run that has passed this point.
  if (backend.state->privacy_mode.load(std::memory_order_relaxed)) {
    // The transcript stands in for the model's reply, so both text arguments are the same. The
    // HTTP stamps of this path are logged as "na", and done runs before this function returns.
    std::string local = postprocess::apply_local_polish(inputs.text, inputs.text, app.env());
    pending->timing(std::nullopt, std::nullopt, pending->now(), "ok");
    done(std::move(local));
    return;
  }

  std::optional<std::string> key = openai_api_key_from_env(app.env());

  // A dictionary save in progress must not delay a rewrite: without the lock, this run goes
  // without the user's words.
  std::vector<std::string> words;
  // The words are copied while the guard is held, and the guard ends with this statement, so the
  // lock is not kept during the network call.
  if (auto guard = backend.state->dictionary_words.try_lock(); guard.ok()) words = **guard.guard;

  std::string prompt = build_rewrite_prompt(inputs.tone, inputs.profanity_mode, std::move(words));
  pending->model = choose_rewrite_model(inputs.requested_model, app.env());
  const std::uint64_t t = rewrite_time_limit(inputs.time_limit_ms);

  // Must be set before submit: the continuation may run on another thread as soon as the job ends,
  // and it reads this stamp and the model.
  pending->h = pending->now();
  pending->timing(pending->h, std::nullopt, pending->h, "http_dispatch");

  // The job captures values, not pending or references, because it may still be running after the
  // deadline has ended the run.
  auto job = backend.runtime->blocking().submit(
      [call = backend.call, key, model = pending->model, prompt, text = inputs.text, t] {
        return rewrite_with_model_fallback(call, key, model, prompt, text, t);
      });
  // Counted from submission, so time spent queued for a pool thread uses up the deadline as well.
  const auto deadline = std::chrono::steady_clock::now() + backend.hard_deadline;
  backend.runtime->await(job, deadline,
                         [pending, job, done = std::move(done), failed = std::move(failed)](auto outcome) mutable {
                           std::optional<core::Result<std::string>> result;
                           try {
                             result.emplace(pending->finish(job, outcome));
                           } catch (...) {
                             failed();
                             return;
                           }
                           // Called outside the try block, so an exception thrown by done itself
                           // does not lead to a call of failed as well. The optional lets the
                           // result be built inside the block and handed over after it.
                           done(std::move(*result));
                         });
}

}  // namespace quillorin::language_model
