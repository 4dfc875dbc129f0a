// The updates dialog: the running and the latest version, the check's status, the download's
// progress, and "Check again" / "Install update".
import * as bridge from "../lib/bridge.js";
import * as windowApi from "../lib/window_api.js";
import { announceDialogClosed, openWithTheme } from "../lib/dialog_helpers.js";
import { html, nothing, ref } from "../lib/html.js";
import { mountRecordsDialog } from "./records_view.js";
import { createUpdatesLogic } from "./updates_logic.js";

export function updatesContent(u) {
  const busy = u.busy.get();
  const progress = u.progress.get();
  // The fill's width goes through the CSSOM: the pages' policy blocks style attributes.
  const setFill = (el) => el?.style.setProperty("width", `${progress}%`);
  return html`<div class="updates">
    <div class="updates-row">Current <b>${u.currentVersion.get() || "…"}</b></div>
    <div class="updates-row">Latest <b>${u.latestVersion.get() || "Checking…"}</b></div>
    <div class="updates-status" role="status">${u.status.get()}</div>
    ${busy && progress > 0 ? html`<div class="track"><div class="fill" ${ref(setFill)}></div></div>` : nothing}
    ${u.error.get() ? html`<div class="error">${u.error.get()}</div>` : nothing}
    <div class="records-toolbar updates-actions">
      <button type="button" ?disabled=${busy} @click=${() => u.check()}>Check again</button>
      ${u.pending.get()
        ? html`<button type="button" class="updates-install" ?disabled=${busy} @click=${() => u.install()}>Install update</button>`
        : nothing}
    </div>
  </div>`;
}

export async function mount(target) {
  const doc = target.ownerDocument;
  const win = globalThis.window;
  const current = windowApi.getCurrentWindow();
  const u = createUpdatesLogic(
    { checkForUpdate: (o) => windowApi.checkForUpdate(o), relaunch: () => windowApi.relaunch(), getVersion: () => windowApi.getVersion() },
    () => openWithTheme(bridge.invoke, doc.documentElement),
  );
  // A window closed by the bar (another dialog taking its place) still lets go of the handle.
  win.addEventListener("pagehide", () => u.close(), { once: true });
  return mountRecordsDialog(
    target,
    () => u.open(),
    {
      shell: () => ({
        title: "Updates",
        subtitle: "Keep Quillorin current",
        maxHeight: 280,
        autoCloseMs: 0,
        autoClosePaused: u.busy.get(),
        onclose: async () => {
          await u.close();
          await announceDialogClosed(bridge.emit, current.label).catch(() => {});
          await current.close();
        },
      }),
      content: () => updatesContent(u),
    },
    { themed: false },
  );
}
