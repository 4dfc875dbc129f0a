import test from "node:test";
import assert from "node:assert/strict";

import { createActivityLog } from "../../ui/bar/status.js";
import { createTelemetry } from "../../ui/bar/telemetry.js";
import { fakeBridge } from "./support/fake_bridge.mjs";
import { drain, fakeTimers } from "./support/fake_timers.mjs";

// Day boundaries are UTC ones: a page that took the local date would move them by 14 hours here.
process.env.TZ = "Pacific/Kiritimati";

// Every field an event may carry: names, versions, outcomes, the random ids and the page's
// constants. Nothing that could hold dictated text, a key or a file's content.
const ALLOWED_FIELDS = new Set([
  "event_name", "site_id", "event_id", "event_time", "page_name", "page_path", "page_url", "page_title",
  "event_source", "install_id", "app_version", "first_seen_version", "previous_version", "lifecycle",
  "source", "result", "current_version", "target_version", "outcome",
]);

const ENDPOINT = "http://127.0.0.1:9/metrics/event";
const PAGE_URL = "quillorin://localhost/index.html";
const IDENTITY = {
  install_id: "0f8e2a5c-1111-4222-8333-444455556666",
  first_seen_version: "1.0.0",
  previous_version: "",
  current_version: "1.2.0",
  lifecycle: "first_observed",
};

function memoryStorage() {
  const m = new Map();
  return { map: m, getItem: (k) => (m.has(k) ? m.get(k) : null), setItem: (k, v) => m.set(k, String(v)) };
}

// A bar page's telemetry over fakes; `beacon` answers whether it accepts, `sent` holds every
// event that left (parsed), with the way it went.
function setup({ identity = IDENTITY, answer, beacon = () => true, storage = memoryStorage(), epochMs, endpoint = ENDPOINT } = {}) {
  const timers = fakeTimers(epochMs === undefined ? {} : { epochMs });
  const bridge = fakeBridge({ get_telemetry_identity: answer ?? (() => structuredClone(identity)) });
  const state = { sharing: true, privacy: false };
  const sent = [];
  const beacons = [];
  const parse = (body) => {
    const event = JSON.parse(body);
    for (const k of Object.keys(event)) assert.ok(ALLOWED_FIELDS.has(k), `unexpected field ${k}`);
    return event;
  };
  let n = 0;
  const t = createTelemetry({
    endpoint,
    invoke: bridge.invoke,
    log: createActivityLog({ invoke: bridge.invoke, now: timers.Date.now }),
    sharing: () => state.sharing,
    privacyMode: () => state.privacy,
    appVersion: async () => "1.2.0-app",
    pageUrl: () => PAGE_URL,
    beacon: beacon && ((url, blob) => {
      beacons.push({ url, blob });
      const ok = beacon();
      if (ok) blob.text().then((body) => sent.push({ via: "beacon", url, type: blob.type, event: parse(body) }));
      return ok;
    }),
    fetch: async (url, init) => {
      sent.push({ via: "fetch", url, init: { ...init, body: undefined }, event: parse(init.body) });
      throw new TypeError("network error");
    },
    storage: () => storage,
    randomUUID: () => `uuid-${++n}`,
    now: timers.Date.now,
  });
  return { t, timers, bridge, state, sent, beacons, storage };
}

test("the lifecycle event's golden record, sent by beacon once the identity is known", async () => {
  const { t, sent, bridge } = setup();
  await t.fetchTelemetryIdentity();
  await drain();
  assert.equal(bridge.callsOf("get_telemetry_identity").length, 1);
  assert.equal(sent.length, 1);
  assert.equal(sent[0].via, "beacon");
  assert.equal(sent[0].url, ENDPOINT);
  assert.equal(sent[0].type, "text/plain;charset=utf-8");
  // Field order is part of the record: compare the entries, not just the values.
  assert.deepEqual(Object.entries(sent[0].event), [
    ["event_name", "app_first_observed"],
    ["site_id", "quillorin"],
    ["event_id", "uuid-1"],
    ["event_time", "2025-10-09T08:53:20.000Z"],
    ["page_name", "quillorin-app"],
    ["page_path", "/quillorin/app"],
    ["page_url", PAGE_URL],
    ["page_title", "Quillorin Desktop App"],
    ["event_source", "desktop_app"],
    ["install_id", IDENTITY.install_id],
    ["app_version", "1.2.0"],
    ["first_seen_version", "1.0.0"],
    ["previous_version", null],
    ["lifecycle", "first_observed"],
  ]);
  // Known identity: nothing more to ask, nothing more to send.
  await t.fetchTelemetryIdentity();
  await drain();
  assert.equal(bridge.callsOf("get_telemetry_identity").length, 1);
  assert.equal(sent.length, 1);
});

