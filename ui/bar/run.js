// One dictation run, from the stop of the recording to the history: stop, transcribe, translate,
// rewrite, insert, with the run's deadline, watchdogs, fallbacks and log lines. The backend never
// chains these steps: order, time limits and fallbacks all live here. The session that starts a
// run (recording, toggle, orb, cancel) is pipeline.js; both share the dictation's state record.
//
// A run is a list of step functions over one run record. Each step ends by calling the next
// one (so the steps run back to back, as one function would, with no extra wait between them)
// or ends the run early by returning; any failure it throws goes to failRun.

import { INVOKE_GUARD_MS } from "./rewrite_health.js";
import { errorText } from "./status.js";
import {
  insertFallbackMessage,
  insertionText,
  isOutputLanguage,
  isPrivateProfile,
  parseSafeFallback,
  pipelineTimeoutMs,
  primaryLanguageCode,
  requestId,
  transcriptionErrorMessage,
} from "./text.js";

export const TRANSLATION_WATCHDOG_MS = 6500;
export const TRANSLATION_TIMEOUT_MS = 5000;
export const INSERT_RACE_MS = 7000;
export const MIN_WAV_BYTES = 64;
export const PRIVATE_ROUTE_PROMPT = "Private route unavailable. Use cloud route for this run only?";

const TIMED_OUT = "Processing timed out";
const SUPERSEDED = "pipeline_superseded";
const INSERT_TIMEOUT = "insert_timeout_stage";
const INSERT_ABANDONED = "insert_abandoned";
const REWRITE_BLANK = "rewrite_blank_answer";
const INSERT_OPTIONS = Object.freeze({ restoreFocusTarget: true, avoidClipboardWhenWinDown: true });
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

/**
 * The run's steps over the dictation's state record `st` (pipeline.js's): what they read and
 * write there is the start still unanswered, the recording's start time, the run counter and
 * the active run, the insertion in flight and the capture source of the target.
 * ctx: invoke, log, status, health, settings, view, timers, wallNow, monoNow, random, console,
 *      milestone (never throws), st, setStage(stage), sendAhead(cmd, args)
 */
