// The floating bar's sizes and places as plain functions of its look and its monitor: the width
// in each state, the taskbar margin, the docked rectangle, the monitor records. Positions from
// the window are physical pixels; the bar computes in logical pixels (physical divided by the
// adopted monitor's scale).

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

/** v within lo..hi; lo when hi is below it. */
export const clamp = (v, lo, hi) => Math.min(Math.max(v, lo), Math.max(lo, hi));
