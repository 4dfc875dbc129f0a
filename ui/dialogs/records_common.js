// What the record dialogs (history, stats, dictionary, logs) share: the load limit, the text
// file filter of their save and open dialogs, and the opening of a view with its own style sheet.

import * as bridge from "../lib/bridge.js";

/** How long a record load may take before the dialog says so and offers Retry. */
export const LOAD_LIMIT_MS = 5000;

/** The one filter of the text files the dialogs save and load. */
export const TEXT_FILTERS = Object.freeze([Object.freeze({ name: "Text", extensions: Object.freeze(["txt"]) })]);

/** `promise`, or a rejection "timeout" after `ms` on `timers`. */
export function withLimit(promise, ms, timers) {
  return new Promise((resolve, reject) => {
    const id = timers.setTimeout(() => reject(new Error("timeout")), ms);
    Promise.resolve(promise).then(
      (v) => {
        timers.clearTimeout(id);
        resolve(v);
      },
      (e) => {
        timers.clearTimeout(id);
        reject(e);
      },
    );
  });
}

/** A copy of `list` in reverse order (an answer that is not a list reads as empty). */
export function reversed(list) {
  return Array.isArray(list) ? [...list].reverse() : [];
}

/** Runs `fn` while `flag` (a signal) is true. */
export async function whileSet(flag, fn) {
  flag.set(true);
  try {
    return await fn();
  } finally {
    flag.set(false);
  }
}

/** The page's platform facilities, as the logic modules receive them. */
export function pageFacilities(win = globalThis.window) {
  return {
    invoke: bridge.invoke,
    listen: bridge.listen,
    emit: bridge.emit,
    timers: { setTimeout: (f, ms) => win.setTimeout(f, ms), clearTimeout: (id) => win.clearTimeout(id) },
    warn: (...a) => win.console.warn(...a),
    writeClipboard: (text) => win.navigator.clipboard.writeText(text),
    saveDialog: (options) => bridge.saveDialog(options),
    openDialog: (options) => bridge.openDialog(options),
    confirm: (text) => bridge.askOkCancel(text),
    getVersion: () => bridge.getVersion(),
    openUrl: (url) => bridge.openUrl(url),
  };
}

const STYLE_HREF = "./dialogs/records.css";

/** Links the record dialogs' style sheet once. */
export function ensureRecordsStyle(doc) {
  if (doc.querySelector("link[data-records-style]")) return;
  const link = doc.createElement("link");
  link.rel = "stylesheet";
  link.href = STYLE_HREF;
  link.dataset.recordsStyle = "";
  doc.head.append(link);
}
