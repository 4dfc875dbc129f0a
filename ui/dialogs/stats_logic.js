// The stats dialog's logic: the usage statistics with their load limit, the version, and the
// texts of the values. No DOM.

import { signal } from "../lib/reactive.js";
import { LOAD_LIMIT_MS, withLimit } from "./records_common.js";

/** A count with the locale's digit grouping ("12,345"). */
export function countText(n, locale = undefined) {
  return Number(n ?? 0).toLocaleString(locale);
}

/** "~143 WPM" from 142.6; "—" without a rate. */
export function wpmText(avg) {
  return avg === null || avg === undefined || !Number.isFinite(Number(avg)) ? "—" : `~${Math.round(Number(avg))} WPM`;
}

/** The rows shown: [label, value]; the version only when it is known. */
export function statsRows(stats, version, locale = undefined) {
  const rows = [
    ["Words transcribed", countText(stats.total_words, locale)],
    ["Keystrokes", countText(stats.keystrokes, locale)],
    ["Avg speech rate", wpmText(stats.avg_wpm)],
    ["Active days", String(stats.unique_days ?? 0)],
  ];
  if (version) rows.push(["Version", `v${version}`]);
  return rows;
}

/** deps: {invoke, listen, timers, warn, getVersion}; `theme()` runs after the first load. */
export function createStatsLogic(deps, theme = async () => {}) {
  const stats = signal(null);
  const version = signal("");
  const error = signal("");
  const loading = signal(true);
  let seq = 0;

  async function load() {
    const mine = ++seq;
    error.set("");
    loading.set(true);
    try {
      const reply = await withLimit(deps.invoke("get_usage_stats"), LOAD_LIMIT_MS, deps.timers);
      if (mine === seq) stats.set(reply ?? null);
    } catch {
      if (mine === seq) {
        stats.set(null);
        error.set("Usage stats are taking too long to load.");
        deps.warn("[dialogs] failed to load usage stats");
      }
    }
    if (mine === seq) loading.set(false);
  }

  return {
    stats,
    version,
    error,
    loading,
    load,
    async start() {
      await load();
      try {
        await theme();
      } catch {
        // the style sheet's colours stay
      }
      try {
        version.set(String((await deps.getVersion()) ?? ""));
      } catch {
        version.set("");
      }
      try {
        await deps.listen("history-changed", () => load());
      } catch {
        // no live updates
      }
    },
  };
}
