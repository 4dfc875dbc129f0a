// The history dialog: the recent dictations with copy and delete, and save, load and clear.
import { html, nothing } from "../lib/html.js";
import { localTimeText } from "../lib/local_time.js";
import { createHistoryLogic } from "./history_logic.js";
import { ensureRecordsStyle, pageFacilities } from "./records_common.js";
import { mountDialog } from "./shell.js";

export function historyContent(h) {
  const msg = h.message.get();
  let body;
  if (h.loading.get()) body = html`<div class="records-note">Loading…</div>`;
  else if (h.error.get())
    body = html`<div class="records-note records-error">
      ${h.error.get()} <button type="button" class="records-retry" @click=${() => h.load()}>Retry</button>
    </div>`;
  else if (h.entries.get().length === 0) body = html`<div class="records-note">No transcriptions yet.</div>`;
  else
    body = html`<ul class="records-list">
      ${h.entries.get().map(
        (e) => html`<li class="records-item">
          <div class="records-item-head">
            <span class="records-time">${localTimeText(e.timestamp)}</span>
            <span class="records-item-actions">
              <button type="button" class="records-icon" title="Copy" aria-label="Copy history entry" @click=${() => h.copy(e)}>⧉</button>
              <button type="button" class="records-icon" title="Delete" aria-label="Delete history entry" @click=${() => h.remove(e)}>×</button>
            </span>
          </div>
          <div class="records-text">${e.text}</div>
        </li>`,
      )}
    </ul>`;
  return html`<div class="records">
    <div class="records-toolbar">
      <button type="button" @click=${() => h.save()}>Save</button>
      <button type="button" @click=${() => h.loadFile()}>Load</button>
      <button type="button" class="records-danger" @click=${() => h.clear()}>Clear</button>
    </div>
    ${msg ? html`<div class="records-message" role="status">${msg}</div>` : nothing}
    ${body}
  </div>`;
}

export async function mount(target) {
  ensureRecordsStyle(target.ownerDocument);
  const h = createHistoryLogic(pageFacilities());
  const started = h.start();
  const mounted = await mountDialog(target, {
    shell: () => ({
      title: "History",
      subtitle: "Recent transcriptions",
      autoHeight: false,
      autoCloseMs: 0,
      autoClosePaused: h.loading.get() || h.systemDialogOpen.get(),
    }),
    content: () => historyContent(h),
  });
  await started;
  return mounted;
}
