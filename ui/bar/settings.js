// The bar's own copy of the settings: derived from AppConfig at start-up, kept in step with the
// dialogs' announcements, and written back merged into the stored record.

import { canonicalRewriteModel } from "./rewrite_health.js";
import {
  APP_CONFIG_FIELDS,
  COMPLIANCE_PROFILES,
  MOST_PRIVATE,
  appConfigDefaults,
  readAppConfig,
  saveConfigFields,
} from "../lib/config_fields.js";
import { DEFAULT_TOGGLE_COLOR, resolveToggleColor } from "../lib/theme.js";

export { COMPLIANCE_PROFILES };

/**
 * Used when load_config fails: the table's defaults with every privacy member at its most
 * private value (the bar keeps dictation off meanwhile and shares no usage data). Its tone is 1,
 * where the backend's default is 0.
 */
export const FALLBACK_CONFIG = Object.freeze({ ...appConfigDefaults(), ...MOST_PRIVATE, tone: 1 });

const PROFANITY_FROM_MODE = Object.freeze({ on: "block", off: "allow", mod: "modify" });
export const PROFANITY_TO_MODE = Object.freeze({ allow: "off", block: "on", modify: "mod" });
const LEGACY_TONES = Object.freeze({ 4: 1, 5: 2, 6: 0 });
const MOUSE_WORDS = ["mouse 4", "mouse4", "xbutton1", "mouse 5", "mouse5", "xbutton2", "middle mouse", "mouse middle"];
const MOUSE_LABELS = Object.freeze({ middle: "Middle Mouse", mouse5: "Mouse 5", mouse4: "Mouse 4" });

const present = (v) => v !== undefined && v !== null;
const str = (v) => (typeof v === "string" ? v : "");

/** The bar's name of an AppConfig field: its key in camelCase (privacy_mode → privacyMode). */
export const barName = (key) => key.replace(/_([a-z0-9])/g, (_, c) => c.toUpperCase());

// The table's fields the bar holds in another form: the two bindings (`momentary`, `toggle`) and
// the profanity choice (`profanity`).
const HELD_OTHERWISE = new Set([
  "hotkey",
  "hotkey_type",
  "hotkey_value",
  "toggle_hotkey",
  "toggle_hotkey_type",
  "toggle_hotkey_value",
  "profanity_mode",
  "profanity_filter",
]);

/**
 * The bar settings of a stored record: every other field of the table as it reads it, under the
 * bar's name; then what the bar derives or keeps beside them. `device` is what recordings use
 * (empty for the system default), `storedDevice` what the settings hold.
 */
function barSettingsOf(config) {
  const c = readAppConfig(config);
  const s = {};
  for (const { key } of APP_CONFIG_FIELDS) if (!HELD_OTHERWISE.has(key)) s[barName(key)] = c[key];
  return Object.assign(s, {
    storedDevice: c.device,
    momentary: hotkeyFromConfig(config ?? {}, "momentary"),
    toggle: hotkeyFromConfig(config ?? {}, "toggle"),
    registeredLabels: { momentary: "", toggle: "" },
    resolvedToggleColor: DEFAULT_TOGGLE_COLOR,
    profanity: PROFANITY_FROM_MODE[c.profanity_mode.toLowerCase()] ?? (c.profanity_filter ? "block" : "allow"),
    rewriteModel: canonicalRewriteModel(config?.rewrite_model),
  });
}

// The colours of the theme (its opacity and the record button's colour aside).
const THEME_COLORS = ["theme_color", "border_color", "font_color", "viz_color"];

/** The theme fields of the bar settings as AppConfig names them (what the theme variables read). */
export function themeConfig(s) {
  return Object.fromEntries([...THEME_COLORS, "theme_opacity"].map((key) => [key, s[barName(key)]]));
}

/** Takes the payload's fields `keys` that hold a value of JSON type `type`, under the bar's names. */
function take(s, p, type, keys) {
  for (const key of keys) if (typeof p[key] === type) s[barName(key)] = p[key];
}

/** The initial bar settings, in force until the configuration has loaded: the table's defaults. */
export function initialBarSettings() {
  return barSettingsOf({});
}

