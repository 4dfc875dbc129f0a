// The stats dialog: words, keystrokes, speech rate, active days and the version.
import * as bridge from "../lib/bridge.js";
import { openWithTheme } from "../lib/dialog_helpers.js";
import { html } from "../lib/html.js";
import { ensureRecordsStyle, pageFacilities } from "./records_common.js";
import { mountDialogShell } from "./shell.js";
import { createStatsLogic, statsRows } from "./stats_logic.js";

export function statsContent(s) {
  if (s.error.get())
    return html`<div class="records-note records-error">
      ${s.error.get()} <button type="button" class="records-retry" @click=${() => s.load()}>Retry</button>
    </div>`;
  if (s.loading.get() || !s.stats.get()) return html`<div class="records-note">Loading…</div>`;
  return html`<div class="stats">
    ${statsRows(s.stats.get(), s.version.get()).map(
      ([label, value]) => html`<div class="stats-row"><span class="stats-label">${label}</span><span class="stats-value">${value}</span></div>`,
    )}
  </div>`;
}

export async function mount(target) {
  const doc = target.ownerDocument;
  ensureRecordsStyle(doc);
  const s = createStatsLogic(pageFacilities(), () => openWithTheme(bridge.invoke, doc.documentElement));
  const started = s.start();
  const mounted = mountDialogShell(target, {
    shell: () => ({ title: "Usage stats", subtitle: "Words, speech rate, and active days.", autoCloseMs: 0 }),
    content: () => statsContent(s),
  });
  globalThis.window.addEventListener("pagehide", () => mounted.dispose(), { once: true });
  await started;
  return mounted;
}
