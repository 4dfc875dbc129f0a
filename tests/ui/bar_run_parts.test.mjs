// The run's pure parts alone: its deadline and what an insertion's answer means.
import test from "node:test";
import assert from "node:assert/strict";

import { TIMED_OUT, armDeadline, deadlineState, forgetDeadline, race, untilDeadline } from "../../ui/bar/run_deadline.js";
import { insertionOutcome } from "../../ui/bar/run_insert.js";
import { drain, fakeTimers } from "./support/fake_timers.mjs";

function deferred() {
  let resolve;
  const promise = new Promise((r) => (resolve = r));
  return { promise, resolve };
}

const settle = (p) => p.then((v) => ["ok", v], (e) => ["err", e]);

test("the deadline stops every wait under it at once; a late answer is heard, a wait begun after it keeps its own bound", async () => {
  const timers = fakeTimers();
  const run = deadlineState(1000);
  let stage = "transcribing";
  armDeadline(timers, run, { stillCurrent: () => true, stage: () => stage });

  const first = deferred();
  const second = deferred();
  const late = [];
  const waits = [settle(untilDeadline(run, first.promise, (v) => late.push(v))), settle(untilDeadline(run, second.promise))];
  await timers.advance(999);
  assert.equal(run.deadlinePassed, false);
  stage = "rewriting";
  await timers.advance(1);
  assert.deepEqual(await Promise.all(waits), [["err", TIMED_OUT], ["err", TIMED_OUT]]);
  assert.equal(run.stageAtDeadline, "rewriting");
  assert.equal(run.deadlineWaits.size, 0);
  first.resolve("late text");
  await drain();
  assert.deepEqual(late, ["late text"]);

  // The cloud route chosen after the deadline: its answer is taken, whenever it comes.
  const after = deferred();
  const taken = settle(untilDeadline(run, after.promise));
  await timers.advance(60000);
  after.resolve("cloud text");
  assert.deepEqual(await taken, ["ok", "cloud text"]);

  // Forgotten once an insertion answered after it.
  forgetDeadline(timers, run);
  assert.deepEqual([run.deadlinePassed, run.stageAtDeadline], [false, "none"]);
});

test("a superseded run's deadline marks nothing; a settled race leaves no timer behind", async () => {
  const timers = fakeTimers();
  const run = deadlineState(500);
  armDeadline(timers, run, { stillCurrent: () => false, stage: () => "inserting" });
  untilDeadline(run, new Promise(() => {}));
  await timers.advance(500);
  assert.deepEqual([run.deadlinePassed, run.stageAtDeadline, run.deadlineWaits.size], [false, "none", 1]);

  const quick = race(timers, Promise.resolve("done"), 7000, "too slow");
  assert.equal(await quick, "done");
  assert.equal(timers.pending(), 0);
  let abandoned = false;
  const slow = settle(race(timers, new Promise(() => {}), 7000, "too slow", () => (abandoned = true)));
  await timers.advance(7000);
  assert.deepEqual([await slow, abandoned], [["err", "too slow"], true]);
});

test("an insertion's answer: copied or not, the outcome reported, the message", () => {
  const rows = [
    // [answer, copied, fallback line's outcome, immutable target, reported outcome, message]
    [{ insert_outcome: "ok_typed_at_target", fallback_copied: false }, false, "ok_typed_at_target", false, "ok_typed_at_target", null],
    [{}, false, "fallback_clipboard", false, "ok_paste_at_target", null],
    [null, false, "fallback_clipboard", false, "ok_paste_at_target", null],
    // Only `true` counts as copied.
    [{ insert_outcome: "target_not_ready", fallback_copied: "true" }, false, "target_not_ready", false, "target_not_ready", null],
    [{ fallback_copied: true, restored_focus: false }, true, "fallback_clipboard", false, "fallback_clipboard", "Focus target lost. Text copied to clipboard."],
    // An "ok_" outcome that still ended on the clipboard is no success.
    [{ insert_outcome: "ok_paste_at_target", fallback_copied: true, restored_focus: true }, true, "ok_paste_at_target", false, "fallback_clipboard", "Insert fallback used. Text copied to clipboard."],
    [{ insert_outcome: "focus_mismatch_after_restore", fallback_copied: true }, true, "focus_mismatch_after_restore", true, "focus_mismatch_after_restore", "Focus mismatch after restore. Text copied to clipboard."],
    [{ insert_outcome: "focus_mismatch_after_restore", fallback_copied: false }, false, "focus_mismatch_after_restore", false, "focus_mismatch_after_restore", null],
  ];
  for (const [answer, copied, fallback, immutableTarget, effective, message] of rows) {
    assert.deepEqual(insertionOutcome(answer), { copied, fallback, immutableTarget, effective, message }, JSON.stringify(answer));
  }
});
