// The theme dialog: twelve presets, the transparency and each colour, saved at once.
import * as bridge from "../lib/bridge.js";
import { classMap, html, live, ref } from "../lib/html.js";
import { applyThemeVariables } from "../lib/dialog_helpers.js";
import { useStyle } from "../lib/dialog_style.js";
import { mountDialog } from "./shell.js";
import { THEME_PRESETS, createThemeDialog } from "./theme_logic.js";

const COLOUR_ROWS = [
  ["bg", "Background", "Background colour"],
  ["border", "Border & glow", "Border and glow colour"],
  ["text", "Text", "Text colour"],
  ["meter", "Level meter", "Level meter colour"],
];

// Dots take their colour through the CSSOM: the pages' policy blocks style attributes.
const colourRef = (colour) => ref((el) => el && el.style.setProperty("background", colour));
const dot = (colour) => html`<span class="dot" ${colourRef(colour)}></span>`;

export function themeTemplate(t) {
  const s = t.state;
  if (s.loading.get()) return html`<div class="loading">Loading…</div>`;
  const resolved = s.toggleResolved.get();
  return html`<div class="settings-card theme-card">
    <div class="preset-grid">
      ${THEME_PRESETS.map(
        (p) => html`<button
          type="button"
          class=${classMap({ preset: true, active: t.isActive(p) })}
          data-preset=${p.id}
          title=${`Apply the ${p.name} palette`}
          @click=${() => t.applyPreset(p)}
        >
          <span class="dots">${dot(p.bg)}${dot(p.border)}${dot(p.text)}${dot(p.meter)}${dot(p.toggle || resolved)}</span>
          <span class="preset-name">${p.name}</span>
        </button>`,
      )}
    </div>
    <div class="colour-row">
      <span>Transparency</span>
      <span class="slider-wrap">
        <input
          class="opacity"
          type="range"
          min="35"
          max="100"
          step="1"
          aria-label="Theme background transparency"
          .value=${live(String(s.opacityShown.get()))}
          @input=${(e) => t.slide(Number(e.target.value))}
          @change=${(e) => t.release(Number(e.target.value))}
        />
        <span class="opacity-value">${s.opacityShown.get()}%</span>
      </span>
    </div>
    ${COLOUR_ROWS.map(
      ([which, label, aria]) => html`<div class="colour-row">
        <span>${label}</span>
        <span class="colour-wrap">
          <input
            class="swatch"
            type="color"
            data-colour=${which}
            aria-label=${aria}
            .value=${live(s[which].get().toLowerCase())}
            @focus=${() => t.pickerFocus(true)}
            @blur=${() => t.pickerFocus(false)}
            @change=${(e) => t.setColour(which, e.target.value)}
          />
          <code class="hex">${s[which].get()}</code>
        </span>
      </div>`,
    )}
    <div class="colour-row">
      <span>Record button</span>
      <span class="colour-wrap">
        <input
          class="swatch"
          type="color"
          data-colour="toggle"
          aria-label="Record button colour"
          .value=${live(resolved)}
          @focus=${() => t.pickerFocus(true)}
          @blur=${() => t.pickerFocus(false)}
          @change=${(e) => t.setToggle(e.target.value)}
        />
        <button type="button" class="btn system" @click=${() => t.system()}>System</button>
      </span>
    </div>
    <div class="pair">
      <button type="button" class="btn reset" @click=${() => t.reset()}>Reset to default</button>
      <button type="button" class="btn save" @click=${() => t.saveAndClose()}>Save</button>
    </div>
  </div>`;
}

export async function mount(target) {
  useStyle(target.ownerDocument);
  const root = target.ownerDocument.documentElement;
  let mounted = null;
  const t = createThemeDialog({
    invoke: bridge.invoke,
    emit: bridge.emit,
    applyTheme: (config, colour) => applyThemeVariables(root, config, colour),
    close: () => mounted?.logic.close(),
  });
  mounted = await mountDialog(target, {
    shell: () => ({
      title: "Theme customization",
      subtitle: "Pick a preset or tune each colour.",
      maxHeight: 480,
      autoClosePaused: t.state.loading.get() || t.state.pickerOpen.get(),
    }),
    content: () => themeTemplate(t),
  });
  // A failed opening keeps "Loading…".
  await t.open().catch(() => {});
  return mounted;
}
