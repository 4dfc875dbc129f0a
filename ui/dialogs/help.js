// The help dialog: version, motto, website, legal note, the doors to feedback, logs and updates,
// and the two start-up options.
import * as bridge from "../lib/bridge.js";
import * as windowApi from "../lib/window_api.js";
import { openWithTheme } from "../lib/dialog_helpers.js";
import { html, live } from "../lib/html.js";
import { WEBSITE_URL, createHelpLogic } from "./help_logic.js";
import { mountRecordsDialog, pageFacilities } from "./records_view.js";

export function helpContent(h) {
  const version = h.version.get();
  return html`<div class="help">
    <div class="help-version">Version ${version || "..."}</div>
    <img class="help-image" src="./quill_transparent_tight.png" alt="Quillorin quill" width="46" height="46" />
    <div class="help-name">Quillorin</div>
    <div class="help-motto">Keeping conveyance of a message to a simple gesture</div>
    <a class="help-link" href=${WEBSITE_URL} @click=${(ev) => (ev.preventDefault(), h.openWebsite())}>Website</a>
    <div class="help-legal">
      Quillorin is provided by its maker. All trademarks belong to their respective owners. Third-party APIs and services
      are subject to their own terms, pricing, and availability. This software is provided as is, without warranties of any
      kind.
    </div>
    <div class="help-pair">
      <button type="button" @click=${() => h.open("feedback")}>Feedback</button>
      <button type="button" @click=${() => h.open("logs")}>Logs</button>
    </div>
    <label class="help-check">
      <input type="checkbox" .checked=${live(h.checkUpdates.get())} @change=${(ev) => h.setCheckUpdates(ev.target.checked)} />
      <span>check for updates at startup</span>
    </label>
    <button type="button" class="help-wide" @click=${() => h.open("updates")}>Check for updates</button>
    <label class="help-check">
      <input type="checkbox" .checked=${live(h.startAtLogin.get())} @change=${(ev) => h.setStartAtLogin(ev.target.checked)} />
      <span>Start at login</span>
    </label>
  </div>`;
}

export async function mount(target) {
  const doc = target.ownerDocument;
  const win = globalThis.window;
  const label = win.__QUILLORIN_DIALOG__?.label ?? windowApi.getCurrentWindow().label;
  const h = createHelpLogic(pageFacilities(), label, () => openWithTheme(bridge.invoke, doc.documentElement));
  return mountRecordsDialog(
    target,
    () => h.start(),
    {
      shell: () => ({ title: "About Quillorin", subtitle: "Version, links, and support tools.", maxHeight: 520, autoCloseMs: 0 }),
      content: () => helpContent(h),
    },
    { themed: false },
  );
}
