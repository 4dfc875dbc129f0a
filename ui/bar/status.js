// The bar's state, its transient status message, the status text derived from both and the
// run's stage, the timer that returns the bar to rest, and the page's activity-log writer.
// Logic only: it takes the bridge's invoke, the clock and the timers, and never touches the DOM.

import { computed, effect, signal } from "../lib/reactive.js";

export const DEFAULT_MESSAGE_MS = 2600;
export const DEDUP_WINDOW_MS = 350;
export const DORMANT_RECHECK_MS = 250;

// Repeated often within a run; the others (Translating, Processing, Error) are always written.
const DEDUPLICATED_STATUS = new Set(["Ready", "Stopping", "Transcribing", "Rewriting", "Inserting", "Inserted"]);

const STAGE_TEXT = Object.freeze({
  stopping: "Stopping",
  transcribing: "Transcribing",
  translating: "Translating",
  rewriting: "Rewriting",
  inserting: "Inserting",
});

/** Any failure value as a message text; never throws. */
export function errorText(value) {
  if (value instanceof Error || Object.prototype.toString.call(value) === "[object Error]") {
    return String(value.message);
  }
  if (typeof value === "string") return value;
  if (value !== null && typeof value === "object") {
    if (typeof value.message === "string") return value.message;
    try {
      const json = JSON.stringify(value);
      return json === undefined ? "Unknown error" : json;
    } catch {
      return "Unknown error";
    }
  }
  try {
    return String(value);
  } catch {
    return "Unknown error";
  }
}

/**
 * The status line for a bar state, a transient message, the run's stage (null for none) and the
 * line at rest ("Ready", or what keeps dictation off).
 */
export function deriveStatusText(barState, message, stage, rest = "Ready") {
  if (barState === "listening") return "";
  const text = String(message ?? "").trim();
  if (text) return text;
  switch (barState) {
    case "processing":
      return STAGE_TEXT[stage] ?? "Processing";
    case "success":
      return "Inserted";
    case "error":
      return "Error";
    default:
      return rest;
  }
}

/**
 * The page's activity-log writer: `logActivity(level, source, message)` starts one
 * append_activity_log and never waits or fails. Stage lines and status texts that repeat within
 * 350 ms are written once.
 */
export function createActivityLog({ invoke, now = () => Date.now() }) {
  const lastWrite = new Map(); // "source|message" -> epoch ms
  return function logActivity(level, source, message) {
    const text = String(message ?? "").trim();
    if (!text) return;
    const deduplicated =
      level === "info" &&
      ((source === "pipeline" && text.startsWith("pipeline_stage=")) ||
        (source === "bar" && DEDUPLICATED_STATUS.has(text)));
    if (deduplicated) {
      const key = `${source}|${text}`;
      const t = now();
      const previous = lastWrite.get(key);
      if (previous !== undefined && t - previous < DEDUP_WINDOW_MS) return;
      lastWrite.set(key, t);
    }
    try {
      Promise.resolve(invoke("append_activity_log", { level, source, message: text })).catch(() => {});
    } catch {
      // A lost log line is all a failure may cost.
    }
  };
}

/**
 * The bar's states and status line.
 *   log             logActivity
 *   timers          {setTimeout, clearTimeout}
 *   isBusy()        true while recording or while a run is processing (the dormant timer waits)
 */
export function createBarStatus({ log, timers = globalThis, isBusy = () => false }) {
  const barState = signal("dormant");
  const pipelineStage = signal(null);
  const statusMessage = signal("");
  // What the bar says at rest: "Ready", or, while the settings cannot be read, that dictation is off.
  const restText = signal("Ready");
  const statusText = computed(() =>
    deriveStatusText(barState.get(), statusMessage.get(), pipelineStage.get(), restText.get()),
  );

  let messageTimer = null;
  let dormantTimer = null;
  let lastLogged = "";

  // Every change of the status line is logged once; the empty line of a recording neither logs
  // nor forgets the last text, so "Ready" before and after a recording is one line.
  const stopLogging = effect(() => {
    const text = statusText.get().trim();
    if (!text || text === lastLogged) return;
    lastLogged = text;
    log(text === "Error" ? "error" : "info", "bar", text);
  });

  function stopMessageTimer() {
    if (messageTimer !== null) timers.clearTimeout(messageTimer);
    messageTimer = null;
  }

  function stopDormantTimer() {
    if (dormantTimer !== null) timers.clearTimeout(dormantTimer);
    dormantTimer = null;
  }

  function setBarState(state) {
    barState.set(state);
  }

  function showStatus(message, ms = DEFAULT_MESSAGE_MS) {
    statusMessage.set(message);
    const lower = String(message ?? "").toLowerCase();
    if (lower.includes("failed") || lower.includes("unavailable") || lower.includes("error")) {
      log("warn", "status", message);
    }
    stopMessageTimer();
    messageTimer = timers.setTimeout(() => {
      messageTimer = null;
      statusMessage.set("");
    }, ms);
  }

  function scheduleDormant(ms) {
    stopDormantTimer();
    const check = () => {
      if (isBusy()) {
        dormantTimer = timers.setTimeout(check, DORMANT_RECHECK_MS);
        return;
      }
      dormantTimer = null;
      setBarState("dormant");
    };
    dormantTimer = timers.setTimeout(check, ms);
  }

  return {
    barState,
    pipelineStage,
    statusMessage,
    statusText,
    setBarState,
    showStatus,
    /** The line at rest from now on; null or empty: "Ready". */
    setRestText: (text) => restText.set(String(text ?? "").trim() || "Ready"),
    /** Clears the message at once (a recording begins); its timer still runs. */
    clearStatusMessage: () => statusMessage.set(""),
    scheduleDormant,
    stopDormantTimer,
    stopMessageTimer,
    /** Stops both timers and the logging (the page closes). */
    dispose() {
      stopMessageTimer();
      stopDormantTimer();
      stopLogging();
      statusText.stop();
    },
  };
}
