// The dialog windows as the bar runs them: one settings window and up to three tool windows,
// which of them exist, which tool sits against the wide bar, the settings hidden around an
// attached tool, the wide bar while dialogs need it, and the events the dialog pages send.
// The backend places the windows; this module decides when.

import {
  DIALOG_ACTION_EVENT,
  DIALOG_ATTACHMENT_EVENT,
  DIALOG_NAV_EVENT,
  DIALOG_UNDOCK_EVENT,
} from "../lib/events.js";
import { errorText } from "./status.js";

export const SETTINGS_LABEL = "settings-dialog";
export const TOOL_LABELS = Object.freeze(["settings-dialog-tool-1", "settings-dialog-tool-2", "settings-dialog-tool-3"]);
export const MAX_TOOLS = 3;
export const REREVEAL_MS = 500;
export const COMPACTION_MS = 4000;
export const CLOSE_WAIT_CHECKS = 12;
export const CLOSE_WAIT_MS = 25;
export const APP_CLOSE_REQUESTED_EVENT = "app-close-requested";
export const QA_DIALOG_EVENT = "quillorin-qa-dialog";
export const QA_SETTINGS_DIALOG_EVENT = "quillorin-qa-settings-dialog";
/** The kinds the plain test hook may open. */
export const QA_DIALOG_KINDS = Object.freeze(["main", "language", "theme", "hotkeys", "history", "stats", "settings", "help"]);

/** Logical window size of each dialog kind. */
export const DIALOG_SIZES = Object.freeze({
  main: { width: 260, height: 440 },
  language: { width: 260, height: 470 },
  theme: { width: 260, height: 430 },
  hotkeys: { width: 260, height: 205 },
  history: { width: 260, height: 280 },
  stats: { width: 260, height: 265 },
  dictionary: { width: 260, height: 340 },
  settings: { width: 260, height: 365 },
  help: { width: 260, height: 380 },
  feedback: { width: 260, height: 260 },
  logs: { width: 260, height: 360 },
  updates: { width: 260, height: 280 },
  keys: { width: 260, height: 300 },
});

