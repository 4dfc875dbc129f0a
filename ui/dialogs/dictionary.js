// The dictionary dialog: the words whose spelling the rewrite keeps; add and remove.
import { html, live, nothing } from "../lib/html.js";
import { createDictionaryLogic } from "./dictionary_logic.js";
import { ensureRecordsStyle, pageFacilities } from "./records_common.js";
import { mountDialog } from "./shell.js";

export function dictionaryContent(d) {
  const msg = d.message.get();
  const saving = d.saving.get();
  let body;
  if (d.loading.get()) body = html`<div class="records-note">Loading…</div>`;
  else if (d.error.get()) body = html`<div class="records-note records-error">${d.error.get()}</div>`;
  else if (d.words.get().length === 0) body = html`<div class="records-note">No dictionary words yet.</div>`;
  else
    body = html`<ul class="records-list">
      ${d.words.get().map(
        (w) => html`<li class="records-item records-word">
          <span class="records-text">${w}</span>
          <button type="button" class="records-icon" title="Remove" aria-label=${`Remove ${w}`} ?disabled=${saving} @click=${() => d.remove(w)}>×</button>
        </li>`,
      )}
    </ul>`;
  return html`<div class="records">
    <div class="records-toolbar">
      <input
        type="text"
        placeholder="Add word…"
        .value=${live(d.draft.get())}
        @input=${(ev) => d.draft.set(ev.target.value)}
        @keydown=${(ev) => {
          if (ev.key === "Enter") {
            ev.preventDefault();
            d.add();
          }
        }}
      />
      <button type="button" ?disabled=${!d.canAdd()} @click=${() => d.add()}>Add</button>
    </div>
    ${msg ? html`<div class="records-message" role="status">${msg}</div>` : nothing}
    ${body}
  </div>`;
}

export async function mount(target) {
  ensureRecordsStyle(target.ownerDocument);
  const d = createDictionaryLogic(pageFacilities());
  const started = d.start();
  const mounted = await mountDialog(target, {
    shell: () => ({
      title: "Dictionary",
      subtitle: "Words that keep their exact spelling",
      autoHeight: false,
      autoCloseMs: 0,
      autoClosePaused: d.loading.get() || d.saving.get(),
    }),
    content: () => dictionaryContent(d),
  });
  await started;
  return mounted;
}
