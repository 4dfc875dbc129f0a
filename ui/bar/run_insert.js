// The insertion of a dictation run: one insert_text at a time, raced against 7,000 ms, recorded
// in the history; the hand-over of a text that did not go in to the clipboard; and what an
// insertion's answer means for the user (the pure mapping of its outcome to lines and message).
//
// ctx is the run's (run.js): invoke, log, status, settings, view, timers, wallNow, milestone, st,
// setStage, sendAhead.

import { errorText } from "./status.js";
import { insertFallbackMessage, insertionText } from "./text.js";
import { race } from "./run_deadline.js";

export const INSERT_RACE_MS = 7000;
export const INSERT_TIMEOUT = "insert_timeout_stage";
export const INSERT_ABANDONED = "insert_abandoned";
const INSERT_OPTIONS = Object.freeze({ restoreFocusTarget: true, avoidClipboardWhenWinDown: true });

/**
 * What an insert_text answer means: whether the text went to the clipboard instead (`copied`),
 * the outcome its fallback line names, whether the target refused the text after the focus came
 * back (`immutableTarget`), the outcome the target line reports (an "ok_" outcome that still
 * ended on the clipboard is no success), and the message shown for a copied text (else null).
 */
export function insertionOutcome(result) {
  const outcome = String(result?.insert_outcome ?? "");
  const copied = result?.fallback_copied === true;
  const fallback = outcome || "fallback_clipboard";
  let effective = outcome || (copied ? "fallback_clipboard" : "ok_paste_at_target");
  if (copied && effective.startsWith("ok_")) effective = "fallback_clipboard";
  return {
    copied,
    fallback,
    immutableTarget: copied && fallback === "focus_mismatch_after_restore",
    effective,
    message: copied ? insertFallbackMessage(outcome, result?.restored_focus === true) : null,
  };
}

/** The history duration: from the start of recording to now, once per recording. */
export function takeDuration(ctx) {
  const { st } = ctx;
  const d = st.recordingStartedAt === null ? null : Math.max(0, Math.round(ctx.wallNow() - st.recordingStartedAt));
  st.recordingStartedAt = null;
  return d;
}

function writeHistory(ctx, text, durationMs) {
  const s = ctx.settings();
  if (s.privacyMode && s.privacyHistoryMode !== "keep_local") return;
  try {
    Promise.resolve(ctx.invoke("append_history", { text, durationMs })).catch(() => {});
  } catch {
    // a lost history entry must not fail the insertion
  }
}

async function tryClipboard(ctx, text) {
  try {
    await ctx.view.writeClipboard(text);
    return true;
  } catch {
    return false;
  }
}

/** One insertion raced against 7,000 ms: {result, itext, durationMs} once it got that far. */
export function startInsertion(ctx, text, options) {
  const attempt = { abandoned: false, result: null };
  attempt.result = race(ctx.timers, insertDictation(ctx, text, { ...options, attempt }), INSERT_RACE_MS, INSERT_TIMEOUT, () => {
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
export async function handOver(ctx, run, attempt) {
  run.delivered = true;
  const itext = attempt.itext ?? insertionText(run.bestText);
  const duration = "durationMs" in attempt ? attempt.durationMs : takeDuration(ctx);
  const written = await tryClipboard(ctx, itext);
  writeHistory(ctx, itext, duration);
  return written;
}

/**
 * Inserts one text through insert_text and records it (milestone, history, success look). A
 * failure goes to the caller. Only one insert_text is outstanding at a time: this one waits for
 * an earlier one first. Once the caller gave up on it (options.attempt.abandoned), it sends
 * nothing, and a late answer is only logged: the text is on the clipboard by then.
 */
export async function insertDictation(ctx, text, options = {}) {
  const { st, log, status } = ctx;
  const attempt = options.attempt ?? { abandoned: false };
  while (st.insertInFlight) await st.insertInFlight;
  if (attempt.abandoned) throw INSERT_ABANDONED;
  const durationMs = takeDuration(ctx);
  const itext = insertionText(text);
  attempt.itext = itext;
  attempt.durationMs = durationMs;
  // Ahead of the stage's lines written beside it (the plan, rewriting, inserting): the insertion
  // starts before the backend writes them.
  const request = ctx.sendAhead("insert_text", { text: itext, options: { ...INSERT_OPTIONS } });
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
  ctx.milestone(copied ? "dictation_insert_fallback" : "dictation_verified_inserted");
  writeHistory(ctx, itext, durationMs);
  if (!copied && !options.suppressSuccessLook) {
    ctx.setStage(null);
    status.setBarState("success");
    status.scheduleDormant(1000);
  }
  return result;
}
