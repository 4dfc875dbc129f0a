// The main settings dialog: the everyday settings edited in place and the hub to the others.
import * as bridge from "../lib/bridge.js";
import { classMap, html, live, nothing, ref } from "../lib/html.js";
import { languageName } from "../lib/languages.js";
import { signal } from "../lib/reactive.js";
import { useStyle } from "../lib/dialog_style.js";
import { mountDialog } from "./shell.js";
import { AUTO_CLOSE_MS, createMainSettings } from "./main_logic.js";

// Each tone: value, face, accessible name (the face alone says nothing to a screen reader), tooltip.
export const TONES = Object.freeze([
  [0, "👔", "Formal", "Best for letters, emails, and work. Fixes grammar, punctuation, and paragraphs. It formats a subject, greeting, closing, or contact details only when you say them."],
  [1, "👕", "Everyday", "Best for everyday messages. Keeps your words relaxed but readable with light punctuation and clear paragraphs. It does not add letter sections by itself."],
  [2, "🏖️", "Informal", "Best for quick, informal messages. Uses lowercase and very little punctuation. Line breaks happen only when you clearly say them."],
  [3, "⚓", "Raw", "Raw dictation. No capitalization, punctuation, paragraph formatting, or swear-word filtering."],
]);

const PROFANITY = [
  ["allow", "On", "On: allow profanity. Swear words are preserved."],
  ["block", "Off", "Off: disallow profanity. Swear words are removed."],
  ["modify", "Mod", "Mod: modify profanity. Swear words are softened."],
];

const POSITIONS = [
  ["docked", "Docked", "Docked: bar snaps to the bottom dock/taskbar zone and stays anchored."],
  ["free", "Undocked", "Undocked: bar can be positioned freely on screen and keeps that position."],
];

// A stored device missing from the list shows no option (not the first one) until one is picked;
// the options are in place only after the element's own parts, hence the microtask.
function showDevice(select, device) {
  queueMicrotask(() => {
    const index = [...select.options].findIndex((o) => o.value === device);
    if (select.selectedIndex !== index) select.selectedIndex = index;
  });
}

