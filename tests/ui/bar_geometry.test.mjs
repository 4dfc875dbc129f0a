import test from "node:test";
import assert from "node:assert/strict";

import {
  createGeometry,
  dockedPlace,
  marginFromWorkBottom,
  maxBarWidth,
  monitorRecord,
  snap,
  statusWidth,
} from "../../ui/bar/geometry.js";
import { fakeBridge } from "./support/fake_bridge.mjs";
import { fakeDesktop } from "./support/fake_desktop.mjs";
import { fakeTimers } from "./support/fake_timers.mjs";

const LEFT = { x: -1920, y: 0, width: 1920, height: 1080, scale: 1 };
const RIGHT = { x: 0, y: 0, width: 2560, height: 1440, scale: 1.25 };
const HIGH = { x: 2560, y: -400, width: 3840, height: 2160, scale: 2 };

function harness({ monitors = [LEFT, RIGHT], look = {}, docking = "docked", window, cursor, minHeight, extra = {} } = {}) {
  const timers = fakeTimers();
  const desk = fakeDesktop({ monitors, window, cursor, minHeight });
  const bridge = fakeBridge({
    get_effective_work_bottom: (args) => desk.effectiveWorkBottom(args),
    set_no_activate: () => null,
    ensure_on_current_desktop: () => null,
    dock_tool_dialog_to_bar: () => null,
  });
  const lines = [];
  const state = { barState: "dormant", hovered: false, privacyMode: false, toggleSession: false, recording: false, statusText: "Ready", ...look };
  const saved = [];
  const tools = { attached: [], exist: false, detached: [] };
  const geo = createGeometry({
    win: desk.win,
    monitors: desk.monitorList,
    cursorPosition: desk.cursorPosition,
    invoke: bridge.invoke,
    log: (l, s, m) => lines.push(`${l}|${s}|${m}`),
    timers,
    look: () => state,
    measure: () => 0,
    dockingMode: () => docking,
    dialogs: {
      anyOpen: () => false,
      toolWindowsExist: () => tools.exist,
      attachedTools: () => tools.attached,
      detachAll: async (reason) => {
        tools.detached.push(reason);
        tools.attached = [];
      },
    },
    saveConfig: async () => saved.push({ ...geo.state.remembered }),
    ...extra,
  });
  return { timers, desk, bridge, lines, state, geo, saved, tools };
}

test("snap at each scale", () => {
  const rows = [
    [1, 21],
    [1.25, 27 / 1.25],
    [1.5, 32 / 1.5],
    [2, 42 / 2],
  ];
  for (const [s, want] of rows) assert.equal(snap(20, s), want, String(s));
  assert.equal(Math.round(snap(20, 1.25) * 1.25), 27);
});

test("taskbar margin table", () => {
  const mon = monitorRecord({ position: { x: 0, y: 0 }, size: { width: 1920, height: 1080 }, scaleFactor: 1 });
  const rows = [
    [1080 - 48, 56],
    [1080, 8],
    [-1, 56],
    [NaN, 56],
    [1080 - 121, 56],
    [1080 - 120, 128],
  ];
  for (const [b, want] of rows) assert.equal(marginFromWorkBottom(b, mon), want, String(b));
  assert.equal(marginFromWorkBottom(1000, null), 56);
});

test("status width: fixed looks, measurement, clamps", () => {
  const base = { barState: "processing", hovered: false, privacyMode: false, toggleSession: false, compact: false, wideOrPanel: false, textWidth: 0, textLength: 0 };
  assert.equal(statusWidth({ ...base, barState: "listening" }, 1920), 104);
  assert.equal(statusWidth({ ...base, barState: "listening", toggleSession: true }, 1920), 116);
  assert.equal(statusWidth({ ...base, barState: "listening", toggleSession: true, compact: true }, 1920), 36);
  // 18 + 11 + 6 + 80 + 22 = 137 -> the minimum of 140
  assert.equal(statusWidth({ ...base, textWidth: 80 }, 1920), 140);
  // with the privacy badge: 137 + 17 = 154
  assert.equal(statusWidth({ ...base, textWidth: 80, privacyMode: true }, 1920), 154);
  // estimated from the length when unmeasured: ceil(10 * 5.5 + 4) = 59 -> 116 -> 140
  assert.equal(statusWidth({ ...base, textLength: 10 }, 1920), 140);
  assert.equal(statusWidth({ ...base, textWidth: 5000 }, 1920), 480);
  assert.equal(statusWidth({ ...base, textWidth: 5000 }, 300), 276);
  assert.equal(maxBarWidth(40), 36);
  assert.equal(maxBarWidth(0), 480);
});

