// The floating bar's update flow: checks (start-up, daily, manual), the approval that only the
// panel's "Install update" button issues, the download with progress, the relaunch, and the
// window that holds the panel (sized by the bar's geometry, then probed and corrected). The
// panel's markup is update_panel.js; deps.render() tells the view the state changed.

export const UPDATE_TICK_MS = 60_000;
export const UPDATE_MIN_INTERVAL_MS = 86_400_000;
export const UPDATE_CHECK_LIMIT_MS = 15_000;
export const RELAUNCH_PAUSE_MS = 450;
export const NOTES_MAX_CHARS = 240;
export const LAST_CHECK_KEY = "quillorin:last_update_check_ms";
export const UPDATE_PANEL_HEIGHT = 248;
export const PANEL_WIDTH = 260;
export const SIZE_RETRY_MS = 120;
export const QA_UPDATE_PANEL_EVENT = "quillorin-qa-update-panel";

const BUSY = new Set(["checking", "downloading", "installing", "restarting"]);
const INSTALLING = new Set(["downloading", "installing", "restarting"]);

/** One word classifying an update failure, for usage events (first match wins). */
export function updateErrorClass(text) {
  const t = String(text).toLowerCase();
  const has = (...words) => words.some((w) => t.includes(w));
  if (has("timeout", "timed out")) return "timeout";
  if (has("signature", "minisign", "verification")) return "signature";
  if (has("manifest", "latest.json", "metadata")) return "manifest";
  if (has("permission", "access denied", "elevat")) return "permission";
  if (has("install", "msi", "nsis")) return "installer";
  if (has("network", "connect", "dns", "http", "fetch")) return "network";
  return "unknown";
}

/** The progress bar value after one event of the update handle. */
export function nextProgress(state, ev) {
  if (ev.event === "Started") {
    state.totalBytes = Number(ev.data?.contentLength) || 0;
    state.downloadedBytes = 0;
    state.updateProgress = 0;
  } else if (ev.event === "Progress") {
    state.downloadedBytes += Number(ev.data?.chunkLength) || 0;
    state.updateProgress =
      state.totalBytes > 0
        ? Math.max(1, Math.min(95, Math.round((state.downloadedBytes / state.totalBytes) * 100)))
        : Math.min(95, state.updateProgress + 2);
  } else if (ev.event === "Finished") {
    state.updateProgress = Math.max(state.updateProgress, 96);
  }
}

/** The texts and switches the panel shows for the updater's state. */
export function updatePanelLook(st, appVersion) {
  const busy = BUSY.has(st.updatePhase);
  const installing = INSTALLING.has(st.updatePhase);
  const progress = Math.max(0, Math.min(100, Number(st.updateProgress) || 0));
  let status = st.updateStatusText || "Waiting for update check...";
  if (st.totalBytes > 0) status += ` (${Math.min(st.downloadedBytes, st.totalBytes)} / ${st.totalBytes} bytes)`;
  // The target version inside the status, which the panel cuts as it cuts the target line.
  const at = st.targetVersionText ? status.indexOf(st.targetVersionText) : -1;
  return {
    current: `Current ${st.currentVersionText || appVersion || "..."}`,
    target: `Target ${st.targetVersionText || "checking..."}`,
    notes: st.updateNotes,
    progress,
    status,
    statusParts: at >= 0 ? [status.slice(0, at), st.targetVersionText, status.slice(at + st.targetVersionText.length)] : null,
    error: st.updateErrorText,
    installShown: st.updateAvailable,
    installDisabled: busy,
    checkLabel: st.updatePhase === "checking" ? "Checking..." : installing ? "Updating..." : "Check for updates",
    checkDisabled: busy,
    // A download may be cancelled (Close ends it); installing and restarting run to their end.
    closeDisabled: installing && st.updatePhase !== "downloading",
  };
}

/**
 * deps: checkForUpdate(options), relaunch(), logActivity(level, source, message),
 * showStatus(text, ms), errorText(e), sendUsageEvent(name, fields), storage (getItem/setItem),
 * now(), sleep(ms), setInterval/clearInterval, appVersion() (the version read at start-up, ""
 * when unknown), checkOnStartupEnabled(), leaveWideBar(), render(), and for the panel window:
 * sizeForPanel(height) (rejects when the window could not be sized), snap(h, scale),
 * withProgrammaticGeometry(fn), monitor() (the adopted monitor, logical {x, y, width, height}),
 * window {innerPosition, innerSize, scaleFactor, setSize, setPosition} (physical reads).
 */
