// The dictionary dialog's logic: the word list, add (no duplicates ignoring case, sorted by the
// locale) and remove, each saved before it shows. No DOM.

import { signal } from "../lib/reactive.js";
import { whileSet } from "./records_common.js";

/** deps: {invoke}. */
export function createDictionaryLogic(deps) {
  const words = signal([]);
  const draft = signal("");
  const loading = signal(true);
  const saving = signal(false);
  const error = signal("");
  const message = signal("");

  // True when the list was saved and is now the shown one.
  async function saveList(list) {
    return whileSet(saving, async () => {
      try {
        await deps.invoke("save_dictionary", { words: list });
        words.set(list);
        return true;
      } catch {
        error.set("Could not save the dictionary.");
        return false;
      }
    });
  }

  return {
    words,
    draft,
    loading,
    saving,
    error,
    message,
    /** Whether "Add" can be pressed. */
    canAdd: () => !saving.get() && draft.get().trim() !== "",
    async start() {
      try {
        const reply = await deps.invoke("load_dictionary");
        words.set(Array.isArray(reply) ? reply.map(String) : []);
      } catch {
        error.set("Could not load the dictionary.");
      }
      loading.set(false);
    },
    async add() {
      const word = draft.get().trim();
      if (word === "" || saving.get()) return;
      error.set("");
      const lower = word.toLocaleLowerCase();
      if (words.get().some((w) => w.toLocaleLowerCase() === lower)) {
        message.set("Word already exists.");
        return;
      }
      const next = [...words.get(), word].sort((a, b) => a.localeCompare(b));
      if (await saveList(next)) {
        draft.set("");
        message.set("Word added.");
      }
    },
    async remove(word) {
      if (saving.get()) return;
      error.set("");
      if (await saveList(words.get().filter((w) => w !== word))) message.set("Word removed.");
    },
  };
}
