// The bar's adaptive control of the language-model rewrite: the model name, each run's time
// budget, the health window of recent outcomes and the circuit breaker that turns the rewrite off
// for a while after repeated time limits. State lives in the page only; a reload starts afresh.

export const BREAKER_TIMEOUTS_IN_A_ROW = 3;
export const BREAKER_OPEN_MS = 90000;
export const HEALTH_WINDOW = 12;
export const HEALTH_MIN_ENTRIES = 6;
export const UNHEALTHY_SHARE = 0.45;
export const SUMMARY_PERIOD = 10;
export const BUDGET_RESERVE_MS = 2500;
export const INVOKE_GUARD_MS = 9500;
export const PENALTY_CAP_MS = 6000;
export const BUDGET_PROFILE = "stabilized_7000_single_wait";
export const STRATEGY = "single_model_failopen";

const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

/** The rewrite model the bar uses for a stored or chosen model text. */
export function canonicalRewriteModel(model) {
  const m = model == null ? null : String(model).trim().toLowerCase();
  switch (m) {
    case "gpt-4.1-nano":
      return "gpt-4.1-nano";
    case "gpt-5-nano":
      return "gpt-5-nano";
    case "gpt-5.4-mini":
    case "gpt-5-mini":
      return "gpt-5.4-mini";
    default:
      return "gpt-6-luna";
  }
}

/** {fastBudgetMs, hardCeilingMs} for a model, the text's length (UTF-16 units) and the penalty. */
export function rewriteBudgets(model, characters, penaltyMs) {
  if (model === "none") return { fastBudgetMs: 0, hardCeilingMs: 0 };
  if (model !== "gpt-5.4-mini") return { fastBudgetMs: 7000, hardCeilingMs: 7000 };
  const n = Math.max(0, Math.floor(1.2 * characters));
  const p = Math.max(0, penaltyMs);
  const fast = clamp(4200 + Math.min(1200, n) + Math.min(1200, p), 4200, 7000);
  const hard = clamp(8500 + Math.min(2200, Math.max(0, Math.floor(2.2 * characters))) + Math.min(2000, p), 8500, 11000);
  return { fastBudgetMs: fast, hardCeilingMs: Math.max(hard, fast) };
}

/** The class an outcome leaves in the health window. */
function windowClass(outcome, backendTimeout) {
  switch (outcome) {
    case "timeout_fast_failover":
      return backendTimeout ? "timeout_fast_failover" : "ok";
    case "budget_bypass":
    case "circuit_bypass":
      return "circuit_bypass";
    default:
      return "ok";
  }
}

/**
 * The controller. `log(level, source, message)` is logActivity; `now()` the wall clock in epoch ms.
 */
