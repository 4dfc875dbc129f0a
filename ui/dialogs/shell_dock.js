// A dialog docked beside the bar: nudged, it springs back to its dock point; dragged away, it
// detaches (and tells the bar); brought back near the bar, it attaches again with a pulse. The
// bar's own dock and undock messages set the dock point and the detached state.

import { signal } from "../lib/reactive.js";
import { DIALOG_ATTACHMENT_EVENT } from "../lib/events.js";
import { isNearDock } from "../lib/dialog_helpers.js";

export const DEAD_ZONE = 4;
export const DETACH_CHECK_MS = 120;
export const SNAP_DELAY_MS = 83;
export const SNAP_ANIMATION_MS = 60;
export const SNAP_PULSE_MS = 450;
export const IGNORE_AFTER_SNAP_MS = 250;
export const IGNORE_AFTER_DOCK_MS = 1000;

/** core: the shell's own state and steps (shell_logic.js) */
export function createShellDock(core) {
  const { label, win, timers, now, requestFrame, deps, s, timer, clear, ignoreMoves, restartAutoClose } = core;
  const pulse = signal(false);
  // The last move that came while moves were ignored (physical), looked at once they no longer
  // are: the window manager ends a drag by putting the window where the pointer left it, which
  // undoes a dock or a snap made while the button was still held, and that move may come while
  // the dock's or the snap's own moves are being ignored.
  let ignoredMove = null;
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

  return { pulse, cancelSnap, endPulse, onMoved, onDocked, onUndock };
}
