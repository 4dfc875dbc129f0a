// Where the floating bar sits and how big its window is: docked centred above the panel of its
// monitor, or free where the user dragged it; following the pointer to another monitor; the wide
// bar beside open dialogs; a window sized for an inline panel; and the guards that keep it shown
// and on the current desktop. Positions from the window are physical pixels; the bar computes in
// logical pixels (physical divided by the adopted monitor's scale).

import { createWakeups } from "../lib/wakeups.js";

export const DORMANT_WIDTH = 160;
export const BAR_HEIGHT = 20;
export const LISTENING_WIDTH = 104;
export const TOGGLE_LISTENING_WIDTH = 116;
export const COMPACT_SIZE = 36;
export const COMPACT_DROP = 4;
export const MAX_BAR_WIDTH = 480;
export const WIDE_WIDTH = 260;
export const PANEL_GAP = 4;
export const DEFAULT_MARGIN = 56;
export const MARGIN_CLEARANCE = 8;
export const MAX_TASKBAR = 120;
export const MARGIN_JITTER = 4;
export const REDOCK_DISTANCE = 6;
export const DRIFT_LOG_PX = 2;
export const MARGIN_POLL_MS = 350;
export const UNMINIMIZE_MS = 250;
export const DESKTOP_GUARD_MS = 3000;
export const TOOL_REDOCK_MS = 60;
export const UPDATE_PANEL_HEIGHT = 248;
export const STAGE_HOLD_MS = 100;
// A frame that never comes (a window the system does not draw) holds no update longer than this.
export const FRAME_FALLBACK_MS = 50;

/** A height that is a whole number of physical pixels, ceil(s) pixels taller than the bar. */
export function snap(h, s) {
  return (Math.ceil(h * s) + Math.ceil(s)) / s;
}

/** The widest the bar may be on a monitor of this logical width (0 for none adopted). */
export function maxBarWidth(monitorWidth) {
  if (!(monitorWidth > 0)) return MAX_BAR_WIDTH;
  return Math.max(COMPACT_SIZE, Math.min(MAX_BAR_WIDTH, Math.floor(monitorWidth - 24)));
}

/**
 * The bar's width in its state looks.
 *   look: {barState, hovered, privacyMode, toggleSession, compact, wideOrPanel, textWidth, textLength}
 */
export function statusWidth(look, monitorWidth) {
  const maxW = maxBarWidth(monitorWidth);
  if (look.barState === "listening") {
    if (look.toggleSession) return look.compact ? COMPACT_SIZE : TOGGLE_LISTENING_WIDTH;
    return LISTENING_WIDTH;
  }
  const dormant = look.barState === "dormant";
  const indicator = look.barState === "processing" ? 11 : dormant && look.hovered ? 18 : 7;
  const text = look.textWidth > 0 ? Math.ceil(look.textWidth) : Math.ceil(look.textLength * 5.5 + 4);
  const badge = look.privacyMode && (look.hovered || !dormant || look.wideOrPanel);
  const gear = look.wideOrPanel || look.hovered || !dormant;
  const content = 18 + indicator + 6 + text + (badge ? 6 + 11 : 0) + (gear ? 22 : 0);
  const minimum = Math.min(dormant ? 110 : 140, maxW);
  return Math.max(minimum, Math.min(maxW, Math.ceil(content)));
}

/**
 * The taskbar margin from an effective work bottom b (physical) on a monitor
 * {physical: {y, height}, scale}: 56 when unknown, else the panel's height plus 8.
 */
export function marginFromWorkBottom(b, monitor) {
  if (!Number.isFinite(b) || b <= 0 || !monitor || !(monitor.physical.height > 0)) return DEFAULT_MARGIN;
  const d = (monitor.physical.y + monitor.physical.height - b) / monitor.scale;
  if (!Number.isFinite(d) || d < 0 || d > MAX_TASKBAR) return DEFAULT_MARGIN;
  return Math.max(MARGIN_CLEARANCE, Math.round(d) + MARGIN_CLEARANCE);
}