test("docked placement at scales 1 and 1.25, and the compact look", () => {
  const a = monitorRecord({ position: { x: -1920, y: 0 }, size: { width: 1920, height: 1080 }, scaleFactor: 1 });
  assert.deepEqual(dockedPlace(a, 160, 56, false), { x: -1920 + 880, y: 1080 - 21 - 56, w: 160, h: 21 });
  const b = monitorRecord({ position: { x: 0, y: 0 }, size: { width: 2560, height: 1440 }, scaleFactor: 1.25 });
  assert.deepEqual(dockedPlace(b, 160, 56, false), { x: 1180, y: 1440 - 27 - 70, w: 200, h: 27 });
  // The compact ring sits 4 logical pixels lower.
  assert.deepEqual(dockedPlace(a, 36, 56, true), { x: -1920 + 942, y: 1080 - 37 - 56 + 4, w: 36, h: 37 });
});

test("docking above a 48 px panel on the left monitor; the drift line stays quiet", async () => {
  const h = harness({ window: { x: -1000, y: 500, w: 160, h: 21 } });
  h.desk.workBottom.set("-1920,0", 1080 - 48);
  await h.geo.dockBar();
  assert.deepEqual(h.desk.rect, { x: -1040, y: 1080 - 56 - 21, w: 160, h: 21 });
  assert.equal(h.geo.state.margin, 56);
  assert.ok(h.lines.some((l) => l.startsWith("info|dock|dock mon=-1920,0 1920x1080 sf=1 margin=56 want=-1040,1003 160x21 got=-1040,1003 160x21")));
  h.geo.setGeometryReady();
  await h.geo.requestStatusGeometry();
  assert.ok(!h.lines.some((l) => l.includes("geom_status_drift")));
});

test("status geometry waits for the next frame; a processing stage moves the window only once it held 100 ms", async () => {
  const frames = [];
  const h = harness({
    window: { x: -1000, y: 500, w: 160, h: 21 },
    extra: { requestFrame: (fn) => frames.push(fn), measure: () => h.state.textWidth ?? 0 },
  });
  await h.geo.dockBar();
  h.geo.setGeometryReady();
  frames.splice(0).forEach((f) => f());
  await h.timers.advance(0);
  const size = () => h.desk.rect.w;
  assert.equal(size(), 160);

  // Listening: applied at the next frame, not before.
  h.state.barState = "listening";
  h.state.statusText = "";
  h.geo.requestStatusGeometry();
  await h.timers.advance(0);
  assert.equal(size(), 160);
  frames.splice(0).forEach((f) => f());
  await h.timers.advance(0);
  assert.equal(size(), 104);

  // The run's processing look: at the next frame.
  h.state.barState = "processing";
  h.state.statusText = "Stopping";
  h.geo.requestStatusGeometry();
  frames.splice(0).forEach((f) => f());
  await h.timers.advance(0);
  assert.equal(size(), 140);

  // Three stages of 40 ms, the last of a wider text: nothing moves until the last held 100 ms.
  for (const [text, width] of [["Transcribing", 60], ["Rewriting", 50], ["Rewriting and more", 200]]) {
    h.state.statusText = text;
    h.state.textWidth = width;
    h.geo.requestStatusGeometry();
    await h.timers.advance(40);
    assert.equal(size(), 140, text);
  }
  await h.timers.advance(59);
  assert.equal(size(), 140);
  await h.timers.advance(1);
  assert.equal(size(), 18 + 11 + 6 + 200 + 22);
  assert.deepEqual(h.desk.journal.filter((j) => j.startsWith("size")).length, 3);

  // A frame that never comes holds an update no longer than 50 ms.
  h.state.barState = "dormant";
  h.geo.requestStatusGeometry();
  await h.timers.advance(50);
  assert.equal(size(), 160);
});

