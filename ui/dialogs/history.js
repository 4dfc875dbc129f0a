// The history dialog: the recent dictations with copy and delete, and save, load and clear.
import { html } from "../lib/html.js";
import { localTimeText } from "../lib/local_time.js";
import { createHistoryLogic } from "./history_logic.js";
import { mountRecordsDialog, note, pageFacilities, recordsFrame, retryNote } from "./records_view.js";

export function historyContent(h) {
  let body;
  if (h.loading.get()) body = note("Loading…");
  else if (h.error.get()) body = retryNote(h.error.get(), () => h.load());
  else if (h.entries.get().length === 0) body = note("No transcriptions yet.");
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
  return recordsFrame(
    html`<button type="button" @click=${() => h.save()}>Save</button>
      <button type="button" @click=${() => h.loadFile()}>Load</button>
      <button type="button" class="records-danger" @click=${() => h.clear()}>Clear</button>`,
    h.message.get(),
    body,
  );
}

export async function mount(target) {
  const h = createHistoryLogic(pageFacilities());
  return mountRecordsDialog(target, () => h.start(), {
    shell: () => ({
      title: "History",
      subtitle: "Recent transcriptions",
      autoHeight: false,
      autoCloseMs: 0,
      autoClosePaused: h.loading.get() || h.systemDialogOpen.get(),
    }),
    content: () => historyContent(h),
  });
}
