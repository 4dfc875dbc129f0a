// The dialog shell's behaviour on a fake window and a fake clock: spring back, detach, re-attach,
// dock payloads, the height that follows the content, auto-close and Escape.
import { test } from "node:test";
import assert from "node:assert/strict";

import { createShellLogic } from "../../ui/dialogs/shell_logic.js";
import { isNearDock } from "../../ui/lib/dialog_helpers.js";
import { fakeTimers } from "./support/fake_timers.mjs";
import { fakeDialogWindow, fakeEvents } from "./support/fake_dialog_window.mjs";

// The wide bar at the bottom of a 1920 x 1080 monitor; a tool of 260 x 440 docked above it.
const BAR = { barX: 830, barY: 1000, barW: 260, barH: 20 };
const DOCK = { x: 830, y: 556, scale: 1, edge: "above", ...BAR };

async function shell({ label = "settings-dialog-tool-1", dock = DOCK, placement = "above", props = {}, content, lagMs = 0 } = {}) {
  const timers = fakeTimers();
  const w = fakeDialogWindow(timers, { x: dock?.x ?? 500, y: dock?.y ?? 300, lagMs });
  const events = fakeEvents();
  const measured = content ?? { head: 40, padTop: 9, padBottom: 11, content: 360 };
  const logic = createShellLogic({
    label,
    placement,
    dock,
    win: w.win,
    listen: events.listen,
    emit: events.emit,
    timers,
    now: () => timers.performance.now(),
    requestFrame: w.requestFrame,
    measureContent: () => measured,
    applyTheme: () => {},
  });
  logic.setProps({ title: "Test", ...props });
  await logic.start();
  await logic.afterRender();
  await timers.advance(1000); // past the moves ignored after the dock payload
  const attachment = () => events.of("quillorin-dialog-attachment").map((e) => e.payload);
  return { timers, w, events, logic, measured, attachment };
}

test("isNearDock: beside the bar within the threshold and slack, else near the dock point", () => {
  const bar = { x: 830, y: 1000, w: 260, h: 20 };
  const size = { width: 260, height: 440 };
  const cases = [
    ["above", { x: 830, y: 504 }, true], // bottom 944: gap 56
    ["above", { x: 830, y: 503 }, false], // gap 57
    ["above", { x: 830 + 178, y: 556 }, true], // centre offset 178 = 130 + 48
    ["above", { x: 830 + 179, y: 556 }, false],
    ["below", { x: 830, y: 1020 + 56 }, true],
    ["below", { x: 830, y: 1020 + 57 }, false],
  ];
  for (const [edge, p, want] of cases) assert.equal(isNearDock(edge, p, size, null, bar), want, `${edge} ${p.x},${p.y}`);
  // A dock point beside the bar's centre (other dialogs sit there): near it too.
  assert.equal(isNearDock("above", { x: 830 + 266 + 30, y: 556 }, size, { x: 830 + 266, y: 556 }, bar), true);
  assert.equal(isNearDock("above", { x: 830 + 266 + 57, y: 556 }, size, { x: 830 + 266, y: 556 }, bar), false);
  assert.equal(isNearDock("free", { x: 40, y: 0 }, size, { x: 0, y: 0 }, null), true);
  assert.equal(isNearDock("free", { x: 40, y: 40 }, size, { x: 0, y: 0 }, null), false);
  assert.equal(isNearDock(null, { x: 0, y: 0 }, size, null, null), false);
});

test("a docked tool nudged 30 px springs back 83 ms after the last move, without an attachment event", async () => {
  const { timers, w, logic, attachment } = await shell();
  w.drag(830, 540);
  await timers.advance(50);
  w.drag(830, 526);
  await timers.advance(82);
  assert.deepEqual(w.journal, [], "no snap before 83 ms of quiet");
  await timers.advance(200);
  assert.deepEqual(w.rect, { x: 830, y: 556, width: 260, height: 440 });
  assert.ok(w.journal.length >= 2, "animated over frames");
  assert.equal(logic.state.detached, false);
  assert.deepEqual(attachment(), []);
});

test("dragged 100 px away it detaches 120 ms after the first far move, reported once; brought back it re-attaches", async () => {
  const { timers, w, logic, attachment } = await shell();
  w.drag(830, 456);
  await timers.advance(60);
  w.drag(830, 430); // a later move does not postpone the check
  await timers.advance(59);
  assert.deepEqual(attachment(), []);
  await timers.advance(1);
  assert.deepEqual(attachment(), [{ label: "settings-dialog-tool-1", detached: true }]);
  w.drag(830, 400);
  await timers.advance(500);
  assert.equal(attachment().length, 1);
  assert.equal(logic.state.detached, true);

  // Back beside the bar: bottom 40 px above it, centre 60 px off the bar's centre.
  w.drag(890, 520);
  await timers.advance(0);
  assert.deepEqual(attachment()[1], { label: "settings-dialog-tool-1", detached: false });
  assert.equal(logic.pulse.peek(), true);
  assert.equal(logic.state.detached, false);
  await timers.advance(300);
  assert.deepEqual([w.rect.x, w.rect.y], [830, 556], "snapped to the dock point");
  await timers.advance(150);
  assert.equal(logic.pulse.peek(), false, "the pulse lasts 450 ms");
});

