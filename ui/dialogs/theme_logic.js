// The theme dialog's state and behaviour, without the DOM: the presets, the colours and the
// transparency, each change saved at once over a fresh load and announced to every window.

import { signal } from "../lib/reactive.js";
import { loadAppConfig, readAppConfig, resolveToggleColor, saveSettings } from "../lib/dialog_helpers.js";
import { DEFAULT_TOGGLE_COLOR } from "../lib/theme.js";
import { serialSaver } from "../lib/settings_save.js";

const preset = (id, name, bg, border, text, meter, toggle) => Object.freeze({ id, name, bg, border, text, meter, toggle });

export const THEME_PRESETS = Object.freeze([
  preset("charcoal", "Charcoal", "#404040", "#bababa", "#ffffff", "#64beff", ""),
  preset("paper", "Paper", "#f5f1e8", "#c4b8a4", "#2f2a22", "#2563eb", "#dc2626"),
  preset("midnight", "Midnight", "#0f172a", "#334155", "#f8fafc", "#38bdf8", "#22d3ee"),
  preset("sky", "Sky", "#e8f2fb", "#9fc3dd", "#14324a", "#0284c7", "#e11d48"),
  preset("forest", "Forest", "#10231b", "#3f6b52", "#ecfdf5", "#34d399", "#f59e0b"),
  preset("mint", "Mint", "#eaf6ef", "#a3cbb6", "#163b2a", "#059669", "#ea580c"),
  preset("slate", "Slate", "#1f2937", "#64748b", "#f8fafc", "#60a5fa", "#f97316"),
  preset("rosewood", "Rosewood", "#2d171d", "#8b4b5a", "#fff7f8", "#fb7185", "#fbbf24"),
  preset("neon-rave", "Neon", "#0a0018", "#ff00d4", "#f5f0ff", "#00ffb3", "#ff3d00"),
  preset("toxic-lime", "Toxic", "#04120a", "#a6ff00", "#f2fff5", "#ff00a8", "#00e5ff"),
  preset("aurora", "Aurora", "#061a22", "#20d3c2", "#edfffe", "#a3ff12", "#ff4ecd"),
  preset("arcade", "Arcade", "#11102d", "#6d5cff", "#f7f5ff", "#00e5ff", "#ffca28"),
]);

/** deps: invoke, emit, applyTheme(config, resolvedToggleColor), close() */
export function createThemeDialog(deps) {
  const { invoke, emit } = deps;
  const s = {
    bg: signal("#404040"),
    border: signal("#bababa"),
    text: signal("#ffffff"),
    meter: signal("#64beff"),
    opacity: signal(97),
    opacityShown: signal(97),
    toggleStored: signal(""),
    toggleResolved: signal(DEFAULT_TOGGLE_COLOR),
    loading: signal(true),
    pickerOpen: signal(false),
  };
  let record = null;

  async function open() {
    const config = await loadAppConfig(invoke);
    record = config && typeof config === "object" ? config : {};
    const v = readAppConfig(record);
    s.bg.set(v.theme_color);
    s.border.set(v.border_color);
    s.text.set(v.font_color);
    s.meter.set(v.viz_color);
    s.opacity.set(v.theme_opacity);
    s.opacityShown.set(v.theme_opacity);
    s.toggleStored.set(v.toggle_color);
    s.toggleResolved.set(await resolveToggleColor(invoke, record));
    deps.applyTheme(v, s.toggleResolved.peek());
    s.loading.set(false);
  }

  async function writeOnce() {
    try {
      const fields = {
        theme_color: s.bg.peek(),
        border_color: s.border.peek(),
        font_color: s.text.peek(),
        viz_color: s.meter.peek(),
        theme_opacity: s.opacity.peek(),
        toggle_color: s.toggleStored.peek(),
      };
      const resolved = s.toggleResolved.peek();
      record = await saveSettings(invoke, emit, "theme", fields, { ...fields, resolved_toggle_color: resolved });
      deps.applyTheme(readAppConfig(record), resolved);
    } catch {
      // the values stay as chosen; the next change saves them all again
    }
  }
  const saveSerial = serialSaver(writeOnce);
  const save = () => (record ? saveSerial() : Promise.resolve());

  async function systemColour() {
    s.toggleStored.set("");
    s.toggleResolved.set(record ? await resolveToggleColor(invoke, { ...record, toggle_color: "" }) : DEFAULT_TOGGLE_COLOR);
  }

  async function applyPreset(p) {
    s.bg.set(p.bg);
    s.border.set(p.border);
    s.text.set(p.text);
    s.meter.set(p.meter);
    if (p.toggle) {
      s.toggleStored.set(p.toggle);
      s.toggleResolved.set(p.toggle);
    } else {
      await systemColour();
    }
    return save();
  }

  const COLOURS = { bg: s.bg, border: s.border, text: s.text, meter: s.meter };

  return {
    state: s,
    open,
    save,
    /** Whether preset `p` is the one in use. */
    isActive(p) {
      if (s.bg.get() !== p.bg || s.border.get() !== p.border || s.text.get() !== p.text || s.meter.get() !== p.meter) return false;
      return p.toggle ? s.toggleResolved.get() === p.toggle : s.toggleStored.get() === "";
    },
    applyPreset,
    reset: () => applyPreset(THEME_PRESETS[0]),
    pickerFocus: (open) => s.pickerOpen.set(open),
    setColour(which, value) {
      s.pickerOpen.set(false);
      COLOURS[which].set(value);
      return save();
    },
    setToggle(value) {
      s.pickerOpen.set(false);
      s.toggleStored.set(value);
      s.toggleResolved.set(value);
      return save();
    },
    async system() {
      await systemColour();
      return save();
    },
    /** The slider moved: shown only. */
    slide: (value) => s.opacityShown.set(value),
    /** The slider released: stored. */
    release(value) {
      s.opacityShown.set(value);
      s.opacity.set(value);
      return save();
    },
    async saveAndClose() {
      await save();
      await deps.close();
    },
  };
}
