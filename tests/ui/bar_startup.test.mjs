import test from "node:test";
import assert from "node:assert/strict";

import { createRewriteHealth } from "../../ui/bar/rewrite_health.js";
import {
  applySavedSettings,
  barConfigFields,
  deriveBarSettings,
  FALLBACK_CONFIG,
  hotkeyFromConfig,
  initialBarSettings,
  saveBarConfig,
} from "../../ui/bar/settings.js";
import { errorType, runBarStartup } from "../../ui/bar/startup.js";
import { appConfigDefaults, MOST_PRIVATE } from "../../ui/lib/config_fields.js";
import { createActivityLog, createBarStatus } from "../../ui/bar/status.js";
import { fakeBridge } from "./support/fake_bridge.mjs";
import { fakeTimers } from "./support/fake_timers.mjs";

const DEFAULTS = appConfigDefaults();

function hotkeyRows() {
  const rows = [
    // [config, target, want]
    [{}, "momentary", { type: "keyboard", keyboard: "Ctrl + Shift", button: "mouse4", localLabel: "Ctrl + Shift" }],
    [{}, "toggle", { type: "keyboard", keyboard: "", button: "mouse4", localLabel: "" }],
    [{ hotkey_type: "", hotkey: "Mouse 4", hotkey_value: "mouse4" }, "momentary", { type: "mouse", keyboard: "mouse4", button: "mouse4", localLabel: "Mouse 4" }],
    [{ hotkey: "XButton2" }, "momentary", { type: "mouse", keyboard: "XButton2", button: "mouse5", localLabel: "Mouse 5" }],
    [{ hotkey_type: "mouse", hotkey_value: " Middle Mouse " }, "momentary", { type: "mouse", keyboard: "Middle Mouse", button: "middle", localLabel: "Middle Mouse" }],
    [{ hotkey_type: "keyboard", hotkey: "Mouse 5", hotkey_value: "Ctrl + Alt + D" }, "momentary", { type: "keyboard", keyboard: "Ctrl + Alt + D", button: "mouse4", localLabel: "Ctrl + Alt + D" }],
    [{ hotkey_value: "", hotkey: "Mouse 4" }, "momentary", { type: "keyboard", keyboard: "", button: "mouse4", localLabel: "" }],
    // A binding the hotkeys dialog cleared.
    [{ hotkey_type: "keyboard", hotkey_value: "", hotkey: "Not set" }, "momentary", { type: "keyboard", keyboard: "", button: "mouse4", localLabel: "" }],
    [{ toggle_hotkey_type: "", toggle_hotkey: "Middle mouse", toggle_hotkey_value: "middle" }, "toggle", { type: "mouse", keyboard: "middle", button: "middle", localLabel: "Middle Mouse" }],
  ];
  for (const [config, target, want] of rows) assert.deepEqual(hotkeyFromConfig(config, target), want, JSON.stringify(config));
  return rows;
}

test("hotkeys from the stored fields", async () => {
  // The hotkeys dialog's save reads the stored bindings as the start-up does.
  for (const [config, target, want] of hotkeyRows()) {
    const s = initialBarSettings();
    const invoke = async (cmd) => (cmd === "load_config" ? config : { enabled: false });
    await applySavedSettings(s, { kind: "hotkeys" }, { invoke });
    assert.deepEqual(s[target], want, `after the hotkeys dialog: ${JSON.stringify(config)}`);
  }
});

test("settings from AppConfig: legacy tones, profanity, opacity, colours, missing device", async () => {
  const lines = [];
  const log = (l, s, m) => lines.push(`${l}|${s}|${m}`);
  const s = await deriveBarSettings(
    { ...DEFAULTS, tone: 5, profanity_mode: "on", theme_opacity: 0, toggle_color: " #ABCDEF ", device: "USB Headset", output_language: "auto", rewrite_model: "gpt-5-mini", privacy_compliance_profile: "bogus" },
    { devices: ["Built-in"], log, accentColor: async () => "#123456" },
  );
  assert.equal(s.tone, 2);
  assert.equal(s.profanity, "allow");
  assert.equal(s.themeOpacity, 97);
  assert.equal(s.toggleColor, "#abcdef");
  assert.equal(s.resolvedToggleColor, "#abcdef");
  assert.equal(s.device, "");
  assert.equal(s.storedDevice, "USB Headset");
  assert.equal(s.outputLanguage, "en");
  assert.equal(s.rewriteModel, "gpt-5.4-mini");
  assert.equal(s.privacyComplianceProfile, "us_standard");
  assert.deepEqual(lines, ["warn|audio|saved_device_missing name=USB Headset fallback=system_default"]);

  const accentless = await deriveBarSettings({ toggle_color: "red", profanity_mode: "x", profanity_filter: true, theme_opacity: 20 }, { accentColor: async () => { throw "no"; } });
  assert.equal(accentless.resolvedToggleColor, "#ff453a");
  assert.equal(accentless.profanity, "block");
  assert.equal(accentless.themeOpacity, 35);
  assert.equal((await deriveBarSettings(FALLBACK_CONFIG)).tone, 1);
});

