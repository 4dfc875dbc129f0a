// The free bar, where the user placed it: the native drag from a press on the bar, the monitor
// it is carried to, the place it is dropped at (kept on its monitor, above or below an open
// panel), and the tools attached to it following the drag.

import { BAR_HEIGHT, PANEL_GAP, clamp, monitorRecord, snap } from "./place.js";

export const TOOL_REDOCK_MS = 60;

/** core: the geometry controller's own state and steps (geometry.js) */
export function createFreeBar(core) {
  const { g, win, timers, dialogs, panel, dockingMode, scale, windowRect, setRemembered, withProgrammaticGeometry } = core;
  const { adoptMonitor, adoptAt, adoptOfWindow, refreshTaskbarMargin, dockAttachedTools } = core;
  let toolRedockTimer = null;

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
    await keepOnMonitor((s, m, wh) => {
      const bar = snap(BAR_HEIGHT, s);
      const barTop = clamp(p.y / s - bar / 2, m.y, m.y + m.height - bar);
      g.panelBelow = panel.isOpen() ? barTop - m.y < snap(BAR_HEIGHT + PANEL_GAP + panel.height(), s) - bar : false;
      const y0 = g.panelBelow ? barTop : barTop + bar - wh;
      return clamp(y0, m.y, Math.max(m.y, m.y + m.height - g.margin - wh));
    });
    try {
      await core.saveConfig();
    } catch {
      // the position is saved at the next save
    }
    await dockAttachedTools();
  }

  /** After a change of scale: the free bar kept whole on the monitor it is on. */
  async function afterScaleChange() {
    await adoptOfWindow();
    g.dragging = false;
    g.moved = false;
    await keepOnMonitor((s, m, wh, r) => clamp(r.y / s, m.y, m.y + m.height - wh));
  }

  /**
   * Keeps the window whole across the adopted monitor and at the logical top `top(s, m, wh, r)`
   * gives, remembered there; it is moved only when it is not there already.
   */
  async function keepOnMonitor(top) {
    const r = await windowRect();
    const s = scale();
    const m = g.monitor;
    const ww = r.w / s;
    const wh = r.h / s;
    const x = clamp(r.x / s, m.x, m.x + m.width - ww);
    const y = top(s, m, wh, r);
    setRemembered(x, y);
    if (Math.abs(x - r.x / s) > 0.5 || Math.abs(y - r.y / s) > 0.5) {
      await withProgrammaticGeometry(() => win.setPosition({ type: "Logical", x, y }));
    }
  }

  /** Stops a pending re-dock of the attached tools (the page closes). */
  function stop() {
    if (toolRedockTimer !== null) timers.clearTimeout(toolRedockTimer);
    toolRedockTimer = null;
  }

  return { startDrag, onMoved, onMouseReleased, afterScaleChange, stop };
}
