// One dictation run, from the stop of the recording to the history: stop, transcribe, translate,
// rewrite, insert, with the run's deadline, watchdogs, fallbacks and log lines. The backend never
// chains these steps: order, time limits and fallbacks all live here. The session that starts a
// run (recording, toggle, orb, cancel) is pipeline.js; both share the dictation's state record.
// The deadline and the races are run_deadline.js's, the insertion and its hand-over to the
// clipboard run_insert.js's.
//
// A run is a list of step functions over (ctx, run): ctx is what the bar gives every run, run the
// one dictation's record. Each step ends by calling the next one (so the steps run back to back,
// as one function would, with no extra wait between them) or ends the run early by returning;
// any failure it throws goes to failRun.
//
// ctx: invoke, log, status, health, settings, view, timers, wallNow, monoNow, random, console,
//      milestone (never throws), st (pipeline.js's state record), setStage(stage),
//      sendAhead(cmd, args)
// What the steps read and write in ctx.st is the start still unanswered, the recording's start
// time, the run counter and the active run, the insertion in flight and the capture source of the
// target.

import { INVOKE_GUARD_MS } from "./rewrite_health.js";
import { errorText } from "./status.js";
import {
  insertionText,
  isOutputLanguage,
  isPrivateProfile,
  parseSafeFallback,
  pipelineTimeoutMs,
  primaryLanguageCode,
  requestId,
  transcriptionErrorMessage,
} from "./text.js";
import {
  TIMED_OUT,
  armDeadline,
  checkpoint,
  deadlineState,
  forgetDeadline,
  race,
  stopDeadline,
  timeoutLine,
  untilDeadline,
} from "./run_deadline.js";
import { INSERT_TIMEOUT, handOver, insertDictation, insertionOutcome, startInsertion } from "./run_insert.js";

export { INSERT_RACE_MS } from "./run_insert.js";
export const TRANSLATION_WATCHDOG_MS = 6500;
export const TRANSLATION_TIMEOUT_MS = 5000;
export const MIN_WAV_BYTES = 64;
export const PRIVATE_ROUTE_PROMPT = "Private route unavailable. Use cloud route for this run only?";

const SUPERSEDED = "pipeline_superseded";
const REWRITE_BLANK = "rewrite_blank_answer";
const PROFANITY_MODE = Object.freeze({ allow: "off", block: "on", modify: "mod" });

const isBlank = (t) => String(t ?? "").trim() === "";

// A failed rewrite, first matching row wins: its outcome; whether it is a backend time limit
// (counted once per run through the health controller, which may open the breaker); whether the
// outcome changes the penalty and streaks now; its lines (source "rewrite"); and the message's
// lead and time, given whether the count opened the breaker. The message ends with the text used.
const REWRITE_FAILURES = Object.freeze([
  {
    matches: (t) => t.includes("REWRITE_BACKEND_TIMEOUT") || t.includes("REWRITE_API_TIMEOUT"),
    outcome: "timeout_fast_failover",
    backendTimeout: true,
    lines: [],
    message: (opened) => (opened ? ["Rewrite paused.", 2800] : ["Rewrite delayed.", 2400]),
  },
  {
    matches: (t) => t === "rewrite_watchdog_timeout",
    outcome: "timeout_fast_failover",
    lines: [
      ["warn", () => "rewrite_fallback_raw_timeout"],
      ["warn", () => "rewrite_timeout_fast_failover"],
    ],
    message: () => ["Rewrite delayed.", 2800],
  },
  {
    matches: () => true,
    outcome: "error_failopen",
    appliesOutcome: true,
    consoleError: true,
    lines: [
      ["error", (t) => `rewrite_error_failopen_local: ${t}`],
      ["warn", () => "rewrite_fallback_raw_error"],
    ],
    message: () => ["Rewrite unavailable.", 2600],
  },
]);

// A rewrite the plan did not request: its warn line, and whether the outcome changes the penalty
// and streaks.
const REWRITE_SKIPS = Object.freeze({
  budget_bypass: { line: "rewrite_bypassed_budget", appliesOutcome: true },
  circuit_bypass: { line: "rewrite_bypassed_breaker", appliesOutcome: false },
  privacy_bypass: { line: null, appliesOutcome: true },
});

const stage = (ctx) => ctx.status.pipelineStage.peek();
const isCurrent = (ctx, run) => run.id === ctx.st.runCounter && !run.finished;

