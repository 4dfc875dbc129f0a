// The main settings dialog's logic on the fake bridge: reading the stored record, the merged save
// of its seven fields, the follow-up save for a change made while one runs, the broadcasts taken
// from the language and privacy dialogs, and the requests sent to the bar.
import { test } from "node:test";
import assert from "node:assert/strict";

import { createMainSettings, readProfanity } from "../../ui/dialogs/main_logic.js";
import { fakeBridge } from "./support/fake_bridge.mjs";
import { drain } from "./support/fake_timers.mjs";

// A backend whose stored record is `store.config`; save_config may be held or failed.
function backend(initial = {}, extra = {}) {
  const store = { config: structuredClone(initial), hold: null, fail: null };
  const b = fakeBridge({
    load_config: () => structuredClone(store.config),
    save_config: async ({ config }) => {
      if (store.hold) await store.hold;
      if (store.fail) throw store.fail;
      store.config = structuredClone(config);
      return null;
    },
    list_input_devices: () => ["Mic A", "Mic B"],
    check_setup: () => ({ openai_key_set: true, deepgram_key_set: true }),
    ...extra,
  });
  const emitted = [];
  const listeners = new Map();
  const deps = {
    invoke: b.invoke,
    emit: (event, payload) => emitted.push({ event, payload }),
    listen: async (event, handler) => {
      listeners.set(event, handler);
      return () => listeners.delete(event);
    },
    applyTheme: () => {},
  };
  const deliver = (event, payload) => listeners.get(event)?.({ event, payload });
  return { store, b, emitted, deps, deliver };
}

test("the profanity choice read from profanity_mode and profanity_filter, and stored inverted", async () => {
  for (const [mode, filter, choice] of [
    ["off", false, "allow"],
    [" ON ", false, "block"],
    ["Mod", true, "modify"],
    ["strict", true, "block"],
    ["strict", false, "allow"],
    [undefined, "yes", "allow"],
  ]) {
    assert.equal(readProfanity({ profanity_mode: mode, profanity_filter: filter }), choice, `${mode}/${filter}`);
  }
  const { store, deps } = backend({ profanity_mode: "off" });
  const m = createMainSettings(deps);
  await m.open();
  assert.equal(m.state.profanity.peek(), "allow");
  await m.setProfanity("block");
  assert.equal(store.config.profanity_mode, "on");
  await m.setProfanity("modify");
  assert.equal(store.config.profanity_mode, "mod");
});

test("opening: values, defaults, devices and the setup warning; failures of the lists give none", async () => {
  const { deps } = backend({ tone: 2, device: "Gone mic", language: "de", privacy_mode: true });
  const m = createMainSettings(deps);
  assert.equal(m.state.loading.peek(), true);
  await m.open();
  const s = m.state;
  assert.deepEqual(
    [s.tone.peek(), s.position.peek(), s.device.peek(), s.language.peek(), s.outputLanguage.peek(), s.privacy.peek(), s.loading.peek()],
    // Missing members read with the table's defaults, as every page reads them.
    [2, "docked", "Gone mic", "de", "en", true, false],
  );
  assert.deepEqual(s.devices.peek(), ["Mic A", "Mic B"]);
  assert.equal(s.setupWarning.peek(), false);

  const missing = backend({ tone: "2" }, { check_setup: () => ({ openai_key_set: false }), list_input_devices: () => Promise.reject("no audio") });
  const n = createMainSettings(missing.deps);
  await n.open();
  assert.deepEqual([n.state.tone.peek(), n.state.devices.peek(), n.state.setupWarning.peek()], [0, [], true]);
  const failed = backend({}, { check_setup: () => Promise.reject("x") });
  const f = createMainSettings(failed.deps);
  await f.open();
  assert.equal(f.state.setupWarning.peek(), false);
});