/** A mouse-button name from free text: "middle", "mouse5" or "mouse4". */
function mouseButton(text) {
  const t = str(text).trim().toLowerCase();
  if (t === "middle" || t === "middle mouse" || t === "mouse middle") return "middle";
  if (t === "mouse5" || t === "mouse 5" || t === "xbutton2") return "mouse5";
  return "mouse4";
}

/** The momentary or toggle binding from AppConfig, with the legacy label fields taken into account. */
export function hotkeyFromConfig(config, target) {
  const momentary = target === "momentary";
  const legacy = config[momentary ? "hotkey" : "toggle_hotkey"];
  const typeField = config[momentary ? "hotkey_type" : "toggle_hotkey_type"];
  const valueField = config[momentary ? "hotkey_value" : "toggle_hotkey_value"];
  const fallback = momentary ? "Ctrl + Shift" : "";
  const value = str(present(valueField) ? valueField : present(legacy) ? legacy : fallback).trim();
  const legacyLower = str(legacy).toLowerCase();
  const type =
    typeField === "mouse" || (!str(typeField) && value !== "" && MOUSE_WORDS.some((w) => legacyLower.includes(w)))
      ? "mouse"
      : "keyboard";
  const buttonSource = present(valueField) ? valueField : present(legacy) ? legacy : momentary ? "mouse4" : "";
  const button = mouseButton(buttonSource);
  return {
    type,
    keyboard: value,
    button,
    localLabel: type === "mouse" ? MOUSE_LABELS[button] : value,
  };
}

/**
 * The bar settings from a loaded AppConfig, in the order the start-up takes them.
 *   devices          names from list_input_devices
 *   log              logActivity
 *   onShareUsage()   awaited when usage data may be shared (the telemetry identity)
 *   accentColor()    get_system_accent_color
 */
export async function deriveBarSettings(config, { devices = [], log = () => {}, onShareUsage = async () => {}, accentColor = async () => null } = {}) {
  const s = barSettingsOf(config);
  if (s.device && !devices.includes(s.device)) {
    // An unplugged microphone: record from the default now, keep the user's choice stored.
    log("warn", "audio", `saved_device_missing name=${s.device} fallback=system_default`);
    s.device = "";
  }
  if (s.shareUsageData) {
    try {
      await onShareUsage();
    } catch {
      // telemetry is optional
    }
  }
  s.resolvedToggleColor = await resolveToggleColor(s.toggleColor, accentColor);
  if (LEGACY_TONES[s.tone] !== undefined) {
    s.tone = LEGACY_TONES[s.tone];
    s.profanity = "allow";
  }
  return s;
}

/** The hotkey value sent to register_hotkey and saved: the button for mouse, else the chord. */
export const hotkeyValue = (binding) => (binding.type === "mouse" ? binding.button : binding.keyboard);

/**
 * The fields the bar owns in a freshly loaded record: its position, and a legacy tone the record
 * still holds in its current form (the start-up reads it that way).
 */
export function barConfigFields(s, stored = {}) {
  const fields = { bar_x: s.barX, bar_y: s.barY };
  const legacy = LEGACY_TONES[stored?.tone];
  if (legacy !== undefined) Object.assign(fields, { tone: legacy, profanity_mode: PROFANITY_TO_MODE.allow });
  return fields;
}

/**
 * Writes the bar's own fields over a freshly loaded record, so every other field keeps what was
 * stored, a dialog's save that the bar has not heard of yet included. A failure (of the load or
 * the save) goes to the caller.
 */
export async function saveBarConfig(invoke, s) {
  await saveConfigFields(invoke, (stored) => barConfigFields(s, stored));
}

/** Registered labels: the enabled binding's label, else empty; a failed query keeps the local label. */
export async function refreshRegisteredLabels(invoke, s) {
  const one = async (target) => {
    try {
      const state = await invoke("get_registered_hotkey_state", { target });
      return state?.enabled ? str(state.hotkey_label).trim() : "";
    } catch {
      return s[target].localLabel;
    }
  };
  const [momentary, toggle] = await Promise.all([one("momentary"), one("toggle")]);
  s.registeredLabels = { momentary, toggle };
}

