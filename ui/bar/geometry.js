// Where the floating bar sits and how big its window is: docked centred above the panel of its
// monitor, or free where the user dragged it; following the pointer to another monitor; the wide
// bar beside open dialogs; a window sized for an inline panel; and the guards that keep it shown
// and on the current desktop. This controller holds the state, the monitor it adopted and the
// status updates and docking; the free drag (free_bar.js), the wide bar and panel window
// (wide_bar.js) and the guards (guards.js) are parts over it. Positions from the window are
// physical pixels; the bar computes in logical pixels (physical divided by the adopted monitor's
// scale).

import { createWakeups } from "../lib/wakeups.js";
import { createFreeBar } from "./free_bar.js";
import { createGuards } from "./guards.js";
import {
  BAR_HEIGHT,
  COMPACT_SIZE,
  DEFAULT_MARGIN,
  DORMANT_WIDTH,
  WIDE_WIDTH,
  clamp,
  dockedPlace,
  marginFromWorkBottom,
  monitorAt,
  monitorRecord,
  snap,
  statusWidth,
} from "./place.js";
import { createWideBar } from "./wide_bar.js";

export * from "./place.js";
export { TOOL_REDOCK_MS } from "./free_bar.js";
export { DESKTOP_GUARD_MS, MARGIN_JITTER, MARGIN_POLL_MS, REDOCK_DISTANCE, UNMINIMIZE_MS } from "./guards.js";
export const DRIFT_LOG_PX = 2;
export const UPDATE_PANEL_HEIGHT = 248;
export const STAGE_HOLD_MS = 100;
// A frame that never comes (a window the system does not draw) holds no update longer than this.
export const FRAME_FALLBACK_MS = 50;

/**
 * The geometry controller.
 * deps:
 *   win          {innerPosition, innerSize, setSize, setPosition, isMinimized, unminimize, show,
 *                 setAlwaysOnTop, startDragging[, untilMinimizedNews]}   (positions and sizes
 *                 physical; set* take {type: "Logical"|"Physical", ...})
 *   untilKeptReplyDrops(cmd, args)  optional, the bridge's: with it (and untilMinimizedNews) a
 *                guard whose next round could only repeat its last sleeps until that may change
 *   monitors(), cursorPosition()
 *   invoke, log, timers
 *   look()       the look inputs of statusWidth without the width (barState, hovered, privacyMode,
 *                toggleSession, recording, statusText)
 *   measure(text) the rendered width of the status text (0 when unknown)
 *   dockingMode() "docked" | "free"
 *   dialogs      {anyOpen(), toolWindowsExist(), attachedTools() -> labels, detachAll(reason),
 *                 cancelWideCompaction()}
 *   panel        {isOpen(), height(), close()}
 *   saveConfig() saves the settings with the remembered position
 *   publishStatusWidth(w)  the style sheet's --status-bar-width
 *   remember(x, y)         the settings' bar_x/bar_y
 *   requestFrame(fn)       optional, the page's next display frame; without it an update runs as
 *                          soon as it is requested (and the stage hold still applies)
 */
