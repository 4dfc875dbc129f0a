// What the dialog pages and the test hooks send the bar, turned into the dialogs' steps: a
// navigation to another dialog (in place of the one that asked, when it says so), an action
// (quit, the keys view, close), the application's close request, and the page's own test
// events and presses.

import { DIALOG_ACTION_EVENT, DIALOG_ATTACHMENT_EVENT, DIALOG_NAV_EVENT } from "../lib/events.js";
import { TOOL_LABELS } from "./dialog_tools.js";

export const APP_CLOSE_REQUESTED_EVENT = "app-close-requested";
export const QA_DIALOG_EVENT = "quillorin-qa-dialog";
export const QA_SETTINGS_DIALOG_EVENT = "quillorin-qa-settings-dialog";
/** The kinds the plain test hook may open. */
export const QA_DIALOG_KINDS = Object.freeze(["main", "language", "theme", "hotkeys", "history", "stats", "settings", "help"]);

/** core: the dialogs' own state and steps (dialogs.js), with the tools' (dialog_tools.js) */
export function createDialogEvents(core) {
  const { st, invoke, geometry, deps, quietly, recompute, onChange, syncDialogWindows, waitUntilGone, cancelCompaction } = core;
  const { openDialogKind, onAttachment, onPagePress } = core;
  const unlisten = [];
  const pageListeners = [];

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

  /** Ends the subscriptions and the page's listeners. */
  function dispose() {
    for (const stop of unlisten.splice(0)) quietly(stop);
    for (const [name, fn] of pageListeners.splice(0)) deps.page.removeEventListener(name, fn);
  }

  return { subscribe, onNav, onAction, onAppCloseRequested, dispose };
}
