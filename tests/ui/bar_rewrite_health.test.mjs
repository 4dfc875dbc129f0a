import test from "node:test";
import assert from "node:assert/strict";

import { canonicalRewriteModel, createRewriteHealth, rewriteBudgets } from "../../ui/bar/rewrite_health.js";

function setup() {
  let now = 1_000_000;
  const lines = [];
  const health = createRewriteHealth({ log: (l, s, m) => lines.push(`${l}|${s}|${m}`), now: () => now });
  return { health, lines, advance: (ms) => (now += ms), now: () => now };
}

const plan = (health, over = {}) =>
  health.planRewrite({
    runStart: 0,
    transcriptionEnd: 1000,
    monoNow: 1200,
    pipelineTimeoutMs: 18000,
    text: "hello",
    privacyMode: false,
    model: "gpt-6-luna",
    reqId: "rw-1",
    ...over,
  });

test("canonical models", () => {
  const rows = [
    ["GPT-5-Mini ", "gpt-5.4-mini"],
    ["gpt-5.4-mini", "gpt-5.4-mini"],
    ["gpt-5-nano", "gpt-5-nano"],
    [" gpt-4.1-NANO", "gpt-4.1-nano"],
    ["gpt-4o-mini", "gpt-6-luna"],
    ["", "gpt-6-luna"],
    [null, "gpt-6-luna"],
    [undefined, "gpt-6-luna"],
  ];
  for (const [input, want] of rows) assert.equal(canonicalRewriteModel(input), want, String(input));
});

test("budgets", () => {
  const rows = [
    ["none", 100, 100, [0, 0]],
    ["gpt-6-luna", 5000, 6000, [7000, 7000]],
    ["gpt-5-nano", 0, 0, [7000, 7000]],
    ["gpt-4.1-nano", 900, 3000, [7000, 7000]],
    ["gpt-5.4-mini", 0, 0, [4200, 8500]],
    ["gpt-5.4-mini", 500, 0, [4800, 9600]],
    ["gpt-5.4-mini", 1000, 2000, [6600, 11000]],
    ["gpt-5.4-mini", 5000, 6000, [6600, 11000]],
  ];
  for (const [model, n, p, [fast, hard]] of rows) {
    assert.deepEqual(rewriteBudgets(model, n, p), { fastBudgetMs: fast, hardCeilingMs: hard }, `${model} ${n} ${p}`);
  }
});

test("the decision line has its 25 keys in order", () => {
  const { health, lines } = setup();
  const p = plan(health);
  assert.equal(p.decision, "request");
  assert.equal(p.timeoutMs, 7000);
  assert.equal(lines.length, 1);
  assert.equal(
    lines[0],
    "info|rewrite|rewrite_enabled=true rewrite_model=gpt-6-luna rewrite_requested_model=gpt-6-luna " +
      "rewrite_ui_model=gpt-6-luna rewrite_effective_model=gpt-6-luna rewrite_fallback_applied=false " +
      "rewrite_fallback_reason=none rewrite_mode=normal rewrite_timeout_ms=7000 rewrite_timeout_budget_ms=7000 " +
      "rewrite_timeout_penalty_ms=0 rewrite_budget_fast_ms=7000 rewrite_budget_hard_ms=7000 " +
      "rewrite_budget_profile=stabilized_7000_single_wait rewrite_req_id=rw-1 rewrite_frontend_dispatch_ms=1200 " +
      "rewrite_request_timeout_ms=7000 rewrite_invoke_guard_ms=9500 rewrite_timeout_owner=backend+frontend_watchdog " +
      "rewrite_invoke_mode=single_wait rewrite_health_mode=normal rewrite_health_score=0.00 " +
      "rewrite_breaker_active=false rewrite_breaker_ms_remaining=0 rewrite_strategy=single_model_failopen",
  );
});

test("budget bypass from 8,501 ms of an 18,000 ms deadline; privacy and breaker bypasses", () => {
  const { health } = setup();
  assert.equal(plan(health, { transcriptionEnd: 8500 }).decision, "request");
  assert.equal(plan(health, { transcriptionEnd: 8501 }).decision, "budget_bypass");
  const priv = plan(health, { privacyMode: true });
  assert.equal(priv.decision, "privacy_bypass");
  assert.equal(priv.model, "none");
  assert.equal(priv.timeoutMs, 0);
  health.noteBackendTimeout();
  health.noteBackendTimeout();
  assert.equal(health.noteBackendTimeout(), true);
  const open = plan(health);
  assert.equal(open.decision, "circuit_bypass");
  assert.equal(open.mode, "opportunistic");
});

