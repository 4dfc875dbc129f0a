// The dictionary dialog: the words whose spelling the rewrite keeps; add and remove.
import { html, live } from "../lib/html.js";
import { createDictionaryLogic } from "./dictionary_logic.js";
import { mountRecordsDialog, note, pageFacilities, recordsFrame } from "./records_view.js";

export function dictionaryContent(d) {
  const saving = d.saving.get();
  let body;
  if (d.loading.get()) body = note("Loading…");
  else if (d.error.get()) body = html`<div class="records-note records-error">${d.error.get()}</div>`;
  else if (d.words.get().length === 0) body = note("No dictionary words yet.");
  else
    body = html`<ul class="records-list">
      ${d.words.get().map(
        (w) => html`<li class="records-item records-word">
          <span class="records-text">${w}</span>
          <button type="button" class="records-icon" title="Remove" aria-label=${`Remove ${w}`} ?disabled=${saving} @click=${() => d.remove(w)}>×</button>
        </li>`,
      )}
    </ul>`;
  return recordsFrame(
    html`<input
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
      <button type="button" ?disabled=${!d.canAdd()} @click=${() => d.add()}>Add</button>`,
    d.message.get(),
    body,
  );
}

export async function mount(target) {
  const d = createDictionaryLogic(pageFacilities());
  return mountRecordsDialog(target, () => d.start(), {
    shell: () => ({
      title: "Dictionary",
      subtitle: "Words that keep their exact spelling",
      autoHeight: false,
      autoCloseMs: 0,
      autoClosePaused: d.loading.get() || d.saving.get(),
    }),
    content: () => dictionaryContent(d),
  });
}