/** The card for the logic `m`. */
export function mainTemplate(m) {
  const s = m.state;
  if (s.loading.get()) return html`<div class="loading">Loading…</div>`;
  const privacy = s.privacy.get();
  const radios = (name, group, choices, current, pick) =>
    html`<div class="radio-row" role="radiogroup" aria-label=${group}>
      ${choices.map(
        ([value, face, tip]) => html`<label class="radio" title=${tip}
          ><input type="radio" name=${name} .value=${value} .checked=${live(current === value)} @change=${() => pick(value)} />${face}</label
        >`,
      )}
    </div>`;
  return html`<div class="settings-card">
    ${s.setupWarning.get()
      ? html`<button type="button" class="setup-warning" title="Open the API Keys panel" @click=${() => m.openKeys()}>
          <div class="setup-warning-head">⚠ Setup required</div>
          <div class="setup-warning-text">No OpenAI API key is configured. Click to add your own key and enable dictation.</div>
        </button>`
      : nothing}
    <div class="tone-row" role="group" aria-label="Writing format">
      ${TONES.map(
        ([tone, face, name, tip]) =>
          html`<button
            type="button"
            class=${classMap({ "tone-btn": true, "tone-active": s.tone.get() === tone })}
            aria-label=${name}
            aria-pressed=${s.tone.get() === tone ? "true" : "false"}
            title=${tip}
            @click=${() => m.setTone(tone)}
          >
            ${face}
          </button>`,
      )}
    </div>
    <div class="pair">
      <button type="button" class="btn" title="Open theme customization" @click=${() => m.navigate("theme")}>Theme</button>
      <button type="button" class="btn" title="Change momentary and toggle hotkeys" @click=${() => m.navigate("hotkeys")}>Hotkeys</button>
    </div>
    <div class="row">
      <span class="row-label" title="Select which input device Quillorin uses for speech capture.">Microphone</span>
      <select
        class="mic"
        aria-label="Microphone"
        title="Choose the microphone used for dictation."
        ${ref((el) => el && showDevice(el, s.device.get()))}
        @change=${(e) => m.setDevice(e.target.value)}
      >
        <option value="" ?selected=${s.device.get() === ""}>System default</option>
        ${s.devices.get().map((d) => html`<option .value=${d} ?selected=${s.device.get() === d}>${d}</option>`)}
      </select>
    </div>
    <div class="row">
      <span class="row-label" title="Select the language you speak, or auto-detect it.">Lang In</span>
      <button type="button" class="btn lang-btn lang-in"
        aria-label=${`Input language: ${languageName(s.language.get())}`}
        title="Choose the input language used to transcribe your speech." @click=${() => m.navigate("language", "input")}>
        <span class="lang-name">${languageName(s.language.get())}</span><span class="chev">›</span>
      </button>
    </div>
    <div class="row">
      <span class="row-label" title="Select the language Quillorin inserts after optional translation.">out</span>
      <button type="button" class="btn lang-btn lang-out"
        aria-label=${`Output language: ${languageName(s.outputLanguage.get())}`}
        title="Choose the output language used for inserted text." @click=${() => m.navigate("language", "output")}>
        <span class="lang-name">${languageName(s.outputLanguage.get())}</span><span class="chev">›</span>
      </button>
    </div>
    <div class="row">
      <span class="row-label" title="Manage words that should keep exact spelling in output.">Dictionary</span>
      <button type="button" class="btn" title="Open dictionary manager to add or remove preserved words." @click=${() => m.navigate("dictionary")}>Manage words</button>
    </div>
    <div class="row">
      <span class="row-label" title="Your own OpenAI and Deepgram keys, used instead of the relay.">API keys</span>
      <button type="button" class="btn keys" title="Add, replace or clear your own OpenAI and Deepgram API keys." @click=${() => m.navigate("keys")}>Manage keys</button>
    </div>
    <div class="row">
      <span class="row-label" title="How profanity is handled in rewritten text.">Profanity</span>
      ${radios("profanity", "Profanity", PROFANITY, s.profanity.get(), m.setProfanity)}
    </div>
    <div class="row">
      <span class="row-label" title="Choose whether the bar snaps to taskbar area or can float freely.">Position</span>
      ${radios("position", "Position", POSITIONS, s.position.get(), m.setPosition)}
    </div>
    <hr class="divider" />
    <div class="pair">
      <button type="button" class="btn" title="View recent dictation history" @click=${() => m.navigate("history")}>History</button>
      <button type="button" class="btn" title="View usage stats (words, WPM, active days)" @click=${() => m.navigate("stats")}>Stats</button>
    </div>
    <div class="footer">
      <button
        type="button"
        class=${classMap({ "privacy-toggle": true, on: privacy })}
        aria-label="Toggle privacy mode"
        aria-pressed=${privacy ? "true" : "false"}
        title=${privacy ? "Privacy mode is on (Deepgram only). Click to turn off." : "Privacy mode is off. Click to turn on."}
        @click=${() => m.togglePrivacy()}
      >
        👀
      </button>
      <button type="button" class="btn" title="Open privacy and model settings" @click=${() => m.navigate("settings")}>Privacy</button>
      <button type="button" class="btn quit" title="Quit Quillorin" @click=${() => m.quit()}>Quit Quillorin</button>
      <button type="button" class="btn help" title="About Quillorin" aria-label="About Quillorin" @click=${() => m.navigate("help")}>?</button>
    </div>
    ${s.error.get() ? html`<div class="error-text">${s.error.get()}</div>` : nothing}
  </div>`;
}

export async function mount(target) {
  useStyle(target.ownerDocument);
  const m = createMainSettings({ invoke: bridge.invoke, emit: bridge.emit, listen: bridge.listen, applyTheme: () => {} });
  // Hidden behind a tool dialog the bar docked, it waits: no one can use a window they cannot see.
  const doc = target.ownerDocument;
  const hidden = signal(doc.visibilityState === "hidden");
  doc.addEventListener("visibilitychange", () => hidden.set(doc.visibilityState === "hidden"));
  const opening = m.open();
  const mounted = await mountDialog(target, {
    shell: () => ({
      title: "Settings",
      subtitle: "Dictation, theme, and app options.",
      maxHeight: 520,
      autoCloseMs: AUTO_CLOSE_MS,
      autoClosePaused: m.state.loading.get() || m.state.saving.get() || hidden.get(),
    }),
    content: () => mainTemplate(m),
  });
  globalThis.window.addEventListener("pagehide", () => m.dispose(), { once: true });
  await opening;
  return mounted;
}
