// The theme dialog's logic: presets and their marking, the system record-button colour, opacity
// clamped at opening, upper-case colours matching no preset, the slider saving only on release.
import { test } from "node:test";
import assert from "node:assert/strict";

import { THEME_PRESETS, createThemeDialog } from "../../ui/dialogs/theme_logic.js";
import { fakeBridge } from "./support/fake_bridge.mjs";

const byId = (id) => THEME_PRESETS.find((p) => p.id === id);

function setup(config, extra = {}) {
  let stored = structuredClone(config);
  const b = fakeBridge({
    load_config: () => structuredClone(stored),
    save_config: (a) => {
      stored = a.config;
      return null;
    },
    get_system_accent_color: () => Promise.reject("no accent"),
    ...extra,
  });
  const emitted = [];
  const applied = [];
  const t = createThemeDialog({
    invoke: b.invoke,
    emit: (event, payload) => emitted.push(payload),
    applyTheme: (c, colour) => applied.push([c.theme_color, colour]),
    close: () => {},
  });
  return { b, t, emitted, applied, stored: () => stored };
}

test("opening: opacity 20 shows 35 and saves 35; upper-case colours match no preset until one is applied", async () => {
  const x = setup({ theme_color: "#404040", border_color: "#BABABA", font_color: "#ffffff", viz_color: "#64beff", theme_opacity: 20, hotkey: "Ctrl + K" });
  await x.t.open();
  assert.deepEqual([x.t.state.opacityShown.peek(), x.t.state.toggleResolved.peek()], [35, "#ff453a"]);
  assert.equal(THEME_PRESETS.filter((p) => x.t.isActive(p)).length, 0);
  await x.t.applyPreset(byId("charcoal"));
  assert.deepEqual(
    THEME_PRESETS.filter((p) => x.t.isActive(p)).map((p) => p.id),
    ["charcoal"],
  );
  const s = x.stored();
  assert.deepEqual([s.theme_opacity, s.border_color, s.toggle_color, s.hotkey], [35, "#bababa", "", "Ctrl + K"]);
  assert.deepEqual(x.emitted.at(-1), {
    kind: "theme", theme_color: "#404040", border_color: "#bababa", font_color: "#ffffff", viz_color: "#64beff",
    theme_opacity: 35, toggle_color: "", resolved_toggle_color: "#ff453a",
  });
  assert.deepEqual(x.applied.at(-1), ["#404040", "#ff453a"]);
});

test("the record-button colour: a preset's own, a picked one marking its preset, System", async () => {
  const x = setup({}, { get_system_accent_color: () => "#3366FF" });
  await x.t.open();
  await x.t.applyPreset(byId("forest"));
  assert.deepEqual([x.stored().toggle_color, x.t.isActive(byId("forest"))], ["#f59e0b", true]);
  await x.t.setToggle("#123456");
  assert.equal(x.t.isActive(byId("forest")), false);
  await x.t.setToggle("#f59e0b");
  assert.equal(x.t.isActive(byId("forest")), true);
  await x.t.system();
  assert.deepEqual([x.stored().toggle_color, x.t.state.toggleResolved.peek(), x.t.isActive(byId("forest"))], ["", "#3366ff", false]);
  await x.t.reset();
  assert.ok(x.t.isActive(byId("charcoal")));
});

test("the slider shows while dragged and saves only when released; a failed save keeps the values for the next", async () => {
  const x = setup({ theme_opacity: 90 });
  await x.t.open();
  x.t.slide(50);
  assert.deepEqual([x.t.state.opacityShown.peek(), x.b.callsOf("save_config").length], [50, 0]);
  await x.t.release(55);
  assert.equal(x.stored().theme_opacity, 55);
  const save = x.b.handlers.save_config;
  x.b.handlers.save_config = () => {
    throw "disk full";
  };
  await x.t.setColour("bg", "#010203");
  assert.notEqual(x.stored().theme_color, "#010203");
  x.b.handlers.save_config = save;
  await x.t.setColour("text", "#fefefe");
  assert.deepEqual([x.stored().theme_color, x.stored().font_color], ["#010203", "#fefefe"]);
});