function endSession(ctx, message, ms) {
  const { st, status } = ctx;
  st.recordingStartedAt = null;
  ctx.setStage(null);
  status.setBarState("error");
  status.showStatus(message, ms);
  status.scheduleDormant(ms);
}

/** Counts this run's backend time limit once; true when it opened the breaker. */
function countBackendTimeout(ctx, run) {
  const { log } = ctx;
  if (run.backendTimeoutCounted) return false;
  run.backendTimeoutCounted = true;
  const opened = ctx.health.noteBackendTimeout();
  log("warn", "rewrite", "rewrite_fallback_raw_timeout");
  log("warn", "rewrite", "rewrite_timeout_fast_failover");
  if (opened) log("warn", "rewrite", "rewrite_circuit_open");
  return opened;
}

function newRun(ctx) {
  return {
    id: ++ctx.st.runCounter,
    start: ctx.monoNow(),
    s: null,
    ...deadlineState(),
    wav: null,
    bestText: "",
    transcript: "",
    confidence: 0,
    sourceLanguage: "",
    transcriptionEnd: 0,
    textToRewrite: "",
    textToInsert: "",
    translationOutcome: "not_requested",
    translationModel: "none",
    rewriteOutcome: "privacy_bypass",
    backendTimeoutMark: false,
    backendTimeoutCounted: false,
    rewriteInvoked: false,
    // the text reached the user another way (the clipboard) after insert_text failed
    delivered: false,
    insertion: null,
    finished: false,
    plan: null,
    ms: { stop: 0, transcribe: 0, translate: 0, rewrite: 0, insert: 0 },
  };
}

/**
 * One run, from the stop already sent (`stopRequest`, or null when it waits for the start's
 * answer) to its end. The caller has shown the processing look and set st.isProcessing; the
 * run's end clears both.
 */
export async function runAfterStop(ctx, stopRequest, stopSentAt) {
  const { st, log } = ctx;
  const run = newRun(ctx);
  run.stopRequest = stopRequest;
  run.stopSentAt = stopSentAt;
  st.activeRunId = run.id;
  log("info", "pipeline", `pipeline_run_start run_id=${run.id}`);

  const recordingMs = st.recordingStartedAt === null ? 0 : Math.max(0, ctx.wallNow() - st.recordingStartedAt);
  run.timeout = pipelineTimeoutMs(recordingMs);
  log("info", "pipeline", timeoutLine(run));
  armDeadline(ctx.timers, run, { stillCurrent: () => isCurrent(ctx, run), stage: () => stage(ctx) });

  try {
    run.s = ctx.settings();
    await runSteps(ctx, run, 0);
    // Text already handed to the clipboard stays the run's result.
    if (!run.delivered) checkpoint(run);
  } catch (e) {
    await failRun(ctx, run, e);
  }

  run.finished = true;
  stopDeadline(ctx.timers, run);
  if (st.activeRunId === run.id) st.activeRunId = null;
  log("info", "pipeline", `pipeline_run_end run_id=${run.id}`);
  ctx.setStage(null);
  st.isProcessing = false;
}

// Stop: after the start has answered (a quick tap), then the recording's bytes.
export async function stopStep(ctx, run, next) {
  const { monoNow } = ctx;
  const start = ctx.st.start;
  if (start) {
    let started;
    try {
      started = await untilDeadline(run, start.settled);
    } catch (e) {
      start.abandoned = true;
      throw e;
    }
    // The start failed and said so; there is nothing to stop.
    if (!started) return;
  }
  const t0 = run.stopRequest ? run.stopSentAt : monoNow();
  try {
    run.wav = await (run.stopRequest ?? ctx.invoke("stop_recording"));
  } catch (e) {
    const text = `stop_recording failed: ${errorText(e)}`;
    ctx.log("error", "recording", text);
    throw text;
  }
  run.ms.stop = monoNow() - t0;
  checkpoint(run);
  if (!run.wav || run.wav.length < MIN_WAV_BYTES) {
    ctx.milestone("dictation_failed", "no_audio");
    endSession(ctx, "No audio heard.", 3200);
    return;
  }
  return next();
}

