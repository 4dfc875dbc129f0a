// The hotkeys dialog: the momentary and toggle bindings, set by pressing the chord or button.
import * as bridge from "../lib/bridge.js";
import * as windowApi from "../lib/window_api.js";
import { classMap, html, nothing } from "../lib/html.js";
import { announceDialogClosed } from "../lib/dialog_helpers.js";
import { useStyle } from "../lib/dialog_style.js";
import { mountDialog } from "./shell.js";
import { NOT_SET, createHotkeysDialog } from "./hotkeys_logic.js";

const TABS = [
  ["momentary", "Momentary", "Hold to dictate"],
  ["toggle", "Toggle", "Press once to start, again to stop"],
];

export function hotkeysTemplate(h) {
  const s = h.state;
  if (s.loading.get()) return html`<div class="loading">Loading…</div>`;
  const capturing = s.capturing.get();
  const tab = s.tab.get();
  const label = s.labels[tab].get();
  return html`<div class="settings-card hotkeys-card">
    <div class="tabs" role="tablist" aria-label="Hotkey mode">
      ${TABS.map(
        ([id, name]) => html`<button
          type="button"
          role="tab"
          class=${classMap({ tab: true, selected: tab === id })}
          aria-selected=${tab === id ? "true" : "false"}
          ?disabled=${capturing}
          @click=${() => h.selectTab(id)}
        >
          ${name}
        </button>`,
      )}
    </div>
    <div class="note tab-line">${TABS.find(([id]) => id === tab)[2]}</div>
    ${capturing
      ? html`<div class="hotkey-box capturing">Press key or mouse button…</div>`
      : html`<button type="button" class="hotkey-box" title="Click to set a new hotkey" @click=${() => h.begin()}>
            <span class=${label === NOT_SET ? "not-set" : "chord"}>${label}</span>
          </button>
          <div class="note hint">Click the box to set a new hotkey.</div>`}
    ${s.error.get() ? html`<div class="error-text hotkey-error">${s.error.get()}</div>` : nothing}
    ${capturing
      ? html`<button type="button" class="btn cancel" @click=${() => h.cancel()}>Cancel</button>`
      : html`<button type="button" class="btn clear" ?disabled=${label === NOT_SET} @click=${() => h.clear()}>Clear</button>`}
  </div>`;
}

export async function mount(target) {
  useStyle(target.ownerDocument);
  const win = globalThis.window;
  const h = createHotkeysDialog({
    invoke: bridge.invoke,
    emit: bridge.emit,
    listen: bridge.listen,
    timers: { setTimeout: (f, ms) => win.setTimeout(f, ms), clearTimeout: (id) => win.clearTimeout(id) },
  });
  // Ahead of every other handler (the shell's Escape included).
  const down = (ev) => h.onKeyDown(ev);
  const up = (ev) => h.onKeyUp(ev);
  win.addEventListener("keydown", down, { capture: true });
  win.addEventListener("keyup", up, { capture: true });
  const current = windowApi.getCurrentWindow();
  const mounted = await mountDialog(target, {
    shell: () => ({
      title: "Hotkeys",
      subtitle: "Hold to dictate, or press once to toggle.",
      closeOnEscape: !h.state.capturing.get(),
      autoClosePaused: h.state.loading.get() || h.state.capturing.get(),
      onclose: async () => {
        await h.beforeClose();
        await announceDialogClosed(bridge.emit, current.label).catch(() => {});
        await current.close();
      },
    }),
    content: () => hotkeysTemplate(h),
  });
  win.addEventListener(
    "pagehide",
    () => {
      h.dispose();
      win.removeEventListener("keydown", down, { capture: true });
      win.removeEventListener("keyup", up, { capture: true });
    },
    { once: true },
  );
  // A failed opening keeps "Loading…".
  await h.open().catch(() => {});
  return mounted;
}
