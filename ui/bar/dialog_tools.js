// The tool windows beside the settings window: up to three, each in a slot of its own; the one
// just opened or brought back sits against the wide bar, the others are detached; the settings
// are hidden while a tool is attached and shown again once it is not.

import { errorText } from "./status.js";

export const TOOL_LABELS = Object.freeze(["settings-dialog-tool-1", "settings-dialog-tool-2", "settings-dialog-tool-3"]);
export const MAX_TOOLS = 3;
export const REREVEAL_MS = 500;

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

/** core: the dialogs' own state and steps (dialogs.js) */
export function createDialogTools(core) {
  const { st, invoke, log, status, geometry, timers, devConsole, toggleDetached, quietly } = core;
  const { attached, recompute, undock, syncDialogWindows, watch, geometryWait, focus, afterChange } = core;
  const { openSettings, revealSettings, onChange } = core;
  let rerevealTimer = null;

  function cancelReReveal() {
    if (rerevealTimer !== null) timers.clearTimeout(rerevealTimer);
    rerevealTimer = null;
  }

  // The settings hidden for a tool come back once no tool is attached any more because the
  // tools were moved away from the bar (dragged away, or detached by a monitor follow), except
  // while a toggle session has them detached: hidden behind a detached tool that then closed,
  // they counted as an open dialog that nothing showed, and the bar stopped following clicks to
  // other monitors. A tool closed while attached leaves them hidden until the gear.
  const settingsWanted = () => attached().length === 0 && st.settingsOpen && st.settingsHiddenForTool && !toggleDetached();

  function revealAfter(ms) {
    cancelReReveal();
    if (!settingsWanted()) return;
    rerevealTimer = timers.setTimeout(async () => {
      rerevealTimer = null;
      // Beside the bar where a monitor follow under way puts it, not where it was.
      const follow = core.deps.followPending?.();
      if (follow) await quietly(() => follow);
      if (settingsWanted()) quietly(() => revealSettings(false));
    }, ms);
  }

  function onToolClosed(label) {
    st.tools = st.tools.filter((t) => t.label !== label);
    recompute();
    afterChange("tool_closed");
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

  async function detachAttachedTools(reason) {
    const now = attached();
    if (now.length === 0) return;
    cancelReReveal();
    for (const t of now) await undock(t.label);
    for (const t of now) t.detached = true;
    recompute();
    await afterChange(reason);
    log("info", "dialogs", `tool_dialogs_detached reason=${reason} count=${now.length} labels=${now.map((t) => t.label).join(",")}`);
    // As after a drag away: by then a monitor follow has docked the bar where they go.
    revealAfter(REREVEAL_MS);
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
      revealAfter(REREVEAL_MS);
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

  return { openDialogKind, detachAttachedTools, onAttachment, cancelReReveal };
}
