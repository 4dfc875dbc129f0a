// The dialog windows as the bar runs them: one settings window and up to three tool windows,
// which of them exist, which tool sits against the wide bar, the settings hidden around an
// attached tool, the wide bar while dialogs need it, and the events the dialog pages send.
// The backend places the windows; this module decides when. It holds which windows exist, the
// settings window and the wide bar's compaction; the tool windows (dialog_tools.js) and the
// events and test hooks (dialog_events.js) are parts over it.

import { DIALOG_UNDOCK_EVENT } from "../lib/events.js";
import { createDialogEvents } from "./dialog_events.js";
import { DIALOG_SIZES, createDialogTools } from "./dialog_tools.js";
import { errorText } from "./status.js";

export {
  APP_CLOSE_REQUESTED_EVENT,
  QA_DIALOG_EVENT,
  QA_DIALOG_KINDS,
  QA_SETTINGS_DIALOG_EVENT,
} from "./dialog_events.js";
export { DIALOG_SIZES, MAX_TOOLS, REREVEAL_MS, TOOL_LABELS } from "./dialog_tools.js";
export const SETTINGS_LABEL = "settings-dialog";
export const COMPACTION_MS = 4000;
export const CLOSE_WAIT_CHECKS = 12;
export const CLOSE_WAIT_MS = 25;

/**
 * deps:
 *   invoke, log(level, source, message), status {showStatus(text, ms)}, console
 *   windows     {labels() -> Promise<string[]> (every window that exists),
 *                handle(label) -> {show, setFocus, onDestroyed(handler)}}
 *   emitTo(label, event, payload), listen(event, handler) -> Promise<unlisten>
 *   geometry    {isWide(), clearWide(), enterWideBar(), leaveWideBar(), dockAttachedTools(),
 *                adoptOfWindow(), monitor() -> {physical: {x, y}, scale} | null}
 *   followPending() -> the pending monitor follow's promise, or null
 *   toggleDialogsDetached() -> whether a toggle session detached the tools
 *   saveConfig()  the bar's merged save
 *   timers        {setTimeout, clearTimeout}
 *   page          {addEventListener, removeEventListener} for the test hooks and presses
 *   onChange()    called after every change of what the bar's look reads
 */
