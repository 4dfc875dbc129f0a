// What the record dialogs' logic shares: the load limit, the text file filter of their save and
// open dialogs, the clipboard's text rule, and small helpers over promises and signals.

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

/**
 * Text on its way to the clipboard, by the rule the backend applies to history entries: no C0
 * control but tab and line feed, no DEL, no C1 control; a carriage return before a line feed is
 * dropped and a lone one becomes a line feed; a lone surrogate becomes U+FFFD. So a copied text
 * pasted into a terminal runs nothing and ends no bracketed paste.
 */
export function withoutControlCharacters(text) {
  let out = "";
  const s = String(text ?? "");
  for (let i = 0; i < s.length; i++) {
    const c = s.charCodeAt(i);
    if (c >= 0xd800 && c <= 0xdbff && i + 1 < s.length) {
      const d = s.charCodeAt(i + 1);
      if (d >= 0xdc00 && d <= 0xdfff) {
        out += s[i] + s[i + 1];
        i++;
        continue;
      }
    }
    if (c >= 0xd800 && c <= 0xdfff) out += "\ufffd";
    else if (c === 0x0d) out += s.charCodeAt(i + 1) === 0x0a ? "" : "\n";
    else if ((c < 0x20 && c !== 0x09 && c !== 0x0a) || (c >= 0x7f && c <= 0x9f)) continue;
    else out += s[i];
  }
  return out;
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

/**
 * Runs an action that ends in the message line: `success` when `fn` finishes, `failure` when it
 * fails, nothing when it answers false (the user cancelled).
 */
export async function runAction(message, fn, success, failure) {
  try {
    if ((await fn()) === false) return;
    message.set(success);
  } catch {
    message.set(failure);
  }
}

/** The path the save-file dialog gave for `defaultPath`, or null when cancelled. */
export async function askSavePath(saveDialog, defaultPath) {
  const path = await saveDialog({ defaultPath, filters: TEXT_FILTERS });
  return typeof path === "string" && path !== "" ? path : null;
}
