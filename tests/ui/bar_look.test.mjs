import test from "node:test";
import assert from "node:assert/strict";

import { barLook, createLevelMeter, meterHeight } from "../../ui/bar/look.js";
import { resolveToggleColor, themeOpacity, themeVariables } from "../../ui/lib/theme.js";

test("theme variables: defaults and opacity", () => {
  const config = { theme_color: "#404040", border_color: "#bababa", font_color: "#ffffff", viz_color: "#64beff", theme_opacity: 97 };
  assert.deepEqual(themeVariables(config, "#ff453a"), {
    "--theme-bg": "rgba(64,64,64,0.97)",
    "--theme-bg-dark": "rgba(26,26,26,0.97)",
    "--theme-border": "rgba(186,186,186,0.80)",
    "--theme-font": "#ffffff",
    "--viz-color": "#64beff",
    "--toggle-color": "#ff453a",
  });
  const rows = [
    [20, 0.35],
    [100, 1],
    [0, 0.97],
    [undefined, 0.97],
    ["x", 0.97],
    [150, 1],
  ];
  for (const [value, want] of rows) assert.equal(themeOpacity(value), want, String(value));
  assert.equal(themeVariables({ ...config, theme_opacity: 100 }, "#000000")["--theme-bg"], "rgba(64,64,64,1.00)");
});

test("record-button colour: explicit, accent, default", async () => {
  const rows = [
    ["#FF0000", async () => "#00ff00", "#ff0000"],
    ["red", async () => "#00FF00", "#00ff00"],
    ["", async () => null, "#ff453a"],
    ["", async () => "blue", "#ff453a"],
    [
      "",
      async () => {
        throw "no accent";
      },
      "#ff453a",
    ],
  ];
  for (const [explicit, accent, want] of rows) assert.equal(await resolveToggleColor(explicit, accent), want);
});

test("bar look per state", () => {
  const base = { barState: "dormant", hovered: false, privacyMode: false, toggleSession: false, recording: false, compact: false, wide: false, panelOpen: false, panelBelow: false };
  const rest = barLook(base);
  assert.deepEqual([rest.barClasses, rest.gearClasses, rest.indicator, rest.badgeShown], [[], ["hidden"], "dot-dormant", false]);
  assert.equal(barLook({ ...base, hovered: true }).indicator, "orb-start");
  const privateBusy = barLook({ ...base, barState: "processing", privacyMode: true });
  assert.deepEqual(privateBusy.barClasses, ["processing", "privacy", "privacy-badge-visible"]);
  assert.equal(privateBusy.badgeShown, true);
  assert.equal(privateBusy.indicator, "spinner");
  const compact = barLook({ ...base, barState: "listening", toggleSession: true, recording: true, compact: true, privacyMode: true });
  assert.deepEqual(compact.barClasses, ["listening", "privacy", "privacy-badge-visible", "compact-toggle"]);
  assert.deepEqual(compact.gearClasses, ["hidden"]);
  assert.equal(compact.badgeShown, false);
  assert.equal(compact.indicator, "orb-stop");
  assert.equal(barLook({ ...base, barState: "listening" }).indicator, "dot-listening+meter");
  assert.equal(barLook({ ...base, barState: "listening" }).hint, false);
  assert.deepEqual(barLook({ ...base, wide: true }).gearClasses, ["active"]);
  assert.deepEqual(barLook({ ...base, panelOpen: true, panelBelow: true }).rootClasses, ["panel-below"]);
});

test("meter heights: silence, half, full", () => {
  assert.equal(meterHeight(0), 2);
  assert.equal(meterHeight(7.5), 8);
  assert.equal(meterHeight(30), 16);
  assert.equal(meterHeight(90), 16);
});

test("level meter: the recording's latest level on a display frame, 80 ms throttle, stop resets", () => {
  let frameFn = null;
  const meter = createLevelMeter({
    requestFrame: (fn) => {
      frameFn = fn;
      return 1;
    },
    cancelFrame: () => {
      frameFn = null;
    },
  });
  meter.setLevel(30); // between recordings: ignored
  meter.start();
  // No level yet (the microphone has not spoken): the first frame pushes a resting bar at once.
  frameFn(1000);
  assert.deepEqual(meter.heights().slice(-1), [2]);
  meter.setLevel(30);
  frameFn(1079);
  assert.equal(meter.heights().at(-2), 2); // no push within 80 ms
  frameFn(1080);
  assert.deepEqual(meter.heights().slice(-2), [2, 16]);
  meter.setLevel(7.5);
  frameFn(1170);
  assert.deepEqual(meter.heights().slice(-3), [2, 16, 8]);
  assert.equal(meter.heights().length, 72);
  meter.stop();
  assert.ok(meter.heights().every((h) => h === 2));
  assert.equal(frameFn, null);
  assert.equal(meter.running(), false);

  // The next recording starts from rest: no level carried over, the first frame pushes at once.
  meter.start();
  frameFn(5);
  assert.deepEqual(meter.heights().slice(-2), [2, 2]);
  meter.stop();
});
