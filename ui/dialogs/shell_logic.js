// The dialog shell's behaviour, without the DOM: docking beside the bar (spring back when nudged,
// detach when dragged away, re-attach when brought back), the window height that follows the
// content, the title-bar drag, closing and closing after a period without use. The docking
// (shell_dock.js) and the height (shell_height.js) are parts over this shell's state.
//
// Positions from the window are physical pixels; the shell keeps its own state in logical ones.

import { DIALOG_DOCKED_EVENT, DIALOG_UNDOCK_EVENT, SETTINGS_DIALOG_SAVED_EVENT } from "../lib/events.js";
import { announceDialogClosed } from "../lib/dialog_helpers.js";
import { createShellDock } from "./shell_dock.js";
import { createShellHeight } from "./shell_height.js";

export {
  DEAD_ZONE,
  DETACH_CHECK_MS,
  IGNORE_AFTER_DOCK_MS,
  IGNORE_AFTER_SNAP_MS,
  SNAP_ANIMATION_MS,
  SNAP_DELAY_MS,
  SNAP_PULSE_MS,
} from "./shell_dock.js";
export { APPLY_FRAMES, HEIGHT_TOLERANCE, IGNORE_AROUND_RESIZE_MS } from "./shell_height.js";
export const FALLBACK_OPENING_HEIGHT = 600;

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
  const timer = { snap: null, detach: null, autoClose: null, pulse: null, ignored: null };
  let disposed = false;
  const unlisten = [];

  const clear = (name) => {
    if (timer[name] !== null) timers.clearTimeout(timer[name]);
    timer[name] = null;
  };
  const ignoreMoves = (ms) => {
    s.ignoreUntil = Math.max(s.ignoreUntil, now() + ms);
  };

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

  // --- attach and detach, and the height: parts over this state -----------------------------

  const dock = createShellDock({ label, win, timers, now, requestFrame, deps, s, timer, clear, ignoreMoves, restartAutoClose });
  const { pulse, cancelSnap, onMoved, onDocked, onUndock } = dock;
  const { measure, requestMeasure } = createShellHeight({
    win,
    requestFrame,
    deps,
    placement,
    s,
    props: () => props,
    disposed: () => disposed,
    ignoreMoves,
  });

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
          await deps.handBackFocus?.();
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