test("the initial and fallback settings come from the one table; the fallback is the most private", async () => {
  assert.deepEqual(initialBarSettings(), await deriveBarSettings(DEFAULTS, { devices: [] }));
  const f = await deriveBarSettings(FALLBACK_CONFIG);
  assert.deepEqual([f.privacyMode, f.shareUsageData, f.privacyHistoryMode, f.privacyComplianceProfile], [true, false, "disable_local", "unreadable"]);
  assert.deepEqual({ ...FALLBACK_CONFIG, tone: 0 }, { ...DEFAULTS, ...MOST_PRIVATE });
});

test("a bar save between a dialog's save and its announcement keeps the dialog's change", async () => {
  // The privacy dialog has just stored privacy on and more; the bar has not heard of it yet and
  // saves its new position.
  const stored = { ...DEFAULTS, privacy_mode: true, privacy_history_mode: "disable_local", share_usage_data: false, language: "de", pointer_restore_mode: "strict" };
  const bridge = fakeBridge({ load_config: () => stored, save_config: () => null });
  const s = await deriveBarSettings(DEFAULTS);
  s.barX = 100;
  s.barY = 200;
  await saveBarConfig(bridge.invoke, s);
  const saved = bridge.callsOf("save_config")[0].args.config;
  assert.deepEqual(saved, { ...stored, bar_x: 100, bar_y: 200 });
  // Without a race the record written is the stored one with the bar's position.
  assert.deepEqual(barConfigFields(s, DEFAULTS), { bar_x: 100, bar_y: 200 });
  // A legacy tone the record still holds is written in its current form, as the start-up reads it.
  assert.deepEqual(barConfigFields(s, { ...DEFAULTS, tone: 5 }), { bar_x: 100, bar_y: 200, tone: 2, profanity_mode: "off" });

  const failing = fakeBridge({ load_config: () => { throw "unknown path"; }, save_config: () => null });
  await assert.rejects(saveBarConfig(failing.invoke, s), (e) => e === "unknown path");
  assert.equal(failing.callsOf("save_config").length, 0);
});

test("applySavedSettings per kind", async () => {
  const s = initialBarSettings();
  const lines = [];
  let resets = 0;
  let redocks = 0;
  const hooks = { log: (l, src, m) => lines.push(`${l}|${src}|${m}`), resetRewriteHealth: () => resets++, redock: () => redocks++ };
  s.dockingBehavior = "free";
  await applySavedSettings(s, { kind: "main", tone: 2, profanity_mode: "mod", device: "Mic", privacy_mode: true, docking_behavior: "docked", language: 5 }, hooks);
  assert.deepEqual([s.tone, s.profanity, s.device, s.storedDevice, s.privacyMode, s.language], [2, "modify", "Mic", "Mic", true, "en"]);
  assert.deepEqual([resets, redocks], [1, 1]);
  assert.deepEqual(lines, ["info|privacy|privacy_mode=true source=main_settings"]);
  await applySavedSettings(s, { kind: "theme", theme_color: "#000000", theme_opacity: 10 }, hooks);
  assert.equal(s.themeOpacity, 35);
  await applySavedSettings(s, { kind: "settings", privacy_mode: false, rewrite_model: "GPT-5-NANO", privacy_customer_endpoint_url: "" }, hooks);
  assert.equal(s.rewriteModel, "gpt-5-nano");
  assert.equal(resets, 2);
  assert.equal(
    lines.at(-1),
    "info|privacy|privacy_mode=false privacy_compliance_profile=us_standard privacy_history_mode=keep_local privacy_fallback_mode=per_run_prompt privacy_custom_deepgram_endpoint=none privacy_customer_endpoint_url=none privacy_local_runtime_enabled=true",
  );
  await applySavedSettings(s, { kind: "language", input: "auto", output: "de" }, hooks);
  assert.deepEqual([s.language, s.outputLanguage], ["auto", "de"]);
  await applySavedSettings(s, { kind: "help", check_updates_on_startup: false }, hooks);
  assert.equal(s.checkUpdatesOnStartup, false);
});

