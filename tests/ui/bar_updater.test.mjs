// The bar's update flow against fakes: checks and their gating, the install approval, progress,
// failures, and the error classes.
import { test } from "node:test";
import assert from "node:assert/strict";

import { createUpdater, updateErrorClass, nextProgress, LAST_CHECK_KEY } from "../../ui/bar/updater.js";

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

function setup({ check = async () => null, enabled = true, now = 1_000_000_000 } = {}) {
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
    openPanel: () => {
      calls.panels++;
    },
  });
  return { u, logs, usage, statuses, store, intervals, calls, clock };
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
  assert.deepEqual(usage.map((e) => e[0]), ["update_check_success", "update_prompt_shown"]);
  assert.deepEqual(usage[0][1], { result: "available" });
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
  assert.deepEqual(failing.usage.at(-1), ["update_check_error", { outcome: "timeout" }]);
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
  assert.deepEqual(usage.at(-1), ["update_install_error", { outcome: "signature" }]);
  assert.ok(logs.some((l) => l.startsWith("error updater update_install_exception err=signature")));
  const checks = calls.checks;
  await u.installFromPanel();
  assert.equal(calls.checks, checks + 1);
});

test("Close does nothing while an installation is under way", async () => {
  let during;
  const handle = fakeHandle();
  handle.downloadAndInstall = async (onEvent) => {
    onEvent({ event: "Started", data: {} });
    u.closeUpdatePanel();
    during = u.state.updatePanelOpen;
  };
  const { u } = setup({ check: async () => handle });
  await u.runUpdateCheck("manual");
  await u.installFromPanel();
  assert.equal(during, true);
  u.state.updatePhase = "error";
  u.closeUpdatePanel();
  assert.equal(u.state.updatePanelOpen, false);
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
