// The hotkeys dialog's logic on the fake bridge and clock: chords from key events, Win alone after
// 400 ms, a backend report racing the dialog's keys, a refused binding, clear, cancel and the
// 10 s limit, and the activity-log steps.
import { test } from "node:test";
import assert from "node:assert/strict";

import { bindingLabel, chordLabel, createHotkeysDialog, keyLabel } from "../../ui/dialogs/hotkeys_logic.js";
import { fakeBridge } from "./support/fake_bridge.mjs";
import { drain, fakeTimers } from "./support/fake_timers.mjs";

const key = (code, keyValue, mods = {}) => ({
  code,
  key: keyValue,
  ctrlKey: false,
  shiftKey: false,
  altKey: false,
  metaKey: false,
  ...mods,
  prevented: false,
  preventDefault() {
    this.prevented = true;
  },
  stopImmediatePropagation() {},
});

function setup({ refuse = null, config = { hotkey_value: "Ctrl + Shift", hotkey_type: "keyboard", hotkey: "Ctrl + Shift" } } = {}) {
  const timers = fakeTimers();
  const box = { stored: structuredClone(config), bound: { momentary: "Ctrl + Shift", toggle: "" } };
  const b = fakeBridge({
    load_config: () => structuredClone(box.stored),
    save_config: ({ config: c }) => ((box.stored = c), null),
    get_registered_hotkey_state: ({ target }) => ({ enabled: !!box.bound[target], hotkey_label: box.bound[target] }),
    begin_hotkey_capture: () => null,
    cancel_hotkey_capture: () => null,
    register_hotkey: ({ target, hotkeyValue }) => {
      if (refuse) throw refuse;
      box.bound[target] = hotkeyValue;
      return null;
    },
  });
  const listeners = new Map();
  const emitted = [];
  const h = createHotkeysDialog({
    invoke: b.invoke,
    emit: (event, payload) => emitted.push(payload),
    listen: async (event, fn) => (listeners.set(event, fn), () => listeners.delete(event)),
    timers,
  });
  const report = (event, payload) => listeners.get(event)({ event, payload });
  return { timers, box, b, h, emitted, report };
}

test("labels of keys, chords and bindings", () => {
  for (const [code, label] of [["KeyK", "K"], ["Digit7", "7"], ["Numpad3", "3"], ["F24", "F24"], ["F25", ""], ["NumpadEnter", "Enter"], ["ArrowUp", "Up"], ["PageDown", "PageDown"], ["Insert", ""]]) {
    assert.equal(keyLabel(code), label, code);
  }
  assert.deepEqual([chordLabel(1 | 2, "K"), chordLabel(8), chordLabel(15, "Space"), chordLabel(0)], ["Ctrl + Shift + K", "Win", "Ctrl + Shift + Alt + Win + Space", ""]);
  assert.deepEqual([bindingLabel("mouse", "middle"), bindingLabel("mouse", "mouse5"), bindingLabel("mouse", "x"), bindingLabel("keyboard", ""), bindingLabel("keyboard", "Alt + Q")], [
    "Middle Mouse", "Mouse 5", "Mouse 4", "Not set", "Alt + Q",
  ]);
});

test("captures through key events: Ctrl then Shift released, Win alone after 400 ms, Ctrl + K; Insert left to the backend", async () => {
  for (const [name, press, expected] of [
    [
      "Ctrl, Shift, released",
      async (h) => {
        h.onKeyDown(key("ControlLeft", "Control", { ctrlKey: true }));
        h.onKeyDown(key("ShiftLeft", "Shift", { ctrlKey: true, shiftKey: true }));
        h.onKeyUp(key("ControlLeft", "Control", { shiftKey: true }));
        h.onKeyUp(key("ShiftLeft", "Shift"));
      },
      "Ctrl + Shift",
    ],
    ["Win alone", async (h, t) => (h.onKeyDown(key("MetaLeft", "Meta", { metaKey: true })), await t.advance(400)), "Win"],
    ["Ctrl + K", async (h) => h.onKeyDown(key("KeyK", "k", { ctrlKey: true })), "Ctrl + K"],
  ]) {
    const x = setup();
    await x.h.open();
    x.h.selectTab("toggle");
    await x.h.begin();
    await press(x.h, x.timers);
    await x.timers.advance(0);
    assert.deepEqual(x.b.callsOf("register_hotkey").map((c) => c.args), [{ target: "toggle", hotkeyType: "keyboard", hotkeyValue: expected }], name);
    assert.deepEqual([x.box.stored.toggle_hotkey_type, x.box.stored.toggle_hotkey_value, x.box.stored.toggle_hotkey, x.box.stored.hotkey], ["keyboard", expected, expected, "Ctrl + Shift"], name);
    assert.deepEqual([x.h.state.capturing.peek(), x.h.state.labels.toggle.peek(), x.emitted], [false, expected, [{ kind: "hotkeys" }]], name);
    assert.equal(x.b.callsOf("cancel_hotkey_capture").length, 1, name);
  }
  const x = setup();
  await x.h.open();
  await x.h.begin();
  const ins = key("Insert", "Insert");
  x.h.onKeyDown(ins);
  assert.deepEqual([ins.prevented, x.b.callsOf("register_hotkey").length, x.h.state.capturing.peek()], [false, 0, true]);
});