test("each dialog's announced save lands on the member the start-up reads that field into", async () => {
  const stored = {
    ...DEFAULTS,
    language: "de",
    output_language: "fr",
    device: "Mic",
    privacy_mode: true,
    tone: 2,
    profanity_mode: "mod",
    docking_behavior: "free",
    theme_color: "#010101",
    border_color: "#020202",
    font_color: "#030303",
    viz_color: "#040404",
    theme_opacity: 50,
    toggle_color: "#123456",
    share_usage_data: false,
    privacy_compliance_profile: "customer_endpoint",
    privacy_history_mode: "disable_local",
    privacy_custom_deepgram_endpoint: "wss://stt.example",
    privacy_customer_endpoint_url: "https://api.example",
    privacy_customer_endpoint_auth: "token",
    privacy_local_runtime_enabled: false,
    rewrite_model: "gpt-5-nano",
    check_updates_on_startup: false,
    start_with_windows: true,
  };
  const pick = (kind, keys, extra = {}) => ({ kind, ...Object.fromEntries(keys.map((k) => [k, stored[k]])), ...extra });
  const payloads = [
    pick("main", ["tone", "profanity_mode", "docking_behavior", "device", "language", "output_language", "privacy_mode"]),
    pick("theme", ["theme_color", "border_color", "font_color", "viz_color", "theme_opacity", "toggle_color"], { resolved_toggle_color: "#123456" }),
    pick("settings", [
      "privacy_mode",
      "share_usage_data",
      "privacy_compliance_profile",
      "privacy_history_mode",
      "privacy_custom_deepgram_endpoint",
      "privacy_customer_endpoint_url",
      "privacy_customer_endpoint_auth",
      "privacy_local_runtime_enabled",
      "privacy_fallback_mode",
      "rewrite_model",
    ]),
    pick("help", ["check_updates_on_startup", "start_with_windows"]),
  ];
  const applied = initialBarSettings();
  for (const p of payloads) await applySavedSettings(applied, p);
  assert.deepEqual(applied, await deriveBarSettings(stored, { devices: ["Mic"] }));
});

function startupHarness({ handlers = {}, window = {} } = {}) {
  const timers = fakeTimers();
  const bridge = fakeBridge({
    list_input_devices: () => ["Built-in"],
    load_dictionary: () => ["Quillorin"],
    load_config: () => ({ ...DEFAULTS, toggle_color: "" }),
    get_system_accent_color: () => null,
    get_build_fingerprint: () => "abcdef01-1760000000",
    get_start_with_windows: () => false,
    register_hotkey: () => null,
    get_registered_hotkey_state: ({ target }) => ({ enabled: target === "momentary", hotkey_label: " Ctrl + Shift " }),
    check_setup: () => ({ deepgram_key_set: true, openai_key_set: true }),
    set_no_activate: () => null,
    ...handlers,
  });
  const log = createActivityLog({ invoke: bridge.invoke, now: timers.Date.now });
  const status = createBarStatus({ log, timers });
  const health = createRewriteHealth({ log, now: timers.Date.now });
  const events = [];
  const journal = [];
  const bar = { settings: initialBarSettings() };
  let ready = false;
  const record = (name) => async () => {
    journal.push(name);
  };
  const deps = {
    invoke: bridge.invoke,
    listen: async (event) => events.push(event),
    log,
    status,
    health,
    dictation: {},
    bar,
    markSettingsReady: () => (ready = true),
    markSettingsUnavailable: () => (ready = "unavailable"),
    window: {
      adoptAndDock: record("adoptAndDock"),
      show: record("show"),
      setAlwaysOnTop: record("setAlwaysOnTop"),
      dockBar: record("dockBar"),
      placeFree: async (x, y) => journal.push(`placeFree ${x},${y}`),
      appVersion: async () => "1.4.3",
      ...window,
    },
    dialogs: { openSettings: record("openSettings") },
    updater: { startupCheck: record("startupCheck"), startPeriodic: record("startPeriodic") },
  };
  return { timers, bridge, deps, events, journal, bar, isReady: () => ready, status };
}

