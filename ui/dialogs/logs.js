// The logs dialog: the activity log newest first, with copy, export and clear.
import * as bridge from "../lib/bridge.js";
import { openWithTheme } from "../lib/dialog_helpers.js";
import { html } from "../lib/html.js";
import { createLogsLogic, logFirstLine } from "./logs_logic.js";
import { mountRecordsDialog, note, pageFacilities, recordsFrame } from "./records_view.js";

export function logsContent(l) {
  const busy = l.busy.get();
  let body;
  if (l.loading.get()) body = note("Loading…");
  else if (l.entries.get().length === 0) body = note("No activity logs yet.");
  else
    body = html`<ul class="records-list">
      ${l.entries.get().map(
        (e) => html`<li class="records-item">
          <div class="logs-first">${logFirstLine(e)}</div>
          <div class="logs-message">${e.message}</div>
        </li>`,
      )}
    </ul>`;
  return recordsFrame(
    html`<button type="button" @click=${() => l.copy()}>Copy</button>
      <button type="button" ?disabled=${busy} @click=${() => l.exportFile()}>Export</button>
      <button type="button" class="logs-danger" ?disabled=${busy} @click=${() => l.clear()}>Clear</button>`,
    l.message.get(),
    body,
  );
}

export async function mount(target) {
  const doc = target.ownerDocument;
  const l = createLogsLogic(pageFacilities(), () => openWithTheme(bridge.invoke, doc.documentElement));
  return mountRecordsDialog(
    target,
    () => l.load(),
    {
      shell: () => ({
        title: "Logs",
        subtitle: "Local activity diagnostics",
        autoHeight: false,
        autoCloseMs: 0,
        autoClosePaused: l.loading.get() || l.busy.get(),
      }),
      content: () => logsContent(l),
    },
    { themed: false },
  );
}
