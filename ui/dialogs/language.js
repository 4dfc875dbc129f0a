// The language dialog: search or browse the language table; one click stores the choice.
import * as bridge from "../lib/bridge.js";
import { classMap, html, live } from "../lib/html.js";
import { useStyle } from "../lib/dialog_style.js";
import { mountDialog } from "./shell.js";
import { createLanguageDialog } from "./language_logic.js";

export function languageTemplate(d) {
  const s = d.state;
  if (s.loading.get()) return html`<div class="loading">Loading…</div>`;
  const row = (e) =>
    html`<button type="button" class=${classMap({ "lang-row": true, active: d.isActive(e.code) })} data-code=${e.code} @click=${() => d.choose(e.code)}>
      ${e.name}
    </button>`;
  const heading = (name) => html`<div class="group-heading">${name}</div>`;
  const v = d.view.get();
  let list;
  if (v.kind === "results") {
    list = v.entries.length ? v.entries.map(row) : html`<div class="note">No matching languages.</div>`;
  } else if (v.kind === "more") {
    list = html`<button type="button" class="more-btn" @click=${() => d.setMore(false)}>‹ Common</button>
      ${v.groups.map((g) => html`${heading(g.name)}${g.languages.map(row)}`)}`;
  } else {
    list = html`${v.auto ? row(v.auto) : ""}${heading("Common")}${v.entries.map(row)}
      <button type="button" class="more-btn" @click=${() => d.setMore(true)}>More languages ›</button>`;
  }
  return html`<div class="lang-dialog">
    <input
      class="lang-search"
      type="search"
      placeholder="Search languages…"
      aria-label="Search languages"
      .value=${live(s.search.get())}
      @input=${(e) => d.setSearch(e.target.value)}
    />
    <div class="lang-list">${list}</div>
  </div>`;
}

export async function mount(target, props = {}) {
  useStyle(target.ownerDocument);
  let mounted = null;
  const d = createLanguageDialog({ invoke: bridge.invoke, emit: bridge.emit, mode: props.mode, close: () => mounted?.logic.close() });
  const title = d.mode === "output" ? "Output language" : "Input language";
  mounted = await mountDialog(target, {
    shell: () => ({ title, subtitle: "Search or choose a language", autoHeight: false, autoClosePaused: d.state.loading.get() }),
    content: () => languageTemplate(d),
  });
  // A failed opening keeps "Loading…".
  await d.open().catch(() => {});
  return mounted;
}
