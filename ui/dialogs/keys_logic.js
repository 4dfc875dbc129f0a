// The service keys view's state and behaviour, without the DOM. The page only ever holds the
// masked keys the backend answers and, until a save, what the user types: the typed fields are
// emptied after every save, and no broadcast or log line carries a key.

import { signal } from "../lib/reactive.js";
import { SETTINGS_DIALOG_SAVED_EVENT } from "../lib/events.js";
import { failureText } from "../lib/settings_save.js";

export const KEYS_SAVED = "Keys saved.";
export const KEYS_CLEARED = "Keys cleared.";
export const CLEAR_KEYS_QUESTION = "Clear both stored API keys? Dictation needs a key again afterwards.";

/** deps: invoke(cmd, args), emit(event, payload), confirm(text) -> whether the user agreed */
export function createKeysView(deps) {
  const { invoke, emit, confirm } = deps;
  if (typeof confirm !== "function") throw new Error("createKeysView: confirm is required");
  const s = {
    masked: signal({ deepgram_key: "", openai_key: "" }),
    openaiSet: signal(true),
    deepgram: signal(""),
    openai: signal(""),
    loading: signal(true),
    busy: signal(false),
    status: signal(""),
    error: signal(""),
  };

  // The masked keys and the setup status afresh; the others hear whether dictation can run.
  async function refresh() {
    try {
      const keys = await invoke("get_api_keys");
      s.masked.set({
        deepgram_key: typeof keys?.deepgram_key === "string" ? keys.deepgram_key : "",
        openai_key: typeof keys?.openai_key === "string" ? keys.openai_key : "",
      });
    } catch {
      // the last masked keys stay
    }
    try {
      const setup = await invoke("check_setup");
      const openaiSet = setup?.openai_key_set !== false;
      s.openaiSet.set(openaiSet);
      await Promise.resolve(emit(SETTINGS_DIALOG_SAVED_EVENT, { kind: "keys", openai_key_set: openaiSet })).catch(() => {});
    } catch {
      // the warning stays as it was
    }
  }

  async function open() {
    await refresh();
    s.loading.set(false);
  }

  async function run(command, args, done) {
    if (s.busy.peek()) return;
    s.busy.set(true);
    s.status.set("");
    s.error.set("");
    try {
      await invoke(command, args);
      s.deepgram.set("");
      s.openai.set("");
      s.status.set(done);
    } catch (err) {
      s.error.set(failureText(err));
    } finally {
      await refresh();
      s.busy.set(false);
    }
  }

  return {
    state: s,
    open,
    setDeepgram: (v) => s.deepgram.set(v),
    setOpenai: (v) => s.openai.set(v),
    /** Saves what was typed; a blank field keeps the key in force (the backend keeps it). */
    save: () => run("save_api_keys", { keys: { deepgram_key: s.deepgram.peek(), openai_key: s.openai.peek() } }, KEYS_SAVED),
    /** Clears both keys once the user agrees; a refused or failed question clears nothing. */
    clear: async () => {
      if (s.busy.peek()) return;
      s.busy.set(true);
      let agreed = false;
      try {
        agreed = (await confirm(CLEAR_KEYS_QUESTION)) === true;
      } catch {
        // no answer is no consent
      }
      s.busy.set(false);
      if (agreed) await run("clear_api_keys", undefined, KEYS_CLEARED);
    },
  };
}