export function createRun(ctx) {
  const { invoke, log, status, health, settings, view, timers, st, setStage, sendAhead } = ctx;
  const { wallNow, monoNow, random, milestone } = ctx;
  const devConsole = ctx.console;

  const stage = () => status.pipelineStage.peek();

  /** Rejects with `text` when `promise` has not settled within ms; the request itself runs on. */
  function race(promise, ms, text, onTimeout) {
    return new Promise((resolve, reject) => {
      const timer = timers.setTimeout(() => {
        onTimeout?.();
        reject(text);
      }, ms);
      Promise.resolve(promise).then(
        (v) => {
          timers.clearTimeout(timer);
          resolve(v);
        },
        (e) => {
          timers.clearTimeout(timer);
          reject(e);
        },
      );
    });
  }

  async function tryClipboard(text) {
    try {
      await view.writeClipboard(text);
      return true;
    } catch {
      return false;
    }
  }

  /** The history duration: from the start of recording to now, once per recording. */
  function takeDuration() {
    const d = st.recordingStartedAt === null ? null : Math.max(0, Math.round(wallNow() - st.recordingStartedAt));
    st.recordingStartedAt = null;
    return d;
  }

  function writeHistory(text, durationMs) {
    const s = settings();
    if (s.privacyMode && s.historyMode !== "keep_local") return;
    try {
      Promise.resolve(invoke("append_history", { text, durationMs })).catch(() => {});
    } catch {
      // a lost history entry must not fail the insertion
    }
  }

  function endSession(message, ms) {
    st.recordingStartedAt = null;
    setStage(null);
    status.setBarState("error");
    status.showStatus(message, ms);
    status.scheduleDormant(ms);
  }

  const isCurrent = (run) => run.id === st.runCounter && !run.finished;

  function checkpoint(run) {
    if (run.deadlinePassed) throw TIMED_OUT;
  }

  function timeoutLine(run) {
    return `pipeline_timeout_ms=${run.timeout} pipeline_timeout_stage=${run.stageAtDeadline} pipeline_timed_out=${run.deadlinePassed}`;
  }

  function armDeadline(run) {
    run.deadlineTimer = timers.setTimeout(() => {
      run.deadlineTimer = null;
      if (run.deadlinePassed || !isCurrent(run)) return;
      run.deadlinePassed = true;
      run.stageAtDeadline = stage() ?? "unknown";
      for (const stop of [...run.deadlineWaits]) stop();
    }, run.timeout);
  }

  function stopDeadline(run) {
    if (run.deadlineTimer !== null) timers.clearTimeout(run.deadlineTimer);
    run.deadlineTimer = null;
  }

  /**
   * Waits for `promise` no longer than the run's deadline, then rejects with the time-out (the
   * request runs on; `late(value)` hears its answer). A wait begun after the deadline (the cloud
   * route the user chose in the prompt) keeps the backend's own bound.
   */
  function untilDeadline(run, promise, late) {
    if (run.deadlinePassed) return promise;
    return new Promise((resolve, reject) => {
      let stopped = false;
      const stop = () => {
        stopped = true;
        run.deadlineWaits.delete(stop);
        reject(TIMED_OUT);
      };
      run.deadlineWaits.add(stop);
      promise.then(
        (v) => {
          run.deadlineWaits.delete(stop);
          if (stopped) late?.(v);
          else resolve(v);
        },
        (e) => {
          run.deadlineWaits.delete(stop);
          if (!stopped) reject(e);
        },
      );
    });
  }

  /** Counts this run's backend time limit once; true when it opened the breaker. */
  function countBackendTimeout(run) {
    if (run.backendTimeoutCounted) return false;
    run.backendTimeoutCounted = true;
    const opened = health.noteBackendTimeout();
    log("warn", "rewrite", "rewrite_fallback_raw_timeout");
    log("warn", "rewrite", "rewrite_timeout_fast_failover");
    if (opened) log("warn", "rewrite", "rewrite_circuit_open");
    return opened;
  }

  function newRun() {
    return {
      id: ++st.runCounter,
      start: monoNow(),
      s: null,
      timeout: 0,
      deadlinePassed: false,
      stageAtDeadline: "none",
      deadlineTimer: null,
      deadlineWaits: new Set(),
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
  async function runAfterStop(stopRequest, stopSentAt) {
    const run = newRun();
    run.stopRequest = stopRequest;
    run.stopSentAt = stopSentAt;
    st.activeRunId = run.id;
    log("info", "pipeline", `pipeline_run_start run_id=${run.id}`);

    const recordingMs = st.recordingStartedAt === null ? 0 : Math.max(0, wallNow() - st.recordingStartedAt);
    run.timeout = pipelineTimeoutMs(recordingMs);
    log("info", "pipeline", timeoutLine(run));
    armDeadline(run);

    try {
      run.s = settings();
      await runSteps(run, 0);
      // Text already handed to the clipboard stays the run's result.
      if (!run.delivered) checkpoint(run);
    } catch (e) {
      await failRun(run, e);
    }

    run.finished = true;
    stopDeadline(run);
    if (st.activeRunId === run.id) st.activeRunId = null;
    log("info", "pipeline", `pipeline_run_end run_id=${run.id}`);
    setStage(null);
    st.isProcessing = false;
  }

  // Stop: after the start has answered (a quick tap), then the recording's bytes.
  async function stopStep(run, next) {
    const start = st.start;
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
      run.wav = await (run.stopRequest ?? invoke("stop_recording"));
    } catch (e) {
      const text = `stop_recording failed: ${errorText(e)}`;
      log("error", "recording", text);
      throw text;
    }
    run.ms.stop = monoNow() - t0;
    checkpoint(run);
    if (!run.wav || run.wav.length < MIN_WAV_BYTES) {
      milestone("dictation_failed", "no_audio");
      endSession("No audio heard.", 3200);
      return;
    }
    return next();
  }

  function takeTranscription(run, answer) {
    const s = run.s;
    run.transcript = String(answer?.transcript ?? "");
    run.confidence = Number(answer?.confidence ?? 0);
    run.sourceLanguage =
      s.language === "auto" ? primaryLanguageCode(answer?.detectedLanguage ?? "") : primaryLanguageCode(s.language);
    // Known text is the best text from now on, also when the deadline has already passed.
    run.bestText = run.transcript;
    if (!isBlank(run.transcript)) milestone("dictation_transcript_received");
  }

  // Transcribe, waiting no longer than the deadline; a private route that fails may ask for the
  // cloud once.
  async function transcribeStep(run, next) {
    const s = run.s;
    const args = { wavBytes: run.wav, language: s.language };
    run.wav = null;
    const t0 = monoNow();
    // Sent ahead of the stage and its lines, which decide nothing about it.
    const request = sendAhead("transcribe_audio", args);
    setStage("transcribing");
    // The privacy line comes from the backend, which alone knows the route the audio took.
    log("info", "pipeline", "pipeline_stage=transcribing");
    const late = () => log("warn", "transcribe", `transcription_answered_after_deadline run_id=${run.id}`);
    try {
      takeTranscription(run, await untilDeadline(run, request, late));
    } catch (error) {
      checkpoint(run);
      if (!(await transcriptionFallback(run, args, error, late))) return;
    }
    run.ms.transcribe = monoNow() - t0;
    return next();
  }

  /** A failed transcription: true when the cloud route gave a transcript instead. */
  async function transcriptionFallback(run, args, error, late) {
    const s = run.s;
    if (!(s.privacyMode && isPrivateProfile(s.complianceProfile) && s.fallbackMode === "per_run_prompt")) {
      milestone("dictation_failed", "transcription");
      devConsole.error("transcription failed", error);
      log("error", "transcribe", errorText(error));
      endSession(transcriptionErrorMessage(error), 3600);
      return false;
    }
    log("warn", "privacy", `privacy_fallback_prompted profile=${s.complianceProfile}`);
    const yes = (await Promise.resolve(view.confirm(PRIVATE_ROUTE_PROMPT)).catch(() => false)) === true;
    if (!yes) {
      log("info", "privacy", "privacy_fallback_choice=cancel_run");
      endSession("Private route unavailable. Run canceled.", 3200);
      return false;
    }
    log("info", "privacy", "privacy_fallback_choice=use_cloud_once");
    try {
      takeTranscription(run, await untilDeadline(run, invoke("transcribe_audio_cloud_us", args), late));
      return true;
    } catch (e) {
      if (e === TIMED_OUT) throw e;
      milestone("dictation_failed", "transcription");
      devConsole.error("cloud fallback transcription failed", e);
      log("error", "transcribe", `cloud_fallback_failed: ${errorText(e)}`);
      endSession("Fallback transcription failed.", 3600);
      return false;
    }
  }

  // Translate when the spoken language is not the output language (never in privacy mode).
  async function translateStep(run, next) {
    const s = run.s;
    checkpoint(run);
    run.transcriptionEnd = monoNow();
    const target = isOutputLanguage(s.outputLanguage) ? s.outputLanguage : "en";
    run.textToRewrite = run.transcript;
    if (s.privacyMode || run.sourceLanguage === "" || run.sourceLanguage === target) return next();
    setStage("translating");
    log("info", "pipeline", "pipeline_stage=translating");
    const id = requestId(wallNow(), run.id, random);
    log(
      "info",
      "translation",
      `translation_requested_source_language=${run.sourceLanguage} translation_requested_target_language=${target} translation_model=${s.rewriteModel} translation_req_id=${id}`,
    );
    const t0 = monoNow();
    try {
      const answer = await race(
        invoke("translate_transcript", {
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
      status.showStatus("Translation unavailable. Transcript used.", 3200);
    }
    run.ms.translate = monoNow() - t0;
    return next();
  }

  // The rewrite plan and its decision line; blank text ends the run here.
  function planStep(run, next) {
    run.plan = health.planRewrite({
      runStart: run.start,
      transcriptionEnd: run.transcriptionEnd,
      monoNow: monoNow(),
      pipelineTimeoutMs: run.timeout,
      text: run.textToRewrite,
      privacyMode: run.s.privacyMode,
      model: run.s.rewriteModel,
      reqId: requestId(wallNow(), run.id, random),
    });
    if (isBlank(run.textToRewrite)) {
      endSession("No speech. Check mic.", 2800);
      latencyLine(run, "(empty transcript)");
      return;
    }
    return next();
  }

  const usedText = (run) =>
    run.translationOutcome === "ok" || run.translationOutcome === "fallback" ? "Translated text used." : "Transcript used.";

  async function rewriteStep(run, next) {
    run.bestText = run.textToRewrite;
    setStage("rewriting");
    log("info", "pipeline", "pipeline_stage=rewriting");
    run.textToInsert = run.textToRewrite;
    const t0 = monoNow();
    if (run.plan.decision === "request") {
      // The answer is taken in the same stretch as the insertion that follows it.
      run.rewriteOutcome = "ok";
      takeRewrite(run, await sendRewrite(run));
    }
    else skipRewrite(run, run.plan.decision);
    run.ms.rewrite = monoNow() - t0;
    checkpoint(run);
    if (!isBlank(run.textToInsert)) run.bestText = run.textToInsert;
    if (!run.s.privacyMode) health.afterRun(run.rewriteOutcome, { backendTimeout: run.backendTimeoutMark });
    return next();
  }

  function skipRewrite(run, decision) {
    const outcome = Object.hasOwn(REWRITE_SKIPS, decision) ? decision : "privacy_bypass";
    const skip = REWRITE_SKIPS[outcome];
    run.rewriteOutcome = outcome;
    if (skip.appliesOutcome) health.applyOutcome(outcome);
    run.textToInsert = run.bestText;
    if (skip.line) log("warn", "rewrite", skip.line);
  }

  /** Sends the rewrite under the invoke guard: {answer} or {error}. */
  async function sendRewrite(run) {
    const { s, plan } = run;
    try {
      if (run.rewriteInvoked) throw "pipeline_rewrite_reentry_blocked";
      run.rewriteInvoked = true;
      log("info", "rewrite", `rewrite_frontend_invoke_dispatch req_id=${plan.reqId} run_id=${run.id}`);
      const answer = await race(
        invoke("rewrite_transcript", {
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

  function takeRewrite(run, { answer, error }) {
    const { plan } = run;
    if (error !== undefined) {
      const text = errorText(error);
      log("warn", "rewrite", `rewrite_frontend_invoke_rejected req_id=${plan.reqId} run_id=${run.id} err=${text}`);
      if (!isCurrent(run)) throw SUPERSEDED;
      checkpoint(run);
      rewriteFailed(run, text, error);
      return;
    }
    log("info", "rewrite", `rewrite_frontend_invoke_resolved req_id=${plan.reqId} run_id=${run.id}`);
    if (!isCurrent(run)) throw SUPERSEDED;
    checkpoint(run);
    const safe = parseSafeFallback(answer);
    if (safe) {
      log("warn", "rewrite", safe.reason || "rewrite_rejected_guard");
      run.textToInsert = isBlank(safe.safeText) ? run.bestText : safe.safeText;
      run.rewriteOutcome = "rejected_guard";
      health.applyOutcome("rejected_guard");
      status.showStatus("AI rewrite rejected. Inserted safe transcript.", 2600);
    } else if (isBlank(answer)) {
      // Blanks are no rewrite: the text before it goes in, as for an error.
      rewriteFailed(run, REWRITE_BLANK, REWRITE_BLANK);
    } else {
      run.textToInsert = String(answer);
      health.applyOutcome("ok");
    }
  }

  function rewriteFailed(run, text, error) {
    const row = REWRITE_FAILURES.find((r) => r.matches(text));
    run.rewriteOutcome = row.outcome;
    run.textToInsert = run.bestText;
    let opened = false;
    if (row.backendTimeout) {
      run.backendTimeoutMark = true;
      opened = countBackendTimeout(run);
    }
    if (row.appliesOutcome) health.applyOutcome(row.outcome);
    if (row.consoleError) devConsole.error("rewrite failed", error);
    for (const [level, line] of row.lines) log(level, "rewrite", line(text));
    const [lead, ms] = row.message(opened);
    status.showStatus(`${lead} ${usedText(run)}`, ms);
  }

  // Insert within 7,000 ms; a failure or time-out puts the text on the clipboard instead.
  async function insertStep(run) {
    setStage("inserting");
    log("info", "pipeline", "pipeline_stage=inserting");
    const t0 = monoNow();
    const attempt = startInsertion(run.textToInsert, {});
    run.insertion = attempt;
    let result;
    try {
      result = await attempt.result;
    } catch (e) {
      checkpoint(run);
      milestone("dictation_failed", "insertion");
      if (e === INSERT_TIMEOUT) {
        log("warn", "insert", INSERT_TIMEOUT);
        if (await handOver(run, attempt)) {
          log("warn", "insert", "Insert fallback: timeout_clipboard");
          endSession("Insert timed out. Text copied to clipboard.", 3400);
        } else {
          endSession("Insert timed out.", 3200);
        }
      } else {
        devConsole.error("insert_text failed", e);
        log("error", "insert", errorText(e));
        if (await handOver(run, attempt)) log("warn", "insert", "Insert fallback: error_clipboard");
        endSession("Insert failed. Check activity log.", 3200);
      }
      return;
    }
    run.ms.insert = monoNow() - t0;

    // A deadline that passed while the insertion was under way is forgotten once it answered.
    stopDeadline(run);
    run.deadlinePassed = false;
    run.stageAtDeadline = "none";
    reportInsertion(run, result);
  }

  function reportInsertion(run, result) {
    const outcome = String(result?.insert_outcome ?? "");
    const copied = result?.fallback_copied === true;
    if (copied && (outcome || "fallback_clipboard") === "focus_mismatch_after_restore") {
      log("warn", "insert", "insert_target_immutable_clipboard_fallback");
    }
    if (copied) {
      log("warn", "insert", `Insert fallback: ${outcome || "fallback_clipboard"}`);
      setStage(null);
      status.setBarState("error");
      status.showStatus(insertFallbackMessage(outcome, result?.restored_focus === true), 3400);
      status.scheduleDormant(3400);
    }
    let effective = outcome || (copied ? "fallback_clipboard" : "ok_paste_at_target");
    if (copied && effective.startsWith("ok_")) effective = "fallback_clipboard";
    log(
      copied ? "warn" : "info",
      "insertion",
      `target_result source=${st.captureSource ?? "unknown"} bar_toggle_capture=${st.orbCaptureResult ?? "n/a"} method=${result?.method} outcome=${effective} restored_focus=${result?.restored_focus}`,
    );
    devConsole.info?.(
      `[dictation] raw_len=${run.transcript.length} rewritten_len=${String(run.textToInsert).length} confidence=${run.confidence.toFixed(3)} method=${result?.method} outcome=${effective} restored_focus=${result?.restored_focus} fallback_copied=${copied}`,
    );
    latencyLine(run, "");
    log("info", "pipeline", timeoutLine(run));
  }

  const STEPS = [stopStep, transcribeStep, translateStep, planStep, rewriteStep, insertStep];

  /** Runs the steps from the i-th on; each hands over to the next by calling it. */
  function runSteps(run, i) {
    return STEPS[i]?.(run, () => runSteps(run, i + 1));
  }

  function latencyLine(run, mark) {
    const ms = (v) => Math.round(v);
    devConsole.info?.(
      `[latency]${mark ? ` ${mark}` : ""} stop_recording=${ms(run.ms.stop)} transcribe=${ms(run.ms.transcribe)} translate=${ms(run.ms.translate)} rewrite=${ms(run.ms.rewrite)} insert=${ms(run.ms.insert)} total=${ms(monoNow() - run.start)} rewrite_model=${run.plan?.model ?? "none"} rewrite_timeout_ms=${run.plan?.timeoutMs ?? 0} rewrite_outcome=${run.rewriteOutcome} translation_outcome=${run.translationOutcome} translation_model=${run.translationModel}`,
    );
  }

  async function failRun(run, e) {
    const text = errorText(e);
    if (text === SUPERSEDED || !isCurrent(run)) return;
    if (text === TIMED_OUT || run.deadlinePassed) return timedOut(run);
    milestone("dictation_failed", "pipeline");
    devConsole.error("dictation run failed", e);
    log("error", "pipeline", text);
    endSession("Processing failed. Check activity log.", 2600);
    log("info", "pipeline", timeoutLine(run));
  }

  // The deadline passed: the best text known goes in (or to the clipboard), without the success look.
  async function timedOut(run) {
    milestone("dictation_failed", "timeout");
    run.deadlinePassed = true;
    if (run.stageAtDeadline === "none") run.stageAtDeadline = stage() ?? "unknown";
    log("error", "pipeline", TIMED_OUT);
    log("warn", "pipeline", `pipeline_timeout_stage=${run.stageAtDeadline}`);
    if (run.stageAtDeadline === "rewriting") {
      countBackendTimeout(run);
      if (!settings().privacyMode) health.afterDeadline();
    }
    if (isBlank(run.bestText)) {
      status.setBarState("error");
      status.showStatus("Transcription timed out.", 2600);
      status.scheduleDormant(2600);
      log("info", "pipeline", timeoutLine(run));
      return;
    }
    setStage("inserting");
    // An insert_text still outstanding (this run's own, timed out) gets no second one beside it:
    // its text goes to the clipboard.
    const attempt = st.insertInFlight
      ? (run.insertion ?? { itext: insertionText(run.bestText) })
      : startInsertion(run.bestText, { suppressSuccessLook: true });
    let result = null;
    if (attempt.result) {
      try {
        result = await attempt.result;
      } catch {
        result = null;
      }
    }
    if (result) {
      const copied = result.fallback_copied === true;
      if (copied) log("warn", "insert", `Insert fallback: ${result.insert_outcome || "fallback_clipboard"}`);
      log("warn", "pipeline", "pipeline_timeout_failover_inserted");
      // An insertion that ended on the clipboard inserted nothing: say where the text is.
      if (copied) {
        status.showStatus("Processing timed out. Text copied to clipboard.", 3200);
        status.scheduleDormant(3200);
      } else {
        status.showStatus("Processing timed out. Inserted fallback transcript.", 2800);
        status.scheduleDormant(2800);
      }
    } else if (await handOver(run, attempt)) {
      log("warn", "insert", "Insert fallback: timeout_clipboard");
      status.showStatus("Processing timed out. Text copied to clipboard.", 3200);
      status.scheduleDormant(3200);
    } else {
      status.showStatus("Processing timed out.", 2600);
      status.scheduleDormant(2600);
    }
    log("info", "pipeline", timeoutLine(run));
  }

  /** One insertion raced against 7,000 ms: {result, itext, durationMs} once it got that far. */
  function startInsertion(text, options) {
    const attempt = { abandoned: false, result: null };
    attempt.result = race(insertDictation(text, { ...options, attempt }), INSERT_RACE_MS, INSERT_TIMEOUT, () => {
      attempt.abandoned = true;
    });
    // The abandoned request's own failure is logged where it lands.
    attempt.result.catch(() => {});
    return attempt;
  }

  /**
   * The text of a failed or timed-out insertion goes to the clipboard and into the history the
   * insertion would have written; true when the clipboard took it.
   */
  async function handOver(run, attempt) {
    run.delivered = true;
    const itext = attempt.itext ?? insertionText(run.bestText);
    const duration = "durationMs" in attempt ? attempt.durationMs : takeDuration();
    const written = await tryClipboard(itext);
    writeHistory(itext, duration);
    return written;
  }

  /**
   * Inserts one text through insert_text and records it (milestone, history, success look). A
   * failure goes to the caller. Only one insert_text is outstanding at a time: this one waits for
   * an earlier one first. Once the caller gave up on it (options.attempt.abandoned), it sends
   * nothing, and a late answer is only logged: the text is on the clipboard by then.
   */
  async function insertDictation(text, options = {}) {
    const attempt = options.attempt ?? { abandoned: false };
    while (st.insertInFlight) await st.insertInFlight;
    if (attempt.abandoned) throw INSERT_ABANDONED;
    const durationMs = takeDuration();
    const itext = insertionText(text);
    attempt.itext = itext;
    attempt.durationMs = durationMs;
    // Ahead of the stage's lines written beside it (the plan, rewriting, inserting): the insertion
    // starts before the backend writes them.
    const request = sendAhead("insert_text", { text: itext, options: { ...INSERT_OPTIONS } });
    const settledFlag = request.then(
      () => {},
      () => {},
    );
    st.insertInFlight = settledFlag;
    settledFlag.then(() => {
      if (st.insertInFlight === settledFlag) st.insertInFlight = null;
    });
    let result;
    try {
      result = await request;
    } catch (e) {
      if (attempt.abandoned) log("warn", "insert", `insert_late_failure err=${errorText(e)}`);
      throw e;
    }
    const copied = result?.fallback_copied === true;
    if (attempt.abandoned) {
      log(
        "info",
        "insert",
        `insert_late_answer method=${result?.method} outcome=${result?.insert_outcome} fallback_copied=${copied}`,
      );
      return result;
    }
    milestone(copied ? "dictation_insert_fallback" : "dictation_verified_inserted");
    writeHistory(itext, durationMs);
    if (!copied && !options.suppressSuccessLook) {
      setStage(null);
      status.setBarState("success");
      status.scheduleDormant(1000);
    }
    return result;
  }

  return { runAfterStop, insertDictation };
}
