// A fake desktop for page geometry tests: monitors (physical rectangles and scales, negative
// origins allowed), one window whose physical rectangle follows set_size/set_position (logical
// values are converted with the scale of the monitor holding the window's centre), the cursor,
// the panel's work bottom per monitor, and a journal of every window change. `minHeight` is a
// window manager's own minimum for the window's height (physical), which no size request goes
// below.

export function fakeDesktop({ monitors, window = { x: 0, y: 0, w: 160, h: 21 }, cursor = { x: 0, y: 0 }, minHeight = 0 }) {
  const d = {
    monitors: monitors.map((m) => ({ ...m })),
    rect: { ...window },
    cursor: { ...cursor },
    workBottom: new Map(), // "x,y" -> physical bottom, or a function
    minimized: false,
    journal: [],
    failWorkBottom: false,
  };
  const monitorOf = (r) => {
    const cx = r.x + r.w / 2;
    const cy = r.y + r.h / 2;
    return (
      d.monitors.find((m) => cx >= m.x && cx < m.x + m.width && cy >= m.y && cy < m.y + m.height) ?? d.monitors[0]
    );
  };
  const toPhys = (v) => Math.round(v * monitorOf(d.rect).scale);
  d.win = {
    async innerPosition() {
      return { x: d.rect.x, y: d.rect.y };
    },
    async innerSize() {
      return { width: d.rect.w, height: d.rect.h };
    },
    async setSize(s) {
      d.journal.push(`size ${s.type} ${s.width}x${s.height}`);
      d.rect.w = s.type === "Logical" ? toPhys(s.width) : s.width;
      d.rect.h = Math.max(minHeight, s.type === "Logical" ? toPhys(s.height) : s.height);
    },
    async setPosition(p) {
      d.journal.push(`position ${p.type} ${p.x},${p.y}`);
      d.rect.x = p.type === "Logical" ? toPhys(p.x) : p.x;
      d.rect.y = p.type === "Logical" ? toPhys(p.y) : p.y;
    },
    async isMinimized() {
      return d.minimized;
    },
    async unminimize() {
      d.journal.push("unminimize");
      d.minimized = false;
    },
    async show() {
      d.journal.push("show");
    },
    async setAlwaysOnTop() {
      d.journal.push("always_on_top");
    },
    async startDragging() {
      d.journal.push("drag");
    },
  };
  d.monitorList = async () =>
    d.monitors.map((m) => ({ position: { x: m.x, y: m.y }, size: { width: m.width, height: m.height }, scaleFactor: m.scale }));
  d.cursorPosition = async () => ({ ...d.cursor });
  /** Answers get_effective_work_bottom like the backend: the panel's top, else the monitor bottom. */
  d.effectiveWorkBottom = ({ monX, monY }) => {
    if (d.failWorkBottom) throw "monitor information unavailable";
    const m = d.monitors.find((e) => e.x === monX && e.y === monY) ?? d.monitors[0];
    const v = d.workBottom.get(`${m.x},${m.y}`);
    return v === undefined ? m.y + m.height : v;
  };
  return d;
}
