// The floating bar page: composes the bar's logic (status, rewrite health, dictation run,
// geometry, settings, start-up, updates) over the real bridge and the webview's clocks, timers,
// microphone and clipboard, and renders it.

import * as bridge from "../lib/bridge.js";
import * as windowApi from "../lib/window_api.js";
import { nothing } from "../lib/html.js";
import { computed, effect, signal } from "../lib/reactive.js";
import { applyThemeVariables } from "../lib/theme.js";
import { createDialogs } from "./dialogs.js";
import { WIDE_WIDTH, createGeometry, snap } from "./geometry.js";
import { createLevelMeter } from "./look.js";
import { SETTINGS_UNAVAILABLE, createDictation } from "./pipeline.js";
import { createRewriteHealth } from "./rewrite_health.js";
import { applySavedSettings, initialBarSettings, saveBarConfig, themeConfig } from "./settings.js";
import { runBarStartup } from "./startup.js";
import { createActivityLog, createBarStatus, errorText } from "./status.js";
import { createTelemetry } from "./telemetry.js";
import { createUpdatePanel } from "./update_panel.js";
import { QA_UPDATE_PANEL_EVENT, UPDATE_PANEL_HEIGHT, createUpdater } from "./updater.js";
import { renderBar } from "./view.js";

const PAGE_RESTARTED_EVENT = "quillorin-page-restarted";
const RESTARTED_MESSAGE_MS = 6000;

const STYLE_HREF = "./bar/bar.css";
// The backend's level of the running recording, for the level meter.
const RECORDING_LEVEL_EVENT = "recording-level";

// The bar opens no dialog windows yet: a toggle session has no tools to detach and none to count.
const NO_DIALOG_WINDOWS = Object.freeze({
  onToggleStart() {},
  detachAttachedTools: async () => {},
  settingsOpen: () => false,
  toolDialogCount: () => 0,
});

function ensureStyle(doc) {
  if (doc.querySelector(`link[data-bar-style]`)) return;
  const link = doc.createElement("link");
  link.rel = "stylesheet";
  link.href = STYLE_HREF;
  link.dataset.barStyle = "";
  doc.head.append(link);
}