test("a detached tool dropped on its dock point, or within the dead zone of it, re-attaches", async () => {
  const { timers, w, logic, attachment } = await shell();
  for (const [x, y] of [[830, 556], [832, 554]]) {
    w.drag(830, 300);
    await timers.advance(500);
    assert.equal(logic.state.detached, true);
    const before = attachment().length;
    w.drag(x, y);
    await timers.advance(0);
    assert.equal(logic.state.detached, false, `dropped at ${x},${y}`);
    assert.deepEqual(attachment().slice(before), [{ label: "settings-dialog-tool-1", detached: false }]);
    await timers.advance(500);
  }
});

// The window manager ends a drag by putting the window where the pointer left it, undoing a dock
// made while the button was held; that move can come while the dock's own moves are ignored.
test("a move that came while moves were ignored after a dock is looked at once they no longer are", async () => {
  for (const [drop, want, detached] of [
    [{ x: 850, y: 536 }, { x: 830, y: 556 }, false], // near: springs back to the dock
    [{ x: 830, y: 420 }, { x: 830, y: 420 }, true], // away: detaches
  ]) {
    const { timers, w, events, logic, attachment } = await shell();
    events.deliver("quillorin-dialog-docked", { label: "settings-dialog-tool-1", ...DOCK });
    w.drag(drop.x, drop.y);
    await timers.advance(999);
    assert.deepEqual([w.rect.x, w.rect.y], [drop.x, drop.y], "nothing happens while moves are ignored");
    assert.deepEqual(attachment(), []);
    await timers.advance(1 + 120 + 300);
    assert.deepEqual([w.rect.x, w.rect.y], [want.x, want.y]);
    assert.equal(logic.state.detached, detached);
    assert.deepEqual(attachment(), detached ? [{ label: "settings-dialog-tool-1", detached: true }] : []);
  }
});

test("the settings window, given no dock, docks where it opened and detaches past 56 px", async () => {
  const { timers, w, logic, attachment } = await shell({ label: "settings-dialog", dock: null });
  assert.deepEqual(logic.state.dock, { x: 500, y: 300 });
  w.drag(500, 340);
  await timers.advance(600); // the snap, then the moves it caused are let pass
  assert.deepEqual([w.rect.x, w.rect.y], [500, 300]);
  w.drag(500, 370);
  await timers.advance(120);
  assert.deepEqual(attachment(), [{ label: "settings-dialog", detached: true }]);
});

test("a dock payload for another label is ignored; one without a label is taken; an undock detaches quietly", async () => {
  const { events, logic, attachment } = await shell();
  events.deliver("quillorin-dialog-docked", { label: "settings-dialog-tool-2", x: 10, y: 20, scale: 2, edge: "below" });
  assert.deepEqual(logic.state.dock, { x: 830, y: 556 });
  events.deliver("quillorin-dialog-docked", { x: 100, y: 200, scale: 2, edge: "below", barX: 0, barY: 0, barW: 520, barH: 40 });
  assert.deepEqual(logic.state.dock, { x: 50, y: 100 });
  assert.deepEqual(logic.state.bar, { x: 0, y: 0, w: 260, h: 20 });
  assert.equal(logic.state.edge, "below");
  events.deliver("quillorin-dialog-undock", { label: "settings-dialog-tool-1" });
  assert.equal(logic.state.detached, true);
  events.deliver("quillorin-dialog-docked", { x: 100, y: 200, scale: 1 });
  assert.equal(logic.state.detached, false);
  assert.equal(logic.state.edge, "free");
  assert.deepEqual(attachment(), []);
});

test("automatic height: above grows upward to the monitor margin, never below minHeight, small changes skipped", async () => {
  const { w, logic, measured } = await shell({ props: { maxHeight: 2000 } });
  w.journal.length = 0;

  measured.content = 500; // 40 + 9 + 11 + 500 + 2, then + 2
  await logic.measure();
  assert.deepEqual(w.journal, ["size Logical 260x564", "position 830,432"]);
  assert.equal(w.rect.y + w.rect.height, 996, "the bottom edge stays");
  assert.deepEqual(logic.state.dock, { x: 830, y: 432 }, "the dock point moves with it");

  measured.content = 1200;
  w.journal.length = 0;
  await logic.measure();
  assert.deepEqual(w.journal, ["size Logical 260x988", "position 830,8"], "stops 8 px below the monitor top");

  measured.content = 0;
  await logic.measure();
  assert.equal(w.rect.height, 120, "minHeight");

  measured.content = 57; // 121: under 1.5 px from 120
  w.journal.length = 0;
  await logic.measure();
  assert.deepEqual(w.journal, []);
});