export function createGeometry(deps) {
  const { invoke, log, timers = globalThis } = deps;
  const monitors = deps.monitors;
  const cursorPosition = deps.cursorPosition;
  const dialogs = { anyOpen: () => false, toolWindowsExist: () => false, attachedTools: () => [], detachAll: async () => {},
    cancelWideCompaction() {}, ...deps.dialogs };
  const panel = { isOpen: () => false, height: () => UPDATE_PANEL_HEIGHT, close() {}, ...deps.panel };
  const dockingMode = deps.dockingMode ?? (() => "docked");
  const measure = deps.measure ?? (() => 0);
  const remember = deps.remember ?? (() => {});

  const g = {
    monitor: null,
    monitorList: [],
    margin: DEFAULT_MARGIN,
    remembered: { x: 0, y: 0 },
    ready: false,
    wide: false,
    panelBelow: false,
    statusWidth: 96,
    dragging: false,
    moved: false,
    programmatic: 0,
    redocking: false,
    leavingWide: false,
  };
  let updateSeq = 0;
  // The bar state of the last status geometry update that ran.
  let appliedState = null;
  let updateChain = Promise.resolve();
  let followSeq = 0;
  let followChain = Promise.resolve();
  const untilKeptReplyDrops = deps.untilKeptReplyDrops ?? null;
  // Guards asleep until the monitor or the margin changes by another way than their own round.
  const geometryNews = createWakeups();

  const scale = () => g.monitor?.scale ?? 1;

  // The size the bar asked the window for last (physical), and what the window manager made of
  // it when it gave another: one that keeps a minimum size of its own (i3 makes a floating
  // window at least 50 pixels tall) leaves the window bigger than the bar whatever it asks.
  let asked = null;
  let refused = null;
  function setSize(size) {
    const k = size.type === "Logical" ? scale() : 1;
    asked = { w: Math.round(size.width * k), h: Math.round(size.height * k) };
    return deps.win.setSize(size);
  }
  const win = new Proxy(deps.win, {
    get(target, prop) {
      if (prop === "setSize") return setSize;
      const v = target[prop];
      return typeof v === "function" ? v.bind(target) : v;
    },
  });
  const sameSize = (a, b) => !!a && !!b && a.w === b.w && a.h === b.h;

  /**
   * The docked rectangle for the window the bar really has: when the window manager kept
   * another size than the one asked for before, the window is placed as it is, its bottom where
   * the bar's would be and centred as the bar, so that the pill drawn at its bottom sits there.
   */
  function fitGranted(target, current) {
    if (sameSize(current, target)) {
      refused = null;
      return target;
    }
    // The same size asked again while the window still has another: the earlier ask was refused.
    if (sameSize(asked, target)) refused = { asked: { w: target.w, h: target.h }, got: { w: current.w, h: current.h } };
    if (!refused || !sameSize(refused.asked, target)) return target;
    const { w, h } = refused.got;
    return { x: Math.round(target.x + (target.w - w) / 2), y: target.y + target.h - h, w, h };
  }
  const look = () => deps.look();
  const compact = () => {
    const l = look();
    return l.toggleSession && l.recording && !g.wide && !dialogs.anyOpen() && !panel.isOpen();
  };

  function setRemembered(x, y) {
    g.remembered = { x, y };
    remember(x, y);
  }

  async function withProgrammaticGeometry(fn) {
    g.programmatic += 1;
    try {
      return await fn();
    } finally {
      timers.setTimeout(() => {
        g.programmatic -= 1;
      }, 0);
    }
  }

  function adoptMonitor(record) {
    g.monitor = record;
    geometryNews.wake();
  }

  async function refreshList() {
    try {
      const list = await monitors();
      if (Array.isArray(list) && list.length) g.monitorList = list;
    } catch {
      // the cached list stays in use
    }
    return g.monitorList;
  }

  async function refreshTaskbarMargin() {
    g.margin = await computeMargin();
    geometryNews.wake();
  }

  const marginArgs = () => ({ monX: g.monitor.physical.x, monY: g.monitor.physical.y });

  async function computeMargin() {
    if (!g.monitor) return DEFAULT_MARGIN;
    try {
      const b = await invoke("get_effective_work_bottom", marginArgs());
      return marginFromWorkBottom(Number(b), g.monitor);
    } catch {
      return DEFAULT_MARGIN;
    }
  }

  /** Adopts the monitor at a physical point; true when it changed. */
  async function adoptAt(p) {
    const list = await refreshList();
    const m = monitorAt(list, p);
    if (!m) return false;
    if (g.monitor && m.position.x === g.monitor.physical.x && m.position.y === g.monitor.physical.y) return false;
    adoptMonitor(monitorRecord(m));
    await refreshTaskbarMargin();
    return true;
  }

  async function adoptUnderCursor() {
    const list = g.monitorList.length ? g.monitorList : await refreshList();
    const p = await cursorPosition();
    const m = monitorAt(list, p);
    if (m) adoptMonitor(monitorRecord(m));
    await refreshTaskbarMargin();
  }

  async function windowRect() {
    const [pos, size] = await Promise.all([win.innerPosition(), win.innerSize()]);
    return { x: pos.x, y: pos.y, w: size.width, h: size.height };
  }

  async function adoptOfWindow() {
    const list = await refreshList();
    const r = await windowRect();
    const m = monitorAt(list, { x: r.x + Math.round(r.w / 2), y: r.y + Math.round(r.h / 2) });
    if (m) adoptMonitor(monitorRecord(m));
    await refreshTaskbarMargin();
  }

  /** Logical window width of the normal window. */
  function windowWidth() {
    if (g.wide) return WIDE_WIDTH;
    const l = look();
    if (l.barState === "dormant") return DORMANT_WIDTH;
    if (compact()) return COMPACT_SIZE;
    return g.statusWidth;
  }

  const windowBarHeight = () => (compact() ? COMPACT_SIZE : BAR_HEIGHT);

  function computeStatusWidth() {
    const l = look();
    const text = String(l.statusText ?? "");
    return statusWidth(
      {
        barState: l.barState,
        hovered: l.hovered,
        privacyMode: l.privacyMode,
        toggleSession: l.toggleSession,
        compact: compact(),
        wideOrPanel: g.wide || panel.isOpen(),
        textWidth: measure(text),
        textLength: text.length,
      },
      g.monitor?.width ?? 0,
    );
  }

  async function applyRect(target, current) {
    const sizeDiffers = target.w !== current.w || target.h !== current.h;
    const posDiffers = target.x !== current.x || target.y !== current.y;
    if (!sizeDiffers && !posDiffers) return;
    await withProgrammaticGeometry(async () => {
      if (sizeDiffers) await win.setSize({ type: "Physical", width: target.w, height: target.h });
      if (posDiffers) await win.setPosition({ type: "Physical", x: target.x, y: target.y });
    });
  }

  /** One status geometry update; stops when a newer one was requested. */
  async function updateStatusGeometry(seq) {
    const stopped = () => seq !== updateSeq || g.wide || panel.isOpen() || g.leavingWide || !g.ready || !g.monitor;
    if (stopped()) return;
    appliedState = look().barState;
    const w = computeStatusWidth();
    if (Math.abs(w - g.statusWidth) > 0.5) {
      g.statusWidth = w;
      deps.publishStatusWidth?.(w);
    }
    if (stopped()) return;
    const current = await windowRect();
    const s = scale();
    const width = windowWidth();
    let target;
    if (dockingMode() === "docked") {
      target = fitGranted(dockedPlace(g.monitor, width, g.margin, compact()), current);
    } else {
      const w2 = Math.max(1, Math.round(width * s));
      const h2 = Math.max(1, Math.round(snap(windowBarHeight(), s) * s));
      const m = g.monitor.physical;
      target = { x: clamp(current.x, m.x, m.x + m.width - w2), y: clamp(current.y, m.y, m.y + m.height - h2), w: w2, h: h2 };
    }
    if (target.w !== current.w || target.h !== current.h || target.x !== current.x || target.y !== current.y) {
      setRemembered(target.x / s, target.y / s);
      await applyRect(target, current);
    }
    if (dockingMode() === "docked") {
      const got = await windowRect();
      if (Math.abs(got.x - target.x) > DRIFT_LOG_PX || Math.abs(got.y - target.y) > DRIFT_LOG_PX) {
        log(
          "warn",
          "geom",
          `geom_status_drift want=${target.x},${target.y} got=${got.x},${got.y} size=${target.w}x${target.h} sf=${s} margin=${g.margin}`,
        );
      }
    }
  }

  // When a requested update may run: at the next frame, so that the calls of the handler that
  // asked have left before the window is read and moved (both wait on the same main loop), and
  // once a run's window shows its processing look, only after the next stage has held for
  // STAGE_HOLD_MS, so that a stage shorter than that never moves the window.
  function settled() {
    if (look().barState === "processing" && appliedState === "processing") {
      return new Promise((resolve) => timers.setTimeout(resolve, STAGE_HOLD_MS));
    }
    if (!deps.requestFrame) return null;
    return new Promise((resolve) => {
      const fallback = timers.setTimeout(resolve, FRAME_FALLBACK_MS);
      deps.requestFrame(() => {
        timers.clearTimeout(fallback);
        resolve();
      });
    });
  }

  /** Queues a status geometry update after the ones already queued; a newer request replaces it. */
  function requestStatusGeometry() {
    const seq = ++updateSeq;
    const ready = settled();
    updateChain = updateChain
      .then(() => ready)
      .then(() => updateStatusGeometry(seq))
      .catch(() => {});
    return updateChain;
  }

  async function dockBar(point = null, force = false) {
    if (!force && (g.wide || dialogs.anyOpen())) return;
    if (panel.isOpen()) return;
    if (point) await adoptAt(point);
    else await adoptOfWindow();
    if (!g.monitor) return;
    const s = scale();
    const current = await windowRect();
    const target = fitGranted(dockedPlace(g.monitor, windowWidth(), g.margin, compact()), current);
    setRemembered(target.x / s, target.y / s);
    g.dragging = false;
    g.moved = false;
    await applyRect(target, current);
    const got = await windowRect();
    const m = g.monitor.physical;
    log(
      "info",
      "dock",
      `dock mon=${m.x},${m.y} ${m.width}x${m.height} sf=${s} margin=${g.margin} want=${target.x},${target.y} ${target.w}x${target.h} got=${got.x},${got.y} ${got.w}x${got.h}`,
    );
  }

  /** A re-dock after a window event (scale, focus, resize) or a margin shift. */
  async function redock(_reason) {
    if (dockingMode() !== "docked" || g.redocking || g.programmatic > 0 || g.wide) return;
    g.redocking = true;
    try {
      await adoptOfWindow();
      if (panel.isOpen()) await sizeForPanel(0);
      else await dockBar();
    } catch {
      // the next update corrects it
    } finally {
      g.redocking = false;
    }
  }

  async function onScaleChanged() {
    if (dockingMode() === "docked") return redock("scale-changed");
    return free.afterScaleChange();
  }

  async function dockAttachedTools() {
    for (const label of dialogs.attachedTools()) {
      try {
        await invoke("dock_tool_dialog_to_bar", { label });
      } catch {
        // a tool that cannot be docked stays where it is
      }
    }
  }

  /** Moves the docked bar to the monitor that was clicked (mouse-clicked while dormant). */
  function followMonitor(p) {
    const n = ++followSeq;
    followChain = followChain.then(async () => {
      if (n !== followSeq) return;
      try {
        log("info", "dock", `monitor_follow_start request=${n} point=${p.x},${p.y}`);
        if (dialogs.toolWindowsExist()) {
          await dialogs.detachAll("bar_monitor_changed");
          await dockBar(p, true);
        } else {
          if (g.wide || dialogs.anyOpen()) return;
          await dockBar(p);
        }
        if (n !== followSeq) return;
        await adoptOfWindow();
        const m = g.monitor.physical;
        log("info", "dock", `monitor_follow_complete request=${n} monitor=${m.x},${m.y} scale=${g.monitor.scale}`);
      } catch (e) {
        log("warn", "dock", `monitor_follow_failed request=${n} err=${String(e?.message ?? e)}`);
      }
    });
    return followChain;
  }

  /**
   * After a change of the monitors: a bar whose monitor went away (unplugged) would stay where
   * nothing shows it, so it docks on the primary monitor (the first of the list); one whose
   * monitor changed its size docks on it again. True when it docked.
   */
  async function dockIfMonitorGone() {
    if (!g.monitor) return false;
    const before = g.monitorList;
    const list = await refreshList();
    if (list === before) return false; // the list could not be read
    const m = g.monitor.physical;
    const same = list.find((e) => e.position.x === m.x && e.position.y === m.y);
    if (same && same.size.width === m.width && same.size.height === m.height) return false;
    const to = same ?? list[0];
    if (!to) return false;
    log("info", "dock", `monitor_gone monitor=${m.x},${m.y} ${m.width}x${m.height} dock=${to.position.x},${to.position.y}`);
    // Adopted afresh, even at the same origin.
    adoptMonitor(monitorRecord(to));
    await refreshTaskbarMargin();
    await dockBar({ x: to.position.x + Math.floor(to.size.width / 2), y: to.position.y + Math.floor(to.size.height / 2) }, true);
    await dockAttachedTools();
    return true;
  }

  async function resetPosition() {
    panel.close();
    g.panelBelow = false;
    await dockBar();
  }

  /** Docks on the monitor under the cursor (the docking mode became "docked"). */
  async function dockUnderCursor() {
    await adoptUnderCursor();
    await dockBar();
  }

  // The parts that stand on their own, over this controller's state and steps.
  const core = {
    g,
    win,
    invoke,
    timers,
    dialogs,
    panel,
    dockingMode,
    look,
    scale,
    compact,
    windowWidth,
    windowBarHeight,
    windowRect,
    setRemembered,
    withProgrammaticGeometry,
    adoptMonitor,
    adoptAt,
    adoptOfWindow,
    refreshTaskbarMargin,
    computeMargin,
    marginArgs,
    geometryNews,
    untilKeptReplyDrops,
    dockAttachedTools,
    dockIfMonitorGone,
    requestStatusGeometry,
    redock,
    saveConfig: () => deps.saveConfig?.(),
  };
  const free = createFreeBar(core);
  const { sizeForPanel, enterWideBar, leaveWideBar } = createWideBar(core);
  const guards = createGuards(core);

  // What events and the dialogs call: a window call or command that fails is ignored (the next
  // update corrects the place) instead of ending as an unhandled rejection. Start-up calls the
  // plain forms, since it falls back when they fail.
  const ignoringFailure =
    (fn) =>
    async (...args) => {
      try {
        return await fn(...args);
      } catch {
        return undefined;
      }
    };

  return {
    state: g,
    compact,
    windowWidth,
    adoptMonitor,
    adoptAt,
    adoptUnderCursor,
    adoptOfWindow,
    refreshTaskbarMargin,
    setGeometryReady() {
      g.ready = true;
      return requestStatusGeometry();
    },
    requestStatusGeometry,
    dockBar,
    redock,
    pollMargin: guards.pollMargin,
    onScaleChanged: ignoringFailure(onScaleChanged),
    startDrag: free.startDrag,
    onMoved: free.onMoved,
    onMouseReleased: ignoringFailure(free.onMouseReleased),
    followMonitor,
    dockAttachedTools,
    sizeForPanel: ignoringFailure(sizeForPanel),
    // The update panel counts its own attempts, so it sees a failure.
    sizeForPanelOrFail: sizeForPanel,
    enterWideBar: ignoringFailure(enterWideBar),
    leaveWideBar: ignoringFailure(leaveWideBar),
    startGuards: guards.startGuards,
    stopGuards() {
      guards.stopGuards();
      free.stop();
    },
    resetPosition: ignoringFailure(resetPosition),
    dockUnderCursor: ignoringFailure(dockUnderCursor),
    withProgrammaticGeometry,
  };
}