/** Mounts the floating bar into `target` and starts it. */
export async function mount(target) {
  const doc = target.ownerDocument;
  const win = globalThis.window;
  ensureStyle(doc);

  const invoke = bridge.invoke;
  const log = createActivityLog({ invoke });
  const timers = { setTimeout: (f, ms) => win.setTimeout(f, ms), clearTimeout: (id) => win.clearTimeout(id) };
  const bar = { settings: initialBarSettings() };
  const settingsVersion = signal(0);
  // The backend hands the bar (and only the bar) the collector's address; none: nothing is sent.
  const telemetry = createTelemetry({
    endpoint: String(win.__QUILLORIN_TELEMETRY__?.endpoint ?? ""),
    invoke,
    log,
    sharing: () => bar.settings.shareUsageData,
    privacyMode: () => bar.settings.privacyMode,
    appVersion: () => windowApi.getVersion(),
    pageUrl: () => win.location.href,
    beacon: typeof win.navigator.sendBeacon === "function" ? (url, body) => win.navigator.sendBeacon(url, body) : undefined,
    fetch: typeof win.fetch === "function" ? (url, init) => win.fetch(url, init) : undefined,
    storage: () => win.localStorage,
  });
  const touchSettings = () => settingsVersion.set(settingsVersion.peek() + 1);
  // "loading" until start-up has the stored settings; "unavailable" when it could not load them.
  let settingsState = "loading";
  let dictation = null;

  const status = createBarStatus({ log, timers, isBusy: () => dictation?.isBusy() ?? false });
  const health = createRewriteHealth({ log });
  const hovered = signal(false);
  const meterHeights = signal(new Array(72).fill(2));
  const statusWidth = signal(96);
  const meter = createLevelMeter({
    requestFrame: (fn) => win.requestAnimationFrame(fn),
    cancelFrame: (id) => win.cancelAnimationFrame(id),
    onChange: (h) => meterHeights.set(h),
  });
  bridge.listen(RECORDING_LEVEL_EVENT, (e) => meter.setLevel(Number(e.payload))).catch(() => {});

  const current = windowApi.getCurrentWindow();
  let view = null;
  let dialogs = null;
  const dialogsVersion = signal(0);
  let follow = null;
  const geometry = createGeometry({
    win: current,
    monitors: () => windowApi.availableMonitors(),
    cursorPosition: () => windowApi.cursorPosition(),
    invoke,
    untilKeptReplyDrops: bridge.untilKeptReplyDrops,
    log,
    timers,
    look: () => ({
      barState: status.barState.peek(),
      hovered: hovered.peek(),
      privacyMode: bar.settings.privacyMode,
      toggleSession: dictation?.toggleSessionActive.peek() ?? false,
      recording: dictation?.isRecording.peek() ?? false,
      statusText: status.statusText.peek(),
    }),
    measure: (text) => view?.measure(text) ?? 0,
    dockingMode: () => bar.settings.dockingBehavior,
    saveConfig: () => saveBarConfig(invoke, bar.settings),
    publishStatusWidth: (w) => statusWidth.set(w),
    requestFrame: (fn) => win.requestAnimationFrame(fn),
    remember: (x, y) => {
      bar.settings.barX = x;
      bar.settings.barY = y;
    },
    panel: {
      isOpen: () => updater.state.updatePanelOpen,
      height: () => UPDATE_PANEL_HEIGHT,
      close: () => {
        updater.state.updatePanelOpen = false;
        touchUpdates();
      },
    },
    dialogs: {
      anyOpen: () => dialogs.anyOpen(),
      toolWindowsExist: () => dialogs.toolWindowsExist(),
      attachedTools: () => dialogs.attachedTools(),
      detachAll: (reason) => dialogs.detachAttachedTools(reason),
      cancelWideCompaction: () => dialogs?.cancelWideCompaction(),
    },
  });
  // A click on the bar's own monitor changes no monitor: with tool windows open, following it
  // would detach them (and narrow the bar) at every click the user makes in a dialog.
  const onBarMonitor = (p) => {
    const m = geometry.state.monitor?.physical;
    return !!m && p.x >= m.x && p.x < m.x + m.width && p.y >= m.y && p.y < m.y + m.height;
  };
  const followMonitor = (p) => {
    if (dialogs.toolWindowsExist() && onBarMonitor(p)) return;
    const pending = geometry.followMonitor(p);
    follow = pending;
    pending.finally(() => {
      if (follow === pending) follow = null;
    });
  };

  const updatesVersion = signal(0);
  const touchUpdates = () => updatesVersion.set(updatesVersion.peek() + 1);
  // The version read at start-up: the panel's "Current" line and the usage events.
  let appVersion = "";
  const updater = createUpdater({
    checkForUpdate: (options) => windowApi.checkForUpdate(options),
    relaunch: () => windowApi.relaunch(),
    logActivity: log,
    showStatus: (text, ms) => status.showStatus(text, ms),
    errorText,
    sendUsageEvent: (name, fields) => telemetry.sendUsageEvent(name, fields),
    storage: {
      getItem: (k) => win.localStorage.getItem(k),
      setItem: (k, v) => win.localStorage.setItem(k, v),
    },
    now: () => Date.now(),
    sleep: (ms) => new Promise((resolve) => win.setTimeout(resolve, ms)),
    setInterval: (fn, ms) => win.setInterval(fn, ms),
    clearInterval: (id) => win.clearInterval(id),
    appVersion: () => appVersion,
    checkOnStartupEnabled: () => bar.settings.checkUpdatesOnStartup !== false,
    leaveWideBar: () => geometry.leaveWideBar(),
    render: touchUpdates,
    sizeForPanel: (h) => geometry.sizeForPanelOrFail(h),
    snap,
    withProgrammaticGeometry: (fn) => geometry.withProgrammaticGeometry(fn),
    monitor: () => geometry.state.monitor,
    window: current,
  });
  const updatePanel = createUpdatePanel(doc, {
    onClose: () => updater.closeUpdatePanel(),
    onCheck: () => updater.runUpdateCheck("manual"),
    onInstall: () => updater.installFromPanel(),
  });

  dictation = createDictation({
    invoke,
    log,
    status,
    health,
    settings: () => bar.settings,
    settingsState: () => settingsState,
    milestone: (name, outcome) => telemetry.reportMilestone(name, outcome),
    dialogs: NO_DIALOG_WINDOWS,
    timers,
    view: {
      startLevelMeter: () => meter.start(),
      stopLevelMeter: () => meter.stop(),
      requestStatusGeometry: () => geometry.requestStatusGeometry(),
      confirm: (text) => windowApi.askOkCancel(text),
      writeClipboard: (text) => win.navigator.clipboard.writeText(text),
    },
    dialogs: {
      onToggleStart: () => dialogs.onToggleStart(),
      detachAttachedTools: (reason) => dialogs.detachAttachedTools(reason),
      settingsOpen: () => dialogs.settingsOpen(),
      toolDialogCount: () => dialogs.toolDialogCount(),
    },
  });

  // The backend places a dialog from the bar window's outer rectangle, which follows a resize
  // only once the window system has done it: the wide bar is waited for (briefly) before that.
  const untilWideApplied = async () => {
    const want = Math.round(WIDE_WIDTH * (geometry.state.monitor?.scale ?? 1));
    for (let i = 0; i < 20; i++) {
      try {
        if ((await current.outerSize()).width === want) return;
      } catch {
        return;
      }
      await new Promise((resolve) => win.setTimeout(resolve, 25));
    }
  };

  dialogs = createDialogs({
    invoke,
    log,
    status,
    windows: { labels: () => windowApi.windowLabels(), handle: (label) => new windowApi.WindowHandle(label) },
    emitTo: bridge.emitTo,
    listen: bridge.listen,
    geometry: {
      isWide: () => geometry.state.wide,
      clearWide: () => {
        geometry.state.wide = false;
      },
      enterWideBar: async () => {
        await geometry.enterWideBar();
        await untilWideApplied();
      },
      leaveWideBar: () => geometry.leaveWideBar(),
      dockAttachedTools: () => geometry.dockAttachedTools(),
      adoptOfWindow: () => geometry.adoptOfWindow(),
      monitor: () => geometry.state.monitor,
    },
    followPending: () => follow,
    toggleDialogsDetached: () => dictation.state.toggleDialogsDetached,
    saveConfig: () => saveBarConfig(invoke, bar.settings),
    timers,
    page: win,
    onChange: () => dialogsVersion.set(dialogsVersion.peek() + 1),
  });

  const compact = computed(() => {
    settingsVersion.get();
    dialogsVersion.get();
    return dictation.toggleSessionActive.get() && dictation.isRecording.get() && !geometry.state.wide;
  });

  view = renderBar(target, {
    inputs: () => {
      settingsVersion.get();
      dialogsVersion.get();
      return {
        barState: status.barState.get(),
        hovered: hovered.get(),
        privacyMode: bar.settings.privacyMode,
        toggleSession: dictation.toggleSessionActive.get(),
        recording: dictation.isRecording.get(),
        compact: compact.get(),
        wide: geometry.state.wide,
        panelOpen: (updatesVersion.get(), updater.state.updatePanelOpen),
        panelBelow: geometry.state.panelBelow,
      };
    },
    statusText: status.statusText,
    panel: () => {
      updatesVersion.get();
      return updater.state.updatePanelOpen ? updatePanel(updater.state, appVersion) : nothing;
    },
    meterHeights,
    statusWidth,
    handlers: {
      onOrbPointerDown: (button) => dictation.onOrbPointerDown(button),
      onOrbClick: () => dictation.onOrbClick(),
      onBarPointerDown: () => geometry.startDrag(),
      onGear: () => dialogs.toggleSettings(),
      onContextMenu: () => dialogs.toggleSettings(),
      onHover: (v) => {
        hovered.set(v);
        if (v) dialogs.onBarPointerEnter();
      },
    },
  });

  // The window follows every change of what decides its size.
  effect(() => {
    status.barState.get();
    status.statusText.get();
    hovered.get();
    compact.get();
    settingsVersion.get();
    geometry.requestStatusGeometry();
  });

  const applyTheme = () => applyThemeVariables(doc.documentElement, themeConfig(bar.settings), bar.settings.resolvedToggleColor);
  const listen = (event, handler) => bridge.listen(event, handler);
  const s0 = () => bar.settings;

  await runBarStartup({
    dialogs: { subscribe: () => dialogs.subscribe(), openSettings: () => dialogs.openSettings() },
    telemetry: { fetchIdentity: () => telemetry.fetchTelemetryIdentity() },
    updater: {
      subscribe: () => {
        const preview = () => updater.previewUpdatePanel();
        win.addEventListener(QA_UPDATE_PANEL_EVENT, preview);
        win.addEventListener("pagehide", () => win.removeEventListener(QA_UPDATE_PANEL_EVENT, preview), { once: true });
        for (const _ of win.takeEarlyEvents?.(QA_UPDATE_PANEL_EVENT) ?? []) preview();
      },
      startupCheck: () => updater.runUpdateCheck("startup"),
      startPeriodic: () => updater.startPeriodicUpdateCheck(),
    },
    invoke,
    listen,
    log,
    status,
    health,
    dictation,
    bar,
    markSettingsReady: () => {
      settingsState = "ready";
      status.setRestText(null);
      applyTheme();
      touchSettings();
    },
    markSettingsUnavailable: () => {
      settingsState = "unavailable";
      // Dictation stays off while the settings cannot be read, and the bar keeps saying so.
      status.setRestText(SETTINGS_UNAVAILABLE);
      applyTheme();
      touchSettings();
    },
    onSettingsSaved: (payload) =>
      applySavedSettings(s0(), payload, {
        log,
        invoke,
        resetRewriteHealth: () => health.resetRewriteHealth(),
        redock: () => geometry.dockUnderCursor(),
        themeChanged: applyTheme,
        forgetTelemetry: () => telemetry.forgetIdentity(),
        fetchTelemetry: () => telemetry.fetchTelemetryIdentity(),
      })
        .catch(() => {})
        .then(touchSettings),
    window: {
      adoptAndDock: async () => {
        await geometry.adoptUnderCursor();
        await geometry.setGeometryReady();
        await geometry.dockBar();
      },
      setGeometryReady: () => geometry.setGeometryReady(),
      setFallbackSize: () => current.setSize(new windowApi.LogicalSize(160, snap(20, 1))),
      show: () => current.show(),
      setAlwaysOnTop: () => current.setAlwaysOnTop(true),
      refreshMonitor: () => geometry.adoptUnderCursor(),
      afterMonitorRefresh: async () => {
        await current.onMoved((e) => geometry.onMoved(e.payload));
        await listen("mouse-released", (e) => geometry.onMouseReleased(e.payload));
        await listen("reset-position", () => geometry.resetPosition());
        geometry.startGuards();
      },
      subscribeGeometry: async () => {
        await listen("mouse-clicked", (e) => {
          if (status.barState.peek() === "dormant" && bar.settings.dockingBehavior === "docked") followMonitor(e.payload);
        });
        await current.onScaleChanged(() => geometry.onScaleChanged());
        await current.onFocusChanged((e) => {
          if (e.payload) geometry.redock("focus-restored");
        });
        await current.onResized(() => geometry.redock("window-resized"));
      },
      placeFree: async (x, y) => {
        const s = geometry.state.monitor?.scale ?? 1;
        await geometry.adoptAt({ x: Math.round(x * s), y: Math.round(y * s) });
        await current.setSize(new windowApi.LogicalSize(geometry.windowWidth(), snap(20, geometry.state.monitor?.scale ?? 1)));
        await current.setPosition(new windowApi.LogicalPosition(x, y));
      },
      dockBar: () => geometry.dockBar(),
      appVersion: async () => {
        appVersion = String((await windowApi.getVersion()) ?? "");
        return appVersion;
      },
    },
  });

  await dialogs.adoptOpenSettings();

  // The backend's word after this page was loaded again because its process had ended (where a
  // dictation's text went); a word that came before the start-up ended waits in main.js.
  const restarted = (e) => status.showStatus(String(e.detail ?? ""), RESTARTED_MESSAGE_MS);
  for (const e of win.takeEarlyEvents?.(PAGE_RESTARTED_EVENT) ?? []) restarted(e);
  win.addEventListener(PAGE_RESTARTED_EVENT, restarted);

  win.addEventListener("pagehide", () => {
    updater.stopPeriodicUpdateCheck();
    geometry.stopGuards();
    dialogs.dispose();
    status.dispose();
    meter.stop();
    dictation.dispose();
    view.dispose();
    Promise.resolve(invoke("cancel_hotkey_capture")).catch(() => {});
  });
}
