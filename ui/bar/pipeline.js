// The dictation run of the floating bar: momentary and toggle sessions, the record orb, and one
// pipeline per recording (stop, transcribe, translate, rewrite, insert, history) with its
// deadline, watchdogs, fallbacks and log lines. The backend never chains these steps: order,
// time limits and fallbacks all live here. Logic only: every effect goes through the injected
// bridge, clocks, timers, status and view hooks.

import { signal } from "../lib/reactive.js";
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
  routeLabel,
  transcriptionErrorMessage,
} from "./text.js";

export const TOGGLE_LIMIT_MS = 300000;
export const TOGGLE_DEBOUNCE_MS = 200;
export const TRANSLATION_WATCHDOG_MS = 6500;
export const TRANSLATION_TIMEOUT_MS = 5000;
export const INSERT_RACE_MS = 7000;
export const MIN_WAV_BYTES = 64;
export const PRIVATE_ROUTE_PROMPT = "Private route unavailable. Use cloud route for this run only?";

const TIMED_OUT = "Processing timed out";
const SUPERSEDED = "pipeline_superseded";
const INSERT_OPTIONS = Object.freeze({ restoreFocusTarget: true, avoidClipboardWhenWinDown: true });
const PROFANITY_MODE = Object.freeze({ allow: "off", block: "on", modify: "mod" });

const isBlank = (t) => String(t ?? "").trim() === "";

/**
 * deps:
 *   invoke(cmd, args)            the bridge
 *   log(level, source, message)  logActivity
 *   status                       createBarStatus()
 *   health                       createRewriteHealth()
 *   settings()                   the bar's settings: language, outputLanguage, device, privacyMode,
 *                                complianceProfile, historyMode, fallbackMode, rewriteModel, tone,
 *                                profanity ("allow" | "block" | "modify")
 *   settingsReady()              false until the configuration has loaded at start-up
 *   timers                       {setTimeout, clearTimeout}
 *   wallNow(), monoNow()         Date.now and performance.now
 *   random()                     Math.random
 *   milestone(name, outcome)     usage milestones
 *   view                         {startLevelMeter, stopLevelMeter, requestStatusGeometry,
 *                                 confirm(text) -> Promise<bool>, writeClipboard(text) -> Promise}
 *   dialogs                      {onToggleStart, detachAttachedTools(reason) -> Promise,
 *                                 settingsOpen() -> bool, toolDialogCount() -> number}
 *   console                      developer console
 */
