// The dialog shell's behaviour, without the DOM: docking beside the bar (spring back when nudged,
// detach when dragged away, re-attach when brought back), the window height that follows the
// content, the title-bar drag, closing and closing after a period without use.
//
// Positions from the window are physical pixels; the shell keeps its own state in logical ones.

import { signal } from "../lib/reactive.js";
import {
  DIALOG_ATTACHMENT_EVENT,
  DIALOG_DOCKED_EVENT,
  DIALOG_UNDOCK_EVENT,
  SETTINGS_DIALOG_SAVED_EVENT,
} from "../lib/events.js";
import { announceDialogClosed, isNearDock } from "../lib/dialog_helpers.js";

export const DEAD_ZONE = 4;
export const DETACH_CHECK_MS = 120;
export const SNAP_DELAY_MS = 83;
export const SNAP_ANIMATION_MS = 60;
export const SNAP_PULSE_MS = 450;
export const IGNORE_AFTER_SNAP_MS = 250;
export const IGNORE_AROUND_RESIZE_MS = 600;
export const IGNORE_AFTER_DOCK_MS = 1000;
export const HEIGHT_TOLERANCE = 1.5;
export const FALLBACK_OPENING_HEIGHT = 600;
export const APPLY_FRAMES = 20;

export const SHELL_DEFAULTS = Object.freeze({
  subtitle: "",
  closeOnEscape: true,
  onclose: null,
  autoCloseMs: 0,
  autoClosePaused: false,
  autoHeight: true,
  minHeight: 120,
  maxHeight: 0,
});

/**
 * deps:
 *   label, placement ("above"|"below"), dock (the injected dock global or null)
 *   win       {innerSize, outerPosition, outerSize, scaleFactor, currentMonitor, setPosition,
 *              setSize, startDragging, close, onMoved(handler) -> Promise<unlisten>}
 *   listen(event, handler) -> Promise<unlisten>, emit(event, payload)
 *   timers    {setTimeout, clearTimeout}; now() in ms; requestFrame(fn)
 *   measureContent() -> {head, padTop, padBottom, content} in logical pixels
 *   applyTheme(payload)   a settings-dialog-saved payload of kind "theme"
 */
