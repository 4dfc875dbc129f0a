import test from "node:test";
import assert from "node:assert/strict";

import { createActivityLog, createBarStatus, deriveStatusText, errorText } from "../../ui/bar/status.js";
import { settled } from "../../ui/lib/reactive.js";
import { fakeBridge } from "./support/fake_bridge.mjs";
import { fakeTimers } from "./support/fake_timers.mjs";

function setup({ busy = () => false } = {}) {
  const timers = fakeTimers();
  const bridge = fakeBridge();
  const log = createActivityLog({ invoke: bridge.invoke, now: timers.Date.now });
  const status = createBarStatus({ log, timers, isBusy: busy });
  return { timers, bridge, log, status };
}

test("status text table", () => {
  const rows = [
    ["listening", "No audio heard.", "transcribing", ""],
    ["processing", "  Copied  ", "rewriting", "Copied"],
    ["processing", "", "stopping", "Stopping"],
    ["processing", "", "transcribing", "Transcribing"],
    ["processing", "", "translating", "Translating"],
    ["processing", "", "rewriting", "Rewriting"],
    ["processing", "", "inserting", "Inserting"],
    ["processing", " ", null, "Processing"],
    ["success", "", "inserting", "Inserted"],
    ["error", "", null, "Error"],
    ["dormant", "", "rewriting", "Ready"],
  ];
  for (const [state, message, stage, want] of rows) {
    assert.equal(deriveStatusText(state, message, stage), want, `${state}/${message}/${stage}`);
  }
});

test("errorText", () => {
  const cyclic = {};
  cyclic.self = cyclic;
  const rows = [
    [new Error("boom"), "boom"],
    ["REWRITE_API_TIMEOUT model=x", "REWRITE_API_TIMEOUT model=x"],
    [{ message: "inner" }, "inner"],
    [{ code: 3 }, '{"code":3}'],
    [cyclic, "Unknown error"],
    [42, "42"],
    [null, "null"],
    [undefined, "undefined"],
  ];
  for (const [value, want] of rows) assert.equal(errorText(value), want);
});

test("logActivity trims, skips blanks and de-duplicates only stage and status lines", async () => {
  const timers = fakeTimers();
  const bridge = fakeBridge();
  const log = createActivityLog({ invoke: bridge.invoke, now: timers.Date.now });
  log("info", "pipeline", "   ");
  log("info", "pipeline", "  pipeline_stage=transcribing  ");
  await timers.advance(349);
  log("info", "pipeline", "pipeline_stage=transcribing");
  await timers.advance(1);
  log("info", "pipeline", "pipeline_stage=transcribing");
  log("warn", "pipeline", "pipeline_stage=transcribing");
  log("warn", "pipeline", "pipeline_stage=transcribing");
  log("info", "bar", "Translating");
  log("info", "bar", "Translating");
  log("info", "bar", "Ready");
  log("info", "bar", "Ready");
  await timers.advance(0);
  assert.deepEqual(bridge.logLines(), [
    "info|pipeline|pipeline_stage=transcribing",
    "info|pipeline|pipeline_stage=transcribing",
    "warn|pipeline|pipeline_stage=transcribing",
    "warn|pipeline|pipeline_stage=transcribing",
    "info|bar|Translating",
    "info|bar|Translating",
    "info|bar|Ready",
  ]);
});

test("a failed append loses only that line", async () => {
  const timers = fakeTimers();
  const bridge = fakeBridge({ append_activity_log: () => { throw "disk full"; } });
  const log = createActivityLog({ invoke: bridge.invoke, now: timers.Date.now });
  assert.doesNotThrow(() => log("error", "pipeline", "x"));
  await timers.advance(0);
  assert.equal(bridge.calls.length, 1);
});

test("a failing run: Stopping, its message, Error, Ready in that order", async () => {
  const { timers, bridge, status } = setup();
  await timers.advance(0); // the initial "Ready"
  status.setBarState("processing");
  status.pipelineStage.set("stopping");
  await timers.advance(0);
  // One handler sets the state and the message: the message shows, never "Error" first.
  status.setBarState("error");
  status.pipelineStage.set(null);
  status.showStatus("No audio heard.");
  status.scheduleDormant(2600);
  await settled();
  assert.equal(status.statusText.peek(), "No audio heard.");
  await timers.advance(2600);
  assert.deepEqual(bridge.logLines(), ["info|bar|Ready", "info|bar|Stopping", "info|bar|No audio heard.", "error|bar|Error", "info|bar|Ready"]);
});

test("a cancelled recording leaves one Ready line", async () => {
  const { timers, bridge, status } = setup();
  await timers.advance(0);
  status.setBarState("listening");
  await timers.advance(0);
  assert.equal(status.statusText.peek(), "");
  status.setBarState("dormant");
  await timers.advance(1000);
  assert.deepEqual(bridge.logLines(), ["info|bar|Ready"]);
});

test("showStatus: warn for failures, replacement restarts the time, hidden while listening", async () => {
  const { timers, bridge, status } = setup();
  await timers.advance(0);
  status.setBarState("error");
  status.showStatus("Recording start failed");
  await timers.advance(1000);
  status.showStatus("Microphone unavailable", 3000);
  await timers.advance(2000);
  assert.equal(status.statusText.peek(), "Microphone unavailable");
  await timers.advance(1000);
  assert.equal(status.statusText.peek(), "Error");
  assert.deepEqual(bridge.logLines().slice(1), [
    "warn|status|Recording start failed",
    "info|bar|Recording start failed",
    "warn|status|Microphone unavailable",
    "info|bar|Microphone unavailable",
    "error|bar|Error",
  ]);

  status.setBarState("listening");
  status.showStatus("Copied", 500);
  await timers.advance(100);
  assert.equal(status.statusText.peek(), "");
  status.setBarState("processing");
  await timers.advance(0);
  assert.equal(status.statusText.peek(), "Copied");
});

test("scheduleDormant waits in 250 ms steps while busy", async () => {
  let busy = true;
  const { timers, status } = setup({ busy: () => busy });
  status.setBarState("processing");
  status.scheduleDormant(1000);
  await timers.advance(1000);
  assert.equal(status.barState.peek(), "processing");
  busy = false;
  await timers.advance(249);
  assert.equal(status.barState.peek(), "processing");
  await timers.advance(1);
  assert.equal(status.barState.peek(), "dormant");
  assert.equal(timers.pending(), 0);
});
