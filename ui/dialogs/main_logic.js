// The main settings dialog's state and behaviour, without the DOM: the opening sequence, the
// merged save of its seven fields, the broadcasts it takes from the language and privacy dialogs,
// and the navigation and action requests it sends to the bar.

import { signal } from "../lib/reactive.js";
import { DIALOG_ACTION_EVENT, DIALOG_NAV_EVENT, SETTINGS_DIALOG_SAVED_EVENT } from "../lib/events.js";
import { loadAppConfig, readAppConfig, saveSettings } from "../lib/dialog_helpers.js";
import { failureText, serialSaver } from "../lib/settings_save.js";

export const AUTO_CLOSE_MS = 8000;

/** The dialog's profanity choice -> the stored profanity_mode. */
export const PROFANITY_STORED = Object.freeze({ allow: "off", block: "on", modify: "mod" });

/** The profanity choice of a stored record. */
export function readProfanity(config) {
  const v = readAppConfig(config);
  const mode = v.profanity_mode.toLowerCase();
  if (mode === "on") return "block";
  if (mode === "off") return "allow";
  if (mode === "mod") return "modify";
  return v.profanity_filter ? "block" : "allow";
}

/**
 * deps: invoke(cmd, args), emit(event, payload), listen(event, handler) -> Promise<unlisten>,
 *       applyTheme(config) (the opening's theme; failures are its own)
 */
export function createMainSettings(deps) {
  const { invoke, emit } = deps;
  const s = {
    tone: signal(1),
    profanity: signal("allow"),
    position: signal("docked"),
    device: signal(""),
    language: signal("en"),
    outputLanguage: signal("en"),
    privacy: signal(false),
    devices: signal([]),
    setupWarning: signal(false),
    loading: signal(true),
    saving: signal(false),
    error: signal(""),
  };
  let record = null;
  const unlisten = [];

  function fields() {
    return {
      tone: s.tone.peek(),
      profanity_mode: PROFANITY_STORED[s.profanity.peek()],
      docking_behavior: s.position.peek(),
      device: s.device.peek(),
      language: s.language.peek(),
      output_language: s.outputLanguage.peek(),
      privacy_mode: s.privacy.peek(),
    };
  }

  async function writeOnce() {
    s.saving.set(true);
    try {
      record = await saveSettings(invoke, emit, "main", fields());
      s.error.set("");
    } catch (err) {
      s.error.set(failureText(err));
    } finally {
      s.saving.set(false);
    }
  }
  const saveSerial = serialSaver(writeOnce);
  const save = () => (record ? saveSerial() : Promise.resolve());

  function onSaved(p) {
    if (!p || typeof p !== "object") return;
    if (p.kind === "language") {
      if (typeof p.input === "string") s.language.set(p.input);
      if (typeof p.output === "string") s.outputLanguage.set(p.output);
    } else if (p.kind === "settings") {
      if (typeof p.privacy_mode === "boolean") s.privacy.set(p.privacy_mode);
    } else if (p.kind === "keys") {
      // The keys view saved or cleared the keys: the warning follows the backend's answer.
      if (typeof p.openai_key_set === "boolean") s.setupWarning.set(!p.openai_key_set);
    }
  }

  async function open() {
    try {
      const stop = await deps.listen(SETTINGS_DIALOG_SAVED_EVENT, (e) => onSaved(e.payload));
      if (typeof stop === "function") unlisten.push(stop);
    } catch {
      // the values shown are those loaded at opening
    }
    try {
      const c = await loadAppConfig(invoke);
      const config = c && typeof c === "object" ? c : {};
      record = config;
      const v = readAppConfig(config);
      s.tone.set(v.tone);
      s.profanity.set(readProfanity(config));
      s.position.set(v.docking_behavior);
      s.device.set(v.device);
      s.language.set(v.language);
      s.outputLanguage.set(v.output_language);
      s.privacy.set(v.privacy_mode);
      try {
        await deps.applyTheme(config);
      } catch {
        // the default colours stay
      }
      try {
        const list = await invoke("list_input_devices");
        s.devices.set(Array.isArray(list) ? list.filter((d) => typeof d === "string") : []);
      } catch {
        s.devices.set([]);
      }
      try {
        const setup = await invoke("check_setup");
        s.setupWarning.set(setup?.openai_key_set === false);
      } catch {
        s.setupWarning.set(false);
      }
    } catch (err) {
      s.error.set(failureText(err));
    } finally {
      s.loading.set(false);
    }
  }

  const change = (sig) => (value) => {
    sig.set(value);
    return save();
  };

  const quietly = (event, payload) =>
    Promise.resolve()
      .then(() => emit(event, payload))
      .catch(() => {});

  return {
    state: s,
    open,
    save,
    setTone: change(s.tone),
    setProfanity: change(s.profanity),
    setPosition: change(s.position),
    setDevice: change(s.device),
    togglePrivacy: () => change(s.privacy)(!s.privacy.peek()),
    navigate: (kind, mode = null) => quietly(DIALOG_NAV_EVENT, { kind, mode }),
    quit: () => quietly(DIALOG_ACTION_EVENT, { action: "quit" }),
    openKeys: () => quietly(DIALOG_ACTION_EVENT, { action: "keys" }),
    dispose() {
      for (const stop of unlisten.splice(0)) stop();
    },
  };
}
