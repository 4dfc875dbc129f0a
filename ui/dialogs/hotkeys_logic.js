// The hotkeys dialog's state and behaviour, without the DOM: the two bindings' labels, a capture
// raced between the backend's system-wide capture and the dialog's own key events (the first
// report wins), registering and storing the binding, clearing one, and the activity-log steps.

import { signal } from "../lib/reactive.js";
import { loadAppConfig, readAppConfig, saveSettings } from "../lib/config_fields.js";
import { failureText } from "../lib/settings_save.js";

export const CAPTURE_LIMIT_MS = 10000;
export const MODIFIER_ONLY_MS = 400;
export const NOT_SET = "Not set";

const CTRL = 1;
const SHIFT = 2;
const ALT = 4;
const WIN = 8;
const MOD_NAMES = [
  [CTRL, "Ctrl"],
  [SHIFT, "Shift"],
  [ALT, "Alt"],
  [WIN, "Win"],
];
const MODIFIER_CODES = new Set(["ControlLeft", "ControlRight", "ShiftLeft", "ShiftRight", "AltLeft", "AltRight", "MetaLeft", "MetaRight"]);
const MODIFIER_KEYS = new Set(["Control", "Shift", "Alt", "Meta", "OS", "Win", "AltGraph"]);
const WORDS = new Set(["Space", "Tab", "Backspace", "Delete", "Home", "End", "PageUp", "PageDown"]);
const ARROWS = { ArrowLeft: "Left", ArrowRight: "Right", ArrowUp: "Up", ArrowDown: "Down" };

export const isModifier = (ev) => MODIFIER_CODES.has(ev.code) || MODIFIER_KEYS.has(ev.key);

/** The label of a non-modifier key's physical code, or "" for a key the dialog does not take. */
export function keyLabel(code) {
  if (typeof code !== "string") return "";
  let m;
  if ((m = /^Key([A-Z])$/.exec(code))) return m[1];
  if ((m = /^(?:Digit|Numpad)([0-9])$/.exec(code))) return m[1];
  if (/^F([1-9]|1[0-9]|2[0-4])$/.test(code)) return code;
  if (WORDS.has(code)) return code;
  if (code === "Enter" || code === "NumpadEnter") return "Enter";
  return ARROWS[code] ?? "";
}

export const modifierBits = (ev) => (ev.ctrlKey ? CTRL : 0) | (ev.shiftKey ? SHIFT : 0) | (ev.altKey ? ALT : 0) | (ev.metaKey ? WIN : 0);

/** "Ctrl + Shift + K": the set modifiers in order, then the key label. */
export function chordLabel(bits, key = "") {
  const parts = MOD_NAMES.filter(([bit]) => bits & bit).map(([, name]) => name);
  if (key) parts.push(key);
  return parts.join(" + ");
}

export const mouseValue = (v) => (v === "middle" || v === "mouse5" ? v : "mouse4");
const MOUSE_LABELS = { middle: "Middle Mouse", mouse5: "Mouse 5", mouse4: "Mouse 4" };

/** The display label of a binding. */
export function bindingLabel(type, value) {
  if (!value) return NOT_SET;
  return type === "mouse" ? MOUSE_LABELS[mouseValue(value)] : value;
}

const FIELDS = {
  momentary: ["hotkey_type", "hotkey_value", "hotkey"],
  toggle: ["toggle_hotkey_type", "toggle_hotkey_value", "toggle_hotkey"],
};

/**
 * deps: invoke, emit, listen(event, handler) -> Promise<unlisten>, timers {setTimeout, clearTimeout}
 */