function takeTranscription(ctx, run, answer) {
  const s = run.s;
  run.transcript = String(answer?.transcript ?? "");
  run.confidence = Number(answer?.confidence ?? 0);
  run.sourceLanguage =
    s.language === "auto" ? primaryLanguageCode(answer?.detectedLanguage ?? "") : primaryLanguageCode(s.language);
  // Known text is the best text from now on, also when the deadline has already passed.
  run.bestText = run.transcript;
  if (!isBlank(run.transcript)) ctx.milestone("dictation_transcript_received");
}

// Transcribe, waiting no longer than the deadline; a private route that fails may ask for the
// cloud once.
export async function transcribeStep(ctx, run, next) {
  const { log, monoNow } = ctx;
  const s = run.s;
  const args = { wavBytes: run.wav, language: s.language };
  run.wav = null;
  const t0 = monoNow();
  // Sent ahead of the stage and its lines, which decide nothing about it.
  const request = ctx.sendAhead("transcribe_audio", args);
  ctx.setStage("transcribing");
  // The privacy line comes from the backend, which alone knows the route the audio took.
  log("info", "pipeline", "pipeline_stage=transcribing");
  const late = () => log("warn", "transcribe", `transcription_answered_after_deadline run_id=${run.id}`);
  try {
    takeTranscription(ctx, run, await untilDeadline(run, request, late));
  } catch (error) {
    checkpoint(run);
    if (!(await transcriptionFallback(ctx, run, args, error, late))) return;
  }
  run.ms.transcribe = monoNow() - t0;
  return next();
}

/** A failed transcription: true when the cloud route gave a transcript instead. */
async function transcriptionFallback(ctx, run, args, error, late) {
  const { log, milestone } = ctx;
  const devConsole = ctx.console;
  const s = run.s;
  if (!(s.privacyMode && isPrivateProfile(s.privacyComplianceProfile) && s.privacyFallbackMode === "per_run_prompt")) {
    milestone("dictation_failed", "transcription");
    devConsole.error("transcription failed", error);
    log("error", "transcribe", errorText(error));
    endSession(ctx, transcriptionErrorMessage(error), 3600);
    return false;
  }
  log("warn", "privacy", `privacy_fallback_prompted profile=${s.privacyComplianceProfile}`);
  const yes = (await Promise.resolve(ctx.view.confirm(PRIVATE_ROUTE_PROMPT)).catch(() => false)) === true;
  if (!yes) {
    log("info", "privacy", "privacy_fallback_choice=cancel_run");
    endSession(ctx, "Private route unavailable. Run canceled.", 3200);
    return false;
  }
  log("info", "privacy", "privacy_fallback_choice=use_cloud_once");
  try {
    takeTranscription(ctx, run, await untilDeadline(run, ctx.invoke("transcribe_audio_cloud_us", args), late));
    return true;
  } catch (e) {
    if (e === TIMED_OUT) throw e;
    milestone("dictation_failed", "transcription");
    devConsole.error("cloud fallback transcription failed", e);
    log("error", "transcribe", `cloud_fallback_failed: ${errorText(e)}`);
    endSession(ctx, "Fallback transcription failed.", 3600);
    return false;
  }
}

// Translate when the spoken language is not the output language (never in privacy mode).
export async function translateStep(ctx, run, next) {
  const { log, monoNow } = ctx;
  const s = run.s;
  checkpoint(run);
  run.transcriptionEnd = monoNow();
  const target = isOutputLanguage(s.outputLanguage) ? s.outputLanguage : "en";
  run.textToRewrite = run.transcript;
  if (s.privacyMode || run.sourceLanguage === "" || run.sourceLanguage === target) return next();
  ctx.setStage("translating");
  log("info", "pipeline", "pipeline_stage=translating");
  const id = requestId(ctx.wallNow(), run.id, ctx.random);
  log(
    "info",
    "translation",
    `translation_requested_source_language=${run.sourceLanguage} translation_requested_target_language=${target} translation_model=${s.rewriteModel} translation_req_id=${id}`,
  );
  const t0 = monoNow();
  try {
    const answer = await race(
      ctx.timers,
      ctx.invoke("translate_transcript", {
        inputText: run.transcript,
        sourceLanguage: run.sourceLanguage,
        targetLanguage: target,
        model: s.rewriteModel,
        timeoutMs: TRANSLATION_TIMEOUT_MS,
      }),
      TRANSLATION_WATCHDOG_MS,
      "translation_watchdog_timeout",
    );
    run.textToRewrite = String(answer?.text ?? "");
    run.translationModel = answer?.effective_model ?? "none";
    run.translationOutcome = answer?.fallback_applied === true ? "fallback" : "ok";
    log(
      "info",
      "translation",
      `translation_req_id=${id} translation_outcome=${run.translationOutcome} translation_effective_model=${answer?.effective_model} translation_fallback_applied=${answer?.fallback_applied}`,
    );
  } catch (e) {
    run.translationOutcome = "failopen";
    log(
      "warn",
      "translation",
      `translation_req_id=${id} translation_outcome=failopen translation_effective_model=none translation_fallback_applied=false err=${errorText(e)}`,
    );
    ctx.status.showStatus("Translation unavailable. Transcript used.", 3200);
  }
  run.ms.translate = monoNow() - t0;
  return next();
}