test("lifecycle names and versions by the identity's answer", async () => {
  const rows = [
    [{ lifecycle: "updated", previous_version: "1.1.0" }, "app_update_activated", "1.1.0", "1.2.0"],
    [{ lifecycle: "started", previous_version: "1.1.0" }, "app_started", "1.1.0", "1.2.0"],
    [{ lifecycle: "something new", previous_version: undefined, current_version: "" }, "app_started", null, "1.2.0-app"],
  ];
  for (const [change, name, previous, version] of rows) {
    const { t, sent } = setup({ identity: { ...IDENTITY, ...change } });
    await t.fetchTelemetryIdentity();
    await drain();
    assert.equal(sent[0].event.event_name, name);
    assert.equal(sent[0].event.previous_version, previous);
    assert.equal(sent[0].event.app_version, version);
  }
});

test("an event before the identity carries no install_id; a refused beacon goes by keep-alive fetch", async () => {
  const { t, sent, beacons } = setup({ beacon: () => false });
  t.sendUsageEvent("update_check_success", { source: "startup", result: "none", current_version: "1.2.0" });
  await drain();
  assert.equal(beacons.length, 1);
  assert.equal(sent.length, 1);
  assert.equal(sent[0].via, "fetch");
  assert.equal(sent[0].url, ENDPOINT);
  assert.deepEqual(sent[0].init, {
    method: "POST",
    headers: { "Content-Type": "text/plain;charset=UTF-8" },
    body: undefined,
    keepalive: true,
    mode: "cors",
  });
  assert.equal("install_id" in sent[0].event, false);
  assert.deepEqual(Object.keys(sent[0].event).slice(-3), ["source", "result", "current_version"]);
});

test("no beacon facility, or one that throws: fetch; no fetch either: nothing, and no failure", async () => {
  for (const beacon of [null, () => { throw new Error("denied"); }]) {
    const { t, sent } = setup({ beacon });
    t.sendUsageEvent("update_prompt_shown");
    await drain();
    assert.deepEqual(sent.map((s) => s.via), ["fetch"]);
  }
  const quiet = createTelemetry({ endpoint: ENDPOINT, invoke: async () => IDENTITY, beacon: () => false });
  quiet.sendUsageEvent("update_prompt_shown");
  quiet.reportMilestone("dictation_failed", "timeout");
});

test("milestones: once per install, UTC day and name, whatever the outcome; the next UTC day again", async () => {
  // 23:59:59.500 UTC: half a second before midnight.
  const { t, timers, sent, storage } = setup({ epochMs: Date.UTC(2026, 2, 9, 23, 59, 59, 500) });
  await t.fetchTelemetryIdentity();
  t.reportMilestone("dictation_failed", "no_audio");
  t.reportMilestone("dictation_failed", "timeout");
  t.reportMilestone("dictation_recording_started");
  t.reportMilestone("dictation_recording_started");
  await timers.advance(1000);
  t.reportMilestone("dictation_failed", "insertion");
  t.reportMilestone("dictation_failed", "pipeline");
  await drain();
  const milestones = sent.slice(1).map((s) => s.event);
  assert.deepEqual(
    milestones.map((e) => [e.event_name, e.event_time.slice(0, 10), e.outcome]),
    [
      ["dictation_failed", "2026-03-09", "no_audio"],
      ["dictation_recording_started", "2026-03-09", undefined],
      ["dictation_failed", "2026-03-10", "insertion"],
    ],
  );
  assert.equal("outcome" in milestones[1], false);
  assert.deepEqual(Object.keys(milestones[0]).slice(-2), ["install_id", "outcome"]);
  const key = (day, name) => `quillorin:dictation-milestone:${IDENTITY.install_id}:${day}:${name}`;
  assert.deepEqual([...storage.map.entries()], [
    [key("2026-03-09", "dictation_failed"), "1"],
    [key("2026-03-09", "dictation_recording_started"), "1"],
    [key("2026-03-10", "dictation_failed"), "1"],
  ]);
});

test("a local storage that throws: each milestone is sent every time", async () => {
  const broken = { getItem: () => { throw new Error("SecurityError"); }, setItem: () => { throw new Error("x"); } };
  const { t, sent } = setup({ storage: broken });
  await t.fetchTelemetryIdentity();
  t.reportMilestone("dictation_verified_inserted");
  t.reportMilestone("dictation_verified_inserted");
  await drain();
  assert.deepEqual(sent.map((s) => s.event.event_name), ["app_first_observed", "dictation_verified_inserted", "dictation_verified_inserted"]);
});

