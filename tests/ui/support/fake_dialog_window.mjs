// A fake dialog window for the dialog shell's logic tests: a physical rectangle on one monitor,
// a scale factor, a journal of the shell's own moves and resizes, and `drag(x, y)`, which moves
// the window as the user would and delivers the window-moved notification. Animation frames are
// 16 ms timers of the fake clock.

// `lagMs`: a resize shows in the window's size only that long after it was asked for, as a
// window system applies it.
export function fakeDialogWindow(timers, { x = 500, y = 300, width = 260, height = 440, scale = 1, monitor, lagMs = 0 } = {}) {
  const w = {
    rect: { x, y, width, height },
    scale,
    monitor: monitor ?? { position: { x: 0, y: 0 }, size: { width: 1920, height: 1080 }, scaleFactor: scale },
    journal: [],
    moved: null,
    closed: 0,
    failOuterPosition: false,
  };
  w.win = {
    label: "settings-dialog-tool-1",
    async innerSize() {
      return { width: w.rect.width, height: w.rect.height };
    },
    async outerSize() {
      return { width: w.rect.width, height: w.rect.height };
    },
    async outerPosition() {
      if (w.failOuterPosition) throw "no position";
      return { x: w.rect.x, y: w.rect.y };
    },
    async scaleFactor() {
      return w.scale;
    },
    async currentMonitor() {
      return w.monitor;
    },
    async setPosition(p) {
      w.journal.push(`position ${p.x},${p.y}`);
      w.rect.x = p.x;
      w.rect.y = p.y;
      w.moved?.({ payload: { x: p.x, y: p.y } });
    },
    async setSize(s) {
      w.journal.push(`size ${s.type} ${s.width}x${s.height}`);
      const apply = () => {
        w.rect.width = Math.round(s.width * w.scale);
        w.rect.height = Math.round(s.height * w.scale);
      };
      if (lagMs > 0) timers.setTimeout(apply, lagMs);
      else apply();
    },
    async startDragging() {
      w.journal.push("drag");
    },
    async close() {
      w.closed++;
    },
    async onMoved(handler) {
      w.moved = handler;
      return () => {
        w.moved = null;
      };
    },
  };
  /** The user moves the window to the physical position (x, y). */
  w.drag = (nx, ny) => {
    w.rect.x = nx;
    w.rect.y = ny;
    w.moved?.({ payload: { x: nx, y: ny } });
  };
  w.requestFrame = (fn) => timers.setTimeout(fn, 16);
  return w;
}

/** A fake of the bridge's listen and emit: `deliver(event, payload)` reaches the listeners. */
export function fakeEvents() {
  const listeners = new Map();
  const e = {
    emitted: [],
    async listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return () => listeners.get(event).delete(handler);
    },
    async emit(event, payload) {
      e.emitted.push({ event, payload: structuredClone(payload) });
    },
    async emitTo(label, event, payload) {
      e.emitted.push({ to: label, event, payload: structuredClone(payload) });
    },
    deliver(event, payload) {
      for (const h of [...(listeners.get(event) ?? [])]) h({ event, payload });
    },
    of: (event) => e.emitted.filter((x) => x.event === event),
  };
  return e;
}