// The rewrite plan and its decision line; blank text ends the run here.
export function planStep(ctx, run, next) {
  run.plan = ctx.health.planRewrite({
    runStart: run.start,
    transcriptionEnd: run.transcriptionEnd,
    monoNow: ctx.monoNow(),
    pipelineTimeoutMs: run.timeout,
    text: run.textToRewrite,
    privacyMode: run.s.privacyMode,
    model: run.s.rewriteModel,
    reqId: requestId(ctx.wallNow(), run.id, ctx.random),
  });
  if (isBlank(run.textToRewrite)) {
    endSession(ctx, "No speech. Check mic.", 2800);
    latencyLine(ctx, run, "(empty transcript)");
    return;
  }
  return next();
}

const usedText = (run) =>
  run.translationOutcome === "ok" || run.translationOutcome === "fallback" ? "Translated text used." : "Transcript used.";

export async function rewriteStep(ctx, run, next) {
  const { monoNow } = ctx;
  run.bestText = run.textToRewrite;
  ctx.setStage("rewriting");
  ctx.log("info", "pipeline", "pipeline_stage=rewriting");
  run.textToInsert = run.textToRewrite;
  const t0 = monoNow();
  if (run.plan.decision === "request") {
    // The answer is taken in the same stretch as the insertion that follows it.
    run.rewriteOutcome = "ok";
    takeRewrite(ctx, run, await sendRewrite(ctx, run));
  } else skipRewrite(ctx, run, run.plan.decision);
  run.ms.rewrite = monoNow() - t0;
  checkpoint(run);
  if (!isBlank(run.textToInsert)) run.bestText = run.textToInsert;
  if (!run.s.privacyMode) ctx.health.afterRun(run.rewriteOutcome, { backendTimeout: run.backendTimeoutMark });
  return next();
}

function skipRewrite(ctx, run, decision) {
  const outcome = Object.hasOwn(REWRITE_SKIPS, decision) ? decision : "privacy_bypass";
  const skip = REWRITE_SKIPS[outcome];
  run.rewriteOutcome = outcome;
  if (skip.appliesOutcome) ctx.health.applyOutcome(outcome);
  run.textToInsert = run.bestText;
  if (skip.line) ctx.log("warn", "rewrite", skip.line);
}

/** Sends the rewrite under the invoke guard: {answer} or {error}. */
async function sendRewrite(ctx, run) {
  const { s, plan } = run;
  try {
    if (run.rewriteInvoked) throw "pipeline_rewrite_reentry_blocked";
    run.rewriteInvoked = true;
    ctx.log("info", "rewrite", `rewrite_frontend_invoke_dispatch req_id=${plan.reqId} run_id=${run.id}`);
    const answer = await race(
      ctx.timers,
      ctx.invoke("rewrite_transcript", {
        rawTranscript: run.textToRewrite,
        tone: s.tone,
        profanityMode: PROFANITY_MODE[s.profanity] ?? "off",
        model: plan.model,
        timeoutMs: plan.fastBudgetMs,
        rewriteReqId: plan.reqId,
        rewriteFrontendDispatchMs: plan.dispatchMs,
      }),
      INVOKE_GUARD_MS,
      "rewrite_watchdog_timeout",
    );
    return { answer };
  } catch (error) {
    return { error };
  }
}

