// The bar at its wide width: beside the open dialogs (the wide bar), and grown by an inline
// panel above or below it (the panel window). Entering and leaving keep the bar's edge where it
// was, on its monitor, and bring the attached tools along.

import { BAR_HEIGHT, COMPACT_SIZE, PANEL_GAP, WIDE_WIDTH, clamp, snap } from "./place.js";

/** core: the geometry controller's own state and steps (geometry.js) */
export function createWideBar(core) {
  const { g, win, invoke, dialogs, panel, look, scale, windowRect, windowWidth, setRemembered, withProgrammaticGeometry } = core;
  const { adoptOfWindow, dockAttachedTools, requestStatusGeometry } = core;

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

  return { sizeForPanel, enterWideBar, leaveWideBar };
}