test("a resize the window system applies late is waited for: the next measure keeps the bottom edge", async () => {
  const { timers, w, logic, measured } = await shell({ lagMs: 40 });
  measured.content = 100; // 164
  logic.measure();
  logic.measure(); // asked during the first: runs a frame after it
  await timers.advance(300);
  assert.deepEqual(w.rect, { x: 830, y: 832, width: 260, height: 164 });
  assert.equal(w.rect.y + w.rect.height, 996);
});

test("without maxHeight the window never grows past its opening height", async () => {
  // The bar at the top of the monitor, the tool below it.
  const dock = { x: 830, y: 34, scale: 1, edge: "below", barX: 830, barY: 8, barW: 260, barH: 20 };
  const { w, logic, measured } = await shell({ placement: "below", dock });
  measured.content = 900;
  await logic.measure();
  assert.equal(w.rect.height, 440);
  measured.content = 200;
  await logic.measure();
  assert.deepEqual([w.rect.y, w.rect.height], [34, 264], "below: the top edge stays");
});

test("a dialog that grows stays clear of the bar: upward when the bar is below it, whatever its opening placement", async () => {
  // Opened below a bar at the top; the bar then went to the bottom and the tool was docked above it.
  const { w, logic, measured, events, timers } = await shell({
    placement: "below",
    dock: { x: 830, y: 34, scale: 1, edge: "below", barX: 830, barY: 8, barW: 260, barH: 20 },
    props: { maxHeight: 600 },
  });
  measured.content = 100; // 164: shrinks toward the bar above
  await logic.measure();
  assert.deepEqual([w.rect.y, w.rect.height], [34, 164]);
  events.deliver("quillorin-dialog-docked", { ...DOCK, y: 1000 - 6 - 164 });
  await w.win.setPosition({ type: "Physical", x: 830, y: 1000 - 6 - 164 });
  await timers.advance(1000);
  measured.content = 300; // 364: a failed check adds its error line
  await logic.measure();
  assert.deepEqual([w.rect.y, w.rect.height], [1000 - 6 - 364, 364]);
  assert.ok(w.rect.y + w.rect.height <= BAR.barY, "the bar stays uncovered");
});

test("auto-close: 8 s after the last activity, held by the pointer, by the pause and while detached", async () => {
  const { timers, w, events, logic } = await shell({ props: { autoCloseMs: 8000 } });
  await timers.advance(5000);
  logic.onActivity();
  await timers.advance(7999);
  assert.equal(w.closed, 0);
  await timers.advance(1);
  assert.equal(w.closed, 1);
  assert.deepEqual(events.of("settings-dialog-closed").map((e) => e.payload), [{ label: "settings-dialog-tool-1" }]);

  const held = async (hold, release) => {
    const s = await shell({ props: { autoCloseMs: 8000 } });
    hold(s.logic);
    await s.timers.advance(20_000);
    assert.equal(s.w.closed, 0);
    release(s.logic);
    await s.timers.advance(8000);
    assert.equal(s.w.closed, 1);
  };
  await held((l) => l.onPointerEnter(), (l) => l.onPointerLeave());
  await held((l) => l.setProps({ title: "Test", autoCloseMs: 8000, autoClosePaused: true }), (l) => l.setProps({ title: "Test", autoCloseMs: 8000 }));
  await held((l) => l.onUndock({}), (l) => l.onDocked({ ...DOCK }));
});

test("Escape closes unless closeOnEscape is false; onclose replaces the default close", async () => {
  const off = await shell({ props: { closeOnEscape: false } });
  assert.equal(off.logic.onKey("Escape"), false);
  await off.timers.advance(10);
  assert.equal(off.w.closed, 0);

  let custom = 0;
  const own = await shell({ props: { onclose: async () => custom++ } });
  assert.equal(own.logic.onKey("Escape"), true);
  await own.timers.advance(10);
  assert.deepEqual([custom, own.w.closed, own.events.of("settings-dialog-closed").length], [1, 0, 0]);
});

test("a title-bar press cancels a pending snap and starts the native drag", async () => {
  const { timers, w, logic } = await shell();
  w.drag(830, 530);
  await logic.onHeadPress(0);
  await timers.advance(300);
  assert.deepEqual(w.journal, ["drag"]);
});