const sizeOf = (kind) => (Object.prototype.hasOwnProperty.call(DIALOG_SIZES, kind) ? DIALOG_SIZES[kind] : DIALOG_SIZES.main);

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
  let rerevealTimer = null;
  let compactionTimer = null;
  const unlisten = [];
  const pageListeners = [];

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

  function cancelReReveal() {
    if (rerevealTimer !== null) timers.clearTimeout(rerevealTimer);
    rerevealTimer = null;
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

  function onToolClosed(label) {
    st.tools = st.tools.filter((t) => t.label !== label);
    recompute();
    afterChange("tool_closed");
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

  /** Opens a dialog of `kind` (`preferredSlot`: the tool slot to take when it is free). */
  async function openDialogKind(kind, mode = null, preferredSlot = null) {
    if (kind === "main") return openSettings();
    await geometryWait(`tool_open:${kind}`);
    await syncDialogWindows();
    const same = st.tools.find((t) => t.kind === kind);
    if (same) {
      await focus(same.label);
      devConsole.info("[dialogs] focused existing tool", { label: same.label, kind });
      return undefined;
    }
    if (st.tools.length >= MAX_TOOLS) {
      status.showStatus("3 dialogs are already open", 2200);
      return undefined;
    }
    if (!st.settingsOpen) await openSettings();
    const used = (l) => st.tools.some((t) => t.label === l);
    const slot = preferredSlot && TOOL_LABELS.includes(preferredSlot) && !used(preferredSlot) ? preferredSlot : TOOL_LABELS.find((l) => !used(l));
    if (!slot) {
      status.showStatus("3 dialogs are already open", 2200);
      return undefined;
    }
    st.opening = true;
    try {
      const size = sizeOf(kind);
      await invoke("open_settings_dialog", {
        label: slot,
        kind,
        mode: mode ?? null,
        width: size.width,
        height: size.height,
        toolSlot: st.tools.length + 1,
      });
      if (!(await watch(slot, kind, () => onToolClosed(slot)))) {
        await syncDialogWindows();
        status.showStatus("Could not open dialog", 2600);
        return undefined;
      }
      for (const t of attached()) await undock(t.label);
      st.tools = [...st.tools.map((t) => ({ ...t, detached: true })), { label: slot, kind, detached: false }];
      recompute();
      // A compaction that fell due while the window was being made has narrowed the bar: the
      // new tool is attached, so the bar is made wide again.
      await afterChange("tool_opened");
      if (st.settingsOpen && st.settingsVisible) {
        await quietly(() => invoke("hide_settings_dialog_instance"));
        st.settingsVisible = false;
        st.settingsHiddenForTool = true;
        onChange();
        await geometry.dockAttachedTools();
        devConsole.info("[dialogs] hid settings for active tool");
      }
      await geometry.dockAttachedTools();
      devConsole.info("[dialogs] opened tool", { label: slot, kind });
    } catch (e) {
      devConsole.warn("[dialogs] failed to open tool", { label: slot, kind, err: errorText(e) });
      await quietly(syncDialogWindows);
      status.showStatus(errorText(e), 2600);
    } finally {
      st.opening = false;
    }
    return undefined;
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

  async function detachAttachedTools(reason) {
    const now = attached();
    if (now.length === 0) return;
    cancelReReveal();
    for (const t of now) await undock(t.label);
    for (const t of now) t.detached = true;
    recompute();
    await afterChange(reason);
    log("info", "dialogs", `tool_dialogs_detached reason=${reason} count=${now.length} labels=${now.map((t) => t.label).join(",")}`);
  }

  async function onAttachment(p) {
    const label = p?.label;
    if (!label) return;
    const tool = st.tools.find((t) => t.label === label);
    const detached = p.detached === true;
    if (!tool || tool.detached === detached) return;
    tool.detached = detached;
    recompute();
    if (detached) {
      await afterChange("all_tools_detached");
      if (toggleDetached()) return;
      cancelReReveal();
      rerevealTimer = timers.setTimeout(() => {
        rerevealTimer = null;
        if (!tool.detached || !st.tools.includes(tool) || !st.settingsOpen || !st.settingsHiddenForTool) return;
        quietly(() => revealSettings(false));
      }, REREVEAL_MS);
      return;
    }
    cancelReReveal();
    for (const t of attached()) {
      if (t === tool) continue;
      await undock(t.label);
      t.detached = true;
    }
    recompute();
    await afterChange("tool_attached");
    if (st.settingsOpen) {
      await quietly(() => invoke("hide_settings_dialog_instance"));
      st.settingsVisible = false;
      st.settingsHiddenForTool = true;
      onChange();
    }
    await quietly(() => invoke("dock_tool_dialog_to_bar", { label }));
    devConsole.info("[dialogs] tool attached to wide bar", { label });
  }

  async function onNav(p) {
    const kind = p?.kind;
    if (typeof kind !== "string" || kind === "") return;
    let slot = null;
    const source = p.sourceLabel;
    if (p.replaceCurrent === true && TOOL_LABELS.includes(source)) {
      // The tool that asked is replaced: it goes first, and the new dialog takes its slot.
      await syncDialogWindows();
      if (st.tools.some((t) => t.label === source)) {
        await quietly(() => invoke("close_settings_dialog_instance", { label: source }));
        await waitUntilGone(source);
        st.tools = st.tools.filter((t) => t.label !== source);
        recompute();
        slot = source;
      }
    }
    await openDialogKind(kind, typeof p.mode === "string" ? p.mode : null, slot);
  }

  async function onAction(p) {
    const action = p?.action;
    if (!action) return;
    if (action === "quit") {
      await quietly(() => deps.saveConfig());
      await quietly(() => invoke("quit_app"));
      return;
    }
    // The setup warning's invitation to add a key opens the keys view beside the settings.
    if (action === "keys") return openDialogKind("keys");
    await quietly(() => invoke("close_settings_dialog"));
  }

  async function onAppCloseRequested() {
    if (st.dialogsOpen) {
      st.dialogsOpen = false;
      onChange();
      await quietly(() => invoke("close_settings_dialog"));
    }
    if (geometry.isWide()) {
      cancelCompaction();
      await quietly(() => geometry.leaveWideBar());
      onChange();
    }
    await quietly(() => invoke("set_no_activate", { noActivate: true }));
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

  function addPageListener(name, fn) {
    deps.page.addEventListener(name, fn);
    pageListeners.push([name, fn]);
    for (const e of deps.page.takeEarlyEvents?.(name) ?? []) fn(e);
  }

  /** The events from the dialog pages and the test hooks. */
  async function subscribe() {
    // The page's own events first, before any round trip: the backend's start-up hook may
    // dispatch its test event while the backend listeners below are still being set up.
    if (deps.page) {
      addPageListener(QA_DIALOG_EVENT, (e) => {
        if (QA_DIALOG_KINDS.includes(e.detail)) openDialogKind(e.detail);
      });
      addPageListener(QA_SETTINGS_DIALOG_EVENT, (e) => {
        if (typeof e.detail === "string" && e.detail !== "") openDialogKind(e.detail);
      });
      addPageListener("pointerdown", onPagePress);
      addPageListener("keydown", onPagePress);
    }
    const on = async (event, fn) => unlisten.push(await deps.listen(event, (e) => fn(e.payload)));
    await on(DIALOG_NAV_EVENT, onNav);
    await on(DIALOG_ACTION_EVENT, onAction);
    await on(DIALOG_ATTACHMENT_EVENT, onAttachment);
    await on(APP_CLOSE_REQUESTED_EVENT, onAppCloseRequested);
  }

  function dispose() {
    cancelCompaction();
    cancelReReveal();
    for (const stop of unlisten.splice(0)) quietly(stop);
    for (const [name, fn] of pageListeners.splice(0)) deps.page.removeEventListener(name, fn);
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
