// The service keys view, opened from the settings' "Manage keys" (and their setup warning): the
// keys in force shown masked, a field for each (a blank one keeps the key in force), Save, and
// Clear after the user agrees.
import * as bridge from "../lib/bridge.js";
import * as windowApi from "../lib/window_api.js";
import { html, live, nothing } from "../lib/html.js";
import { useStyle } from "../lib/dialog_style.js";
import { mountDialog } from "./shell.js";
import { createKeysView } from "./keys_logic.js";

const NOT_SET = "Not set";

// The key in use is the field's description too: the accessibility tree leaves out the texts of
// a label that holds its control, so a screen reader learns it only that way.
function keyField(id, label, masked, value, onInput, disabled) {
  return html`<label class="field" for=${id}>
    <span class="row-label">${label}</span>
    <span class="note masked" id=${`${id}-in-use`} data-key=${id}>${masked ? `In use: ${masked}` : NOT_SET}</span>
    <input
      id=${id}
      class="text-input"
      type="password"
      autocomplete="off"
      spellcheck="false"
      placeholder="Paste a new key"
      aria-label=${label}
      aria-describedby=${`${id}-in-use`}
      .value=${live(value)}
      ?disabled=${disabled}
      @input=${(e) => onInput(e.target.value)}
    />
  </label>`;
}

export function keysTemplate(k) {
  const s = k.state;
  if (s.loading.get()) return html`<div class="loading">Loading…</div>`;
  const busy = s.busy.get();
  const masked = s.masked.get();
  return html`<form
    class="settings-card keys-card"
    @submit=${(e) => {
      e.preventDefault();
      k.save();
    }}
  >
    ${s.openaiSet.get() ? nothing : html`<div class="error-text keys-missing">No OpenAI API key is configured.</div>`}
    ${keyField("openai-key", "OpenAI API key", masked.openai_key, s.openai.get(), k.setOpenai, busy)}
    ${keyField("deepgram-key", "Deepgram API key", masked.deepgram_key, s.deepgram.get(), k.setDeepgram, busy)}
    <div class="note">Leave a field blank to keep the key in use. Keys are stored protected for your user only.</div>
    <div class="pair">
      <button type="submit" class="btn keys-save" ?disabled=${busy}>Save keys</button>
      <button type="button" class="btn keys-clear" ?disabled=${busy} @click=${() => k.clear()}>Clear keys</button>
    </div>
    ${s.status.get() ? html`<div class="note keys-status" role="status">${s.status.get()}</div>` : nothing}
    ${s.error.get() ? html`<div class="error-text" role="alert">${s.error.get()}</div>` : nothing}
  </form>`;
}

export async function mount(target) {
  useStyle(target.ownerDocument);
  const k = createKeysView({ invoke: bridge.invoke, emit: bridge.emit, confirm: (text) => windowApi.askOkCancel(text) });
  const opening = k.open();
  const mounted = await mountDialog(target, {
    shell: () => ({ title: "API keys", subtitle: "The keys dictation uses.", autoClosePaused: k.state.busy.get() }),
    content: () => keysTemplate(k),
  });
  await opening;
  return mounted;
}
