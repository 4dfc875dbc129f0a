// The bar's own copy of the settings: derived from AppConfig at start-up, kept in step with the
// dialogs' announcements, and written back merged into the stored record.

import { canonicalRewriteModel } from "./rewrite_health.js";
import { COMPLIANCE_PROFILES, MOST_PRIVATE, appConfigDefaults, readAppConfig, saveConfigFields } from "../lib/config_fields.js";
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

/** The bar settings of a stored record as the table reads it; nothing asked of the backend. */
function barSettingsOf(config) {
  const c = readAppConfig(config);
  return {
    language: c.language,
    outputLanguage: c.output_language,
    device: c.device, // what recordings use: empty for the system default
    storedDevice: c.device, // what the settings hold
    privacyMode: c.privacy_mode,
    shareUsageData: c.share_usage_data,
    momentary: hotkeyFromConfig(config ?? {}, "momentary"),
    toggle: hotkeyFromConfig(config ?? {}, "toggle"),
    registeredLabels: { momentary: "", toggle: "" },
    themeColor: c.theme_color,
    borderColor: c.border_color,
    fontColor: c.font_color,
    vizColor: c.viz_color,
    opacity: c.theme_opacity,
    toggleColor: c.toggle_color,
    resolvedToggleColor: DEFAULT_TOGGLE_COLOR,
    tone: c.tone,
    profanity: PROFANITY_FROM_MODE[c.profanity_mode.toLowerCase()] ?? (c.profanity_filter ? "block" : "allow"),
    dockingMode: c.docking_behavior,
    startWithWindows: c.start_with_windows,
    clearLogsOnStart: c.clear_logs_on_start,
    checkUpdatesOnStart: c.check_updates_on_startup,
    rewriteModel: canonicalRewriteModel(config?.rewrite_model),
    historyMode: c.privacy_history_mode,
    complianceProfile: c.privacy_compliance_profile,
    customDeepgramEndpoint: c.privacy_custom_deepgram_endpoint,
    customerEndpointUrl: c.privacy_customer_endpoint_url,
    customerEndpointAuth: c.privacy_customer_endpoint_auth,
    localRuntimeEnabled: c.privacy_local_runtime_enabled,
    fallbackMode: "per_run_prompt",
    barX: c.bar_x,
    barY: c.bar_y,
  };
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
      if (typeof p.tone === "number") s.tone = p.tone;
      if (isStr("profanity_mode")) s.profanity = PROFANITY_FROM_MODE[p.profanity_mode] ?? "allow";
      if (isStr("device")) {
        s.device = p.device;
        s.storedDevice = p.device;
      }
      if (isStr("language")) s.language = p.language;
      if (isStr("output_language")) s.outputLanguage = p.output_language;
      if (isBool("privacy_mode") && p.privacy_mode !== s.privacyMode) {
        s.privacyMode = p.privacy_mode;
        h.resetRewriteHealth();
        h.log("info", "privacy", `privacy_mode=${p.privacy_mode} source=main_settings`);
      }
      if (p.docking_behavior === "docked" || p.docking_behavior === "free") {
        const was = s.dockingMode;
        s.dockingMode = p.docking_behavior;
        if (p.docking_behavior === "docked" && was !== "docked") await h.redock();
      }
      return;
    }
    case "language":
      if (isStr("input")) s.language = p.input;
      if (isStr("output")) s.outputLanguage = p.output;
      return;
    case "theme":
      if (isStr("theme_color")) s.themeColor = p.theme_color;
      if (isStr("border_color")) s.borderColor = p.border_color;
      if (isStr("font_color")) s.fontColor = p.font_color;
      if (isStr("viz_color")) s.vizColor = p.viz_color;
      if (typeof p.theme_opacity === "number") s.opacity = Math.min(100, Math.max(35, p.theme_opacity));
      if (isStr("toggle_color")) s.toggleColor = p.toggle_color;
      if (isStr("resolved_toggle_color")) s.resolvedToggleColor = p.resolved_toggle_color;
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
      if (isBool("privacy_mode")) s.privacyMode = p.privacy_mode;
      if (isBool("share_usage_data") && p.share_usage_data !== s.shareUsageData) {
        s.shareUsageData = p.share_usage_data;
        if (p.share_usage_data) h.fetchTelemetry();
        else h.forgetTelemetry();
      }
      if (isStr("privacy_compliance_profile")) s.complianceProfile = p.privacy_compliance_profile;
      if (p.privacy_history_mode === "disable_local" || p.privacy_history_mode === "keep_local") s.historyMode = p.privacy_history_mode;
      if (isStr("privacy_custom_deepgram_endpoint")) s.customDeepgramEndpoint = p.privacy_custom_deepgram_endpoint;
      if (isStr("privacy_customer_endpoint_url")) s.customerEndpointUrl = p.privacy_customer_endpoint_url;
      if (isStr("privacy_customer_endpoint_auth")) s.customerEndpointAuth = p.privacy_customer_endpoint_auth;
      if (isBool("privacy_local_runtime_enabled")) s.localRuntimeEnabled = p.privacy_local_runtime_enabled;
      if (p.privacy_fallback_mode === "per_run_prompt") s.fallbackMode = "per_run_prompt";
      if (isStr("rewrite_model")) s.rewriteModel = canonicalRewriteModel(p.rewrite_model);
      h.resetRewriteHealth();
      const none = (v) => (v ? v : "none");
      h.log(
        "info",
        "privacy",
        `privacy_mode=${s.privacyMode} privacy_compliance_profile=${s.complianceProfile} privacy_history_mode=${s.historyMode} ` +
          `privacy_fallback_mode=${s.fallbackMode} privacy_custom_deepgram_endpoint=${none(s.customDeepgramEndpoint)} ` +
          `privacy_customer_endpoint_url=${none(s.customerEndpointUrl)} privacy_local_runtime_enabled=${s.localRuntimeEnabled}`,
      );
      return;
    }
    case "help":
      if (isBool("check_updates_on_startup")) s.checkUpdatesOnStart = p.check_updates_on_startup;
      if (isBool("start_with_windows")) s.startWithWindows = p.start_with_windows;
      return;
    default:
  }
}