test("a milestone before the identity answered is lost, not kept for later", async () => {
  let release;
  const { t, sent, storage } = setup({ answer: () => new Promise((r) => (release = () => r(structuredClone(IDENTITY)))) });
  const pending = t.fetchTelemetryIdentity();
  t.reportMilestone("dictation_recording_started");
  release();
  await pending;
  await drain();
  assert.deepEqual(sent.map((s) => s.event.event_name), ["app_first_observed"]);
  assert.equal(storage.map.size, 0);
});

test("single flight: concurrent callers share the one identity request; a failure is logged and retried later", async () => {
  let release;
  let fail = true;
  const { t, bridge, sent } = setup({
    answer: () => new Promise((ok, no) => (release = () => (fail ? no("IO error: disk full") : ok(structuredClone(IDENTITY))))),
  });
  const a = t.fetchTelemetryIdentity();
  const b = t.fetchTelemetryIdentity();
  await drain();
  assert.equal(bridge.callsOf("get_telemetry_identity").length, 1);
  release();
  await Promise.all([a, b]);
  await drain();
  assert.deepEqual(bridge.logLines(), ["warn|telemetry|telemetry_identity_failed err=IO error: disk full"]);
  t.reportMilestone("dictation_recording_started");
  await drain();
  assert.equal(sent.length, 0);

  fail = false;
  const c = t.fetchTelemetryIdentity();
  release();
  await c;
  t.reportMilestone("dictation_recording_started");
  await drain();
  assert.equal(bridge.callsOf("get_telemetry_identity").length, 2);
  assert.deepEqual(sent.map((s) => s.event.event_name), ["app_first_observed", "dictation_recording_started"]);
});

test("sharing off: no identity asked and nothing sent; on again: the identity and one more lifecycle event", async () => {
  const { t, bridge, sent, state, storage } = setup();
  state.sharing = false;
  await t.fetchTelemetryIdentity();
  t.sendUsageEvent("update_check_error", { source: "auto", outcome: "network", current_version: "1.2.0" });
  t.reportMilestone("dictation_recording_started");
  await drain();
  assert.equal(bridge.callsOf("get_telemetry_identity").length, 0);
  assert.equal(sent.length, 0);

  state.sharing = true;
  await t.fetchTelemetryIdentity();
  t.reportMilestone("dictation_recording_started");
  state.sharing = false;
  t.forgetIdentity();
  t.reportMilestone("dictation_failed", "timeout");
  state.sharing = true;
  await t.fetchTelemetryIdentity();
  // The same install id comes back: today's stored key still applies.
  t.reportMilestone("dictation_recording_started");
  await drain();
  assert.equal(bridge.callsOf("get_telemetry_identity").length, 2);
  assert.deepEqual(sent.map((s) => s.event.event_name), ["app_first_observed", "dictation_recording_started", "app_first_observed"]);
  assert.equal(storage.map.size, 1);
});

test("sharing turned off while the identity request runs: the answer is dropped", async () => {
  let release;
  const { t, sent, state } = setup({ answer: () => new Promise((r) => (release = () => r(structuredClone(IDENTITY)))) });
  const pending = t.fetchTelemetryIdentity();
  state.sharing = false;
  release();
  await pending;
  state.sharing = true;
  t.reportMilestone("dictation_recording_started");
  await drain();
  assert.equal(sent.length, 0);
});

test("sharing counts as on for every value but false", async () => {
  for (const value of [undefined, null, "false", 0]) {
    const { t, sent, state } = setup();
    state.sharing = value;
    await t.fetchTelemetryIdentity();
    await drain();
    assert.equal(sent.length, 1, String(value));
  }
});

test("privacy mode suppresses milestones only: lifecycle and update events still go", async () => {
  const { t, sent, state, storage } = setup();
  state.privacy = true;
  await t.fetchTelemetryIdentity();
  t.reportMilestone("dictation_recording_started");
  t.reportMilestone("dictation_failed", "transcription");
  t.sendUsageEvent("update_check_success", { source: "startup", result: "available", current_version: "1.2.0", target_version: "1.3.0" });
  await drain();
  assert.deepEqual(sent.map((s) => s.event.event_name), ["app_first_observed", "update_check_success"]);
  assert.equal(storage.map.size, 0);
});

test("without a collector address nothing is sent and no identity is asked", async () => {
  const { t, bridge, sent } = setup({ endpoint: "" });
  await t.fetchTelemetryIdentity();
  t.sendUsageEvent("update_prompt_shown");
  await drain();
  assert.equal(bridge.callsOf("get_telemetry_identity").length, 0);
  assert.equal(sent.length, 0);
});
