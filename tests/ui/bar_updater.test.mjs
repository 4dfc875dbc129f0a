// The bar's update flow against fakes: checks and their gating, the install approval, progress,
// failures, the usage events' fields, the panel window's sizing and probe, the panel's texts,
// and the error classes.
import { test } from "node:test";
import assert from "node:assert/strict";

import { snap } from "../../ui/bar/geometry.js";
import { createUpdater, updateErrorClass, nextProgress, updatePanelLook, LAST_CHECK_KEY } from "../../ui/bar/updater.js";

function fakeHandle({ version = "1.5.0", body = "Notes", fail = null } = {}) {
  const h = {
    currentVersion: "1.4.3",
    version,
    body,
    downloads: 0,
    closed: 0,
    async downloadAndInstall(onEvent) {
      h.downloads++;
      onEvent({ event: "Started", data: { contentLength: 200 } });
      onEvent({ event: "Progress", data: { chunkLength: 100 } });
      if (fail) throw fail;
      onEvent({ event: "Progress", data: { chunkLength: 100 } });
      onEvent({ event: "Finished" });
    },
    async close() {
      h.closed++;
    },
  };
  return h;
}

// The bar window as the panel sees it: physical reads, logical writes; `sized` is what the
// window system applies of a sizeForPanel (false: the window stays short).
function fakeWindow({ scale = 1, sized = true, sizeFails = 0 } = {}) {
  const w = {
    rect: { x: 500, y: 700, width: 160, height: 21 },
    sets: [],
    sizeFails,
    async innerPosition() {
      return { x: w.rect.x, y: w.rect.y };
    },
    async innerSize() {
      return { width: w.rect.width, height: w.rect.height };
    },
    async scaleFactor() {
      return scale;
    },
    async setSize(s) {
      w.sets.push(["size", s.width, s.height]);
      w.rect.width = Math.round(s.width * scale);
      w.rect.height = Math.round(s.height * scale);
    },
    async setPosition(p) {
      w.sets.push(["position", p.x, p.y]);
    },
    async sizeForPanel(h) {
      if (w.sizeFails > 0) {
        w.sizeFails--;
        throw "window.set_size failed";
      }
      if (sized) w.rect.height = Math.round(snap(20 + 4 + h, scale) * scale);
    },
  };
  return w;
}

function setup({ check = async () => null, enabled = true, now = 1_000_000_000, win = fakeWindow() } = {}) {
  const logs = [];
  const usage = [];
  const statuses = [];
  const store = new Map();
  const intervals = [];
  const calls = { relaunch: 0, panels: 0, checks: 0 };
  const clock = { now };
  const u = createUpdater({
    checkForUpdate: async (opts) => {
      calls.checks++;
      assert.equal(opts.timeout, 15000);
      return check();
    },
    relaunch: async () => {
      calls.relaunch++;
    },
    logActivity: (level, source, message) => logs.push(`${level} ${source} ${message}`),
    showStatus: (text, ms) => statuses.push([text, ms]),
    errorText: (e) => String(e),
    sendUsageEvent: (name, payload) => usage.push([name, payload]),
    storage: { getItem: (k) => store.get(k) ?? null, setItem: (k, v) => store.set(k, v) },
    now: () => clock.now,
    sleep: async () => {},
    setInterval: (fn, ms) => intervals.push({ fn, ms }) - 1,
    clearInterval: () => {},
    appVersion: () => "1.4.3",
    checkOnStartupEnabled: () => enabled,
    sizeForPanel: (h) => {
      calls.panels++;
      return win.sizeForPanel(h);
    },
    snap,
    withProgrammaticGeometry: (fn) => fn(),
    monitor: () => ({ x: 0, y: 0, width: 1280, height: 800 }),
    window: win,
  });
  return { u, logs, usage, statuses, store, intervals, calls, clock, win };
}

