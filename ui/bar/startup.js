// The bar's start-up: bring the hidden window on screen, wire the events, load devices,
// dictionary and settings, register both hotkeys, check the keys, then open the settings or run
// the update check. A failing optional stage is logged and skipped; any other failure docks and
// shows the bar anyway and tells the user (the recovery routine).

import { errorText } from "./status.js";
import { deriveBarSettings, FALLBACK_CONFIG, hotkeyValue, refreshRegisteredLabels } from "./settings.js";
import { isPrivateProfile } from "./text.js";
import { UNREADABLE_PROFILE } from "../lib/config_fields.js";

export const DEEPGRAM_US_HOST = "api.deepgram.com";
export const DEEPGRAM_EU_HOST = "api.eu.deepgram.com";

/** The type written in start-up log lines: an error's name, else the kind of value ("string"). */
export function errorType(e) {
  if (e !== null && typeof e === "object" && typeof e.name === "string" && e.name) return e.name;
  return typeof e;
}

/** Where speech goes, as the fingerprint line names it. */
export function deepgramEndpointLabel(s) {
  switch (s.privacyComplianceProfile) {
    case "custom":
      return s.privacyCustomDeepgramEndpoint || "custom_unset";
    case "customer_endpoint":
      return s.privacyCustomerEndpointUrl || "customer_unset";
    case "eu_residency":
      return DEEPGRAM_EU_HOST;
    case "local_runtime":
      return "127.0.0.1:8710";
    case UNREADABLE_PROFILE:
      return "none";
    default:
      return DEEPGRAM_US_HOST;
  }
}

class StageFailure {
  constructor(stage, cause) {
    this.stage = stage;
    this.cause = cause;
  }
}

/**
 * Runs the start-up once.
 *   invoke, listen(event, handler), log                 bridge and logActivity
 *   status, health, dictation                           the bar's logic objects
 *   bar                                                 {settings} — replaced when loaded
 *   markSettingsReady()                                 hotkey presses start dictations from now on
 *   markSettingsUnavailable()                           the settings could not be loaded: presses
 *                                                       stay ignored and the bar says so
 *   window      {adoptAndDock(), setGeometryReady(), setFallbackSize(), show(), setAlwaysOnTop(),
 *                refreshMonitor(), afterMonitorRefresh(), subscribeGeometry(), placeFree(x, y),
 *                dockBar(), appVersion()}
 *   dialogs     {subscribe(), openSettings()}
 *   telemetry   {fetchIdentity()}
 *   updater     {subscribe(), startupCheck(), startPeriodic()}
 */
