// The history dialog's logic: the entries newest first, their load with its limit, and the
// actions on one entry or the whole history. No DOM: everything it talks through is passed in.

import { signal } from "../lib/reactive.js";
import { LOAD_LIMIT_MS, TEXT_FILTERS, askSavePath, reversed, runAction, whileSet, withLimit } from "./records_common.js";

export const HISTORY_FILE_NAME = "Quillorin_history.txt";

/**
 * deps: {invoke, listen, timers, warn, writeClipboard, saveDialog, openDialog, confirm}.
 */
export function createHistoryLogic(deps) {
  const { invoke, timers, warn } = deps;
  const entries = signal([]);
  const loading = signal(true);
  const error = signal("");
  const message = signal("");
  const systemDialogOpen = signal(false);
  let loadSeq = 0;

  async function load() {
    const seq = ++loadSeq;
    error.set("");
    loading.set(true);
    try {
      const reply = await withLimit(invoke("load_history"), LOAD_LIMIT_MS, timers);
      if (seq === loadSeq) entries.set(reversed(reply));
    } catch {
      if (seq === loadSeq) {
        entries.set([]);
        error.set("History is taking too long to load.");
        warn("[dialogs] failed to load history");
      }
    }
    if (seq === loadSeq) loading.set(false);
  }

  const system = (fn) => whileSet(systemDialogOpen, fn);

  const act = (fn, success, failure) => runAction(message, fn, success, failure);

  return {
    entries,
    loading,
    error,
    message,
    systemDialogOpen,
    load,
    /** Loads, then follows history-changed; a failed subscription leaves no live updates. */
    async start() {
      await load();
      try {
        await deps.listen("history-changed", () => load());
      } catch {
        // the dialog works on without live updates
      }
    },
    save: () =>
      act(
        async () => {
          const path = await system(() => askSavePath(deps.saveDialog, HISTORY_FILE_NAME));
          if (path === null) return false;
          await invoke("save_history_to_path", { path });
        },
        "History saved.",
        "Could not save history.",
      ),
    loadFile: () =>
      act(
        async () => {
          let path = await system(() => deps.openDialog({ multiple: false, filters: TEXT_FILTERS }));
          if (Array.isArray(path)) path = path.length === 1 ? path[0] : null;
          if (typeof path !== "string" || path === "") return false;
          entries.set(reversed(await invoke("restore_history_from_path", { path })));
        },
        "History loaded.",
        "Could not load history.",
      ),
    clear: () =>
      act(
        async () => {
          if (!(await system(() => deps.confirm("Clear all history?")))) return false;
          await invoke("clear_history");
          entries.set([]);
        },
        "History cleared.",
        "Could not clear history.",
      ),
    copy: (entry) => act(() => deps.writeClipboard(entry.text), "Entry copied.", "Copy failed."),
    remove: (entry) =>
      act(
        async () => {
          if (!(await system(() => deps.confirm("Delete this history entry?")))) return false;
          entries.set(reversed(await invoke("delete_history_entry", { timestamp: entry.timestamp, text: entry.text })));
        },
        "Entry deleted.",
        "Delete failed.",
      ),
  };
}