test("a found update is offered in the panel, nothing downloaded before the button; notes cut to 240", async () => {
  const handle = fakeHandle({ body: `  ${"é".repeat(300)}  ` });
  const { u, logs, usage, calls } = setup({ check: async () => handle });
  await u.runUpdateCheck("startup");
  assert.equal(handle.downloads, 0);
  assert.equal(u.state.updateAvailable, true);
  assert.equal(u.state.updatePanelOpen, true);
  assert.equal(u.state.updateNotes, "é".repeat(240));
  assert.equal(u.state.updateStatusText, "Update 1.5.0 is available. Click Install update to continue.");
  // Own fields in their order: the update's versions once one is at hand.
  assert.deepEqual(
    usage.map(([name, f]) => [name, Object.entries(f)]),
    [
      ["update_check_success", [["source", "startup"], ["result", "available"], ["current_version", "1.4.3"], ["target_version", "1.5.0"]]],
      ["update_prompt_shown", [["source", "startup"], ["current_version", "1.4.3"], ["target_version", "1.5.0"]]],
    ],
  );
  assert.ok(logs.includes("info updater update_prompt_shown source=startup current=1.4.3 target=1.5.0 mode=panel_gate"));
  assert.equal(calls.panels, 1);

  await u.installFromPanel();
  assert.equal(handle.downloads, 1);
  assert.equal(handle.closed, 1);
  assert.equal(u.state.updatePhase, "restarting");
  assert.equal(u.state.updateProgress, 100);
  assert.equal(calls.relaunch, 1);
  assert.ok(logs.includes("info updater update_install_panel_reuse"));
  assert.ok(logs.includes("info updater update_install_complete source=manual current=1.4.3 target=1.5.0"));
  assert.deepEqual(usage.slice(2), [
    ["update_download_started", { source: "manual", current_version: "1.4.3", target_version: "1.5.0" }],
    ["update_install_success", { source: "manual", current_version: "1.4.3", target_version: "1.5.0" }],
  ]);
});

test("busy refusal, the manual up-to-date outcome, and a failed check", async () => {
  let release;
  const { u, statuses, usage } = setup({ check: () => new Promise((r) => (release = r)) });
  const first = u.runUpdateCheck("manual");
  await u.runUpdateCheck("manual");
  await u.runUpdateCheck("auto");
  assert.deepEqual(statuses, [["Update check already in progress.", 1800]]);
  release(null);
  await first;
  assert.equal(u.state.updateStatusText, "You're up to date.");
  assert.equal(u.state.targetVersionText, "1.4.3");
  assert.equal(u.state.updatePhase, "idle");
  assert.deepEqual(statuses.at(-1), ["No updates available.", 2200]);

  const failing = setup({ check: async () => Promise.reject("request timeout: no response within 15000 ms") });
  await failing.u.runUpdateCheck("auto");
  assert.equal(failing.u.state.updatePhase, "error");
  assert.equal(failing.u.state.updatePanelOpen, false); // automatic failures stay quiet
  assert.deepEqual(failing.statuses, []);
  assert.deepEqual(
    failing.usage.map(([name, f]) => [name, Object.entries(f)]),
    [["update_check_error", [["source", "auto"], ["outcome", "timeout"], ["current_version", "1.4.3"]]]],
  );
  await failing.u.runUpdateCheck("manual");
  assert.equal(failing.u.state.updatePanelOpen, true);
  assert.deepEqual(failing.statuses, [["Update check failed.", 2600]]);
  assert.ok(usage.length > 0);
});

test("an install without the button's approval, or with a stale one, downloads nothing", async () => {
  const handle = fakeHandle();
  const { u, logs } = setup({ check: async () => handle });
  await u.runUpdateCheck("manual");
  await u.installUpdate(handle, "auto", undefined);
  await u.installUpdate(handle, "manual", "manual:1.4.3->1.5.0:1");
  assert.equal(handle.downloads, 0);
  assert.equal(
    logs.filter((l) => l.includes("update_install_blocked_missing_user_approval source=")).length,
    2,
  );
});

test("a failed installation shows the error, closes the handle and the next press checks again", async () => {
  const handle = fakeHandle({ fail: "signature verification failed: the update does not match its signature" });
  const { u, logs, usage, calls } = setup({ check: async () => handle });
  await u.runUpdateCheck("manual");
  await u.installFromPanel();
  assert.equal(u.state.updatePhase, "error");
  assert.equal(u.state.updateStatusText, "Update installation failed.");
  assert.equal(handle.closed, 1);
  assert.equal(u.state.pendingUpdate, null);
  assert.equal(calls.relaunch, 0);
  assert.deepEqual(
    Object.entries(usage.at(-1)[1]),
    [["source", "manual"], ["current_version", "1.4.3"], ["target_version", "1.5.0"], ["outcome", "signature"]],
  );
  assert.ok(logs.some((l) => l.startsWith("error updater update_install_exception err=signature")));
  const checks = calls.checks;
  await u.installFromPanel();
  assert.equal(calls.checks, checks + 1);
});