test("a save merges the seven fields into a fresh load, keeps fields stored elsewhere and broadcasts them", async () => {
  const { store, deps, emitted } = backend({ device: "Gone mic", theme_color: "#123456", language: "en" });
  const m = createMainSettings(deps);
  await m.open();
  // Stored by other windows meanwhile.
  store.config.theme_color = "#abcdef";
  store.config.hotkey = "Ctrl + K";
  await m.setTone(3);
  assert.deepEqual(store.config, {
    device: "Gone mic",
    theme_color: "#abcdef",
    hotkey: "Ctrl + K",
    language: "en",
    tone: 3,
    profanity_mode: "off",
    docking_behavior: "docked",
    output_language: "en",
    privacy_mode: false,
  });
  assert.deepEqual(emitted, [
    {
      event: "settings-dialog-saved",
      payload: { kind: "main", tone: 3, profanity_mode: "off", docking_behavior: "docked", device: "Gone mic", language: "en", output_language: "en", privacy_mode: false },
    },
  ]);
});

test("a language picked in the language dialog and privacy set in the other dialog are kept by later saves", async () => {
  const { store, deps, deliver } = backend({ language: "en", output_language: "en" });
  const m = createMainSettings(deps);
  await m.open();
  deliver("settings-dialog-saved", { kind: "language", input: "fr", output: 7 });
  deliver("settings-dialog-saved", { kind: "settings", privacy_mode: true });
  deliver("settings-dialog-saved", { kind: "settings", privacy_mode: "no" });
  assert.deepEqual([m.state.language.peek(), m.state.outputLanguage.peek(), m.state.privacy.peek()], ["fr", "en", true]);
  await m.setDevice("Mic B");
  assert.deepEqual([store.config.language, store.config.privacy_mode, store.config.device], ["fr", true, "Mic B"]);
});

test("a change made while a save runs is stored by one follow-up save", async () => {
  const { store, b, deps } = backend({});
  const m = createMainSettings(deps);
  await m.open();
  let release;
  store.hold = new Promise((r) => (release = r));
  const first = m.setTone(0);
  await drain();
  assert.equal(m.state.saving.peek(), true);
  m.setPosition("free");
  m.togglePrivacy();
  store.hold = null;
  release();
  await first;
  assert.equal(b.callsOf("save_config").length, 2);
  assert.deepEqual([store.config.tone, store.config.docking_behavior, store.config.privacy_mode], [0, "free", true]);
  assert.equal(m.state.saving.peek(), false);
});

test("failures: opening keeps the initial values and saves nothing; a failed save shows its text, keeps the choice, and the next clears it", async () => {
  const broken = backend({}, { load_config: () => Promise.reject("config unreadable") });
  const m = createMainSettings(broken.deps);
  await m.open();
  assert.deepEqual([m.state.error.peek(), m.state.loading.peek(), m.state.tone.peek()], ["config unreadable", false, 1]);
  await m.setTone(2);
  assert.equal(broken.b.callsOf("save_config").length, 0);

  const { store, deps, emitted } = backend({});
  const n = createMainSettings(deps);
  await n.open();
  store.fail = new Error("disk full");
  await n.setTone(2);
  assert.deepEqual([n.state.error.peek(), n.state.tone.peek(), emitted.length], ["disk full", 2, 0]);
  store.fail = null;
  await n.setTone(3);
  assert.deepEqual([n.state.error.peek(), store.config.tone], ["", 3]);
});

test("navigation and actions: the bar is asked, quit is one action and nothing else", async () => {
  const { deps, emitted, b } = backend({});
  const m = createMainSettings(deps);
  await m.open();
  const before = b.calls.length;
  await m.quit();
  assert.deepEqual(emitted, [{ event: "quillorin-dialog-action", payload: { action: "quit" } }]);
  assert.equal(b.calls.length, before);
  emitted.length = 0;
  await m.navigate("language", "output");
  await m.navigate("theme");
  await m.openKeys();
  assert.deepEqual(emitted, [
    { event: "quillorin-dialog-nav", payload: { kind: "language", mode: "output" } },
    { event: "quillorin-dialog-nav", payload: { kind: "theme", mode: null } },
    { event: "quillorin-dialog-action", payload: { action: "keys" } },
  ]);
});
