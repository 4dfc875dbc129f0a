// The guards of the bar's window: the taskbar margin poll (a re-dock when the panel's height
// changed, or when the bar's monitor went away), the window shown again when something minimised it, and the bar kept on the current
// desktop. Each round wakes the page, so a guard whose next round could only repeat its last
// sleeps until that may change, where the bridge and the window can tell.

import { COMPACT_DROP } from "./place.js";

export const MARGIN_JITTER = 4;
export const REDOCK_DISTANCE = 6;
export const MARGIN_POLL_MS = 350;
export const UNMINIMIZE_MS = 250;
export const DESKTOP_GUARD_MS = 3000;

/** core: the geometry controller's own state and steps (geometry.js) */
export function createGuards(core) {
  const { g, win, invoke, timers, dockingMode, compact, windowWidth, windowBarHeight, geometryNews, marginArgs } = core;
  const { computeMargin, redock, untilKeptReplyDrops, dockIfMonitorGone } = core;
  const guards = [];

  /** One round of the margin poll; true when it changed nothing. */
  async function pollMargin() {
    // The round runs when the desktop may have changed, a monitor unplugged among it.
    if (await dockIfMonitorGone()) return false;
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
  }

  return { pollMargin, startGuards, stopGuards };
}