test("Close during the download cancels it and the panel goes once it ended; while installing Close does nothing", async () => {
  // The backend ends a download when its handle is released.
  const handle = fakeHandle();
  let cancel;
  handle.downloadAndInstall = (onEvent) =>
    new Promise((_, reject) => {
      onEvent({ event: "Started", data: { contentLength: 200 } });
      cancel = () => reject("network error: the download was cancelled");
    });
  handle.close = async () => {
    handle.closed++;
    cancel?.();
  };
  const { u, logs, calls } = setup({ check: async () => handle });
  await u.runUpdateCheck("manual");
  const install = u.installFromPanel();
  await new Promise((resolve) => setTimeout(resolve, 0));
  assert.equal(u.state.updatePhase, "downloading");
  assert.equal(updatePanelLook(u.state, "1.4.3").closeDisabled, false);
  await u.closeUpdatePanel();
  await install;
  assert.equal(u.state.updatePanelOpen, false);
  assert.equal(u.state.updatePhase, "error");
  assert.equal(u.state.updateErrorText, "network error: the download was cancelled");
  assert.ok(logs.some((l) => l === "error updater update_install_exception err=network error: the download was cancelled"));
  assert.equal(calls.relaunch, 0);

  // Installing: the panel stays, and the handle is released only afterwards.
  const later = fakeHandle();
  const second = setup({ check: async () => later });
  let during;
  later.downloadAndInstall = async (onEvent) => {
    onEvent({ event: "Finished" });
    await second.u.closeUpdatePanel();
    during = second.u.state.updatePanelOpen;
  };
  await second.u.runUpdateCheck("manual");
  await second.u.installFromPanel();
  assert.equal(during, true);
  assert.equal(later.closed, 1);
});

test("the periodic tick: every 60 s, gated by the setting and the 24 h stamp", async () => {
  const s = setup({ enabled: false });
  s.u.startPeriodicUpdateCheck();
  assert.equal(s.intervals[0].ms, 60000);
  await s.intervals[0].fn();
  assert.equal(s.calls.checks, 0); // setting off
  const on = setup();
  await on.u.periodicTick(); // no stamp: at once
  assert.equal(on.calls.checks, 1);
  assert.equal(on.store.get(LAST_CHECK_KEY), String(on.clock.now));
  on.clock.now += 86_400_000 - 1;
  await on.u.periodicTick();
  assert.equal(on.calls.checks, 1);
  on.clock.now += 1;
  await on.u.periodicTick();
  assert.equal(on.calls.checks, 2);
  on.store.set(LAST_CHECK_KEY, "garbage");
  await on.u.periodicTick();
  assert.equal(on.calls.checks, 3);
});

test("progress arithmetic and error classes", () => {
  const st = { updateProgress: 0, downloadedBytes: 0, totalBytes: 0 };
  nextProgress(st, { event: "Started", data: { contentLength: 1000 } });
  nextProgress(st, { event: "Progress", data: { chunkLength: 4 } });
  assert.equal(st.updateProgress, 1);
  nextProgress(st, { event: "Progress", data: { chunkLength: 996 } });
  assert.equal(st.updateProgress, 95);
  nextProgress(st, { event: "Finished" });
  assert.equal(st.updateProgress, 96);
  nextProgress(st, { event: "Started", data: { contentLength: null } });
  nextProgress(st, { event: "Progress", data: { chunkLength: 5 } });
  assert.equal(st.updateProgress, 2);

  for (const [text, cls] of [
    ["body read timeout: x", "timeout"],
    ["Operation timed out", "timeout"],
    ["signature verification failed: the update was signed with another key", "signature"],
    ["the minisign signature is malformed", "signature"],
    ["update manifest invalid: no entry for linux-x86_64", "manifest"],
    ["update manifest (latest.json) network error: the download is larger than 1048576 bytes", "manifest"],
    ["install failed: Permission denied", "permission"],
    ["install failed: No space left on device", "installer"],
    ["network error: Couldn't connect to server", "network"],
    ["something else", "unknown"],
  ]) {
    assert.equal(updateErrorClass(text), cls, text);
  }
});