test("three backend time limits in a row open the breaker; some outcomes restart the count", () => {
  const restarts = ["ok", "rejected_guard", "error_failopen", "budget_bypass", "privacy_bypass"];
  for (const between of restarts) {
    const { health } = setup();
    health.applyOutcome("timeout_fast_failover", { backendTimeout: true });
    health.applyOutcome("timeout_fast_failover", { backendTimeout: true });
    health.applyOutcome(between);
    assert.equal(health.applyOutcome("timeout_fast_failover", { backendTimeout: true }), false, between);
  }
  for (const neutral of [["timeout_fast_failover", { backendTimeout: false }], ["circuit_bypass", {}]]) {
    const { health } = setup();
    health.applyOutcome("timeout_fast_failover", { backendTimeout: true });
    health.applyOutcome("timeout_fast_failover", { backendTimeout: true });
    health.applyOutcome(...neutral);
    assert.equal(health.applyOutcome("timeout_fast_failover", { backendTimeout: true }), true, neutral[0]);
  }
  const { health, advance } = setup();
  for (let i = 0; i < 3; i++) health.noteBackendTimeout();
  assert.equal(health.breakerActive(), true);
  assert.equal(health.state.rewritePenaltyMs, 4500);
  advance(90000);
  assert.equal(health.breakerActive(), false);
});

test("penalty steps", () => {
  const { health } = setup();
  for (let i = 0; i < 5; i++) health.noteBackendTimeout();
  assert.equal(health.state.rewritePenaltyMs, 6000); // capped
  health.applyOutcome("ok");
  assert.equal(health.state.rewritePenaltyMs, 5200);
  health.applyOutcome("ok");
  assert.equal(health.state.rewritePenaltyMs, 3600);
  health.applyOutcome("rejected_guard");
  assert.equal(health.state.rewritePenaltyMs, 3100);
  health.applyOutcome("ok");
  assert.equal(health.state.rewritePenaltyMs, 1500); // the streak survived the guard rejection
  health.applyOutcome("error_failopen");
  assert.equal(health.state.rewritePenaltyMs, 1250);
  health.applyOutcome("ok");
  assert.equal(health.state.rewritePenaltyMs, 450);
  health.applyOutcome("privacy_bypass");
  assert.equal(health.state.rewritePenaltyMs, 0);
});

test("the window rule: 6 entries at 3 unhealthy, 12 at 6 but not 5", () => {
  const fill = (health, bad, good) => {
    for (let i = 0; i < good; i++) health.afterRun("ok");
    for (let i = 0; i < bad; i++) health.afterRun("budget_bypass");
  };
  let s = setup();
  fill(s.health, 2, 3);
  assert.equal(s.health.breakerActive(), false); // 5 entries: never
  s.health.afterRun("circuit_bypass");
  assert.equal(s.health.breakerActive(), true); // 3 of 6
  assert.ok(s.lines.includes("warn|rewrite|rewrite_circuit_open"));

  s = setup();
  fill(s.health, 5, 7);
  assert.equal(s.health.breakerActive(), false); // 5 of 12 = 0.42
  s.health.afterRun("timeout_fast_failover", { backendTimeout: true });
  assert.equal(s.health.breakerActive(), true); // the oldest "ok" dropped: 6 of 12

  // A guard rejection, an error and an invoke-guard time limit count as healthy.
  s = setup();
  for (const o of ["rejected_guard", "error_failopen", "timeout_fast_failover"]) s.health.afterRun(o);
  assert.equal(s.health.unhealthyShare(), 0);
});

test("summary every tenth recorded run, not from the deadline bookkeeping", () => {
  const { health, lines } = setup();
  for (let i = 0; i < 9; i++) health.afterRun(i < 2 ? "rejected_guard" : "ok");
  health.afterDeadline(); // the tenth run: counted, no summary
  assert.equal(lines.filter((l) => l.includes("rewrite_summary")).length, 0);
  for (let i = 0; i < 10; i++) health.afterRun("ok");
  const summaries = lines.filter((l) => l.includes("rewrite_summary"));
  assert.deepEqual(summaries, [
    "info|rewrite|rewrite_summary_window=20 timeout_rate=0.05 fallback_rate=0.15 health_score=0.08",
  ]);
});

test("reset clears everything at once", () => {
  const { health } = setup();
  for (let i = 0; i < 3; i++) health.applyOutcome("timeout_fast_failover", { backendTimeout: true });
  health.afterRun("circuit_bypass");
  health.resetRewriteHealth();
  assert.deepEqual(health.state, {
    rewritePenaltyMs: 0,
    consecutiveBackendTimeouts: 0,
    consecutiveRewriteSuccesses: 0,
    breakerOpenUntil: 0,
    window: [],
    rewriteRunCount: 0,
    rewriteTimeoutCount: 0,
    rewriteFallbackCount: 0,
  });
  assert.equal(health.breakerActive(), false);
});