function takeRewrite(ctx, run, { answer, error }) {
  const { log, health } = ctx;
  const { plan } = run;
  if (error !== undefined) {
    const text = errorText(error);
    log("warn", "rewrite", `rewrite_frontend_invoke_rejected req_id=${plan.reqId} run_id=${run.id} err=${text}`);
    if (!isCurrent(ctx, run)) throw SUPERSEDED;
    checkpoint(run);
    rewriteFailed(ctx, run, text, error);
    return;
  }
  log("info", "rewrite", `rewrite_frontend_invoke_resolved req_id=${plan.reqId} run_id=${run.id}`);
  if (!isCurrent(ctx, run)) throw SUPERSEDED;
  checkpoint(run);
  const safe = parseSafeFallback(answer);
  if (safe) {
    log("warn", "rewrite", safe.reason || "rewrite_rejected_guard");
    run.textToInsert = isBlank(safe.safeText) ? run.bestText : safe.safeText;
    run.rewriteOutcome = "rejected_guard";
    health.applyOutcome("rejected_guard");
    ctx.status.showStatus("AI rewrite rejected. Inserted safe transcript.", 2600);
  } else if (isBlank(answer)) {
    // Blanks are no rewrite: the text before it goes in, as for an error.
    rewriteFailed(ctx, run, REWRITE_BLANK, REWRITE_BLANK);
  } else {
    run.textToInsert = String(answer);
    health.applyOutcome("ok");
  }
}

function rewriteFailed(ctx, run, text, error) {
  const row = REWRITE_FAILURES.find((r) => r.matches(text));
  run.rewriteOutcome = row.outcome;
  run.textToInsert = run.bestText;
  let opened = false;
  if (row.backendTimeout) {
    run.backendTimeoutMark = true;
    opened = countBackendTimeout(ctx, run);
  }
  if (row.appliesOutcome) ctx.health.applyOutcome(row.outcome);
  if (row.consoleError) ctx.console.error("rewrite failed", error);
  for (const [level, line] of row.lines) ctx.log(level, "rewrite", line(text));
  const [lead, ms] = row.message(opened);
  ctx.status.showStatus(`${lead} ${usedText(run)}`, ms);
}

// Insert within 7,000 ms; a failure or time-out puts the text on the clipboard instead.
export async function insertStep(ctx, run) {
  const { log, monoNow } = ctx;
  ctx.setStage("inserting");
  log("info", "pipeline", "pipeline_stage=inserting");
  const t0 = monoNow();
  const attempt = startInsertion(ctx, run.textToInsert, {});
  run.insertion = attempt;
  let result;
  try {
    result = await attempt.result;
  } catch (e) {
    checkpoint(run);
    ctx.milestone("dictation_failed", "insertion");
    if (e === INSERT_TIMEOUT) {
      log("warn", "insert", INSERT_TIMEOUT);
      if (await handOver(ctx, run, attempt)) {
        log("warn", "insert", "Insert fallback: timeout_clipboard");
        endSession(ctx, "Insert timed out. Text copied to clipboard.", 3400);
      } else {
        endSession(ctx, "Insert timed out.", 3200);
      }
    } else {
      ctx.console.error("insert_text failed", e);
      log("error", "insert", errorText(e));
      if (await handOver(ctx, run, attempt)) log("warn", "insert", "Insert fallback: error_clipboard");
      endSession(ctx, "Insert failed. Check activity log.", 3200);
    }
    return;
  }
  run.ms.insert = monoNow() - t0;

  // A deadline that passed while the insertion was under way is forgotten once it answered.
  forgetDeadline(ctx.timers, run);
  reportInsertion(ctx, run, result);
}

function reportInsertion(ctx, run, result) {
  const { log, status, st } = ctx;
  const o = insertionOutcome(result);
  if (o.immutableTarget) log("warn", "insert", "insert_target_immutable_clipboard_fallback");
  if (o.copied) {
    log("warn", "insert", `Insert fallback: ${o.fallback}`);
    ctx.setStage(null);
    status.setBarState("error");
    status.showStatus(o.message, 3400);
    status.scheduleDormant(3400);
  }
  log(
    o.copied ? "warn" : "info",
    "insertion",
    `target_result source=${st.captureSource ?? "unknown"} bar_toggle_capture=${st.orbCaptureResult ?? "n/a"} method=${result?.method} outcome=${o.effective} restored_focus=${result?.restored_focus}`,
  );
  ctx.console.info?.(
    `[dictation] raw_len=${run.transcript.length} rewritten_len=${String(run.textToInsert).length} confidence=${run.confidence.toFixed(3)} method=${result?.method} outcome=${o.effective} restored_focus=${result?.restored_focus} fallback_copied=${o.copied}`,
  );
  latencyLine(ctx, run, "");
  log("info", "pipeline", timeoutLine(run));
}