export function createDialogs(deps) {
  const { invoke, log, status, windows, geometry, timers } = deps;
  const devConsole = deps.console ?? globalThis.console;
  const onChange = deps.onChange ?? (() => {});
  const followPending = deps.followPending ?? (() => null);
  const toggleDetached = deps.toggleDialogsDetached ?? (() => false);

  const st = {
    settingsOpen: false,
    settingsVisible: false,
    settingsHiddenForTool: false,
    tools: [], // {label, kind, detached}
    dialogsOpen: false,
    opening: false,
    toggling: false,
  };
  let compactionTimer = null;

  const sleep = (ms) => new Promise((resolve) => timers.setTimeout(resolve, ms));
  const attached = () => st.tools.filter((t) => !t.detached);

  function recompute() {
    st.dialogsOpen = st.settingsOpen || st.tools.length > 0;
    onChange();
  }

  function cancelCompaction() {
    if (compactionTimer !== null) timers.clearTimeout(compactionTimer);
    compactionTimer = null;
  }

  const quietly = async (fn) => {
    try {
      return await fn();
    } catch {
      return undefined;
    }
  };

  const undock = (label) => quietly(() => deps.emitTo(label, DIALOG_UNDOCK_EVENT, { label }));

  async function syncDialogWindows() {
    const existing = new Set(await windows.labels());
    st.settingsOpen = existing.has(SETTINGS_LABEL);
    if (!st.settingsOpen) {
      st.settingsVisible = false;
      st.settingsHiddenForTool = false;
    }
    st.tools = st.tools.filter((t) => existing.has(t.label));
    recompute();
  }

  // Waits until `label` no longer exists, at most CLOSE_WAIT_CHECKS checks apart.
  async function waitUntilGone(label) {
    for (let i = 0; i < CLOSE_WAIT_CHECKS; i++) {
      await sleep(CLOSE_WAIT_MS);
      await syncDialogWindows();
      if (label === SETTINGS_LABEL ? !st.settingsOpen : !st.tools.some((t) => t.label === label)) return;
    }
  }

  // Subscribes to the new window's end; false when it does not exist after all.
  async function watch(label, kind, onClosed) {
    const existing = await windows.labels();
    if (!existing.includes(label)) {
      devConsole.warn("[dialogs] window was not available after open", { label, kind });
      return false;
    }
    await windows.handle(label).onDestroyed(() => {
      devConsole.info("[dialogs] window destroyed", { label, kind });
      onClosed();
      recompute();
    });
    return true;
  }

  async function geometryWait(reason) {
    const pending = followPending();
    if (pending) {
      log("info", "dialogs", `dialog_geometry_wait reason=${reason}`);
      await quietly(() => pending);
    }
    await quietly(() => geometry.adoptOfWindow());
    const m = geometry.monitor();
    if (m) log("info", "dialogs", `dialog_geometry_ready reason=${reason} monitor=${m.physical.x},${m.physical.y} scale=${m.scale}`);
  }

  function afterChange(reason) {
    if (attached().length > 0) {
      cancelCompaction();
      if (!geometry.isWide()) return Promise.resolve(geometry.enterWideBar()).then(onChange);
      return undefined;
    }
    if (geometry.isWide()) scheduleWideCompaction(COMPACTION_MS, reason);
    return undefined;
  }

  function scheduleWideCompaction(delay = COMPACTION_MS, reason = "idle") {
    cancelCompaction();
    if (!geometry.isWide()) return;
    log("info", "dialogs", `wide_bar_compact_scheduled delay_ms=${delay} reason=${reason}`);
    compactionTimer = timers.setTimeout(async () => {
      compactionTimer = null;
      if (!geometry.isWide()) return;
      log("info", "dialogs", `wide_bar_compacting reason=${reason}`);
      await quietly(() => geometry.leaveWideBar());
      onChange();
    }, delay);
  }

  function onSettingsClosed() {
    st.settingsOpen = false;
    st.settingsVisible = false;
    st.settingsHiddenForTool = false;
    recompute();
    afterChange("settings_closed");
  }

  async function focus(label) {
    await quietly(async () => {
      const h = windows.handle(label);
      await h.show();
      await h.setFocus();
    });
  }

  async function revealSettings(withFocus) {
    if (!st.settingsOpen) return;
    // Shown again, they sit beside the wide bar as when they first opened: a compaction still
    // pending from the tool that closed (or detached) must not narrow the bar under them.
    cancelCompaction();
    if (!geometry.isWide()) await geometry.enterWideBar();
    const toolLabels = st.tools.map((t) => t.label);
    const detachedLabels = st.tools.filter((t) => t.detached).map((t) => t.label);
    const a = (await invoke("show_settings_and_reflow_tools", { toolLabels, detachedLabels })) ?? {};
    st.settingsVisible = true;
    st.settingsHiddenForTool = false;
    onChange();
    log(
      "info",
      "dialogs",
      `settings_redocked bar_monitor=${a.barMonitorX},${a.barMonitorY} previous=${a.previousSettingsX},${a.previousSettingsY} ` +
        `settings=${a.settingsX},${a.settingsY} attached_tools=${a.attachedToolCount}`,
    );
    if (withFocus) await quietly(() => windows.handle(SETTINGS_LABEL).setFocus());
    devConsole.info("[dialogs] revealed settings", { toolLabels, detachedLabels, focus: withFocus });
  }

  async function openSettings() {
    if (st.opening) return;
    // Held from the start, so that a second open during the waits below is ignored too.
    st.opening = true;
    try {
      await geometryWait("settings_open");
      await syncDialogWindows();
      if (st.settingsOpen) {
        cancelCompaction();
        if (!st.settingsVisible) {
          await revealSettings(true);
        } else {
          await focus(SETTINGS_LABEL);
          devConsole.info("[dialogs] focused settings");
        }
        return;
      }
      if (!geometry.isWide()) await geometry.enterWideBar();
      cancelCompaction();
      onChange();
      const size = DIALOG_SIZES.main;
      await invoke("open_settings_dialog", {
        label: SETTINGS_LABEL,
        kind: "main",
        mode: null,
        width: size.width,
        height: size.height,
        toolSlot: null,
      });
      if (!(await watch(SETTINGS_LABEL, "main", onSettingsClosed))) {
        await syncDialogWindows();
        status.showStatus("Could not open Settings", 2600);
        return;
      }
      st.settingsOpen = true;
      st.settingsVisible = true;
      st.settingsHiddenForTool = false;
      recompute();
      devConsole.info("[dialogs] opened settings");
    } catch (e) {
      devConsole.warn("[dialogs] failed to open settings", e);
      await quietly(syncDialogWindows);
      status.showStatus(errorText(e), 2600);
    } finally {
      st.opening = false;
    }
  }

  async function toggleSettings() {
    if (st.toggling) return;
    st.toggling = true;
    try {
      await syncDialogWindows();
      if (st.settingsOpen && st.settingsVisible) {
        await invoke("close_settings_dialog_instance", { label: SETTINGS_LABEL });
        await waitUntilGone(SETTINGS_LABEL);
      } else if (st.settingsOpen) {
        await revealSettings(true);
      } else {
        await openSettings();
      }
    } catch (e) {
      devConsole.warn("[dialogs] failed to toggle settings", e);
      await quietly(syncDialogWindows);
      status.showStatus("Could not toggle Settings", 2600);
    } finally {
      st.toggling = false;
    }
  }

  /**
   * After the bar's start-up: a settings window that exists already was opened by the backend
   * before the bar had its place (the start-up test hook), so it sits where the bar was then.
   * It is taken over as if the bar had opened it: watched, beside the wide bar.
   */
  async function adoptOpenSettings() {
    if (st.settingsOpen) return;
    try {
      await syncDialogWindows();
      if (!st.settingsOpen) return;
      await watch(SETTINGS_LABEL, "main", onSettingsClosed);
      if (!geometry.isWide()) await geometry.enterWideBar();
      onChange();
      await revealSettings(false);
    } catch (e) {
      devConsole.warn("[dialogs] failed to adopt settings", e);
    }
  }

  /** A toggle session begins (before it records). */
  function onToggleStart() {
    if (geometry.isWide() && !st.dialogsOpen) {
      geometry.clearWide();
      cancelCompaction();
      onChange();
    }
  }

  /** The pointer entered the bar element. */
  function onBarPointerEnter() {
    if (!geometry.isWide() || st.settingsOpen || st.tools.length > 0) return;
    cancelCompaction();
    openSettings();
  }

  /** A pointer or key press anywhere in the bar page. */
  function onPagePress() {
    if (geometry.isWide() && !st.dialogsOpen) scheduleWideCompaction(COMPACTION_MS, "idle");
  }

  // The parts that stand on their own, over these windows' state and steps.
  const core = {
    st,
    deps,
    invoke,
    log,
    status,
    geometry,
    timers,
    devConsole,
    onChange,
    toggleDetached,
    quietly,
    attached,
    recompute,
    undock,
    syncDialogWindows,
    waitUntilGone,
    watch,
    geometryWait,
    focus,
    afterChange,
    cancelCompaction,
    openSettings,
    revealSettings,
    onPagePress,
  };
  const tools = createDialogTools(core);
  const { openDialogKind, detachAttachedTools, onAttachment } = tools;
  const events = createDialogEvents({ ...core, ...tools });
  const { subscribe, onNav, onAction, onAppCloseRequested } = events;

  function dispose() {
    cancelCompaction();
    tools.cancelReReveal();
    events.dispose();
  }

  return {
    state: st,
    subscribe,
    syncDialogWindows,
    openSettings,
    toggleSettings,
    openDialogKind,
    adoptOpenSettings,
    revealSettings,
    scheduleWideCompaction,
    cancelWideCompaction: cancelCompaction,
    detachAttachedTools,
    onAttachment,
    onNav,
    onAction,
    onAppCloseRequested,
    onToggleStart,
    onBarPointerEnter,
    onPagePress,
    anyOpen: () => st.dialogsOpen,
    toolWindowsExist: () => st.tools.length > 0,
    attachedTools: () => attached().map((t) => t.label),
    settingsOpen: () => st.settingsOpen,
    toolDialogCount: () => st.tools.length,
    dispose,
  };
}