/** The docked window rectangle (physical) for a logical width on an adopted monitor. */
export function dockedPlace(monitor, width, margin, compact) {
  const s = monitor.scale;
  const barH = compact ? COMPACT_SIZE : BAR_HEIGHT;
  const w = Math.max(1, Math.round(width * s));
  const h = Math.max(1, Math.round(snap(barH, s) * s));
  const mw = monitor.physical.width ?? Math.round(monitor.width * s);
  const mh = monitor.physical.height ?? Math.round(monitor.height * s);
  const x = Math.round(monitor.physical.x + (mw - w) / 2);
  const y = Math.round(monitor.physical.y + mh - h - Math.round(margin * s) + (compact ? Math.round(COMPACT_DROP * s) : 0));
  return { x, y, w, h };
}

/** A monitor record from the framework's monitor entry. */
export function monitorRecord(m) {
  const scale = m.scaleFactor > 0 ? m.scaleFactor : 1;
  return {
    scale,
    x: m.position.x / scale,
    y: m.position.y / scale,
    width: m.size.width / scale,
    height: m.size.height / scale,
    physical: { x: m.position.x, y: m.position.y, width: m.size.width, height: m.size.height },
  };
}

/** The monitor holding a physical point, else the first of the list. */
export function monitorAt(list, p) {
  const hit = list.find(
    (m) => p.x >= m.position.x && p.x < m.position.x + m.size.width && p.y >= m.position.y && p.y < m.position.y + m.size.height,
  );
  return hit ?? list[0] ?? null;
}