test("the panel window: a failed sizing is tried once more; a window left short is resized and kept on its monitor", async () => {
  const retried = setup({ win: fakeWindow({ sizeFails: 1 }) });
  await retried.u.openUpdatePanel();
  assert.deepEqual(
    retried.logs.filter((l) => l.includes("update_panel")),
    [
      "info ui update_panel_begin settings=false phase=idle",
      "warn ui update_panel_size_failed attempt=1 err=window.set_size failed",
      "info ui update_panel_open x=500 y=700 w=160 h=273 sf=1 size_ok=true expected_h=273 actual_h=273",
    ],
  );
  assert.deepEqual(retried.win.sets, []);

  // Both attempts failed and the window stayed 21 px tall at scale 1.5: resized to 260 x E and
  // lifted so that its bottom stays 4 px above the monitor's (800 - 273.33 - 4).
  const short = setup({ win: fakeWindow({ scale: 1.5, sized: false, sizeFails: 2 }) });
  short.win.rect.y = 1150;
  await short.u.openUpdatePanel();
  const E = snap(272, 1.5);
  assert.deepEqual(short.win.sets, [
    ["size", 260, E],
    ["position", 500 / 1.5, 800 - E - 4],
  ]);
  assert.ok(short.logs.includes(`warn ui update_panel_size_failed attempt=2 err=window.set_size failed`));
  assert.ok(short.logs.includes(`info ui update_panel_open x=500 y=1150 w=160 h=21 sf=1.5 size_ok=false expected_h=${E} actual_h=14`));
  assert.ok(short.logs.includes(`warn ui update_panel_forced_resize expected=${E} actual=14`));

  const broken = setup({ win: { ...fakeWindow(), innerSize: async () => Promise.reject("window.inner_size failed") } });
  await broken.u.openUpdatePanel();
  assert.ok(broken.logs.includes("warn ui update_panel_probe_failed err=window.inner_size failed"));
  assert.equal(broken.u.state.updatePanelOpen, true);
});

test("the test hook opens the panel in its preview state", async () => {
  const { u, calls } = setup();
  await u.previewUpdatePanel();
  assert.equal(u.state.updatePanelOpen, true);
  assert.deepEqual(updatePanelLook(u.state, "1.4.3"), {
    current: "Current 1.4.3",
    target: "Target 1.3.99",
    notes: "",
    progress: 0,
    status: "QA preview: updater panel layout.",
    statusParts: null,
    error: "",
    installShown: false,
    installDisabled: false,
    checkLabel: "Check for updates",
    checkDisabled: false,
    closeDisabled: false,
  });
  assert.equal(calls.checks, 0);
});

test("the panel's texts and buttons follow the phase", () => {
  const base = {
    updatePhase: "idle",
    updateProgress: 0,
    downloadedBytes: 0,
    totalBytes: 0,
    updateStatusText: "",
    updateNotes: "",
    currentVersionText: "",
    targetVersionText: "",
    updateErrorText: "",
    updateAvailable: false,
  };
  const look = (st, v = "") => updatePanelLook({ ...base, ...st }, v);
  assert.deepEqual(
    [look({}).current, look({}, "1.4.3").current, look({}).target, look({}).status],
    ["Current ...", "Current 1.4.3", "Target checking...", "Waiting for update check..."],
  );
  assert.equal(look({ updatePhase: "checking" }).checkLabel, "Checking...");
  const downloading = look({
    updatePhase: "downloading",
    updateAvailable: true,
    updateStatusText: "Downloading update...",
    downloadedBytes: 900,
    totalBytes: 600,
    updateProgress: 140,
  });
  assert.equal(downloading.status, "Downloading update... (600 / 600 bytes)");
  assert.equal(downloading.progress, 100);
  for (const [phase, closeDisabled] of [["downloading", false], ["installing", true], ["restarting", true]]) {
    const l = look({ updatePhase: phase });
    assert.deepEqual([l.checkLabel, l.checkDisabled, l.closeDisabled], ["Updating...", true, closeDisabled], phase);
  }
  const failed = look({ updatePhase: "error", updateAvailable: true, updateErrorText: "boom" });
  assert.deepEqual([failed.installShown, failed.installDisabled, failed.closeDisabled, failed.error], [true, false, false, "boom"]);
});