/**
 * Applies a settings-dialog-saved payload to the bar settings. Only fields of the expected JSON
 * type are taken. hooks: log, resetRewriteHealth, redock (docking became "docked"),
 * themeChanged, forgetTelemetry, fetchTelemetry, invoke (for the hotkeys kind).
 */
export async function applySavedSettings(s, p, hooks = {}) {
  const h = {
    log: () => {},
    resetRewriteHealth: () => {},
    redock: () => {},
    themeChanged: () => {},
    forgetTelemetry: () => {},
    fetchTelemetry: () => {},
    invoke: async () => {
      throw "unavailable";
    },
    ...hooks,
  };
  if (!p || typeof p !== "object") return;
  const isStr = (k) => typeof p[k] === "string";
  const isBool = (k) => typeof p[k] === "boolean";
  switch (p.kind) {
    case "main": {
      take(s, p, "number", ["tone"]);
      if (isStr("profanity_mode")) s.profanity = PROFANITY_FROM_MODE[p.profanity_mode] ?? "allow";
      if (isStr("device")) s.storedDevice = p.device;
      take(s, p, "string", ["device", "language", "output_language"]);
      if (isBool("privacy_mode") && p.privacy_mode !== s.privacyMode) {
        s.privacyMode = p.privacy_mode;
        h.resetRewriteHealth();
        h.log("info", "privacy", `privacy_mode=${p.privacy_mode} source=main_settings`);
      }
      if (p.docking_behavior === "docked" || p.docking_behavior === "free") {
        const was = s.dockingBehavior;
        s.dockingBehavior = p.docking_behavior;
        if (p.docking_behavior === "docked" && was !== "docked") await h.redock();
      }
      return;
    }
    case "language":
      if (isStr("input")) s.language = p.input;
      if (isStr("output")) s.outputLanguage = p.output;
      return;
    case "theme":
      take(s, p, "string", [...THEME_COLORS, "toggle_color", "resolved_toggle_color"]);
      if (typeof p.theme_opacity === "number") s.themeOpacity = Math.min(100, Math.max(35, p.theme_opacity));
      h.themeChanged();
      return;
    case "hotkeys":
      try {
        // The same reading of the stored bindings as at start-up.
        const config = (await h.invoke("load_config")) ?? {};
        for (const target of ["momentary", "toggle"]) s[target] = hotkeyFromConfig(config, target);
        await refreshRegisteredLabels(h.invoke, s);
      } catch {
        // the dialog has registered the hotkeys; the labels catch up at the next change
      }
      return;
    case "settings": {
      take(s, p, "boolean", ["privacy_mode"]);
      if (isBool("share_usage_data") && p.share_usage_data !== s.shareUsageData) {
        s.shareUsageData = p.share_usage_data;
        if (p.share_usage_data) h.fetchTelemetry();
        else h.forgetTelemetry();
      }
      take(s, p, "string", [
        "privacy_compliance_profile",
        "privacy_custom_deepgram_endpoint",
        "privacy_customer_endpoint_url",
        "privacy_customer_endpoint_auth",
      ]);
      if (p.privacy_history_mode === "disable_local" || p.privacy_history_mode === "keep_local") s.privacyHistoryMode = p.privacy_history_mode;
      take(s, p, "boolean", ["privacy_local_runtime_enabled"]);
      if (p.privacy_fallback_mode === "per_run_prompt") s.privacyFallbackMode = "per_run_prompt";
      if (isStr("rewrite_model")) s.rewriteModel = canonicalRewriteModel(p.rewrite_model);
      h.resetRewriteHealth();
      const none = (v) => (v ? v : "none");
      h.log(
        "info",
        "privacy",
        `privacy_mode=${s.privacyMode} privacy_compliance_profile=${s.privacyComplianceProfile} privacy_history_mode=${s.privacyHistoryMode} ` +
          `privacy_fallback_mode=${s.privacyFallbackMode} privacy_custom_deepgram_endpoint=${none(s.privacyCustomDeepgramEndpoint)} ` +
          `privacy_customer_endpoint_url=${none(s.privacyCustomerEndpointUrl)} privacy_local_runtime_enabled=${s.privacyLocalRuntimeEnabled}`,
      );
      return;
    }
    case "help":
      take(s, p, "boolean", ["check_updates_on_startup", "start_with_windows"]);
      return;
    default:
  }
}