const clamp = (v, lo, hi) => Math.min(Math.max(v, lo), Math.max(lo, hi));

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
  const { win, invoke, log, timers = globalThis } = deps;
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
  let toolRedockTimer = null;
  const guards = [];
  const untilKeptReplyDrops = deps.untilKeptReplyDrops ?? null;
  // Guards asleep until the monitor or the margin changes by another way than their own round.
  const geometryNews = createWakeups();

  const scale = () => g.monitor?.scale ?? 1;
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
      target = dockedPlace(g.monitor, width, g.margin, compact());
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
    const target = dockedPlace(g.monitor, windowWidth(), g.margin, compact());
    setRemembered(target.x / s, target.y / s);
    g.dragging = false;
    g.moved = false;
    await applyRect(target, await windowRect());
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

  /** One round of the margin poll; true when it changed nothing. */
  async function pollMargin() {
    let m;
    try {
      m = await computeMargin();
    } catch {
      return false;
    }
    if (Math.abs(m - g.margin) <= MARGIN_JITTER) return true;
    g.margin = m;
    if (dockingMode() !== "docked" || !g.monitor) return;
    const mon = g.monitor;
    const ex = mon.x + Math.round((mon.width - windowWidth()) / 2);
    const ey = mon.y + mon.height - windowBarHeight() - g.margin + (compact() ? COMPACT_DROP : 0);
    if (Math.abs(g.remembered.x - ex) > REDOCK_DISTANCE || Math.abs(g.remembered.y - ey) > REDOCK_DISTANCE) {
      await redock("taskbar-margin-shift");
    }
  }

  async function onScaleChanged() {
    if (dockingMode() === "docked") return redock("scale-changed");
    await adoptOfWindow();
    g.dragging = false;
    g.moved = false;
    const r = await windowRect();
    const s = scale();
    const m = g.monitor;
    const ww = r.w / s;
    const wh = r.h / s;
    const x = clamp(r.x / s, m.x, m.x + m.width - ww);
    const y = clamp(r.y / s, m.y, m.y + m.height - wh);
    setRemembered(x, y);
    if (Math.abs(x - r.x / s) > 0.5 || Math.abs(y - r.y / s) > 0.5) {
      await withProgrammaticGeometry(() => win.setPosition({ type: "Logical", x, y }));
    }
  }

  /** A primary press on the bar (not on a control): starts a native drag of the free bar. */
  async function startDrag() {
    if (dockingMode() === "docked") return false;
    g.dragging = true;
    g.moved = false;
    try {
      await win.startDragging();
    } catch {
      g.dragging = false;
    }
    return true;
  }

  function onMoved(p) {
    if (!g.dragging || g.programmatic > 0) return;
    g.moved = true;
    if (dialogs.attachedTools().length && toolRedockTimer === null) {
      toolRedockTimer = timers.setTimeout(() => {
        toolRedockTimer = null;
        dockAttachedTools();
      }, TOOL_REDOCK_MS);
    }
    const m = g.monitorList.find(
      (e) => p.x >= e.position.x && p.x < e.position.x + e.size.width && p.y >= e.position.y && p.y < e.position.y + e.size.height,
    );
    if (m && !(g.monitor && m.position.x === g.monitor.physical.x && m.position.y === g.monitor.physical.y)) {
      adoptMonitor(monitorRecord(m));
      refreshTaskbarMargin();
    }
    const s = scale();
    setRemembered(Math.round(p.x / s), Math.round(p.y / s));
  }

  async function onMouseReleased(p) {
    if (!g.dragging || !g.moved) return;
    g.dragging = false;
    g.moved = false;
    await adoptAt(p);
    await refreshTaskbarMargin();
    const r = await windowRect();
    const s = scale();
    const m = g.monitor;
    const ww = r.w / s;
    const wh = r.h / s;
    const x = clamp(r.x / s, m.x, m.x + m.width - ww);
    const bar = snap(BAR_HEIGHT, s);
    const barTop = clamp(p.y / s - bar / 2, m.y, m.y + m.height - bar);
    g.panelBelow = panel.isOpen() ? barTop - m.y < snap(BAR_HEIGHT + PANEL_GAP + panel.height(), s) - bar : false;
    const y0 = g.panelBelow ? barTop : barTop + bar - wh;
    const y = clamp(y0, m.y, Math.max(m.y, m.y + m.height - g.margin - wh));
    setRemembered(x, y);
    if (Math.abs(x - r.x / s) > 0.5 || Math.abs(y - r.y / s) > 0.5) {
      await withProgrammaticGeometry(() => win.setPosition({ type: "Logical", x, y }));
    }
    try {
      await deps.saveConfig?.();
    } catch {
      // the position is saved at the next save
    }
    await dockAttachedTools();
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

  async function onMonitorCheck() {
    const r = await windowRect();
    const s = scale();
    const m = g.monitor;
    const cx = (r.x + r.w / 2) / s;
    const cy = (r.y + r.h / 2) / s;
    if (!m || cx < m.x || cx >= m.x + m.width || cy < m.y || cy >= m.y + m.height) await adoptOfWindow();
  }

  async function sizeForPanel(height) {
    await onMonitorCheck();
    const p = height || panel.height();
    const s = scale();
    const m = g.monitor;
    const bar = snap(BAR_HEIGHT, s);
    const total = Math.min(snap(BAR_HEIGHT + PANEL_GAP + p, s), Math.max(bar, snap(m.height - g.margin, s)));
    const r = await windowRect();
    const wx = r.x / s;
    const wy = r.y / s;
    let x;
    let y;
    if (Math.round(r.w / s) === WIDE_WIDTH) {
      x = clamp(wx, m.x, m.x + m.width - WIDE_WIDTH);
      y = g.panelBelow ? wy : wy + r.h / s - total;
    } else {
      x = clamp(g.remembered.x + Math.round((windowWidth() - WIDE_WIDTH) / 2), m.x, m.x + m.width - WIDE_WIDTH);
      g.panelBelow = g.remembered.y - m.y < total - bar;
      y = g.panelBelow ? g.remembered.y : g.remembered.y + bar - total;
    }
    y = clamp(y, m.y, Math.max(m.y, m.y + m.height - g.margin - total));
    g.moved = false;
    if (y > m.y + m.height - total - PANEL_GAP) y = Math.max(m.y, m.y + m.height - total - PANEL_GAP);
    await withProgrammaticGeometry(async () => {
      await win.setSize({ type: "Logical", width: WIDE_WIDTH, height: total });
      await win.setPosition({ type: "Logical", x, y });
    });
  }

  async function enterWideBar() {
    await adoptOfWindow();
    const r = await windowRect();
    const s = scale();
    const m = g.monitor;
    const bar = snap(BAR_HEIGHT, s);
    const top = r.y / s;
    const bottom = (r.y + r.h) / s;
    const x = clamp((r.x + r.w / 2) / s - WIDE_WIDTH / 2, m.x, m.x + m.width - WIDE_WIDTH);
    const y = clamp(g.panelBelow ? top : bottom - bar, m.y, m.y + m.height - bar);
    g.wide = true;
    dialogs.cancelWideCompaction();
    await withProgrammaticGeometry(async () => {
      await win.setSize({ type: "Logical", width: WIDE_WIDTH, height: bar });
      await win.setPosition({ type: "Logical", x, y });
    });
    await dockAttachedTools();
    Promise.resolve()
      .then(() => invoke("set_no_activate", { noActivate: true }))
      .catch(() => {});
  }

  async function leaveWideBar() {
    g.leavingWide = true;
    try {
      const l = look();
      const toggleRecording = l.toggleSession && l.recording;
      g.wide = false;
      const width = toggleRecording ? COMPACT_SIZE : windowWidth();
      const barH = toggleRecording ? COMPACT_SIZE : BAR_HEIGHT;
      const r = await windowRect();
      const s = scale();
      const m = g.monitor;
      const cur = { x: r.x / s, y: r.y / s, w: r.w / s, h: r.h / s };
      const x = clamp(cur.x + Math.round((WIDE_WIDTH - width) / 2), m.x, m.x + m.width - width);
      const y = clamp(g.panelBelow ? cur.y : cur.y + cur.h - snap(barH, s), m.y, m.y + m.height - snap(barH, s));
      setRemembered(x, y);
      g.panelBelow = false;
      await withProgrammaticGeometry(async () => {
        await win.setSize({ type: "Logical", width, height: snap(barH, s) });
        await win.setPosition({ type: "Logical", x, y });
      });
      await dockAttachedTools();
      Promise.resolve()
        .then(() => invoke("set_no_activate", { noActivate: true }))
        .catch(() => {});
      try {
        await win.setAlwaysOnTop(true);
      } catch {
        // the desktop guard restores it
      }
    } finally {
      g.leavingWide = false;
    }
    return requestStatusGeometry();
  }

  // Until the margin poll's next round may see something new: its answer kept by the bridge
  // while nothing on the desktop moves, and the monitor and margin left as they are.
  function marginSettled() {
    if (!untilKeptReplyDrops || !g.monitor) return null;
    return geometryNews.next({ or: untilKeptReplyDrops("get_effective_work_bottom", marginArgs()) });
  }

  function minimizedSettled() {
    return typeof win.untilMinimizedNews === "function" ? win.untilMinimizedNews() : null;
  }

  // A guard runs a round every `ms`; after a round that changed nothing it first waits on
  // `settled()` when that can tell when the next could differ (each round wakes the page).
  function startGuards() {
    const every = (ms, fn, settled) => {
      const handle = { id: null, stopped: false };
      const tick = async () => {
        let idle = false;
        try {
          idle = (await fn()) === true;
        } catch {
          // guards never stop
        }
        const wait = idle && settled ? settled() : null;
        if (wait) await wait;
        if (!handle.stopped) handle.id = timers.setTimeout(tick, ms);
      };
      handle.id = timers.setTimeout(tick, ms);
      guards.push(handle);
    };
    every(MARGIN_POLL_MS, pollMargin, marginSettled);
    every(
      UNMINIMIZE_MS,
      async () => {
        if (!(await win.isMinimized())) return true;
        await win.unminimize();
        await win.show();
        return false;
      },
      minimizedSettled,
    );
    // Its answer is kept while the desktop stays as the round left it (the backend says so).
    every(
      DESKTOP_GUARD_MS,
      async () => {
        await invoke("ensure_on_current_desktop");
        return true;
      },
      untilKeptReplyDrops ? () => untilKeptReplyDrops("ensure_on_current_desktop") : null,
    );
  }

  function stopGuards() {
    for (const h of guards) {
      h.stopped = true;
      timers.clearTimeout(h.id);
    }
    guards.length = 0;
    if (toolRedockTimer !== null) timers.clearTimeout(toolRedockTimer);
    toolRedockTimer = null;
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
    pollMargin,
    onScaleChanged: ignoringFailure(onScaleChanged),
    startDrag,
    onMoved,
    onMouseReleased: ignoringFailure(onMouseReleased),
    followMonitor,
    dockAttachedTools,
    sizeForPanel: ignoringFailure(sizeForPanel),
    // The update panel counts its own attempts, so it sees a failure.
    sizeForPanelOrFail: sizeForPanel,
    enterWideBar: ignoringFailure(enterWideBar),
    leaveWideBar: ignoringFailure(leaveWideBar),
    startGuards,
    stopGuards,
    resetPosition: ignoringFailure(resetPosition),
    dockUnderCursor: ignoringFailure(dockUnderCursor),
    withProgrammaticGeometry,
  };
}