export function createRewriteHealth({ log, now = () => Date.now() }) {
  const s = {
    rewritePenaltyMs: 0,
    consecutiveBackendTimeouts: 0,
    consecutiveRewriteSuccesses: 0,
    breakerOpenUntil: 0,
    window: [],
    rewriteRunCount: 0,
    rewriteTimeoutCount: 0,
    rewriteFallbackCount: 0,
  };

  const lowerPenalty = (ms) => {
    s.rewritePenaltyMs = Math.max(0, s.rewritePenaltyMs - ms);
  };

  function unhealthyShare() {
    if (s.window.length === 0) return 0;
    return s.window.filter((c) => c !== "ok").length / s.window.length;
  }

  function breakerActive(at = now()) {
    return at < s.breakerOpenUntil;
  }

  /**
   * The rewrite plan of one run and its decision line.
   *   runStart, transcriptionEnd, monoNow   monotonic ms
   *   pipelineTimeoutMs, text, privacyMode, model (the bar's rewrite model), reqId
   */
  function planRewrite({ runStart, transcriptionEnd, monoNow, pipelineTimeoutMs, text, privacyMode, model, reqId }) {
    const t = now();
    const active = breakerActive(t);
    const enabled = !privacyMode && !active;
    const mode = active ? "opportunistic" : "normal";
    const requestedModel = model;
    const effectiveModel = enabled ? requestedModel : "none";
    const { fastBudgetMs, hardCeilingMs } = rewriteBudgets(effectiveModel, String(text ?? "").length, s.rewritePenaltyMs);
    const elapsed = Math.max(0, Math.floor(transcriptionEnd - runStart));
    const remainingMs = Math.max(0, pipelineTimeoutMs - elapsed);
    const hardBudgetMs = Math.max(fastBudgetMs, Math.min(hardCeilingMs, Math.max(fastBudgetMs, remainingMs - BUDGET_RESERVE_MS)));
    const timeoutMs = fastBudgetMs;
    const dispatchMs = Math.max(0, Math.floor(monoNow - runStart));
    const pairs = [
      ["rewrite_enabled", enabled],
      ["rewrite_model", effectiveModel],
      ["rewrite_requested_model", requestedModel],
      ["rewrite_ui_model", requestedModel],
      ["rewrite_effective_model", effectiveModel],
      ["rewrite_fallback_applied", false],
      ["rewrite_fallback_reason", "none"],
      ["rewrite_mode", mode],
      ["rewrite_timeout_ms", timeoutMs],
      ["rewrite_timeout_budget_ms", timeoutMs],
      ["rewrite_timeout_penalty_ms", s.rewritePenaltyMs],
      ["rewrite_budget_fast_ms", fastBudgetMs],
      ["rewrite_budget_hard_ms", hardBudgetMs],
      ["rewrite_budget_profile", BUDGET_PROFILE],
      ["rewrite_req_id", reqId],
      ["rewrite_frontend_dispatch_ms", dispatchMs],
      ["rewrite_request_timeout_ms", timeoutMs],
      ["rewrite_invoke_guard_ms", INVOKE_GUARD_MS],
      ["rewrite_timeout_owner", "backend+frontend_watchdog"],
      ["rewrite_invoke_mode", "single_wait"],
      ["rewrite_health_mode", mode],
      ["rewrite_health_score", unhealthyShare().toFixed(2)],
      ["rewrite_breaker_active", active],
      ["rewrite_breaker_ms_remaining", Math.max(0, s.breakerOpenUntil - t)],
      ["rewrite_strategy", STRATEGY],
    ];
    log("info", "rewrite", pairs.map(([k, v]) => `${k}=${v}`).join(" "));

    let decision;
    if (!enabled) decision = active ? "circuit_bypass" : "privacy_bypass";
    else if (remainingMs < fastBudgetMs + BUDGET_RESERVE_MS) decision = "budget_bypass";
    else decision = "request";
    return {
      enabled,
      breakerActive: active,
      mode,
      requestedModel,
      model: effectiveModel,
      fastBudgetMs,
      hardCeilingMs,
      remainingMs,
      hardBudgetMs,
      timeoutMs,
      reqId,
      dispatchMs,
      decision,
    };
  }

  /** A backend time limit: raises the penalty; true when it was the third in a row (breaker opened). */
  function noteBackendTimeout() {
    s.rewritePenaltyMs = Math.min(PENALTY_CAP_MS, s.rewritePenaltyMs + 1500);
    s.consecutiveBackendTimeouts += 1;
    s.consecutiveRewriteSuccesses = 0;
    if (s.consecutiveBackendTimeouts >= BREAKER_TIMEOUTS_IN_A_ROW) {
      s.breakerOpenUntil = now() + BREAKER_OPEN_MS;
      s.consecutiveBackendTimeouts = 0;
      return true;
    }
    return false;
  }

  /**
   * The effect of the outcome chosen for a run on the penalty and the streaks. For a backend time
   * limit it is noteBackendTimeout's, whose answer it returns (true: the breaker opened).
   */
  function applyOutcome(outcome, { backendTimeout = false } = {}) {
    switch (outcome) {
      case "ok":
        s.consecutiveRewriteSuccesses += 1;
        lowerPenalty(800);
        if (s.consecutiveRewriteSuccesses >= 2) lowerPenalty(800);
        s.consecutiveBackendTimeouts = 0;
        return false;
      case "rejected_guard":
        lowerPenalty(500);
        s.consecutiveBackendTimeouts = 0;
        return false;
      case "timeout_fast_failover":
        return backendTimeout ? noteBackendTimeout() : false;
      case "error_failopen":
        lowerPenalty(250);
        s.consecutiveBackendTimeouts = 0;
        s.consecutiveRewriteSuccesses = 0;
        return false;
      case "budget_bypass":
        s.consecutiveBackendTimeouts = 0;
        s.consecutiveRewriteSuccesses = 0;
        return false;
      case "privacy_bypass":
        s.rewritePenaltyMs = 0;
        s.consecutiveBackendTimeouts = 0;
        s.consecutiveRewriteSuccesses = 0;
        return false;
      default: // circuit_bypass changes nothing
        return false;
    }
  }

  function recordRewriteOutcome(cls) {
    s.window.push(cls);
    if (s.window.length > HEALTH_WINDOW) s.window.shift();
  }

  function countRun(outcome) {
    s.rewriteRunCount += 1;
    if (outcome === "timeout_fast_failover") s.rewriteTimeoutCount += 1;
    if (outcome !== "ok") s.rewriteFallbackCount += 1;
  }

  /** After the rewrite step of a run with privacy mode off. */
  function afterRun(outcome, { backendTimeout = false } = {}) {
    recordRewriteOutcome(windowClass(outcome, backendTimeout));
    const share = unhealthyShare();
    if (s.window.length >= HEALTH_MIN_ENTRIES && share >= UNHEALTHY_SHARE) {
      s.breakerOpenUntil = Math.max(s.breakerOpenUntil, now() + BREAKER_OPEN_MS);
      s.consecutiveRewriteSuccesses = 0;
      log("warn", "rewrite", "rewrite_circuit_open");
    }
    countRun(outcome);
    if (s.rewriteRunCount % SUMMARY_PERIOD === 0) {
      const n = s.rewriteRunCount;
      log(
        "info",
        "rewrite",
        `rewrite_summary_window=${n} timeout_rate=${(s.rewriteTimeoutCount / n).toFixed(2)} ` +
          `fallback_rate=${(s.rewriteFallbackCount / n).toFixed(2)} health_score=${share.toFixed(2)}`,
      );
    }
  }

  /** The run's deadline passed during the rewrite (its backend time limit is already counted). */
  function afterDeadline() {
    recordRewriteOutcome("timeout_fast_failover");
    countRun("timeout_fast_failover");
  }

  function resetRewriteHealth() {
    s.rewritePenaltyMs = 0;
    s.consecutiveBackendTimeouts = 0;
    s.consecutiveRewriteSuccesses = 0;
    s.breakerOpenUntil = 0;
    s.window = [];
    s.rewriteRunCount = 0;
    s.rewriteTimeoutCount = 0;
    s.rewriteFallbackCount = 0;
  }

  return {
    state: s,
    planRewrite,
    noteBackendTimeout,
    applyOutcome,
    afterRun,
    afterDeadline,
    unhealthyShare,
    breakerActive,
    resetRewriteHealth,
  };
}