export function createDictation(deps) {
  const {
    invoke,
    log,
    status,
    health,
    settings,
    settingsReady = () => true,
    timers = globalThis,
    wallNow = () => Date.now(),
    monoNow = () => performance.now(),
    random = Math.random,
    milestone = () => {},
    console: devConsole = globalThis.console,
  } = deps;
  const view = {
    startLevelMeter() {},
    stopLevelMeter() {},
    requestStatusGeometry() {},
    confirm: async () => false,
    writeClipboard: async () => {
      throw "clipboard unavailable";
    },
    ...deps.view,
  };
  const dialogs = {
    onToggleStart() {},
    detachAttachedTools: async () => {},
    settingsOpen: () => false,
    toolDialogCount: () => 0,
    ...deps.dialogs,
  };

  const isRecording = signal(false);
  const toggleSessionActive = signal(false);
  const st = {
    isProcessing: false,
    hotkeyHeld: false,
    pendingRestart: false,
    toggleStarting: false,
    toggleDialogsDetached: false,
    toggleLimitTimer: null,
    pendingOrbCapture: null,
    captureSource: null,
    orbCaptureResult: null,
    recordingStartedAt: null,
    runCounter: 0,
    activeRunId: null,
    lastToggleAt: 0,
    // The insert_text request still waiting for its answer: no second one is sent meanwhile, and
    // no fallback text goes to the clipboard before it settled.
    insertInFlight: null,
  };

  const setStage = (stage) => status.pipelineStage.set(stage);
  const stage = () => status.pipelineStage.peek();

  function fail(level, source, message) {
    log(level, source, message);
  }

  /** Rejects with `text` when `promise` has not settled within ms; the request itself runs on. */
  function race(promise, ms, text) {
    return new Promise((resolve, reject) => {
      const timer = timers.setTimeout(() => reject(text), ms);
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

  function stopToggleLimit() {
    if (st.toggleLimitTimer !== null) timers.clearTimeout(st.toggleLimitTimer);
    st.toggleLimitTimer = null;
  }

  function endSession(message, ms) {
    st.recordingStartedAt = null;
    setStage(null);
    status.setBarState("error");
    status.showStatus(message, ms);
    status.scheduleDormant(ms);
  }

  // ---- recording --------------------------------------------------------------------------

  async function handleHotkeyPressed() {
    if (toggleSessionActive.peek() && !st.toggleStarting) return;
    // Settings decide privacy mode and the device: a press before they loaded starts nothing.
    if (!settingsReady()) return;
    st.hotkeyHeld = true;
    if (st.isProcessing) {
      st.pendingRestart = true;
      return;
    }
    if (!isRecording.peek()) await beginRecording();
  }

  async function beginRecording() {
    const s = settings();
    st.recordingStartedAt = wallNow();
    isRecording.set(true);
    setStage(null);
    status.stopDormantTimer();
    status.clearStatusMessage();
    status.setBarState("listening");
    Promise.resolve()
      .then(() => view.startLevelMeter())
      .catch(() => {});
    try {
      await invoke("start_recording", { deviceName: s.device ? s.device : null, language: s.language ? s.language : "auto" });
      milestone("dictation_recording_started");
    } catch (e) {
      devConsole.error("start_recording failed", e);
      fail("error", "recording", `start_recording failed: ${errorText(e)}`);
      view.stopLevelMeter();
      isRecording.set(false);
      st.recordingStartedAt = null;
      status.setBarState("error");
      status.showStatus("Recording start failed", 2200);
      status.scheduleDormant(2200);
    }
  }

  // ---- the run ----------------------------------------------------------------------------

  const isCurrent = (run) => run.id === st.runCounter && !run.finished;

  function checkpoint(run) {
    if (run.deadlinePassed) throw TIMED_OUT;
  }

  function timeoutLine(run) {
    return `pipeline_timeout_ms=${run.timeout} pipeline_timeout_stage=${run.stageAtDeadline} pipeline_timed_out=${run.deadlinePassed}`;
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

  async function runDictationPipeline() {
    if (toggleSessionActive.peek()) return;
    st.hotkeyHeld = false;
    if (st.activeRunId !== null) {
      st.pendingRestart = false;
      log(
        "warn",
        "pipeline",
        `pipeline_reentry_dropped active_run_id=${st.activeRunId} is_recording=${isRecording.peek()} is_processing=${st.isProcessing}`,
      );
      return;
    }
    if (st.isProcessing && !isRecording.peek()) {
      st.pendingRestart = false;
      return;
    }
    if (!isRecording.peek()) return;

    isRecording.set(false);
    view.stopLevelMeter();
    st.isProcessing = true;
    setStage("stopping");
    status.stopDormantTimer();
    status.setBarState("processing");
    const run = {
      id: ++st.runCounter,
      start: monoNow(),
      timeout: 0,
      deadlinePassed: false,
      stageAtDeadline: "none",
      deadlineTimer: null,
      bestText: "",
      transcript: "",
      confidence: 0,
      sourceLanguage: "",
      translationOutcome: "not_requested",
      translationModel: "none",
      rewriteOutcome: "privacy_bypass",
      backendTimeoutMark: false,
      backendTimeoutCounted: false,
      rewriteInvoked: false,
      finished: false,
      plan: null,
      ms: { stop: 0, transcribe: 0, translate: 0, rewrite: 0, insert: 0 },
    };
    st.activeRunId = run.id;
    log("info", "pipeline", `pipeline_run_start run_id=${run.id}`);

    const recordingMs = st.recordingStartedAt === null ? 0 : Math.max(0, wallNow() - st.recordingStartedAt);
    run.timeout = pipelineTimeoutMs(recordingMs);
    log("info", "pipeline", timeoutLine(run));
    run.deadlineTimer = timers.setTimeout(() => {
      run.deadlineTimer = null;
      if (run.deadlinePassed || !isCurrent(run)) return;
      run.deadlinePassed = true;
      run.stageAtDeadline = stage() ?? "unknown";
    }, run.timeout);

    try {
      await runSteps(run);
      checkpoint(run);
    } catch (e) {
      await failRun(run, e);
    }

    run.finished = true;
    if (run.deadlineTimer !== null) timers.clearTimeout(run.deadlineTimer);
    run.deadlineTimer = null;
    if (st.activeRunId === run.id) st.activeRunId = null;
    log("info", "pipeline", `pipeline_run_end run_id=${run.id}`);
    setStage(null);
    st.isProcessing = false;
    await startPendingRecording();
  }

  async function runSteps(run) {
    const s = settings();

    // Stop.
    let wav;
    let t0 = monoNow();
    try {
      wav = await invoke("stop_recording");
    } catch (e) {
      const text = `stop_recording failed: ${errorText(e)}`;
      log("error", "recording", text);
      throw text;
    }
    run.ms.stop = monoNow() - t0;
    checkpoint(run);
    if (!wav || wav.length < MIN_WAV_BYTES) {
      milestone("dictation_failed", "no_audio");
      endSession("No audio heard.", 3200);
      return;
    }

    // Transcribe.
    setStage("transcribing");
    log("info", "pipeline", "pipeline_stage=transcribing");
    log(
      "info",
      "privacy",
      `privacy_profile=${s.complianceProfile} privacy_route=${routeLabel(s.complianceProfile)} privacy_fallback_mode=${s.fallbackMode}`,
    );
    const args = { wavBytes: wav, language: s.language };
    const takeTranscription = (answer) => {
      run.transcript = String(answer?.transcript ?? "");
      run.confidence = Number(answer?.confidence ?? 0);
      run.sourceLanguage =
        s.language === "auto" ? primaryLanguageCode(answer?.detectedLanguage ?? "") : primaryLanguageCode(s.language);
      if (!isBlank(run.transcript)) milestone("dictation_transcript_received");
    };
    t0 = monoNow();
    try {
      takeTranscription(await invoke("transcribe_audio", args));
    } catch (error) {
      checkpoint(run);
      if (s.privacyMode && isPrivateProfile(s.complianceProfile) && s.fallbackMode === "per_run_prompt") {
        log("warn", "privacy", `privacy_fallback_prompted profile=${s.complianceProfile}`);
        const yes = (await view.confirm(PRIVATE_ROUTE_PROMPT)) === true;
        if (!yes) {
          log("info", "privacy", "privacy_fallback_choice=cancel_run");
          endSession("Private route unavailable. Run canceled.", 3200);
          return;
        }
        log("info", "privacy", "privacy_fallback_choice=use_cloud_once");
        try {
          takeTranscription(await invoke("transcribe_audio_cloud_us", args));
        } catch (e) {
          milestone("dictation_failed", "transcription");
          devConsole.error("cloud fallback transcription failed", e);
          log("error", "transcribe", `cloud_fallback_failed: ${errorText(e)}`);
          endSession("Fallback transcription failed.", 3600);
          return;
        }
      } else {
        milestone("dictation_failed", "transcription");
        devConsole.error("transcription failed", error);
        log("error", "transcribe", errorText(error));
        endSession(transcriptionErrorMessage(error), 3600);
        return;
      }
    }
    run.ms.transcribe = monoNow() - t0;

    // Translate.
    checkpoint(run);
    const transcriptionEnd = monoNow();
    const target = isOutputLanguage(s.outputLanguage) ? s.outputLanguage : "en";
    let textToRewrite = run.transcript;
    run.bestText = run.transcript;
    if (!s.privacyMode && run.sourceLanguage !== "" && run.sourceLanguage !== target) {
      setStage("translating");
      log("info", "pipeline", "pipeline_stage=translating");
      const id = requestId(wallNow(), run.id, random);
      log(
        "info",
        "translation",
        `translation_requested_source_language=${run.sourceLanguage} translation_requested_target_language=${target} translation_model=${s.rewriteModel} translation_req_id=${id}`,
      );
      t0 = monoNow();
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
        textToRewrite = String(answer?.text ?? "");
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
    }

    // Rewrite plan.
    const plan = health.planRewrite({
      runStart: run.start,
      transcriptionEnd,
      monoNow: monoNow(),
      pipelineTimeoutMs: run.timeout,
      text: textToRewrite,
      privacyMode: s.privacyMode,
      model: s.rewriteModel,
      reqId: requestId(wallNow(), run.id, random),
    });
    run.plan = plan;
    if (isBlank(textToRewrite)) {
      endSession("No speech. Check mic.", 2800);
      latencyLine(run, "(empty transcript)");
      return;
    }

    // Rewrite.
    run.bestText = textToRewrite;
    setStage("rewriting");
    log("info", "pipeline", "pipeline_stage=rewriting");
    let textToInsert = textToRewrite;
    const translated = run.translationOutcome === "ok" || run.translationOutcome === "fallback";
    const usedText = translated ? "Translated text used." : "Transcript used.";
    t0 = monoNow();
    if (plan.decision === "budget_bypass") {
      run.rewriteOutcome = "budget_bypass";
      health.applyOutcome("budget_bypass");
      textToInsert = run.bestText;
      log("warn", "rewrite", "rewrite_bypassed_budget");
    } else if (plan.decision === "request") {
      run.rewriteOutcome = "ok";
      try {
        if (run.rewriteInvoked) throw "pipeline_rewrite_reentry_blocked";
        run.rewriteInvoked = true;
        log("info", "rewrite", `rewrite_frontend_invoke_dispatch req_id=${plan.reqId} run_id=${run.id}`);
        const answer = await race(
          invoke("rewrite_transcript", {
            rawTranscript: textToRewrite,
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
        log("info", "rewrite", `rewrite_frontend_invoke_resolved req_id=${plan.reqId} run_id=${run.id}`);
        if (!isCurrent(run)) throw SUPERSEDED;
        checkpoint(run);
        const safe = parseSafeFallback(answer);
        if (safe) {
          log("warn", "rewrite", safe.reason || "rewrite_rejected_guard");
          textToInsert = isBlank(safe.safeText) ? run.bestText : safe.safeText;
          run.rewriteOutcome = "rejected_guard";
          health.applyOutcome("rejected_guard");
          status.showStatus("AI rewrite rejected. Inserted safe transcript.", 2600);
        } else {
          textToInsert = String(answer ?? "");
          health.applyOutcome("ok");
        }
      } catch (e) {
        if (e === SUPERSEDED || e === TIMED_OUT) throw e;
        const text = errorText(e);
        log("warn", "rewrite", `rewrite_frontend_invoke_rejected req_id=${plan.reqId} run_id=${run.id} err=${text}`);
        if (!isCurrent(run)) throw SUPERSEDED;
        checkpoint(run);
        textToInsert = run.bestText;
        if (text.includes("REWRITE_BACKEND_TIMEOUT") || text.includes("REWRITE_API_TIMEOUT")) {
          run.rewriteOutcome = "timeout_fast_failover";
          run.backendTimeoutMark = true;
          if (countBackendTimeout(run)) status.showStatus(`Rewrite paused. ${usedText}`, 2800);
          else status.showStatus(`Rewrite delayed. ${usedText}`, 2400);
        } else if (text === "rewrite_watchdog_timeout") {
          run.rewriteOutcome = "timeout_fast_failover";
          log("warn", "rewrite", "rewrite_fallback_raw_timeout");
          log("warn", "rewrite", "rewrite_timeout_fast_failover");
          status.showStatus(`Rewrite delayed. ${usedText}`, 2800);
        } else {
          run.rewriteOutcome = "error_failopen";
          health.applyOutcome("error_failopen");
          devConsole.error("rewrite failed", e);
          log("error", "rewrite", `rewrite_error_failopen_local: ${text}`);
          log("warn", "rewrite", "rewrite_fallback_raw_error");
          status.showStatus(`Rewrite unavailable. ${usedText}`, 2600);
        }
      }
    } else if (plan.decision === "circuit_bypass") {
      run.rewriteOutcome = "circuit_bypass";
      textToInsert = run.bestText;
      log("warn", "rewrite", "rewrite_bypassed_breaker");
    } else {
      run.rewriteOutcome = "privacy_bypass";
      health.applyOutcome("privacy_bypass");
      textToInsert = textToRewrite;
    }
    run.ms.rewrite = monoNow() - t0;
    checkpoint(run);
    if (!isBlank(textToInsert)) run.bestText = textToInsert;
    if (!s.privacyMode) health.afterRun(run.rewriteOutcome, { backendTimeout: run.backendTimeoutMark });

    // Insert.
    setStage("inserting");
    log("info", "pipeline", "pipeline_stage=inserting");
    t0 = monoNow();
    const insertion = insertDictation(textToInsert, {});
    let result;
    try {
      result = await race(insertion, INSERT_RACE_MS, "insert_timeout_stage");
    } catch (e) {
      let error = e;
      if (e === "insert_timeout_stage") {
        log("warn", "insert", "insert_timeout_stage");
        // The request is still running; a clipboard write now would race its own paste and
        // clipboard restore. Wait for its answer: a late success is a success.
        try {
          result = await insertion;
        } catch {
          error = e;
        }
      }
      if (result === undefined) {
        checkpoint(run);
        milestone("dictation_failed", "insertion");
        if (error === "insert_timeout_stage") {
          if (await tryClipboard(insertionText(textToInsert))) {
            log("warn", "insert", "Insert fallback: timeout_clipboard");
            endSession("Insert timed out. Text copied to clipboard.", 3400);
          } else {
            endSession("Insert timed out.", 3200);
          }
        } else {
          devConsole.error("insert_text failed", error);
          log("error", "insert", errorText(error));
          endSession("Insert failed. Check activity log.", 3200);
        }
        return;
      }
    }
    run.ms.insert = monoNow() - t0;

    if (run.deadlineTimer !== null) timers.clearTimeout(run.deadlineTimer);
    run.deadlineTimer = null;
    run.deadlinePassed = false;
    run.stageAtDeadline = "none";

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
      `[dictation] raw_len=${run.transcript.length} rewritten_len=${String(textToInsert).length} confidence=${run.confidence.toFixed(3)} method=${result?.method} outcome=${effective} restored_focus=${result?.restored_focus} fallback_copied=${copied}`,
    );
    latencyLine(run, "");
    log("info", "pipeline", timeoutLine(run));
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
    const s = settings();
    if (text === TIMED_OUT || run.deadlinePassed) {
      milestone("dictation_failed", "timeout");
      run.deadlinePassed = true;
      if (run.stageAtDeadline === "none") run.stageAtDeadline = stage() ?? "unknown";
      log("error", "pipeline", TIMED_OUT);
      log("warn", "pipeline", `pipeline_timeout_stage=${run.stageAtDeadline}`);
      if (run.stageAtDeadline === "rewriting") {
        countBackendTimeout(run);
        if (!s.privacyMode) health.afterDeadline();
      }
      if (!isBlank(run.bestText)) {
        setStage("inserting");
        try {
          const result = await race(insertDictation(run.bestText, { suppressSuccessLook: true }), INSERT_RACE_MS, "insert_timeout_stage");
          if (result?.fallback_copied === true) {
            log("warn", "insert", `Insert fallback: ${result.insert_outcome || "fallback_clipboard"}`);
          }
          log("warn", "pipeline", "pipeline_timeout_failover_inserted");
          status.showStatus("Processing timed out. Inserted fallback transcript.", 2800);
          status.scheduleDormant(2800);
        } catch {
          if (await tryClipboard(insertionText(run.bestText))) {
            log("warn", "insert", "Insert fallback: timeout_clipboard");
            status.showStatus("Processing timed out. Text copied to clipboard.", 3200);
            status.scheduleDormant(3200);
          } else {
            status.showStatus("Processing timed out.", 2600);
            status.scheduleDormant(2600);
          }
        }
      } else {
        status.setBarState("error");
        status.showStatus("Transcription timed out.", 2600);
        status.scheduleDormant(2600);
      }
    } else {
      milestone("dictation_failed", "pipeline");
      devConsole.error("dictation run failed", e);
      log("error", "pipeline", text);
      endSession("Processing failed. Check activity log.", 2600);
    }
    log("info", "pipeline", timeoutLine(run));
  }

  /**
   * Inserts one text through insert_text and records it. A failure goes to the caller. While an
   * earlier insert_text still waits for its answer, this one waits for it first, so two
   * insertions never overlap (the second would lose the user's clipboard).
   */
  async function insertDictation(text, options = {}) {
    if (st.insertInFlight) await st.insertInFlight;
    const s = settings();
    const duration = st.recordingStartedAt === null ? null : Math.max(0, Math.round(wallNow() - st.recordingStartedAt));
    const itext = insertionText(text);
    st.recordingStartedAt = null;
    const request = invoke("insert_text", { text: itext, options: { ...INSERT_OPTIONS } });
    const settledFlag = request.then(
      () => {},
      () => {},
    );
    st.insertInFlight = settledFlag;
    settledFlag.then(() => {
      if (st.insertInFlight === settledFlag) st.insertInFlight = null;
    });
    const result = await request;
    const copied = result?.fallback_copied === true;
    milestone(copied ? "dictation_insert_fallback" : "dictation_verified_inserted");
    if (!s.privacyMode || s.historyMode === "keep_local") {
      try {
        Promise.resolve(invoke("append_history", { text: itext, durationMs: duration })).catch(() => {});
      } catch {
        // a lost history entry must not fail the insertion
      }
    }
    if (!copied && !options.suppressSuccessLook) {
      setStage(null);
      status.setBarState("success");
      status.scheduleDormant(1000);
    }
    return result;
  }

  // ---- toggle sessions and the orb ---------------------------------------------------------

  async function onToggleHotkey() {
    const now = monoNow();
    if (now - st.lastToggleAt < TOGGLE_DEBOUNCE_MS) return;
    st.lastToggleAt = now;
    await toggleDictation("hotkey");
  }

  async function toggleDictation(source, captured) {
    if (st.isProcessing) return;
    if (toggleSessionActive.peek()) {
      toggleSessionActive.set(false);
      st.toggleDialogsDetached = false;
      stopToggleLimit();
      view.requestStatusGeometry();
      await runDictationPipeline();
      return;
    }
    if (isRecording.peek()) return;

    dialogs.onToggleStart();
    toggleSessionActive.set(true);
    st.toggleStarting = true;
    if (source === "hotkey") {
      st.captureSource = "hotkey";
      st.orbCaptureResult = null;
      log("info", "insertion", "target_capture source=hotkey native_preflight=true");
    }
    view.requestStatusGeometry();
    try {
      await handleHotkeyPressed();
    } finally {
      st.toggleStarting = false;
    }
    if (!isRecording.peek()) {
      toggleSessionActive.set(false);
      st.toggleDialogsDetached = false;
      view.requestStatusGeometry();
      return;
    }
    if (source === "orb" && captured === false) {
      status.showStatus("Select a text field first. Result will be copied.", 3200);
    }
    if (toggleSessionActive.peek() && isRecording.peek()) {
      try {
        await dialogs.detachAttachedTools("toggle_session_started");
        st.toggleDialogsDetached = true;
      } catch {
        // the session goes on with the tools where they are
      }
      log(
        "info",
        "recording",
        `toggle_session_started source=${source} settings_open=${dialogs.settingsOpen()} tool_dialog_count=${dialogs.toolDialogCount()}`,
      );
      stopToggleLimit();
      st.toggleLimitTimer = timers.setTimeout(onToggleLimit, TOGGLE_LIMIT_MS);
    }
  }

  async function onToggleLimit() {
    st.toggleLimitTimer = null;
    if (!toggleSessionActive.peek()) return;
    toggleSessionActive.set(false);
    st.toggleDialogsDetached = false;
    stopToggleLimit();
    view.requestStatusGeometry();
    status.showStatus("Recording stopped after 5 minutes.", 2800);
    await runDictationPipeline();
  }

  async function captureOrbTarget() {
    try {
      await invoke("set_no_activate", { noActivate: true });
    } catch {
      // the capture still works with a bar that may take the focus
    }
    let captured = false;
    try {
      captured = (await invoke("capture_insert_target")) === true;
    } catch {
      captured = false;
    }
    st.captureSource = "bar_toggle";
    st.orbCaptureResult = captured;
    log(captured ? "info" : "warn", "insertion", `target_capture source=bar_toggle captured=${captured}`);
    return captured;
  }

  const idle = () => !toggleSessionActive.peek() && !isRecording.peek() && !st.isProcessing;

  /** Pointer down on the orb (primary button only). */
  function onOrbPointerDown(button = 0) {
    if (button !== 0 || !idle() || st.pendingOrbCapture !== null) return;
    st.pendingOrbCapture = captureOrbTarget();
  }

  /** A click on the orb; the caller stops the click's default action and propagation. */
  async function onOrbClick() {
    if (!idle()) {
      await toggleDictation("orb");
      return;
    }
    const capture = st.pendingOrbCapture ?? captureOrbTarget();
    st.pendingOrbCapture = null;
    const captured = await capture;
    await toggleDictation("orb", captured);
  }

  // ---- cancel and restart ------------------------------------------------------------------

  async function cancelDictation() {
    st.hotkeyHeld = false;
    st.pendingRestart = false;
    toggleSessionActive.set(false);
    st.toggleDialogsDetached = false;
    stopToggleLimit();
    if (!isRecording.peek() && !st.isProcessing) return;
    isRecording.set(false);
    st.isProcessing = false;
    setStage(null);
    st.recordingStartedAt = null;
    view.stopLevelMeter();
    status.stopDormantTimer();
    try {
      await invoke("cancel_recording");
    } catch {
      // nothing to undo
    }
    status.setBarState("dormant");
  }

  async function startPendingRecording() {
    if (st.pendingRestart && st.hotkeyHeld && !isRecording.peek() && !st.isProcessing) {
      st.pendingRestart = false;
      await beginRecording();
    }
  }

  return {
    isRecording,
    toggleSessionActive,
    state: st,
    isBusy: () => isRecording.peek() || st.isProcessing,
    handleHotkeyPressed,
    beginRecording,
    runDictationPipeline,
    insertDictation,
    onToggleHotkey,
    toggleDictation,
    captureOrbTarget,
    onOrbPointerDown,
    onOrbClick,
    cancelDictation,
    startPendingRecording,
    /** Stops the toggle limit (the page closes). */
    dispose: stopToggleLimit,
  };
}
