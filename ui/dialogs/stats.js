// The stats dialog: words, keystrokes, speech rate, active days and the version.
import * as bridge from "../lib/bridge.js";
import { openWithTheme } from "../lib/dialog_helpers.js";
import { html } from "../lib/html.js";
import { mountRecordsDialog, note, pageFacilities, retryNote } from "./records_view.js";
import { createStatsLogic, statsRows } from "./stats_logic.js";

export function statsContent(s) {
  if (s.error.get()) return retryNote(s.error.get(), () => s.load());
  if (s.loading.get() || !s.stats.get()) return note("Loading…");
  return html`<div class="stats">
    ${statsRows(s.stats.get(), s.version.get()).map(
      ([label, value]) => html`<div class="stats-row"><span class="stats-label">${label}</span><span class="stats-value">${value}</span></div>`,
    )}
  </div>`;
}

export async function mount(target) {
  const doc = target.ownerDocument;
  const s = createStatsLogic(pageFacilities(), () => openWithTheme(bridge.invoke, doc.documentElement));
  return mountRecordsDialog(
    target,
    () => s.start(),
    {
      shell: () => ({ title: "Usage stats", subtitle: "Words, speech rate, and active days.", autoCloseMs: 0 }),
      content: () => statsContent(s),
    },
    { themed: false },
  );
}