const STEPS = [stopStep, transcribeStep, translateStep, planStep, rewriteStep, insertStep];

/** Runs the steps from the i-th on; each hands over to the next by calling it. */
function runSteps(ctx, run, i) {
  return STEPS[i]?.(ctx, run, () => runSteps(ctx, run, i + 1));
}

function latencyLine(ctx, run, mark) {
  const ms = (v) => Math.round(v);
  ctx.console.info?.(
    `[latency]${mark ? ` ${mark}` : ""} stop_recording=${ms(run.ms.stop)} transcribe=${ms(run.ms.transcribe)} translate=${ms(run.ms.translate)} rewrite=${ms(run.ms.rewrite)} insert=${ms(run.ms.insert)} total=${ms(ctx.monoNow() - run.start)} rewrite_model=${run.plan?.model ?? "none"} rewrite_timeout_ms=${run.plan?.timeoutMs ?? 0} rewrite_outcome=${run.rewriteOutcome} translation_outcome=${run.translationOutcome} translation_model=${run.translationModel}`,
  );
}

async function failRun(ctx, run, e) {
  const text = errorText(e);
  if (text === SUPERSEDED || !isCurrent(ctx, run)) return;
  if (text === TIMED_OUT || run.deadlinePassed) return timedOut(ctx, run);
  ctx.milestone("dictation_failed", "pipeline");
  ctx.console.error("dictation run failed", e);
  ctx.log("error", "pipeline", text);
  endSession(ctx, "Processing failed. Check activity log.", 2600);
  ctx.log("info", "pipeline", timeoutLine(run));
}

// The deadline passed: the best text known goes in (or to the clipboard), without the success look.
async function timedOut(ctx, run) {
  const { log, status, st } = ctx;
  ctx.milestone("dictation_failed", "timeout");
  run.deadlinePassed = true;
  if (run.stageAtDeadline === "none") run.stageAtDeadline = stage(ctx) ?? "unknown";
  log("error", "pipeline", TIMED_OUT);
  log("warn", "pipeline", `pipeline_timeout_stage=${run.stageAtDeadline}`);
  if (run.stageAtDeadline === "rewriting") {
    countBackendTimeout(ctx, run);
    if (!ctx.settings().privacyMode) ctx.health.afterDeadline();
  }
  if (isBlank(run.bestText)) {
    status.setBarState("error");
    status.showStatus("Transcription timed out.", 2600);
    status.scheduleDormant(2600);
    log("info", "pipeline", timeoutLine(run));
    return;
  }
  ctx.setStage("inserting");
  // An insert_text still outstanding (this run's own, timed out) gets no second one beside it:
  // its text goes to the clipboard.
  const attempt = st.insertInFlight
    ? (run.insertion ?? { itext: insertionText(run.bestText) })
    : startInsertion(ctx, run.bestText, { suppressSuccessLook: true });
  let result = null;
  if (attempt.result) {
    try {
      result = await attempt.result;
    } catch {
      result = null;
    }
  }
  if (result) {
    const { copied, fallback } = insertionOutcome(result);
    if (copied) log("warn", "insert", `Insert fallback: ${fallback}`);
    log("warn", "pipeline", "pipeline_timeout_failover_inserted");
    // An insertion that ended on the clipboard inserted nothing: say where the text is.
    if (copied) {
      status.showStatus("Processing timed out. Text copied to clipboard.", 3200);
      status.scheduleDormant(3200);
    } else {
      status.showStatus("Processing timed out. Inserted fallback transcript.", 2800);
      status.scheduleDormant(2800);
    }
  } else if (await handOver(ctx, run, attempt)) {
    log("warn", "insert", "Insert fallback: timeout_clipboard");
    status.showStatus("Processing timed out. Text copied to clipboard.", 3200);
    status.scheduleDormant(3200);
  } else {
    status.showStatus("Processing timed out.", 2600);
    status.scheduleDormant(2600);
  }
  log("info", "pipeline", timeoutLine(run));
}

/** The run entry points over one ctx, as pipeline.js uses them. */
export function createRun(ctx) {
  return {
    runAfterStop: (stopRequest, stopSentAt) => runAfterStop(ctx, stopRequest, stopSentAt),
    insertDictation: (text, options) => insertDictation(ctx, text, options),
  };
}
