// The AppConfig fields the pages read, in one table: each key with the value a page uses when the
// stored one is missing or of the wrong kind, and the reader that turns a stored value into the
// page's. This module is the pages' one reader and writer of settings: they read a loaded record
// through `readAppConfig` and save through `saveSettings` (or `saveConfigFields`), which merges
// the changed fields into a freshly loaded record, so that what another window stored meanwhile
// survives, and announces them.

import { SETTINGS_DIALOG_SAVED_EVENT } from "./events.js";
import { OUTPUT_LANGUAGES } from "./languages.js";
import { normalizeHexColor } from "./theme.js";

const OUTPUT_CODES = new Set(OUTPUT_LANGUAGES.map((e) => e.code));

/** The profiles a user can choose, in the privacy dialog's order. */
export const COMPLIANCE_PROFILES = Object.freeze([
  "us_standard",
  "us_compliance",
  "eu_residency",
  "customer_endpoint",
  "local_runtime",
  "custom",
]);

/** The profile of settings whose stored profile could not be read: no route is chosen, and in
 * privacy mode each run asks whether to use the cloud once. */
export const UNREADABLE_PROFILE = "unreadable";

/** The privacy members at their most private values: what settings that cannot be read hold. */
export const MOST_PRIVATE = Object.freeze({
  privacy_mode: true,
  share_usage_data: false,
  privacy_history_mode: "disable_local",
  privacy_compliance_profile: UNREADABLE_PROFILE,
});

// Readers: (stored value, default) -> the page's value.
export const readers = Object.freeze({
  /** Any text, the empty one included. */
  text: (v, d) => (typeof v === "string" ? v : d),
  /** Text with the white space around it removed. */
  trimmed: (v, d) => (typeof v === "string" ? v.trim() : d),
  /** Text that is not empty. */
  nonEmpty: (v, d) => (typeof v === "string" && v !== "" ? v : d),
  bool: (v, d) => (typeof v === "boolean" ? v : d),
  /** Only `true` counts; anything else is false. */
  onlyTrue: (v) => v === true,
  /** Only `false` counts; anything else is true. */
  unlessFalse: (v) => v !== false,
  integer: (v, d) => (Number.isInteger(v) ? v : d),
  /** A finite number, or null. */
  numberOrNull: (v) => (typeof v === "number" && Number.isFinite(v) ? v : null),
  /** theme_opacity: 35..100; missing, zero or not a number counts as 97. */
  opacity: (v) => {
    const n = Number(v);
    const x = v === null || v === undefined || v === "" || !Number.isFinite(n) || n === 0 ? 97 : n;
    return Math.min(100, Math.max(35, x));
  },
  /** "#rrggbb" lower-cased, or "" when the text is not such a colour. */
  hexColor: (v) => normalizeHexColor(v),
  outputLanguage: (v, d) => {
    const t = typeof v === "string" ? v.trim() : "";
    return OUTPUT_CODES.has(t) ? t : d;
  },
  oneOf: (choices) => (v, d) => (choices.includes(v) ? v : d),
});

const r = readers;

/** [key, default, reader] for every AppConfig field a page reads. */
export const APP_CONFIG_FIELDS = Object.freeze(
  [
    ["language", "en", r.text],
    ["output_language", "en", r.outputLanguage],
    ["device", "", r.text],
    ["privacy_mode", false, r.onlyTrue],
    ["share_usage_data", true, r.unlessFalse],
    ["hotkey", "Ctrl + Shift", r.text],
    ["hotkey_type", "keyboard", r.text],
    ["hotkey_value", "Ctrl + Shift", r.text],
    ["toggle_hotkey", "", r.text],
    ["toggle_hotkey_type", "keyboard", r.text],
    ["toggle_hotkey_value", "", r.text],
    ["theme_color", "#404040", r.nonEmpty],
    ["border_color", "#bababa", r.nonEmpty],
    ["font_color", "#ffffff", r.nonEmpty],
    ["viz_color", "#64beff", r.nonEmpty],
    ["theme_opacity", 97, r.opacity],
    ["toggle_color", "", r.hexColor],
    ["tone", 0, r.integer],
    ["profanity_mode", "off", r.trimmed],
    ["profanity_filter", false, r.onlyTrue],
    ["docking_behavior", "docked", r.nonEmpty],
    ["start_with_windows", false, r.onlyTrue],
    ["clear_logs_on_start", false, r.onlyTrue],
    ["check_updates_on_startup", true, r.unlessFalse],
    ["rewrite_model", "gpt-6-luna", r.text],
    ["privacy_history_mode", "keep_local", r.oneOf(["keep_local", "disable_local"])],
    ["privacy_compliance_profile", "us_standard", r.oneOf([...COMPLIANCE_PROFILES, UNREADABLE_PROFILE])],
    ["privacy_custom_deepgram_endpoint", "", r.trimmed],
    ["privacy_customer_endpoint_url", "", r.trimmed],
    ["privacy_customer_endpoint_auth", "", r.trimmed],
    ["privacy_local_runtime_enabled", true, r.bool],
    ["privacy_fallback_mode", "per_run_prompt", r.oneOf(["per_run_prompt"])],
    ["bar_x", null, r.numberOrNull],
    ["bar_y", null, r.numberOrNull],
  ].map(([key, fallback, read]) => Object.freeze({ key, default: fallback, read })),
);

/** Every field of the table read from a loaded record (null or not an object reads as empty). */
export function readAppConfig(config) {
  const c = config && typeof config === "object" ? config : {};
  const out = {};
  for (const f of APP_CONFIG_FIELDS) out[f.key] = f.read(c[f.key], f.default);
  return out;
}

/** Every field of the table at its default. */
export function appConfigDefaults() {
  return Object.fromEntries(APP_CONFIG_FIELDS.map((f) => [f.key, f.default]));
}

/** The whole stored AppConfig. Failures go to the caller. */
export function loadAppConfig(invoke) {
  return invoke("load_config");
}

/** Saves the whole AppConfig record. Failures go to the caller. */
export function saveAppConfig(invoke, config) {
  return invoke("save_config", { config });
}

/**
 * Loads the record afresh, writes `fields` over it and saves the whole record; answers what was
 * saved. Fields the caller does not name keep what is stored, whoever stored it. `fields` may be
 * a function of the freshly loaded record.
 */
export async function saveConfigFields(invoke, fields) {
  const loaded = await loadAppConfig(invoke);
  const stored = loaded && typeof loaded === "object" ? loaded : {};
  const config = { ...stored, ...(typeof fields === "function" ? fields(stored) : fields) };
  await saveAppConfig(invoke, config);
  return config;
}

/**
 * A dialog's save: saveConfigFields, then settings-dialog-saved {kind, ...announced} to every
 * window (`announced` defaults to the fields; a function gets the saved record). Answers the
 * saved record; a failed save goes to the caller and announces nothing, a failed announcement
 * changes nothing (the others read the record when they next load).
 */
export async function saveSettings(invoke, emit, kind, fields, announced = fields) {
  const saved = await saveConfigFields(invoke, fields);
  const payload = { kind, ...(typeof announced === "function" ? announced(saved) : announced) };
  await Promise.resolve()
    .then(() => announceSettingsSaved(emit, payload))
    .catch(() => {});
  return saved;
}

/** settings-dialog-saved to every window. */
export function announceSettingsSaved(emit, payload) {
  return emit(SETTINGS_DIALOG_SAVED_EVENT, payload);
}