test("the backend's report and the dialog's keys race for one press: one register_hotkey; a mouse value", async () => {
  const x = setup();
  await x.h.open();
  await x.h.begin();
  x.report("hotkey-keyboard-captured", "Ctrl + J");
  x.h.onKeyDown(key("KeyJ", "j", { ctrlKey: true }));
  await x.timers.advance(0);
  assert.equal(x.b.callsOf("register_hotkey").length, 1);
  await x.h.begin();
  x.report("hotkey-mouse-captured", "side");
  await x.timers.advance(0);
  assert.deepEqual([x.box.stored.hotkey_type, x.box.stored.hotkey_value, x.box.stored.hotkey], ["mouse", "mouse4", "Mouse 4"]);
  assert.deepEqual(
    x.b.logLines().filter((l) => l.includes("finalized")),
    ["info|hotkey|capture_finalized target=momentary type=keyboard value=Ctrl + J", "info|hotkey|capture_finalized target=momentary type=mouse value=mouse4"],
  );
});

test("a refused shortcut shows the backend's text and changes nothing; clear; Escape; the 10 s limit", async () => {
  const refused = setup({ refuse: "That shortcut is already used by the other hotkey." });
  await refused.h.open();
  refused.h.selectTab("toggle");
  const before = structuredClone(refused.box.stored);
  await refused.h.begin();
  refused.h.onKeyDown(key("ControlLeft", "Control", { ctrlKey: true }));
  refused.h.onKeyDown(key("ShiftLeft", "Shift", { ctrlKey: true, shiftKey: true }));
  refused.h.onKeyUp(key("ShiftLeft", "Shift"));
  await refused.timers.advance(0);
  assert.deepEqual([refused.h.state.error.peek(), refused.box.stored, refused.h.state.labels.toggle.peek()], [
    "That shortcut is already used by the other hotkey.", before, "Not set",
  ]);
  assert.ok(refused.b.logLines().includes("info|hotkey|capture_register_failed target=toggle type=keyboard value=Ctrl + Shift err=That shortcut is already used by the other hotkey."));

  const x = setup();
  await x.h.open();
  await x.h.clear();
  assert.deepEqual([x.box.stored.hotkey_type, x.box.stored.hotkey_value, x.box.stored.hotkey, x.h.state.labels.momentary.peek()], ["keyboard", "", "Not set", "Not set"]);

  await x.h.begin();
  const esc = key("Escape", "Escape");
  x.h.onKeyDown(esc);
  assert.deepEqual([esc.prevented, x.h.state.capturing.peek()], [true, false]);
  const second = key("Escape", "Escape");
  x.h.onKeyDown(second);
  assert.equal(second.prevented, false, "a second Escape is the shell's: it closes");

  await x.h.begin();
  await x.timers.advance(10000);
  assert.deepEqual([x.h.state.error.peek(), x.h.state.capturing.peek()], ["Capture timed out.", false]);
  await x.h.begin();
  await x.h.beforeClose();
  assert.equal(x.h.state.capturing.peek(), false);
  await drain();
  assert.deepEqual(x.b.logLines().map((l) => l.split(" ")[0]), [
    "info|hotkey|capture_cleared", "info|hotkey|capture_begin", "info|hotkey|capture_cancelled", "info|hotkey|capture_begin", "info|hotkey|capture_timeout", "info|hotkey|capture_begin",
  ]);
  assert.equal(x.b.callsOf("cancel_hotkey_capture").length, 3);
});