test("start-up: commands in order, events, fingerprint line, hotkeys registered", async () => {
  const h = startupHarness();
  await runBarStartup(h.deps);
  await h.timers.advance(0);
  const cmds = h.bridge.calls.map((c) => c.cmd).filter((c) => c !== "append_activity_log");
  assert.deepEqual(cmds, [
    "set_no_activate",
    "list_input_devices",
    "load_dictionary",
    "load_config",
    "get_system_accent_color",
    "get_build_fingerprint",
    "get_start_with_windows",
    "register_hotkey",
    "register_hotkey",
    "get_registered_hotkey_state",
    "get_registered_hotkey_state",
    "check_setup",
  ]);
  assert.deepEqual(h.events.slice(0, 4), ["hotkey-pressed", "hotkey-released", "hotkey-cancel", "hotkey-toggle"]);
  assert.deepEqual(h.bridge.callsOf("register_hotkey").map((c) => c.args), [
    { target: "momentary", hotkeyType: "keyboard", hotkeyValue: "Ctrl + Shift" },
    { target: "toggle", hotkeyType: "keyboard", hotkeyValue: "" },
  ]);
  assert.deepEqual(h.bar.settings.registeredLabels, { momentary: "Ctrl + Shift", toggle: "" });
  assert.ok(h.isReady());
  const lines = h.bridge.logLines();
  assert.ok(lines.includes("info|startup|startup_window_shown state=ready"));
  assert.ok(
    lines.includes(
      "info|runtime|startup_fingerprint version=1.4.3 build_id=abcdef01-1760000000 rewrite_timeout_mode=backend_only rewrite_effective_model=gpt-6-luna privacy_compliance_profile=us_standard privacy_history_mode=keep_local privacy_fallback_mode=per_run_prompt deepgram_endpoint=api.deepgram.com",
    ),
  );
  assert.equal(lines.at(-1), "info|startup|startup_complete");
  assert.deepEqual(h.journal.slice(0, 4), ["adoptAndDock", "show", "setAlwaysOnTop", "dockBar"]);
  assert.deepEqual(h.journal.slice(4).sort(), ["startPeriodic", "startupCheck"]);
});

test("start-up: no OpenAI key opens the settings and skips the update check; free placement; failed config", async () => {
  const h = startupHarness({
    handlers: {
      load_config: () => {
        throw "stream did not contain valid UTF-8";
      },
      check_setup: () => ({ deepgram_key_set: true, openai_key_set: false }),
    },
  });
  let identities = 0;
  h.deps.telemetry = { fetchIdentity: async () => identities++ };
  await runBarStartup(h.deps);
  assert.ok(h.journal.includes("openSettings"));
  assert.ok(!h.journal.includes("startupCheck"));
  assert.equal(h.bar.settings.tone, 1);
  assert.ok(h.bridge.logLines().includes("error|startup|startup_optional_failed stage=config error_type=string"));
  // No dictation on fallback settings, which hold every privacy member at its most private.
  assert.equal(h.isReady(), "unavailable");
  assert.deepEqual([h.bar.settings.privacyMode, h.bar.settings.shareUsageData, h.bar.settings.privacyHistoryMode], [true, false, "disable_local"]);
  assert.equal(identities, 0);

  const free = startupHarness({ handlers: { load_config: () => ({ ...DEFAULTS, docking_behavior: "free", bar_x: 100, bar_y: 200 }) } });
  await runBarStartup(free.deps);
  assert.ok(free.journal.includes("placeFree 100,200"));
  assert.ok(!free.journal.includes("dockBar"));
});

test("start-up: a failing stage runs the recovery routine, with the stored settings", async () => {
  // The stage breaks before the settings load: the recovery loads them (privacy on stays on).
  const stored = { ...DEFAULTS, privacy_mode: true, privacy_compliance_profile: "local_runtime", privacy_history_mode: "disable_local" };
  const h = startupHarness({
    handlers: { load_config: () => stored },
    window: {
      refreshMonitor: async () => {
        throw new TypeError("no monitors");
      },
    },
  });
  await runBarStartup(h.deps);
  await h.timers.advance(0);
  const lines = h.bridge.logLines();
  assert.ok(lines.includes("error|startup|startup_recovered stage=monitor_refresh error_type=TypeError"));
  assert.ok(lines.includes("info|startup|startup_window_shown state=recovered"));
  assert.ok(!lines.includes("info|startup|startup_complete"));
  assert.equal(h.status.statusText.peek(), "Startup issue. Check logs.");
  assert.equal(h.bridge.callsOf("load_config").length, 1);
  assert.equal(h.isReady(), true);
  assert.equal(h.bar.settings.privacyMode, true);
  assert.equal(h.bar.settings.privacyComplianceProfile, "local_runtime");
  assert.equal(errorType("text"), "string");

  // Settings that cannot be loaded then: dictation stays off, and the log says why.
  const u = startupHarness({
    handlers: {
      load_config: () => {
        throw "backend gone";
      },
    },
    window: {
      refreshMonitor: async () => {
        throw new TypeError("no monitors");
      },
    },
  });
  await runBarStartup(u.deps);
  assert.equal(u.isReady(), "unavailable");
  assert.ok(u.bridge.logLines().includes("error|startup|startup_settings_unavailable error_type=string"));
});