export function createHotkeysDialog(deps) {
  const { invoke, emit, timers } = deps;
  const s = {
    tab: signal("momentary"),
    capturing: signal(false),
    error: signal(""),
    loading: signal(true),
    labels: { momentary: signal(NOT_SET), toggle: signal(NOT_SET) },
  };
  let record = null;
  let target = "momentary";
  let finalizing = false;
  let accumulator = 0;
  let keyLogged = false;
  const timer = { capture: null, modifier: null };
  const unlisten = [];

  const log = (...pieces) => {
    Promise.resolve()
      .then(() => invoke("append_activity_log", { level: "info", source: "hotkey", message: pieces.join("") }))
      .catch(() => {});
  };
  const stop = (name) => {
    if (timer[name] !== null) timers.clearTimeout(timer[name]);
    timer[name] = null;
  };
  const leaveCapture = () => invoke("cancel_hotkey_capture").catch(() => {});

  function endCaptureDisplay() {
    stop("capture");
    stop("modifier");
    s.capturing.set(false);
  }

  async function refreshLabels() {
    try {
      const [m, t] = await Promise.all([
        invoke("get_registered_hotkey_state", { target: "momentary" }),
        invoke("get_registered_hotkey_state", { target: "toggle" }),
      ]);
      s.labels.momentary.set(m?.enabled ? String(m.hotkey_label) : NOT_SET);
      s.labels.toggle.set(t?.enabled ? String(t.hotkey_label) : NOT_SET);
    } catch {
      // the labels shown stay
    }
  }

  async function subscribe(event, handler) {
    try {
      const off = await deps.listen(event, (e) => handler(e.payload));
      if (typeof off === "function") unlisten.push(off);
    } catch {
      // that report stays off; the dialog's own keys still capture
    }
  }

  async function open() {
    record = readAppConfig(await loadAppConfig(invoke));
    await refreshLabels();
    await subscribe("hotkey-keyboard-captured", (p) => finalize("keyboard", typeof p === "string" ? p : ""));
    await subscribe("hotkey-mouse-captured", (p) => finalize("mouse", p));
    await subscribe("hotkey-capture-cancelled", () => {
      if (s.capturing.peek()) endCaptureDisplay();
    });
    s.loading.set(false);
  }

  async function begin() {
    if (s.capturing.peek() || !record) return;
    target = s.tab.peek();
    s.error.set("");
    s.capturing.set(true);
    finalizing = false;
    accumulator = 0;
    keyLogged = false;
    stop("modifier");
    try {
      await invoke("begin_hotkey_capture");
      log("capture_begin target=", target);
    } catch {
      s.capturing.set(false);
      s.error.set("Could not start hotkey capture.");
      log("capture_begin_failed target=", target);
      return;
    }
    stop("capture");
    timer.capture = timers.setTimeout(() => {
      timer.capture = null;
      if (!s.capturing.peek()) return;
      s.error.set("Capture timed out.");
      log("capture_timeout target=", target);
      endCaptureDisplay();
      leaveCapture();
    }, CAPTURE_LIMIT_MS);
  }

  async function writeBinding(type, value) {
    const label = bindingLabel(type, value);
    const [typeKey, valueKey, labelKey] = FIELDS[target];
    s.labels[target].set(label);
    record = await saveSettings(invoke, emit, "hotkeys", { [typeKey]: type, [valueKey]: value, [labelKey]: label }, {});
    await refreshLabels();
    s.error.set("");
  }

  async function finalize(type, raw) {
    if (!s.capturing.peek() || !record || finalizing) return;
    finalizing = true;
    stop("modifier");
    const value = type === "mouse" ? mouseValue(raw) : String(raw ?? "").trim();
    if (!value) {
      s.error.set("That key could not be captured.");
      endCaptureDisplay();
      await leaveCapture();
      return;
    }
    const kept = structuredClone(record);
    const label = s.labels[target].peek();
    log("capture_finalized target=", target, " type=", type, " value=", value);
    try {
      await invoke("register_hotkey", { target, hotkeyType: type, hotkeyValue: value });
      await writeBinding(type, value);
      endCaptureDisplay();
    } catch (err) {
      record = kept;
      s.labels[target].set(label);
      s.error.set(failureText(err));
      log("capture_register_failed target=", target, " type=", type, " value=", value, " err=", failureText(err));
      endCaptureDisplay();
    } finally {
      await leaveCapture();
    }
  }

  function armModifierTimer() {
    stop("modifier");
    timer.modifier = timers.setTimeout(() => {
      timer.modifier = null;
      if (s.capturing.peek() && !finalizing && accumulator) finalize("keyboard", chordLabel(accumulator));
    }, MODIFIER_ONLY_MS);
  }

  function logKey(ev, label) {
    if (keyLogged) return;
    keyLogged = true;
    log("capture_dom_key target=", target, " key=", label || ev.code || ev.key);
  }

  /** A key-down in the window (ahead of every other handler). */
  function onKeyDown(ev) {
    if (!s.capturing.peek() || finalizing) return;
    if (ev.key === "Escape" || ev.code === "Escape") {
      ev.preventDefault();
      ev.stopImmediatePropagation?.();
      cancel();
      return;
    }
    if (isModifier(ev)) {
      ev.preventDefault();
      accumulator |= modifierBits(ev);
      logKey(ev, "");
      if (accumulator & WIN) armModifierTimer();
      return;
    }
    const label = keyLabel(ev.code);
    if (!label) return; // left to the backend's capture
    ev.preventDefault();
    ev.stopImmediatePropagation?.();
    logKey(ev, label);
    stop("modifier");
    const chord = chordLabel(modifierBits(ev), label);
    if (chord) finalize("keyboard", chord);
  }

  /** A key-up in the window. */
  function onKeyUp(ev) {
    if (!s.capturing.peek() || finalizing || !isModifier(ev)) return;
    const held = modifierBits(ev);
    if (held === 0) {
      if (accumulator) finalize("keyboard", chordLabel(accumulator));
    } else if (held & WIN) {
      armModifierTimer();
    }
  }

  function cancel() {
    log("capture_cancelled target=", target);
    endCaptureDisplay();
    s.error.set("");
    return leaveCapture();
  }

  async function clear() {
    if (!record || s.capturing.peek()) return;
    target = s.tab.peek();
    const kept = structuredClone(record);
    try {
      await invoke("register_hotkey", { target, hotkeyType: "keyboard", hotkeyValue: "" });
      await writeBinding("keyboard", "");
      log("capture_cleared target=", target);
    } catch (err) {
      record = kept;
      s.error.set(failureText(err));
      log("capture_clear_failed target=", target, " err=", failureText(err));
    }
  }

  return {
    state: s,
    open,
    begin,
    cancel,
    clear,
    onKeyDown,
    onKeyUp,
    finalize,
    selectTab(tab) {
      if (s.capturing.peek()) return;
      s.tab.set(tab === "toggle" ? "toggle" : "momentary");
      s.error.set("");
    },
    /** Before the window closes: a capture running leaves the backend's capture mode. */
    async beforeClose() {
      if (!s.capturing.peek()) return;
      endCaptureDisplay();
      await leaveCapture();
    },
    dispose() {
      stop("capture");
      stop("modifier");
      for (const off of unlisten.splice(0)) off();
    },
  };
}
