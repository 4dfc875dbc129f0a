// The updates dialog's logic on fakes: the check at opening and its three outcomes, the install
// with progress ending in "Restarting Quillorin…" before the relaunch, a failed install keeping
// "Install update", and the handle released on "Check again" and on closing.
import { test } from "node:test";
import assert from "node:assert/strict";

import { createUpdatesLogic } from "../../ui/dialogs/updates_logic.js";

function handle({ fail = null, events = null } = {}) {
  const h = {
    version: "1.5.0",
    currentVersion: "1.4.3",
    closed: 0,
    installs: 0,
    async downloadAndInstall(onEvent) {
      h.installs++;
      for (const ev of events ?? [
        { event: "Started", data: { contentLength: 400 } },
        { event: "Progress", data: { chunkLength: 100 } },
        { event: "Progress", data: { chunkLength: 300 } },
        { event: "Finished" },
      ])
        onEvent(ev);
      if (fail) throw fail;
    },
    async close() {
      h.closed++;
    },
  };
  return h;
}

function dialog(check, { version = async () => "1.4.3", relaunch } = {}) {
  const calls = { checks: [], relaunch: [] };
  const u = createUpdatesLogic({
    checkForUpdate: async (opts) => {
      calls.checks.push(opts);
      return check();
    },
    relaunch: async () => {
      calls.relaunch.push(u.status.get());
      await relaunch?.();
    },
    getVersion: version,
  });
  return { u, calls };
}

const view = (u) => ({
  current: u.currentVersion.get(),
  latest: u.latestVersion.get(),
  status: u.status.get(),
  error: u.error.get(),
  busy: u.busy.get(),
  pending: u.pending.get() !== null,
});

test("the check at opening: none, found and failed, each ending not busy", async () => {
  const none = dialog(async () => null);
  assert.deepEqual(view(none.u), { current: "", latest: "", status: "Checking for updates…", error: "", busy: true, pending: false });
  await none.u.open();
  assert.deepEqual(none.calls.checks, [{ timeout: 15000 }]);
  assert.deepEqual(view(none.u), { current: "1.4.3", latest: "1.4.3", status: "You're up to date.", error: "", busy: false, pending: false });

  const found = dialog(async () => handle());
  await found.u.open();
  assert.deepEqual(view(found.u), {
    current: "1.4.3",
    latest: "1.5.0",
    status: "Update 1.5.0 is ready to install.",
    error: "",
    busy: false,
    pending: true,
  });

  const failed = dialog(async () => Promise.reject("network error: Couldn't connect to server"), {
    version: async () => {
      throw new Error("no version");
    },
  });
  await failed.u.open();
  assert.deepEqual(view(failed.u), {
    current: "",
    latest: "",
    status: "Could not check for updates.",
    error: "Update check failed. Check your connection and try again.",
    busy: false,
    pending: false,
  });
});

test("Check again releases the pending handle before asking anew", async () => {
  const first = handle();
  let answer = first;
  const { u, calls } = dialog(async () => answer);
  await u.open();
  answer = null;
  await u.check();
  assert.equal(first.closed, 1);
  assert.equal(calls.checks.length, 2);
  assert.equal(u.pending.get(), null);
  assert.equal(u.status.get(), "You're up to date.");
});

test("install: progress by share, Finished, then Restarting Quillorin… before the relaunch", async () => {
  const h = handle();
  const seen = [];
  h.downloadAndInstall = async (onEvent) => {
    for (const ev of [
      { event: "Started", data: { contentLength: 400 } },
      { event: "Progress", data: { chunkLength: 1 } },
      { event: "Progress", data: { chunkLength: 199 } },
      { event: "Finished" },
    ]) {
      onEvent(ev);
      seen.push([u.status.get(), u.progress.get(), u.total.get(), u.downloaded.get()]);
    }
  };
  const { u, calls } = dialog(async () => h);
  await u.open();
  await u.install();
  assert.deepEqual(seen, [
    ["Downloading update…", 0, 400, 0],
    ["Downloading update…", 1, 400, 1],
    ["Downloading update…", 50, 400, 200],
    ["Installing update…", 50, 400, 200],
  ]);
  assert.deepEqual(calls.relaunch, ["Restarting Quillorin…"]);
  assert.equal(u.pending.get(), null);
  assert.equal(u.busy.get(), true); // the relaunch ends the page
});

test("without a content length the progress climbs by 2 per chunk up to 95", async () => {
  const chunks = Array.from({ length: 60 }, () => ({ event: "Progress", data: { chunkLength: 10 } }));
  const h = handle({ events: [{ event: "Started", data: {} }, ...chunks], fail: "stop here" });
  let last = [];
  const { u } = dialog(async () => h);
  const inner = h.downloadAndInstall;
  h.downloadAndInstall = async (onEvent) =>
    inner((ev) => {
      onEvent(ev);
      last.push(u.progress.get());
    });
  await u.open();
  await u.install();
  assert.deepEqual(last.slice(0, 4), [0, 2, 4, 6]);
  assert.equal(last.at(-1), 95);
});

test("a failed install keeps Install update; closing the dialog releases the handle", async () => {
  const h = handle({ fail: "signature verification failed" });
  const { u, calls } = dialog(async () => h);
  await u.open();
  await u.install();
  assert.deepEqual(view(u), {
    current: "1.4.3",
    latest: "1.5.0",
    status: "Could not install update.",
    error: "Update installation failed. Try checking again.",
    busy: false,
    pending: true,
  });
  assert.deepEqual(calls.relaunch, []);
  h.downloadAndInstall = handle().downloadAndInstall;
  await u.install();
  assert.deepEqual(calls.relaunch, ["Restarting Quillorin…"]);

  const again = dialog(async () => handle());
  await again.u.open();
  const held = again.u.pending.get();
  held.close = async () => {
    throw new Error("already released");
  };
  await again.u.close(); // a failing close is ignored
  assert.equal(again.u.pending.get(), null);
});
