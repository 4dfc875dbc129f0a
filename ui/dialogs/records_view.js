// What the record dialogs' views share: the page's facilities handed to the logic, the opening
// with the dialogs' own style sheet, and template pieces (message line, note, error with Retry).
import * as bridge from "../lib/bridge.js";
import * as windowApi from "../lib/window_api.js";
import { html, nothing } from "../lib/html.js";
import { mountDialog } from "./shell.js";

/** The message line, or nothing when empty. */
export const messageLine = (text) => (text ? html`<div class="records-message" role="status">${text}</div>` : nothing);

/** A one-line note ("Loading…", an empty list). */
export const note = (text) => html`<div class="records-note">${text}</div>`;

/** An error text with an inline Retry. */
export const retryNote = (text, onRetry) =>
  html`<div class="records-note records-error">${text} <button type="button" class="records-retry" @click=${onRetry}>Retry</button></div>`;

/** The body of a record dialog: its toolbar, the message line, then what it lists. */
export const recordsFrame = (toolbar, message, body) =>
  html`<div class="records"><div class="records-toolbar">${toolbar}</div>${messageLine(message)}${body}</div>`;

/** The page's platform facilities, as the logic modules receive them. */
export function pageFacilities(win = globalThis.window) {
  return {
    invoke: bridge.invoke,
    listen: bridge.listen,
    emit: bridge.emit,
    timers: { setTimeout: (f, ms) => win.setTimeout(f, ms), clearTimeout: (id) => win.clearTimeout(id) },
    warn: (...a) => win.console.warn(...a),
    writeClipboard: (text) => win.navigator.clipboard.writeText(text),
    saveDialog: (options) => windowApi.saveDialog(options),
    openDialog: (options) => windowApi.openDialog(options),
    confirm: (text) => windowApi.askOkCancel(text),
    getVersion: () => windowApi.getVersion(),
    openUrl: (url) => windowApi.openUrl(url),
  };
}

const STYLE_HREF = "./dialogs/records.css";

/** Links the record dialogs' style sheet once. */
function ensureRecordsStyle(doc) {
  if (doc.querySelector("link[data-records-style]")) return;
  const link = doc.createElement("link");
  link.rel = "stylesheet";
  link.href = STYLE_HREF;
  link.dataset.recordsStyle = "";
  doc.head.append(link);
}

/**
 * Opens a record dialog: its style sheet, `start()` (its own load, which runs first), and the
 * shell around `frame`; with `themed` the shell's theme sequence runs first, otherwise `start`
 * themes the page itself. Answers what the shell's mount does, once `start` has finished.
 */
export async function mountRecordsDialog(target, start, frame, { themed = true } = {}) {
  ensureRecordsStyle(target.ownerDocument);
  const started = start();
  const mounted = await mountDialog(target, frame, { themed });
  await started;
  return mounted;
}