export function createShellLogic(deps) {
  const { label, win, timers, now, requestFrame } = deps;
  const placement = deps.placement === "above" ? "above" : "below";
  let props = { ...SHELL_DEFAULTS };

  const s = {
    detached: false,
    dock: null, // logical {x, y}
    scale: 1,
    edge: null,
    bar: null, // logical {x, y, w, h}
    size: { width: 0, height: 0 },
    openingHeight: FALLBACK_OPENING_HEIGHT,
    ignoreUntil: -Infinity,
    snapRunning: false,
    generation: 0,
    pointerInside: false,
    closing: false,
  };
  const pulse = signal(false);
  const timer = { snap: null, detach: null, autoClose: null, pulse: null, ignored: null };
  // The last move that came while moves were ignored (physical), looked at once they no longer
  // are: the window manager ends a drag by putting the window where the pointer left it, which
  // undoes a dock or a snap made while the button was still held, and that move may come while
  // the dock's or the snap's own moves are being ignored.
  let ignoredMove = null;
  let measuring = false;
  let measureAgain = false;
  let frameAsked = false;
  let disposed = false;
  const unlisten = [];

  const clear = (name) => {
    if (timer[name] !== null) timers.clearTimeout(timer[name]);
    timer[name] = null;
  };
  const ignoreMoves = (ms) => {
    s.ignoreUntil = Math.max(s.ignoreUntil, now() + ms);
  };
  const near = (p) => isNearDock(s.edge, p, s.size, s.dock, s.bar);

  function cancelSnap() {
    s.generation++;
    s.snapRunning = false;
    clear("snap");
  }

  function endPulse() {
    clear("pulse");
    pulse.set(false);
  }

  function showPulse() {
    clear("pulse");
    pulse.set(true);
    timer.pulse = timers.setTimeout(() => {
      timer.pulse = null;
      pulse.set(false);
    }, SNAP_PULSE_MS);
  }

  // --- auto-close -------------------------------------------------------------------------

  const autoCloseMayRun = () => props.autoCloseMs > 0 && !s.pointerInside && !props.autoClosePaused && !s.detached;

  function restartAutoClose() {
    clear("autoClose");
    if (disposed || !autoCloseMayRun()) return;
    timer.autoClose = timers.setTimeout(() => {
      timer.autoClose = null;
      if (autoCloseMayRun()) close();
    }, props.autoCloseMs);
  }

  // --- attach and detach ------------------------------------------------------------------

  function setDetached(value) {
    s.detached = value;
    if (value) clear("autoClose");
    else restartAutoClose();
  }

  function scheduleSnap() {
    clear("snap");
    timer.snap = timers.setTimeout(() => {
      timer.snap = null;
      snapBack();
    }, SNAP_DELAY_MS);
  }

  async function snapBack() {
    if (!s.dock || s.detached || s.snapRunning) return;
    const gen = ++s.generation;
    s.snapRunning = true;
    const finish = () => {
      if (gen !== s.generation) return;
      s.snapRunning = false;
      ignoreMoves(IGNORE_AFTER_SNAP_MS);
    };
    const target = { x: Math.round(s.dock.x * s.scale), y: Math.round(s.dock.y * s.scale) };
    let start;
    try {
      start = await win.outerPosition();
    } catch {
      finish();
      return;
    }
    const dx = target.x - start.x;
    const dy = target.y - start.y;
    if (gen !== s.generation) return;
    if (Math.hypot(dx, dy) < DEAD_ZONE) {
      finish();
      return;
    }
    const t0 = now();
    const frame = async () => {
      if (gen !== s.generation || !s.snapRunning) return;
      const t = Math.min(1, (now() - t0) / SNAP_ANIMATION_MS);
      const e = 1 - (1 - t) ** 3;
      try {
        await win.setPosition({ type: "Physical", x: Math.round(start.x + dx * e), y: Math.round(start.y + dy * e) });
      } catch {
        // the next frame tries again
      }
      if (t >= 1) finish();
      else requestFrame(frame);
    };
    requestFrame(frame);
  }

  function scheduleDetachCheck() {
    if (timer.detach !== null) return; // a pending check is not postponed
    timer.detach = timers.setTimeout(async () => {
      timer.detach = null;
      if (s.detached) return;
      let away = true;
      try {
        const p = await win.outerPosition();
        away = !near({ x: p.x / s.scale, y: p.y / s.scale });
      } catch {
        // an unreadable position counts as away
      }
      if (!away || s.detached) return;
      setDetached(true);
      cancelSnap();
      endPulse();
      emitQuietly(DIALOG_ATTACHMENT_EVENT, { label, detached: true });
    }, DETACH_CHECK_MS);
  }

  function emitQuietly(event, payload) {
    Promise.resolve()
      .then(() => deps.emit(event, payload))
      .catch(() => {});
  }

  function forgetIgnoredMove() {
    ignoredMove = null;
    clear("ignored");
  }

  function holdIgnoredMove(p) {
    ignoredMove = p;
    if (timer.ignored !== null) return;
    const wait = s.snapRunning ? SNAP_ANIMATION_MS : Math.max(0, s.ignoreUntil - now());
    timer.ignored = timers.setTimeout(() => {
      timer.ignored = null;
      const last = ignoredMove;
      ignoredMove = null;
      if (last !== null) onMoved(last);
    }, wait);
  }

  /** A window-moved notification (physical outer position). */
  function onMoved(p) {
    if (s.snapRunning || now() < s.ignoreUntil) {
      holdIgnoredMove(p);
      return;
    }
    forgetIgnoredMove();
    const l = { x: p.x / s.scale, y: p.y / s.scale };
    if (!s.dock) {
      s.dock = l;
      return;
    }
    // The dead zone only holds an attached dialog still: a detached one dropped on its dock
    // point is as near the bar as it can be, and docks like one dropped a little aside.
    if (!s.detached && Math.hypot(l.x - s.dock.x, l.y - s.dock.y) <= DEAD_ZONE) {
      clear("detach");
      return;
    }
    if (!s.detached) {
      if (near(l)) {
        clear("detach");
        scheduleSnap();
      } else {
        scheduleDetachCheck();
      }
      return;
    }
    if (near(l)) {
      clear("detach");
      setDetached(false);
      showPulse();
      scheduleSnap();
      emitQuietly(DIALOG_ATTACHMENT_EVENT, { label, detached: false });
    }
  }

  /** quillorin-dialog-docked, or the dock global at start. */
  function onDocked(payload) {
    if (!payload || typeof payload !== "object") return;
    if (payload.label !== undefined && payload.label !== null && payload.label !== label) return;
    cancelSnap();
    clear("detach");
    const scale = Number(payload.scale) > 0 ? Number(payload.scale) : s.scale;
    s.scale = scale;
    s.dock = { x: payload.x / scale, y: payload.y / scale };
    s.edge = typeof payload.edge === "string" ? payload.edge : "free";
    const b = [payload.barX, payload.barY, payload.barW, payload.barH];
    s.bar = b.every((v) => typeof v === "number") ? { x: b[0] / scale, y: b[1] / scale, w: b[2] / scale, h: b[3] / scale } : null;
    setDetached(false);
    forgetIgnoredMove();
    ignoreMoves(IGNORE_AFTER_DOCK_MS);
  }

  /** quillorin-dialog-undock from the bar. */
  function onUndock(payload) {
    const target = payload?.label;
    if (target !== undefined && target !== null && target !== "" && target !== label) return;
    clear("detach");
    cancelSnap();
    forgetIgnoredMove();
    setDetached(true);
    endPulse();
  }

  // --- height -----------------------------------------------------------------------------

  // Whether a change of height keeps the bottom edge: when the bar is below the dialog, so that
  // growing never covers it. Where the bar is comes from the latest dock; the placement given at
  // opening holds until one says.
  function growsUpward(pos, outer, scale) {
    if (s.bar) return s.bar.y + s.bar.h / 2 > (pos.y + outer.height / 2) / scale;
    if (s.edge === "above" || s.edge === "below") return s.edge === "above";
    return placement === "above";
  }

  async function measureOnce() {
    const m = deps.measureContent();
    const content = Math.ceil(m.head + m.padTop + m.padBottom + m.content + 2) + 2;
    const cap = props.maxHeight > 0 ? props.maxHeight : s.openingHeight || content;
    let target = Math.max(props.minHeight, Math.min(cap, content));
    const scale = await win.scaleFactor();
    const inner = await win.innerSize();
    const pos = await win.outerPosition();
    const outer = await win.outerSize();
    let monitor = null;
    try {
      monitor = await win.currentMonitor();
    } catch {
      monitor = null;
    }
    const upward = growsUpward(pos, outer, scale);
    let physical = Math.round(target * scale);
    if (monitor) {
      const margin = Math.round(8 * monitor.scaleFactor);
      const top = monitor.position.y + margin;
      const bottom = monitor.position.y + monitor.size.height - margin;
      physical = Math.min(physical, upward ? pos.y + outer.height - top : bottom - pos.y);
    }
    target = Math.max(props.minHeight, physical / scale);
    if (Math.abs(target - inner.height / scale) < HEIGHT_TOLERANCE) return;
    ignoreMoves(IGNORE_AROUND_RESIZE_MS);
    const width = inner.width / scale;
    await win.setSize({ type: "Logical", width, height: target });
    s.size = { width, height: target };
    // The window system resizes and moves after the request: the next step, and the next
    // measure, must not take the size or place from before it for the new ones.
    await until(async () => Math.abs((await win.innerSize()).height / scale - target) < HEIGHT_TOLERANCE);
    if (upward) {
      const top = pos.y + outer.height - Math.round(target * scale);
      await win.setPosition({ type: "Physical", x: pos.x, y: top });
      if (!s.detached && s.dock) s.dock = { x: s.dock.x, y: s.dock.y + (top - pos.y) / scale };
      await until(async () => (await win.outerPosition()).y === top);
    }
  }

  // Waits up to APPLY_FRAMES animation frames for `done()` to hold.
  async function until(done) {
    for (let i = 0; i < APPLY_FRAMES; i++) {
      if (await done()) return;
      await new Promise((resolve) => requestFrame(resolve));
    }
  }

  /** Measures the content and fits the window to it; one measure at a time. */
  async function measure() {
    if (!props.autoHeight || disposed) return;
    if (measuring) {
      measureAgain = true;
      return;
    }
    measuring = true;
    try {
      await measureOnce();
    } catch {
      // the window keeps its height
    } finally {
      measuring = false;
      if (measureAgain) {
        measureAgain = false;
        requestMeasure();
      }
    }
  }

  /** Asks for one measure on the next animation frame (several asks give one measure). */
  function requestMeasure() {
    if (frameAsked || disposed) return;
    frameAsked = true;
    requestFrame(() => {
      frameAsked = false;
      measure();
    });
  }

  // --- close and input --------------------------------------------------------------------

  async function close() {
    if (s.closing) return;
    s.closing = true;
    clear("autoClose");
    try {
      if (typeof props.onclose === "function") {
        await props.onclose();
      } else {
        try {
          await announceDialogClosed(deps.emit, label);
        } catch {
          // the window closes all the same
        }
        await win.close();
      }
    } catch {
      // still open: closable again
    } finally {
      s.closing = false;
    }
  }

  /** A key press in the window; answers true when the shell took it (Escape closing). */
  function onKey(key) {
    restartAutoClose();
    if (key === "Escape" && props.closeOnEscape) {
      close();
      return true;
    }
    return false;
  }

  /** A pointer press on the title bar (not on a button). */
  async function onHeadPress(button) {
    if (button !== 0) return;
    cancelSnap();
    clear("detach");
    try {
      await win.startDragging();
    } catch {
      // no drag this time
    }
  }

  function setProps(next) {
    const before = props;
    props = { ...SHELL_DEFAULTS, ...next };
    if (before.autoCloseMs !== props.autoCloseMs || before.autoClosePaused !== props.autoClosePaused) restartAutoClose();
  }

  // --- start and end ----------------------------------------------------------------------

  async function subscribe(promise) {
    try {
      const stop = await promise;
      if (disposed) stop?.();
      else if (typeof stop === "function") unlisten.push(stop);
    } catch {
      // that notification stays off
    }
  }

  /** Steps before the first render: subscriptions, the opening size, the dock global. */
  async function start() {
    await subscribe(deps.listen(DIALOG_DOCKED_EVENT, (e) => onDocked(e.payload)));
    await subscribe(
      deps.listen(SETTINGS_DIALOG_SAVED_EVENT, (e) => {
        if (e.payload?.kind === "theme") deps.applyTheme(e.payload);
      }),
    );
    await subscribe(deps.listen(DIALOG_UNDOCK_EVENT, (e) => onUndock(e.payload)));
    try {
      const scale = await win.scaleFactor();
      const inner = await win.innerSize();
      s.scale = scale;
      s.openingHeight = inner.height / scale;
      s.size = { width: inner.width / scale, height: inner.height / scale };
    } catch {
      s.openingHeight = FALLBACK_OPENING_HEIGHT;
    }
    if (deps.dock && typeof deps.dock === "object") onDocked({ ...deps.dock, label });
    restartAutoClose();
  }

  /** Steps after the first render: the dock point where the window opened, the move notification. */
  async function afterRender() {
    try {
      const scale = await win.scaleFactor();
      const pos = await win.outerPosition();
      if (!deps.dock) s.scale = scale;
      if (!s.detached && !s.dock) s.dock = { x: pos.x / s.scale, y: pos.y / s.scale };
    } catch {
      // the first move sets the dock point
    }
    await subscribe(win.onMoved((e) => onMoved(e.payload)));
  }

  function dispose() {
    disposed = true;
    cancelSnap();
    for (const name of Object.keys(timer)) clear(name);
    for (const stop of unlisten.splice(0)) {
      try {
        stop();
      } catch {
        // already ended
      }
    }
  }

  return {
    state: s,
    pulse,
    start,
    afterRender,
    setProps,
    props: () => props,
    onMoved,
    onDocked,
    onUndock,
    measure,
    requestMeasure,
    close,
    onKey,
    onActivity: restartAutoClose,
    onPointerEnter() {
      s.pointerInside = true;
      clear("autoClose");
    },
    onPointerLeave() {
      s.pointerInside = false;
      restartAutoClose();
    },
    onHeadPress,
    dispose,
  };
}
