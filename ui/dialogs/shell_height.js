// The dialog window's height following its content: measured at the next frame, capped by the
// dialog's bounds and the monitor, and grown or shrunk away from the bar (keeping the bottom
// edge when the bar is below), one measure at a time.

export const IGNORE_AROUND_RESIZE_MS = 600;
export const HEIGHT_TOLERANCE = 1.5;
export const APPLY_FRAMES = 20;

/** core: the shell's own state and steps (shell_logic.js); props() and disposed() read them now */
export function createShellHeight(core) {
  const { win, requestFrame, deps, placement, s, props, disposed, ignoreMoves } = core;
  let measuring = false;
  let measureAgain = false;
  let frameAsked = false;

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
    const cap = props().maxHeight > 0 ? props().maxHeight : s.openingHeight || content;
    let target = Math.max(props().minHeight, Math.min(cap, content));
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
    target = Math.max(props().minHeight, physical / scale);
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
    if (!props().autoHeight || disposed()) return;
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
    if (frameAsked || disposed()) return;
    frameAsked = true;
    requestFrame(() => {
      frameAsked = false;
      measure();
    });
  }

  return { measure, requestMeasure };
}