test("a window manager that keeps the window taller than asked: the window is placed as it is, its bottom at the dock line", async () => {
  const h = harness({ monitors: [RIGHT], window: { x: 0, y: 0, w: 160, h: 50 }, minHeight: 50 });
  h.desk.workBottom.set("0,0", 1440 - 40);
  await h.geo.adoptUnderCursor();
  await h.geo.dockBar();
  await h.geo.setGeometryReady();
  await h.timers.advance(100);
  // A 40 px panel at scale 1.25 gives the margin 32 + 8 = 40 logical, 50 physical pixels.
  const bottom = 1440 - 50;
  assert.deepEqual(h.desk.rect, { x: Math.round((2560 - 200) / 2), y: bottom - 50, w: 200, h: 50 });
  const asks = () => h.desk.journal.filter((j) => j.startsWith("size")).length;
  const before = asks();
  await h.geo.requestStatusGeometry();
  await h.timers.advance(100);
  assert.equal(asks(), before, "a refused size is not asked for again");

  // Another width: asked once, and the window placed as it came.
  h.state.barState = "listening";
  await h.geo.requestStatusGeometry();
  await h.timers.advance(100);
  await h.geo.requestStatusGeometry();
  await h.timers.advance(100);
  assert.deepEqual(h.desk.rect, { x: Math.round((2560 - 130) / 2), y: bottom - 50, w: 130, h: 50 });
  assert.equal(h.desk.journal.filter((j) => j === "size Physical 130x27").length, 1);
});

test("the margin poll ignores changes of 4 or less and re-docks beyond 6", async () => {
  const h = harness({ window: { x: 100, y: 100, w: 200, h: 27 }, monitors: [RIGHT] });
  h.desk.workBottom.set("0,0", 1440 - 60); // 48 logical -> 56
  await h.geo.dockBar();
  const y0 = h.desk.rect.y;
  h.geo.startGuards();
  h.desk.workBottom.set("0,0", 1440 - 64); // 51.2 -> 59: ignored
  await h.timers.advance(350);
  assert.equal(h.geo.state.margin, 56);
  h.desk.workBottom.set("0,0", 1440 - 66); // 52.8 -> 61: stored, 5 away: no re-dock
  await h.timers.advance(350);
  assert.equal(h.geo.state.margin, 61);
  assert.equal(h.desk.rect.y, y0);
  h.desk.workBottom.set("0,0", 1440 - 100); // 80 -> 88: re-dock
  await h.timers.advance(350);
  assert.equal(h.desk.rect.y, 1440 - 27 - Math.round(88 * 1.25));
  h.geo.stopGuards();
});

test("the compact toggle look: 36 x snap(36), its bottom the margin minus 4 above the edge", async () => {
  const h = harness({ look: { barState: "listening", toggleSession: true, recording: true, statusText: "" }, window: { x: -1000, y: 0, w: 160, h: 21 } });
  h.desk.workBottom.set("-1920,0", 1080 - 48);
  await h.geo.adoptOfWindow();
  h.geo.setGeometryReady();
  await h.geo.requestStatusGeometry();
  assert.deepEqual([h.desk.rect.w, h.desk.rect.h], [36, 37]);
  assert.equal(1080 - (h.desk.rect.y + h.desk.rect.h), 56 - 4);
});

test("a free bar dropped near the bottom rests the margin above it; the position is saved", async () => {
  const h = harness({ docking: "free", monitors: [LEFT, HIGH], window: { x: 3000, y: 1000, w: 320, h: 42 } });
  h.desk.workBottom.set("2560,-400", -400 + 2160 - 96); // 48 logical at scale 2 -> 56
  await h.geo.adoptOfWindow();
  assert.equal(await h.geo.startDrag(), true);
  h.geo.onMoved({ x: 3100, y: 1700 });
  h.desk.rect.x = 3100;
  h.desk.rect.y = 1700;
  await h.geo.onMouseReleased({ x: 3180, y: 1755 });
  const bottom = (h.desk.rect.y + h.desk.rect.h) / 2;
  assert.equal((-400 + 2160) / 2 - bottom, 56);
  assert.deepEqual(h.saved, [{ x: 1550, y: (-400 + 2160) / 2 - 56 - 21 }]);
  // Docked mode ignores presses for dragging.
  const d = harness();
  assert.equal(await d.geo.startDrag(), false);
});

test("monitor follow: with attached tools it detaches them and docks on the clicked monitor", async () => {
  const h = harness({ window: { x: -1000, y: 1000, w: 160, h: 21 } });
  await h.geo.adoptOfWindow();
  h.tools.exist = true;
  h.tools.attached = ["settings-dialog-tool-1"];
  await h.geo.followMonitor({ x: 500, y: 500 });
  assert.deepEqual(h.tools.detached, ["bar_monitor_changed"]);
  assert.equal(h.geo.state.monitor.physical.x, 0);
  assert.ok(h.lines.includes("info|dock|monitor_follow_start request=1 point=500,500"));
  assert.ok(h.lines.includes("info|dock|monitor_follow_complete request=1 monitor=0,0 scale=1.25"));
  assert.equal(h.desk.rect.w, 200);

  const plain = harness({ window: { x: -1000, y: 1000, w: 160, h: 21 } });
  await plain.geo.adoptOfWindow();
  await plain.geo.followMonitor({ x: 500, y: 500 });
  assert.equal(plain.geo.state.monitor.physical.x, 0);
  assert.deepEqual(plain.tools.detached, []);
});