export function createUpdater(deps) {
  const state = {
    updatePhase: "idle",
    updatePanelOpen: false,
    pendingUpdate: null,
    updateAvailable: false,
    installApproval: null,
    updateProgress: 0,
    downloadedBytes: 0,
    totalBytes: 0,
    updateStatusText: "",
    updateNotes: "",
    currentVersionText: "",
    targetVersionText: "",
    updateErrorText: "",
  };
  let tick = null;
  // The update being downloaded and installed, and whether Close asked to end its download.
  let installing = null;
  let closeWhenEnded = false;
  const log = (level, message, source = "updater") => {
    try {
      deps.logActivity(level, source, message);
    } catch {
      // a lost log line changes nothing here
    }
  };
  const usage = (name, payload) => {
    try {
      deps.sendUsageEvent?.(name, payload);
    } catch {
      // telemetry never stops an update
    }
  };
  const render = () => deps.render?.();
  const closeQuietly = async (h) => {
    try {
      await h?.close();
    } catch {
      // closing a released handle is harmless
    }
  };
  const busy = () => BUSY.has(state.updatePhase);
  const appVersion = () => String(deps.appVersion?.() ?? "");
  // The own fields of the update events: the update's versions when one is at hand.
  const fields = (source, u, extra = {}) =>
    u
      ? { source, ...extra, current_version: u.currentVersion, target_version: u.version }
      : { source, ...extra, current_version: appVersion() };

  async function openUpdatePanel() {
    state.updatePanelOpen = true;
    log("info", `update_panel_begin settings=false phase=${state.updatePhase}`, "ui");
    render();
    let sizeOk = false;
    for (let attempt = 1; attempt <= 2 && !sizeOk; attempt++) {
      try {
        await deps.sizeForPanel(UPDATE_PANEL_HEIGHT);
        sizeOk = true;
      } catch (e) {
        log("warn", `update_panel_size_failed attempt=${attempt} err=${deps.errorText(e)}`, "ui");
        await deps.sleep(SIZE_RETRY_MS);
      }
    }
    // The window system may not have applied the size: read it back and insist once.
    try {
      const w = deps.window;
      const pos = await w.innerPosition();
      const size = await w.innerSize();
      const scale = Number(await w.scaleFactor()) || 1;
      const expected = deps.snap(20 + 4 + UPDATE_PANEL_HEIGHT, scale);
      const actual = size.height / scale;
      log(
        "info",
        `update_panel_open x=${pos.x} y=${pos.y} w=${size.width} h=${size.height} sf=${scale} size_ok=${sizeOk} expected_h=${expected} actual_h=${actual}`,
        "ui",
      );
      if (actual < expected - 4) {
        const m = deps.monitor();
        const y = Math.max(m.y, Math.min(pos.y / scale, m.y + m.height - expected - 4));
        await deps.withProgrammaticGeometry(async () => {
          await w.setSize({ type: "Logical", width: PANEL_WIDTH, height: expected });
          await w.setPosition({ type: "Logical", x: pos.x / scale, y });
        });
        log("warn", `update_panel_forced_resize expected=${expected} actual=${actual}`, "ui");
      }
    } catch (e) {
      log("warn", `update_panel_probe_failed err=${deps.errorText(e)}`, "ui");
    }
  }

  /** The test hook: the panel in a preview state. */
  function previewUpdatePanel() {
    state.currentVersionText = appVersion();
    state.targetVersionText = "1.3.99";
    state.updateStatusText = "QA preview: updater panel layout.";
    state.updatePhase = "idle";
    return openUpdatePanel();
  }

  function hidePanel() {
    state.updatePanelOpen = false;
    deps.leaveWideBar?.();
    render();
  }

  /**
   * During a download, Close cancels it (releasing the handle ends the transfer and removes the
   * partial file) and the panel goes once the download has ended; installing and restarting
   * keep the panel.
   */
  async function closeUpdatePanel() {
    if (state.updatePhase === "downloading" && installing) {
      closeWhenEnded = true;
      await closeQuietly(installing);
      return;
    }
    if (INSTALLING.has(state.updatePhase)) return;
    hidePanel();
  }

  async function runUpdateCheck(source) {
    if (busy()) {
      if (source === "manual") deps.showStatus("Update check already in progress.", 1800);
      return;
    }
    try {
      deps.storage?.setItem(LAST_CHECK_KEY, String(deps.now()));
    } catch {
      // the stamp is a courtesy
    }
    state.updatePhase = "checking";
    state.updateStatusText = "Checking for updates...";
    state.updateErrorText = "";
    if (state.pendingUpdate) {
      const old = state.pendingUpdate;
      state.pendingUpdate = null;
      await closeQuietly(old);
    }
    render();
    log("info", `update_check_start source=${source}`);
    let obtained = null;
    try {
      obtained = await deps.checkForUpdate({ timeout: UPDATE_CHECK_LIMIT_MS });
      if (!obtained) {
        state.updateAvailable = false;
        log("info", `update_check_none source=${source}`);
        usage("update_check_success", fields(source, null, { result: "none" }));
        if (source === "manual") {
          const v = appVersion();
          state.currentVersionText = v;
          state.targetVersionText = v;
          state.updateStatusText = "You're up to date.";
          state.updateNotes = "";
          state.updatePhase = "idle";
          deps.showStatus("No updates available.", 2200);
          await openUpdatePanel();
        } else {
          state.updatePhase = "idle";
          state.updateStatusText = "";
        }
      } else {
        const u = obtained;
        state.currentVersionText = u.currentVersion;
        state.targetVersionText = u.version;
        state.updateNotes = [...String(u.body ?? "").trim()].slice(0, NOTES_MAX_CHARS).join("");
        log("info", `update_available source=${source} current=${u.currentVersion} target=${u.version}`);
        usage("update_check_success", fields(source, u, { result: "available" }));
        state.pendingUpdate = u;
        state.updateAvailable = true;
        state.updatePhase = "idle";
        state.updateStatusText = `Update ${u.version} is available. Click Install update to continue.`;
        log("info", `update_prompt_shown source=${source} current=${u.currentVersion} target=${u.version} mode=panel_gate`);
        usage("update_prompt_shown", fields(source, u));
        await openUpdatePanel();
      }
    } catch (e) {
      const text = deps.errorText(e);
      state.updatePhase = "error";
      state.updateStatusText = "Update check failed.";
      state.updateErrorText = text;
      log("warn", `update_check_failed source=${source} err=${text}`);
      usage("update_check_error", fields(source, null, { outcome: updateErrorClass(text) }));
      if (source === "manual") {
        state.updateAvailable = false;
        deps.showStatus("Update check failed.", 2600);
        await openUpdatePanel();
      }
    } finally {
      state.installApproval = null;
      if (obtained && obtained !== state.pendingUpdate) await closeQuietly(obtained);
      if (!INSTALLING.has(state.updatePhase) && state.updatePhase !== "error") state.updatePhase = "idle";
      render();
    }
  }

  async function installUpdate(update, source, approval) {
    if (!approval || approval !== state.installApproval) {
      log(
        "warn",
        `update_install_blocked_missing_user_approval source=${source} current=${update?.currentVersion} target=${update?.version}`,
      );
      return;
    }
    state.installApproval = null;
    state.updateAvailable = false;
    state.updatePhase = "downloading";
    state.updateStatusText = "Downloading update...";
    state.updateProgress = 0;
    state.downloadedBytes = 0;
    state.totalBytes = 0;
    state.updateErrorText = "";
    state.currentVersionText = update.currentVersion;
    state.targetVersionText = update.version;
    if (state.updatePanelOpen) log("info", "update_install_panel_reuse");
    else await openUpdatePanel();
    log("info", `update_install_start source=${source} current=${update.currentVersion} target=${update.version}`);
    usage("update_download_started", fields(source, update));
    render();
    installing = update;
    closeWhenEnded = false;
    try {
      await update.downloadAndInstall((ev) => {
        nextProgress(state, ev);
        if (ev.event === "Started") {
          state.updatePhase = "downloading";
          state.updateStatusText = "Downloading update...";
        } else if (ev.event === "Finished") {
          state.updatePhase = "installing";
          state.updateStatusText = "Installing update...";
        }
        render();
      });
    } catch (e) {
      state.updatePhase = "error";
      state.updateStatusText = "Update installation failed.";
      state.updateErrorText = deps.errorText(e);
      usage("update_install_error", { ...fields(source, update), outcome: updateErrorClass(state.updateErrorText) });
      render();
      if (closeWhenEnded) hidePanel();
      throw e;
    } finally {
      installing = null;
      closeWhenEnded = false;
    }
    state.updatePhase = "restarting";
    state.updateProgress = 100;
    state.updateStatusText = "Update installed. Restarting...";
    log("info", `update_install_complete source=${source} current=${update.currentVersion} target=${update.version}`);
    usage("update_install_success", fields(source, update));
    render();
    await deps.sleep(RELAUNCH_PAUSE_MS);
    await deps.relaunch();
  }

  async function installFromPanel() {
    if (!state.pendingUpdate) return runUpdateCheck("manual");
    const handle = state.pendingUpdate;
    state.pendingUpdate = null;
    state.updateAvailable = false;
    state.installApproval = `manual:${handle.currentVersion}->${handle.version}:${deps.now()}`;
    try {
      await installUpdate(handle, "manual", state.installApproval);
    } catch (e) {
      const text = deps.errorText(e);
      log("error", `update_install_exception err=${text}`);
      state.updatePhase = "error";
      state.updateStatusText = "Update installation failed.";
      state.updateErrorText = text;
      render();
    } finally {
      await closeQuietly(handle);
    }
  }

  function lastCheckMs() {
    let v = 0;
    try {
      v = Number(deps.storage?.getItem(LAST_CHECK_KEY));
    } catch {
      v = 0;
    }
    return Number.isFinite(v) && v > 0 ? v : 0;
  }

  function periodicTick() {
    if (!deps.checkOnStartupEnabled()) return;
    if (deps.now() - lastCheckMs() >= UPDATE_MIN_INTERVAL_MS) return runUpdateCheck("auto");
  }

  function startPeriodicUpdateCheck() {
    stopPeriodicUpdateCheck();
    tick = deps.setInterval(periodicTick, UPDATE_TICK_MS);
  }

  function stopPeriodicUpdateCheck() {
    if (tick !== null) deps.clearInterval(tick);
    tick = null;
  }

  return {
    state,
    busy,
    runUpdateCheck,
    installFromPanel,
    installUpdate,
    openUpdatePanel,
    closeUpdatePanel,
    previewUpdatePanel,
    startPeriodicUpdateCheck,
    stopPeriodicUpdateCheck,
    periodicTick,
  };
}
