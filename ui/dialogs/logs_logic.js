// The logs dialog's logic: the activity log compacted and loaded newest first, its text, and
// copy, export and clear. No DOM. The busy state of export and clear ends on every path, so a
// cancelled or failed action never leaves the buttons disabled.

import { localTimeText } from "../lib/local_time.js";
import { signal } from "../lib/reactive.js";
import { askSavePath, reversed, runAction, whileSet, withoutControlCharacters } from "./records_common.js";

export const LOGS_FILE_NAME = "Quillorin_activity_logs.txt";
/** How many lines the log keeps when the dialog opens. */
export const LOGS_KEPT = 5000;

/** An entry's first line: local time · LEVEL · source. */
export function logFirstLine(entry, locale = undefined) {
  return `${localTimeText(entry.timestamp, locale)} · ${String(entry.level ?? "").toUpperCase()} · ${entry.source ?? ""}`;
}

/**
 * What "Copy" writes: each entry as its first line and its message, one empty line between,
 * without control characters (a log line may hold a peer's text).
 */
export function logsCopyText(entries, locale = undefined) {
  return withoutControlCharacters(entries.map((e) => `${logFirstLine(e, locale)}\n${e.message ?? ""}`).join("\n\n"));
}

/** deps: {invoke, writeClipboard, saveDialog, confirm}; `theme()` themes the page first. */
export function createLogsLogic(deps, theme = async () => {}) {
  const { invoke } = deps;
  const entries = signal([]);
  const loading = signal(true);
  const message = signal("");
  const busy = signal(false);

  async function act(fn, success, failure) {
    if (busy.get()) return;
    await whileSet(busy, () => runAction(message, fn, success, failure));
  }

  return {
    entries,
    loading,
    message,
    busy,
    async load() {
      loading.set(true);
      try {
        await theme();
        try {
          await invoke("compact_activity_logs", { maxEntries: LOGS_KEPT });
        } catch {
          // counts as nothing kept; the log still loads
        }
        entries.set(reversed(await invoke("load_activity_logs")));
      } catch {
        entries.set([]);
        message.set("Could not load activity logs.");
      }
      loading.set(false);
    },
    async copy() {
      const list = entries.get();
      if (list.length === 0) {
        message.set("No logs to copy.");
        return;
      }
      await runAction(message, () => deps.writeClipboard(logsCopyText(list)), "Logs copied.", "Copy failed.");
    },
    exportFile: () =>
      act(
        async () => {
          const path = await askSavePath(deps.saveDialog, LOGS_FILE_NAME);
          if (path === null) return false;
          await invoke("export_activity_logs_to_path", { path });
        },
        "Logs exported.",
        "Export failed.",
      ),
    clear: () =>
      act(
        async () => {
          if (!(await deps.confirm("Clear all logs?"))) return false;
          await invoke("clear_activity_logs");
          entries.set([]);
        },
        "Logs cleared.",
        "Could not clear logs.",
      ),
  };
}
