// The platform facilities of the record dialogs, faked: the bridge, timers, the event
// subscription, the clipboard, file pickers, confirmations, the opener and the console warnings.
import { fakeBridge } from "./fake_bridge.mjs";
import { fakeTimers } from "./fake_timers.mjs";

/**
 * handlers: the commands' answers. pick: {save, open, confirm} answers of the system dialogs
 * (values or functions). Answers {deps, bridge, timers, warnings, clipboard, emitted, deliver, opened, asked}.
 */
export function fakeRecords(handlers = {}, pick = {}) {
  const bridge = fakeBridge(handlers);
  const timers = fakeTimers();
  const warnings = [];
  const clipboard = [];
  const emitted = [];
  const opened = [];
  const asked = [];
  const listeners = new Map();
  const answer = (v, ...a) => (typeof v === "function" ? v(...a) : v);
  const deps = {
    invoke: bridge.invoke,
    timers,
    warn: (...a) => warnings.push(a.join(" ")),
    listen: async (event, fn) => {
      if (pick.listenFails) throw new Error("no events");
      listeners.set(event, [...(listeners.get(event) ?? []), fn]);
      return () => {};
    },
    emit: async (event, payload) => {
      emitted.push({ event, payload });
    },
    writeClipboard: async (text) => {
      if (pick.clipboardFails) throw new Error("denied");
      clipboard.push(text);
    },
    saveDialog: async (options) => {
      asked.push({ save: options });
      return answer(pick.save ?? null, options);
    },
    openDialog: async (options) => {
      asked.push({ open: options });
      return answer(pick.open ?? null, options);
    },
    confirm: async (text) => {
      asked.push({ confirm: text });
      return answer(pick.confirm ?? true, text);
    },
    getVersion: async () => answer(pick.version ?? "1.4.3"),
    openUrl: async (url) => {
      if (pick.openFails) throw new Error("no handler");
      opened.push(url);
    },
  };
  const deliver = async (event, payload) => {
    for (const fn of listeners.get(event) ?? []) await fn(payload);
  };
  return { deps, bridge, timers, warnings, clipboard, emitted, deliver, opened, asked };
}
