// Small text rules of a dictation run: how the inserted text is spaced, language codes, the
// backend's safe-fallback answer, the run's deadline and request ids, and the user-facing
// messages chosen from failures.

import { OUTPUT_LANGUAGES } from "../lib/languages.js";
import { UNREADABLE_PROFILE } from "../lib/config_fields.js";
import { errorText } from "./status.js";

export const SAFE_FALLBACK_MARKER = "__QUILLORIN_SAFE_FALLBACK__:";

const OUTPUT_CODES = new Set(OUTPUT_LANGUAGES.map((entry) => entry.code));

/** One space after every sentence mark that runs straight into the next word. */
export function spaceAfterSentenceEnds(text) {
  return String(text).replace(/[.!?](?=[^\s,.;:!?)\]}"'])/gu, "$& ");
}

/** A single space for empty text; one appended unless the text already ends in white space. */
export function ensureTrailingSpace(text) {
  const s = String(text);
  if (s === "") return " ";
  return /\s$/u.test(s) ? s : `${s} `;
}

/**
 * The text without control characters other than tab and line feed (C0, DEL, C1); CR LF and a
 * lone CR become a line feed. The backend's insertion and history apply the same rule, so a
 * peer's reply never types Ctrl+C or Enter, or ends a terminal's bracketed paste.
 */
export function withoutControlCharacters(text) {
  return String(text)
    .replace(/\r\n?/gu, "\n")
    .replace(/[\u0000-\u0008\u000B-\u001F\u007F-\u009F]/gu, "");
}

/** What insert_text, the history and every clipboard write of a run receive. */
export function insertionText(text) {
  return ensureTrailingSpace(spaceAfterSentenceEnds(withoutControlCharacters(text)));
}

/** "pt-BR" -> "pt"; empty and "auto" stay as they are. */
export function primaryLanguageCode(code) {
  const c = String(code ?? "").trim().toLowerCase();
  if (c === "" || c === "auto") return c;
  const head = c.split(/[-_]/u)[0];
  return head === "" ? c : head;
}

/** Whether the code is one of the output languages (exactly, case-sensitive). */
export function isOutputLanguage(code) {
  return typeof code === "string" && OUTPUT_CODES.has(code);
}

/** {reason, safeText} for an answer in the safe-fallback form, else null. */
export function parseSafeFallback(answer) {
  if (typeof answer !== "string" || !answer.startsWith(SAFE_FALLBACK_MARKER)) return null;
  const rest = answer.slice(SAFE_FALLBACK_MARKER.length);
  const nl = rest.indexOf("\n");
  if (nl < 0) return null;
  return { reason: rest.slice(0, nl).trim(), safeText: rest.slice(nl + 1) };
}

/** The status message for a failed transcription. */
export function transcriptionErrorMessage(error) {
  const t = errorText(error).toLowerCase();
  if (t.includes("openai_api_key")) return "Transcription unavailable: OpenAI key missing.";
  if (t.includes("no transcript returned")) return "No speech. Check mic.";
  if (t.includes("timeout")) return "Transcription timed out.";
  return "Transcription failed.";
}

/** The run's deadline: 12 s plus three quarters of the recording, kept within 18..30 s. */
export function pipelineTimeoutMs(recordingMs) {
  return Math.max(18000, Math.min(30000, 12000 + Math.floor(0.75 * Math.max(0, recordingMs))));
}

/** "<epoch ms>-<run id>-<random>", each in base 36, so page and backend lines can be joined. */
export function requestId(epochMs, runId, random = Math.random) {
  return `${Math.floor(epochMs).toString(36)}-${Math.floor(runId).toString(36)}-${random().toString(36).slice(2, 8)}`;
}

/** Profiles whose failure asks the user before using the cloud once. */
export function isPrivateProfile(profile) {
  // Settings whose profile could not be read chose no route: each run asks, as for a private
  // route that is unavailable.
  return profile === "customer_endpoint" || profile === "local_runtime" || profile === "custom" || profile === UNREADABLE_PROFILE;
}

/** The message for an insertion whose text went to the clipboard instead. */
export function insertFallbackMessage(outcome, restoredFocus) {
  switch (outcome) {
    case "target_not_ready":
      return "Insert target not ready. Copied to clipboard.";
    case "focus_mismatch_after_restore":
      return "Focus mismatch after restore. Text copied to clipboard.";
    case "click_restore_failed":
      return "Caret restore failed. Text copied to clipboard.";
    default:
      return restoredFocus ? "Insert fallback used. Text copied to clipboard." : "Focus target lost. Text copied to clipboard.";
  }
}