test("a bar whose monitor is unplugged docks on the primary monitor at the margin poll's next round; one still there stays", async () => {
  // RIGHT is the primary monitor (the first of the list); the bar lives on LEFT.
  const h = harness({ monitors: [RIGHT, LEFT], window: { x: -1000, y: 1000, w: 160, h: 21 } });
  h.desk.workBottom.set("0,0", 1440 - 40);
  await h.geo.adoptOfWindow();
  await h.geo.dockBar();
  assert.equal(await h.geo.pollMargin(), true, "nothing moves while the monitor is there");
  const docked = { ...h.desk.rect };

  h.desk.monitors = [RIGHT];
  await h.geo.pollMargin();
  assert.equal(h.geo.state.monitor.physical.x, 0);
  assert.deepEqual(h.desk.rect, { x: Math.round((2560 - 200) / 2), y: 1440 - 50 - 27, w: 200, h: 27 });
  assert.ok(h.lines.includes("info|dock|monitor_gone monitor=-1920,0 1920x1080 dock=0,0"));
  assert.notDeepEqual(h.desk.rect, docked);
  assert.equal(await h.geo.pollMargin(), true);

});

test("no re-dock loop from the bar's own moves; guards unminimise and keep the desktop", async () => {
  const h = harness({ window: { x: -1000, y: 1000, w: 160, h: 21 } });
  await h.geo.dockBar();
  const changes = h.desk.journal.length;
  // The resize event of the bar's own change arrives while the change settles: ignored.
  const pending = h.geo.withProgrammaticGeometry(async () => {
    await h.desk.win.setSize({ type: "Physical", width: 170, height: 21 });
  });
  await pending;
  await h.geo.redock("window-resized");
  assert.equal(h.desk.journal.length, changes + 1);
  await h.timers.advance(0);
  await h.geo.redock("window-resized");
  assert.equal(h.desk.rect.w, 160);

  h.geo.startGuards();
  h.desk.minimized = true;
  await h.timers.advance(250);
  assert.equal(h.desk.minimized, false);
  await h.timers.advance(3000);
  assert.ok(h.bridge.callsOf("ensure_on_current_desktop").length >= 1);
  h.geo.stopGuards();
  assert.equal(h.timers.pending(), 0);
});

// A sleeper that the test wakes: what the bridge gives for an answer the page holds. `waits`
// counts the sleeps, `on` the commands slept on; wake() wakes every sleeper.
function sleeper() {
  const sleeping = [];
  const s = { waits: 0, on: [], wake: null };
  s.until = (cmd) => {
    s.waits += 1;
    s.on.push(cmd);
    return new Promise((resolve) => {
      sleeping.push(resolve);
      s.wake = () => {
        s.wake = null;
        for (const r of sleeping.splice(0)) r();
      };
    });
  };
  return s;
}

test("guards whose answers the page holds sleep until those may change, and stop while asleep", async () => {
  const kept = sleeper();
  const news = sleeper();
  const h = harness({ window: { x: 100, y: 100, w: 200, h: 27 }, monitors: [RIGHT], extra: { untilKeptReplyDrops: kept.until } });
  h.desk.win.untilMinimizedNews = news.until;
  h.desk.workBottom.set("0,0", 1440 - 60);
  await h.geo.dockBar();
  const y0 = h.desk.rect.y;
  const asks = () => h.bridge.callsOf("get_effective_work_bottom").length;
  h.geo.startGuards();
  await h.timers.advance(350);
  const first = asks();
  assert.equal(kept.waits, 1);
  assert.equal(news.waits, 1);
  // Asleep: the margin poll asks nothing more while the kept answer stands, nor does the desktop
  // guard after its first round.
  h.desk.workBottom.set("0,0", 1440 - 100);
  await h.timers.advance(3000);
  assert.equal(asks(), first);
  assert.equal(h.desk.rect.y, y0);
  assert.equal(h.bridge.callsOf("ensure_on_current_desktop").length, 1);
  assert.deepEqual(kept.on, ["get_effective_work_bottom", "ensure_on_current_desktop"]);
  await h.timers.advance(9000);
  assert.equal(h.bridge.callsOf("ensure_on_current_desktop").length, 1);
  // The kept answers go: within one round the poll asks and re-docks, and the guard goes on.
  kept.wake();
  await h.timers.advance(350);
  assert.ok(asks() > first);
  assert.equal(h.desk.rect.y, 1440 - 27 - Math.round(88 * 1.25));
  // A new monitor wakes the poll as well (the answer it slept on was for the old one).
  await h.timers.advance(350);
  const before = kept.waits;
  h.geo.adoptMonitor(monitorRecord({ position: { x: 0, y: 0 }, size: { width: 2560, height: 1440 }, scaleFactor: 1.25 }));
  await h.timers.advance(350);
  assert.equal(kept.waits, before + 1);

  // Minimised while the guard sleeps: the announcement wakes it and the next round un-minimises.
  h.desk.minimized = true;
  news.wake();
  await h.timers.advance(250);
  assert.equal(h.desk.minimized, false);
  // Stopped while asleep, no guard comes back when woken.
  await h.timers.advance(250);
  h.geo.stopGuards();
  news.wake?.();
  kept.wake?.();
  await h.timers.advance(0);
  assert.equal(h.timers.pending(), 0);
});