export async function runBarStartup(deps) {
  const { invoke, listen, log, status, health, dictation, bar } = deps;
  const noop = async () => {};
  const win = { adoptAndDock: noop, setGeometryReady: noop, setFallbackSize: noop, show: noop, setAlwaysOnTop: noop,
    refreshMonitor: noop, afterMonitorRefresh: noop, subscribeGeometry: noop, placeFree: noop, dockBar: noop,
    appVersion: async () => "", ...deps.window };
  const dialogs = { subscribe: noop, openSettings: noop, ...deps.dialogs };
  const telemetry = { fetchIdentity: noop, ...deps.telemetry };
  const updater = { subscribe: noop, startupCheck: noop, startPeriodic: noop, ...deps.updater };
  const markSettingsReady = deps.markSettingsReady ?? (() => {});
  const markSettingsUnavailable = deps.markSettingsUnavailable ?? (() => {});
  let settingsLoaded = false;
  let devices = [];

  // `config` null: the settings could not be loaded. The bar then takes the fallback, whose
  // privacy members are the most private ones, and keeps dictation off: it never dictates on
  // settings that may be less private than the user's file.
  async function adoptSettings(config) {
    const s = await deriveBarSettings(config ?? FALLBACK_CONFIG, {
      devices: Array.isArray(devices) ? devices : [],
      log,
      onShareUsage: () => telemetry.fetchIdentity(),
      accentColor: () => invoke("get_system_accent_color"),
    });
    bar.settings = s;
    health.resetRewriteHealth();
    settingsLoaded = true;
    if (config) {
      markSettingsReady();
    } else {
      markSettingsUnavailable();
    }
    return s;
  }

  // A start-up that broke before the settings loaded still dictates with the stored ones, never
  // with defaults that may undo the user's privacy choices; without them dictation stays off.
  async function recoverSettings() {
    if (settingsLoaded) return;
    let config = null;
    try {
      config = await invoke("load_config");
    } catch (e) {
      log("error", "startup", `startup_settings_unavailable error_type=${errorType(e)}`);
    }
    try {
      await adoptSettings(config);
    } catch {
      markSettingsUnavailable();
    }
  }

  async function initialWindow(recovery) {
    try {
      await win.adoptAndDock();
    } catch (e) {
      await win.setGeometryReady();
      try {
        await win.setFallbackSize();
      } catch {
        // the window keeps its size
      }
      log("error", "startup", `startup_geometry_fallback error_type=${errorType(e)}`);
    }
    if (recovery) {
      status.showStatus("Startup issue. Check logs.", 8000);
      log("error", "startup", `startup_recovered stage=${recovery.stage} error_type=${errorType(recovery.cause)}`);
    }
    try {
      await win.show();
      log("info", "startup", `startup_window_shown state=${recovery ? "recovered" : "ready"}`);
    } catch (e) {
      log("error", "startup", `startup_show_failed error_type=${errorType(e)}`);
      return;
    }
    try {
      await win.setAlwaysOnTop();
    } catch (e) {
      log("warn", "startup", `startup_always_on_top_failed error_type=${errorType(e)}`);
    }
  }

  const stage = async (name, fn) => {
    try {
      return await fn();
    } catch (e) {
      throw e instanceof StageFailure ? e : new StageFailure(name, e);
    }
  };
  const optional = async (name, fn, fallback) => {
    try {
      return await fn();
    } catch (e) {
      log(name === "config" ? "error" : "warn", "startup", `startup_optional_failed stage=${name} error_type=${errorType(e)}`);
      return typeof fallback === "function" ? fallback(e) : fallback;
    }
  };

  try {
    await stage("initial_window", () => initialWindow(null));

    await stage("event_subscriptions", async () => {
      await listen("hotkey-pressed", () => dictation.handleHotkeyPressed());
      await listen("hotkey-released", () => dictation.runDictationPipeline());
      await listen("hotkey-cancel", () => dictation.cancelDictation());
      await listen("hotkey-toggle", () => dictation.onToggleHotkey());
      // The hotkeys dialog handles the capture events; the bar only keeps them from piling up.
      await listen("hotkey-mouse-captured", () => {});
      await listen("hotkey-keyboard-captured", () => {});
      await listen("hotkey-capture-cancelled", () => {});
      await listen("settings-dialog-saved", (ev) => deps.onSettingsSaved?.(ev.payload));
      await listen("settings-dialog-closed", () => {});
      await dialogs.subscribe();
      await updater.subscribe();
      Promise.resolve()
        .then(() => invoke("set_no_activate", { noActivate: true }))
        .catch(() => {});
      await win.subscribeGeometry();
    });

    const version = await stage("app_version", async () => {
      try {
        return String((await win.appVersion()) ?? "");
      } catch {
        return "";
      }
    });

    await stage("monitor_refresh", async () => {
      await win.refreshMonitor();
      await win.setGeometryReady();
      await win.afterMonitorRefresh();
    });

    devices = await optional("input_devices", () => invoke("list_input_devices"), []);
    await optional("dictionary", () => invoke("load_dictionary"), []);
    const config = await optional("config", () => invoke("load_config"), null);
    const s = await stage("config", () => adoptSettings(config));

    if (s.clearLogsOnStart) {
      try {
        await invoke("clear_activity_logs");
      } catch {
        // the old log stays
      }
    }

    let fingerprint = "unknown";
    try {
      fingerprint = String(await invoke("get_build_fingerprint"));
    } catch {
      // "unknown"
    }
    log(
      "info",
      "runtime",
      `startup_fingerprint version=${version || "unknown"} build_id=${fingerprint} rewrite_timeout_mode=backend_only ` +
        `rewrite_effective_model=${s.privacyMode ? "none" : s.rewriteModel} privacy_compliance_profile=${s.privacyComplianceProfile} ` +
        `privacy_history_mode=${s.privacyHistoryMode} privacy_fallback_mode=${s.privacyFallbackMode} deepgram_endpoint=${deepgramEndpointLabel(s)}`,
    );

    if (s.privacyMode && isPrivateProfile(s.privacyComplianceProfile)) {
      try {
        const r = await invoke("validate_private_route");
        log(
          r?.ok ? "info" : "warn",
          "privacy",
          `privacy_startup_health ok=${r?.ok} profile=${r?.profile} route=${r?.route} details=${r?.details}`,
        );
      } catch (e) {
        log("warn", "privacy", `privacy_startup_health_failed err=${errorText(e)}`);
      }
    }

    try {
      s.startWithWindows = (await invoke("get_start_with_windows")) === true;
    } catch {
      // the stored value stays
    }

    await optional("momentary_hotkey", () =>
      invoke("register_hotkey", { target: "momentary", hotkeyType: s.momentary.type, hotkeyValue: hotkeyValue(s.momentary) }),
    );
    await optional("toggle_hotkey", () =>
      invoke("register_hotkey", { target: "toggle", hotkeyType: s.toggle.type, hotkeyValue: hotkeyValue(s.toggle) }),
    );
    await refreshRegisteredLabels(invoke, s);

    try {
      if (s.dockingBehavior === "free" && s.barX !== null && s.barY !== null) await win.placeFree(s.barX, s.barY);
      else await win.dockBar();
    } catch {
      // the next geometry update places the bar
    }

    const setup = await optional("setup_check", () => invoke("check_setup"), { deepgram_key_set: true, openai_key_set: true });
    if (setup?.openai_key_set === false) {
      await dialogs.openSettings();
    } else if (s.checkUpdatesOnStartup) {
      Promise.resolve()
        .then(() => updater.startupCheck())
        .catch(() => {});
    }
    updater.startPeriodic();
    log("info", "startup", "startup_complete");
  } catch (e) {
    const failure = e instanceof StageFailure ? e : new StageFailure("unknown", e);
    await recoverSettings();
    await initialWindow(failure);
  }
}
