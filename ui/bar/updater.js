// The floating bar's update flow: checks (start-up, daily, manual), the approval that only the
// panel's "Install update" button issues, the download with progress, and the relaunch. The
// window sizing of the panel and its markup stay with the bar (deps.openPanel, deps.render).

export const UPDATE_TICK_MS = 60_000;
export const UPDATE_MIN_INTERVAL_MS = 86_400_000;
export const UPDATE_CHECK_LIMIT_MS = 15_000;
export const RELAUNCH_PAUSE_MS = 450;
export const NOTES_MAX_CHARS = 240;
export const LAST_CHECK_KEY = "quillorin:last_update_check_ms";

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

/**
 * deps: checkForUpdate(options), relaunch(), logActivity(level, source, message),
 * showStatus(text, ms), errorText(e), sendUsageEvent(name, payload), storage (getItem/setItem),
 * now(), sleep(ms), setInterval/clearInterval, appVersion(), checkOnStartupEnabled(),
 * openPanel() (closes the other panels, sizes the window), leaveWideBar(), render().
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

  function openUpdatePanel() {
    state.updatePanelOpen = true;
    log("info", `update_panel_begin settings=false phase=${state.updatePhase}`, "ui");
    render();
    return deps.openPanel?.();
  }

  function closeUpdatePanel() {
    if (INSTALLING.has(state.updatePhase)) return;
    state.updatePanelOpen = false;
    deps.leaveWideBar?.();
    render();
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
        usage("update_check_success", { result: "none" });
        if (source === "manual") {
          const v = deps.appVersion?.() || "";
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
        usage("update_check_success", { result: "available" });
        state.pendingUpdate = u;
        state.updateAvailable = true;
        state.updatePhase = "idle";
        state.updateStatusText = `Update ${u.version} is available. Click Install update to continue.`;
        log("info", `update_prompt_shown source=${source} current=${u.currentVersion} target=${u.version} mode=panel_gate`);
        usage("update_prompt_shown", {});
        await openUpdatePanel();
      }
    } catch (e) {
      const text = deps.errorText(e);
      state.updatePhase = "error";
      state.updateStatusText = "Update check failed.";
      state.updateErrorText = text;
      log("warn", `update_check_failed source=${source} err=${text}`);
      usage("update_check_error", { outcome: updateErrorClass(text) });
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
    usage("update_download_started", {});
    render();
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
      usage("update_install_error", { outcome: updateErrorClass(state.updateErrorText) });
      render();
      throw e;
    }
    state.updatePhase = "restarting";
    state.updateProgress = 100;
    state.updateStatusText = "Update installed. Restarting...";
    log("info", `update_install_complete source=${source} current=${update.currentVersion} target=${update.version}`);
    usage("update_install_success", {});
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
    startPeriodicUpdateCheck,
    stopPeriodicUpdateCheck,
    periodicTick,
  };
}
