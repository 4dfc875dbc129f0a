// The dictation session of the floating bar: momentary and toggle sessions, the record orb,
// cancel and the restart a held hotkey asks for. Each recording's run (stop, transcribe,
// translate, rewrite, insert, history) is run.js's, over the state record both share. Logic
// only: every effect goes through the injected bridge, clocks, timers, status and view hooks.

import { signal } from "../lib/reactive.js";
import { createRun } from "./run.js";
import { errorText } from "./status.js";

// The run's limits and prompt, where the dictation is used.
export {
  INSERT_RACE_MS,
  MIN_WAV_BYTES,
  PRIVATE_ROUTE_PROMPT,
  TRANSLATION_TIMEOUT_MS,
  TRANSLATION_WATCHDOG_MS,
} from "./run.js";
export const TOGGLE_LIMIT_MS = 300000;
export const TOGGLE_DEBOUNCE_MS = 200;
export const SETTINGS_UNAVAILABLE = "Settings unavailable. Dictation off.";
export const SETTINGS_LOADING = "Settings still loading. Try again shortly.";
const AHEAD = Object.freeze({ ahead: true });

// What a run cannot do without: missing ones fail at once instead of running as silent no-ops.
const REQUIRED = Object.freeze({
  deps: ["invoke", "log", "status", "health", "settings", "settingsState", "milestone", "view", "dialogs"],
  view: ["startLevelMeter", "stopLevelMeter", "requestStatusGeometry", "confirm", "writeClipboard"],
  dialogs: ["onToggleStart", "detachAttachedTools", "settingsOpen", "toolDialogCount"],
});

function requireDeps(deps) {
  const missing = REQUIRED.deps.filter((k) => deps?.[k] == null);
  for (const group of ["view", "dialogs"]) {
    for (const k of REQUIRED[group]) if (typeof deps?.[group]?.[k] !== "function") missing.push(`${group}.${k}`);
  }
  if (missing.length) throw new TypeError(`createDictation needs ${[...new Set(missing)].join(", ")}`);
}

/**
 * deps (all required unless marked optional):
 *   invoke(cmd, args)            the bridge
 *   log(level, source, message)  logActivity
 *   status                       createBarStatus()
 *   health                       createRewriteHealth()
 *   settings()                   the bar's settings (settings.js): language, outputLanguage,
 *                                device, privacyMode, privacyComplianceProfile,
 *                                privacyHistoryMode, privacyFallbackMode, rewriteModel, tone,
 *                                profanity ("allow" | "block" | "modify")
 *   settingsState()              "loading" until the configuration has loaded at start-up, then
 *                                "ready"; "unavailable" when start-up could not load it
 *   milestone(name, outcome)     usage milestones
 *   view                         {startLevelMeter, stopLevelMeter, requestStatusGeometry,
 *                                 confirm(text) -> Promise<bool>, writeClipboard(text) -> Promise}
 *   dialogs                      {onToggleStart, detachAttachedTools(reason) -> Promise,
 *                                 settingsOpen() -> bool, toolDialogCount() -> number}
 *   timers, wallNow(), monoNow(), random(), console    optional: the webview's own by default
 */
export function createDictation(deps) {
  requireDeps(deps);
  const { invoke, log, status, health, settings, settingsState, view, dialogs } = deps;
  const timers = deps.timers ?? globalThis;
  const wallNow = deps.wallNow ?? (() => Date.now());
  const monoNow = deps.monoNow ?? (() => performance.now());
  const random = deps.random ?? Math.random;
  const devConsole = deps.console ?? globalThis.console;
  const milestone = (name, outcome) => {
    try {
      deps.milestone(name, outcome);
    } catch {
      // a usage report never changes a dictation
    }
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
    // The start_recording still waiting for its answer: stop and cancel are sent only after it,
    // so a quick tap never leaves the recorder it starts running.
    start: null,
    // The insert_text still waiting for its answer: no second one is sent meanwhile.
    insertInFlight: null,
  };

  // A command sent ahead of the look and the log lines around it: it goes first in its batch (the
  // lines decide nothing about it), and the view writes the look at the next display frame, after
  // the batch has left. The answer (or failure) is awaited where the step needs it.
  function sendAhead(cmd, args) {
    let request;
    try {
      request = Promise.resolve(invoke(cmd, args, AHEAD));
    } catch (e) {
      request = Promise.reject(e);
    }
    request.catch(() => {}); // awaited by its step; a run that ends first needs no answer
    return request;
  }

  const setStage = (stage) => status.pipelineStage.set(stage);

  const runs = createRun({
    invoke,
    log,
    status,
    health,
    settings,
    view,
    timers,
    wallNow,
    monoNow,
    random,
    console: devConsole,
    milestone,
    st,
    setStage,
    sendAhead,
  });

  function stopToggleLimit() {
    if (st.toggleLimitTimer !== null) timers.clearTimeout(st.toggleLimitTimer);
    st.toggleLimitTimer = null;
  }

  // ---- recording --------------------------------------------------------------------------

  async function handleHotkeyPressed() {
    if (toggleSessionActive.peek() && !st.toggleStarting) return;
    // Settings decide privacy mode and the device: a press before they loaded starts nothing.
    const ready = settingsState();
    if (ready !== "ready") {
      status.showStatus(ready === "unavailable" ? SETTINGS_UNAVAILABLE : SETTINGS_LOADING, 3200);
      return;
    }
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
    const request = sendAhead("start_recording", {
      deviceName: s.device ? s.device : null,
      language: s.language ? s.language : "auto",
    });
    isRecording.set(true);
    setStage(null);
    status.stopDormantTimer();
    status.clearStatusMessage();
    status.setBarState("listening");
    Promise.resolve()
      .then(() => view.startLevelMeter())
      .catch(() => {});
    const start = { settled: request.then(() => true, () => false), cancelled: false, abandoned: false };
    st.start = start;
    try {
      await request;
      // Nobody waits for this recording any more (its run gave up at the deadline): end it.
      if (start.abandoned) Promise.resolve(invoke("cancel_recording")).catch(() => {});
      else milestone("dictation_recording_started");
    } catch (e) {
      devConsole.error("start_recording failed", e);
      log("error", "recording", `start_recording failed: ${errorText(e)}`);
      // A cancelled or abandoned start has nothing left to show.
      if (start.cancelled || start.abandoned) return;
      view.stopLevelMeter();
      isRecording.set(false);
      st.recordingStartedAt = null;
      status.setBarState("error");
      status.showStatus("Recording start failed", 2200);
      status.scheduleDormant(2200);
    } finally {
      if (st.start === start) st.start = null;
    }
  }

  // ---- the stop that starts a run ----------------------------------------------------------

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

    // The stop goes first (after a start still unanswered it waits in stopStep); the look, the
    // run's lines and its deadline follow while the recorder stops.
    const stopRequest = st.start ? null : sendAhead("stop_recording");
    const stopSentAt = monoNow();
    isRecording.set(false);
    view.stopLevelMeter();
    st.isProcessing = true;
    setStage("stopping");
    status.stopDormantTimer();
    status.setBarState("processing");
    await runs.runAfterStop(stopRequest, stopSentAt);
    await startPendingRecording();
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
    // A cancel that overtakes the start would find nothing to cancel and leave the recorder the
    // start then opens: it goes after the start's answer.
    const start = st.start;
    if (start) {
      start.cancelled = true;
      await start.settled;
    }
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
    insertDictation: runs.insertDictation,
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