test("guards stopped during a round do not come back when the round ends", async () => {
  const h = harness({ window: { x: -1000, y: 1000, w: 160, h: 21 } });
  let finish;
  h.bridge.handlers.ensure_on_current_desktop = () => new Promise((r) => (finish = r));
  h.geo.startGuards();
  await h.timers.advance(3000);
  assert.equal(h.bridge.callsOf("ensure_on_current_desktop").length, 1);
  h.geo.stopGuards();
  finish(null);
  await h.timers.advance(6000);
  assert.equal(h.bridge.callsOf("ensure_on_current_desktop").length, 1);
  assert.equal(h.timers.pending(), 0);
});

test("the wide bar and back", async () => {
  const h = harness({ window: { x: -1040, y: 1003, w: 160, h: 21 } });
  h.desk.workBottom.set("-1920,0", 1080 - 48);
  await h.geo.dockBar();
  await h.geo.enterWideBar();
  assert.deepEqual([h.desk.rect.w, h.desk.rect.h], [260, 21]);
  assert.equal(h.desk.rect.x, -1040 + 80 - 130);
  h.geo.setGeometryReady();
  await h.geo.leaveWideBar();
  assert.deepEqual([h.desk.rect.x, h.desk.rect.w], [-1040, 160]);
});

test("window calls and commands that fail are ignored by every event handler", async () => {
  const unhandled = [];
  const onUnhandled = (e) => unhandled.push(e);
  process.on("unhandledRejection", onUnhandled);
  try {
    for (const docking of ["docked", "free"]) {
      const h = harness({ docking, window: { x: 1000, y: 1300, w: 200, h: 27 }, cursor: { x: 100, y: 100 } });
      await h.geo.adoptOfWindow();
      // From here on the window refuses every call and the backend every command.
      for (const k of Object.keys(h.desk.win)) h.desk.win[k] = async () => Promise.reject(`${k} failed`);
      h.desk.monitorList = async () => Promise.reject("monitors failed");
      h.desk.cursorPosition = async () => Promise.reject("cursor failed");
      for (const cmd of Object.keys(h.bridge.handlers)) h.bridge.handlers[cmd] = () => Promise.reject(`${cmd} failed`);
      h.tools.attached = ["history"];
      await h.geo.startDrag();
      h.geo.onMoved({ x: 1200, y: 1300 });
      const calls = {
        resetPosition: () => h.geo.resetPosition(),
        onMouseReleased: () => h.geo.onMouseReleased({ x: 1200, y: 1300 }),
        onScaleChanged: () => h.geo.onScaleChanged(),
        dockUnderCursor: () => h.geo.dockUnderCursor(),
        enterWideBar: () => h.geo.enterWideBar(),
        sizeForPanel: () => h.geo.sizeForPanel(120),
        leaveWideBar: () => h.geo.leaveWideBar(),
        redock: () => h.geo.redock("focus-restored"),
        followMonitor: () => h.geo.followMonitor({ x: -100, y: 100 }),
        requestStatusGeometry: () => h.geo.requestStatusGeometry(),
      };
      for (const [name, call] of Object.entries(calls)) {
        await assert.doesNotReject(call(), `${docking} ${name}`);
      }
      await h.timers.advance(1000);
    }
    await new Promise((resolve) => setImmediate(resolve));
    assert.deepEqual(unhandled, []);
  } finally {
    process.off("unhandledRejection", onUnhandled);
  }
});
