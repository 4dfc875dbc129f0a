/*
 * Turns a recorded WAV file into text, preferring the streaming session's result and uploading the
 * file when none arrives in time. The asynchronous path takes the session's receiver out of the
 * shared state, lets a timer and the receiver's callback race to settle it, and submits a blocking
 * job when no usable text came. The upload picks route and credential from the environment and can
 * fall back to the interim text and language that the session left in the shared state. The US
 * variant runs on the calling thread and reads none of that state.
 */
#include "stt/batch.h"

#include <mutex>
#include <utility>
#include <vector>

#include "core/json_record.h"
#include "core/text.h"
#include "stt/deepgram.h"

namespace quillorin::stt {
namespace {

constexpr std::string_view kNoTranscript = "No transcript returned";

// The view borrows the bytes, so the buffer must stay alive while the view is in use.
std::string_view as_chars(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// One POST of the WAV file; the reply body decoded whatever the status (Deepgram's error object
// then fails the decoding, which is the text the pages see).
core::Result<DgResponse> upload(const BatchServices& services, std::string url,
                                std::vector<platform::HttpHeader> headers, std::span<const std::uint8_t> wav) {
  platform::HttpRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers = std::move(headers);
  req.body = as_chars(wav);
  req.limits = services.limits;
  platform::HttpOutcome out = services.http->send(req);
  // The transport error is checked first; the response is dereferenced only when there is none.
  if (out.error) return core::err(out.error->text);
  core::Result<DgResponse> decoded = decode_dg_response(out.response->body);
  if (!decoded.ok()) return core::err("error decoding response body: " + platform::peer_text(decoded.error()));
  return decoded;
}

// The "&" relies on `batch_url` already carrying a query string. The opt-out setting is read from
// the environment at each call, so a change applies to the next upload.
std::string listen_address(const std::string& batch_url, const std::string& language, const core::Env& env,
                           SttRouteKind kind) {
  return append_mip_opt_out(batch_url + "&" + language_query_param(language), privacy_mode_from_env(env), kind);
}

platform::HttpHeader token_header(const std::string& value) { return {"Authorization", "Token " + value}; }

// The pointer refers into `r` and is valid only as long as the reply lives. A non-null result also
// proves that `channels.front()` exists, which the callers use without checking again.
const DgAlternative* first_alternative(const DgResponse& r) {
  if (r.results.channels.empty() || r.results.channels.front().alternatives.empty()) return nullptr;
  return &r.results.channels.front().alternatives.front();
}

// The detected language of the stored live session when the request was "auto", else the
// requested code itself.
core::Result<std::optional<std::string>> fallback_language(state::AppState& state, const std::string& language) {
  if (!is_auto_language(language)) return requested_language_code(language);
  // Copies the value while the guard is held. A failed lock is returned as an error, not as an
  // unknown language.
  Q_TRY_ASSIGN(slot, state.stream_detected_language->lock());
  return std::optional<std::string>(*slot);
}

void tell_route(const BatchServices& services, std::string_view route) {
  // Calling an empty std::function would throw, and this callback is optional.
  if (services.route_taken) services.route_taken(route);
}
void tell_route(const BatchServices& services, SttRouteKind kind) { tell_route(services, route_name(kind)); }

// The upload half: the WAV file to the route the environment selects; a reply without
// alternatives falls back to the live session's last interim text.
core::Result<TranscriptionResult> transcribe_upload(const BatchServices& services, state::AppState& state,
                                                    std::span<const std::uint8_t> wav_bytes,
                                                    const std::string& language) {
  const SttRoute route = resolve_stt_route(services.env, services.hosts);
  // Starts out as the error for an unavailable route and is replaced only when there is a route,
  // so the one check below covers both a missing route and a missing credential. Success with an
  // empty optional means the request goes out without an Authorization header.
  core::Result<std::optional<std::string>> auth = core::err(route.unavailable_reason.value_or(""));
  if (route.kind != SttRouteKind::Unavailable) auth = route_authorization(route);
  // No audio leaves without a usable route: the line says so rather than naming the route.
  tell_route(services, auth.ok() ? route.kind : SttRouteKind::Unavailable);
  if (!auth.ok()) return core::err(auth.error());
  std::vector<platform::HttpHeader> headers{{"Content-Type", "audio/wav"}};
  if (*auth) headers.push_back(token_header(**auth));
  Q_TRY_ASSIGN(reply, upload(services, listen_address(route.batch_url, language, services.env, route.kind),
                             std::move(headers), wav_bytes));

  // An alternative counts even when its transcript is empty; only a reply without one goes on to
  // the interim text.
  if (const DgAlternative* alt = first_alternative(reply)) {
    std::optional<std::string> detected;
    const DgChannel& channel = reply.results.channels.front();
    // The channel's own language comes first, and the alternative's list is read only when the
    // channel names none. The live session or the requested code fills in last.
    if (channel.detected_language) {
      detected = normalize_language_code(*channel.detected_language);
    } else if (!alt->languages.empty()) {
      detected = normalize_language_code(alt->languages.front());
    }
    if (!detected) {
      Q_TRY_ASSIGN(fallback, fallback_language(state, language));
      detected = std::move(fallback);
    }
    return TranscriptionResult{alt->transcript, alt->confidence, std::move(detected)};
  }

  // The interim text is copied out in its own scope so that its lock is released before
  // `fallback_language` locks the language slot. That keeps to the rule of one guard at a time.
  std::optional<std::pair<std::string, float>> interim;
  {
    Q_TRY_ASSIGN(slot, state.stream_interim->lock());
    interim = *slot;
  }
  if (interim && !core::is_blank(interim->first)) {
    Q_TRY_ASSIGN(detected, fallback_language(state, language));
    return TranscriptionResult{std::move(interim->first), interim->second, std::move(detected)};
  }
  return core::err(std::string(kNoTranscript));
}

}  // namespace

core::Json transcription_result_json(const TranscriptionResult& result) {
  return core::record_json(result, core::field("transcript", &TranscriptionResult::transcript),
                           core::field("confidence", &TranscriptionResult::confidence),
                           core::field("detectedLanguage", &TranscriptionResult::detected_language));
}

// The callbacks share one heap-allocated Run, which lives until the last of them is gone. They
// hold `runtime` by reference, so it must outlive the timer and the job.
void transcribe_audio(core::Runtime& runtime, const BatchServices& services, std::shared_ptr<state::AppState> state,
                      std::vector<std::uint8_t> wav_bytes, std::string language, TranscriptionDone done) {
  // A constructor of its own: clang 14 has no parenthesised aggregate initialisation, which
  // make_shared needs.
  struct Run {
    Run(const BatchServices& services, std::shared_ptr<state::AppState> state, std::vector<std::uint8_t> wav,
        std::string language, TranscriptionDone done)
        : services(services),
          state(std::move(state)),
          wav(std::move(wav)),
          language(std::move(language)),
          done(std::move(done)) {}
    // A copy, but its `env` is still a reference to the caller's object.
    BatchServices services;
    std::shared_ptr<state::AppState> state;
    std::vector<std::uint8_t> wav;
    std::string language;
    TranscriptionDone done;
    // Guards `live` once the timer and the ready callback can both reach it; the first assignment
    // happens before either exists.
    std::mutex mu;
    std::optional<core::OneshotReceiver<state::LiveResult>> live;  // until the wait is settled
  };
  auto run =
      std::make_shared<Run>(services, std::move(state), std::move(wav_bytes), std::move(language), std::move(done));
  const auto start_upload = [&runtime, run] {
    auto job = runtime.blocking().submit(
        [run] { return transcribe_upload(run->services, *run->state, run->wav, run->language); });
    // The job's handle is captured so that the callback can poll its outcome. A job that did not
    // end as Done gives a fixed error, so `done` still gets an answer.
    job.on_end([job, run]() mutable {
      auto outcome = job.poll();
      run->done(outcome.status == core::JobStatus::Done
                    ? std::move(*outcome.value)
                    : core::Result<TranscriptionResult>(core::err("command `transcribe_audio` failed")));
    });
  };
  {
    auto slot = run->state->stream_session.lock();
    if (!slot.ok()) return run->done(core::err(slot.error()));
    // A moved-from optional stays engaged, so the reset that follows is what empties the slot. A
    // second call then finds no session and uploads at once instead of using a spent receiver.
    run->live = std::move(**slot);
    (*slot)->reset();
  }
  if (!run->live) return start_upload();

  // Whichever comes first, the session's answer or the timer, settles the wait; a result that
  // comes later is discarded with the receiver.
  const auto settle = [run, start_upload] {
    std::optional<core::OneshotReceiver<state::LiveResult>::Outcome> outcome;
    {
      std::lock_guard lock(run->mu);
      // The loser of the race stops here, which keeps `done` to one call. With the default wait,
      // an answer at 300 ms settles it and the timer at 850 ms finds `live` empty; with no answer
      // by 850 ms, the timer settles it and the upload starts.
      if (!run->live) return;
      outcome = run->live->poll();
      run->live.reset();
    }
    // A closed or still pending session and a blank text all lead to the upload. This runs after
    // `mu` is released, so neither `done` nor the upload is started under the lock.
    if (outcome->status == core::OneshotReceiver<state::LiveResult>::Status::Value &&
        !core::is_blank(outcome->value->text)) {
      tell_route(run->services, std::string_view(outcome->value->route));
      auto detected = fallback_language(*run->state, run->language);
      if (!detected.ok()) return run->done(core::err(detected.error()));
      return run->done(
          TranscriptionResult{std::move(outcome->value->text), outcome->value->confidence, std::move(*detected)});
    }
    start_upload();
  };
  runtime.after(run->services.live_wait, settle);
  // The timer is already armed and may have settled the wait, so `live` is checked under the lock.
  // The callback spawns `settle` instead of calling it: `settle` locks `mu`, which this thread
  // still holds while registering.
  std::lock_guard lock(run->mu);
  if (run->live) run->live->on_ready([&runtime, settle] { runtime.spawn(settle); });
}

core::Result<TranscriptionResult> transcribe_audio_cloud_us(const BatchServices& services,
                                                            std::span<const std::uint8_t> wav_bytes,
                                                            const std::string& language) {
  const std::optional<std::string> key = services.env.lookup("DEEPGRAM_API_KEY");
  if (!key) return core::err(std::string(kNoDeepgramKey));
  // The route is built directly instead of being resolved from the environment, so the selected
  // profile has no say in the endpoint. The opt-out parameter still follows the environment
  // through `listen_address`.
  const SttRoute route = cloud_route(SttRouteKind::CloudUs, services.hosts.us_base, key);
  tell_route(services, SttRouteKind::CloudUs);
  std::vector<platform::HttpHeader> headers{token_header(*key), {"Content-Type", "audio/wav"}};
  Q_TRY_ASSIGN(reply, upload(services, listen_address(route.batch_url, language, services.env, SttRouteKind::CloudUs),
                             std::move(headers), wav_bytes));
  const DgAlternative* alt = first_alternative(reply);
  if (alt == nullptr) return core::err(std::string(kNoTranscript));
  std::optional<std::string> detected;
  // Only the channel's language is considered here, then the requested code; the live session's
  // detected language is not used.
  if (const auto& dl = reply.results.channels.front().detected_language) detected = normalize_language_code(*dl);
  if (!detected) detected = requested_language_code(language);
  return TranscriptionResult{alt->transcript, alt->confidence, std::move(detected)};
}

}  // namespace quillorin::stt
