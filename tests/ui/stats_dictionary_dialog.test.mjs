// The stats and dictionary dialogs' logic on a fake bridge and timers.
import { test } from "node:test";
import assert from "node:assert/strict";

import { createDictionaryLogic } from "../../ui/dialogs/dictionary_logic.js";
import { createStatsLogic, statsRows, wpmText } from "../../ui/dialogs/stats_logic.js";
import { fakeRecords } from "./support/fake_records.mjs";

test("stats rows: grouped counts, the rounded rate or a dash, the version only when known", () => {
  const stats = { total_words: 12345, keystrokes: 1234567, avg_wpm: 142.6, unique_days: 3 };
  assert.deepEqual(statsRows(stats, "1.4.3", "en-US"), [
    ["Words transcribed", "12,345"],
    ["Keystrokes", "1,234,567"],
    ["Avg speech rate", "~143 WPM"],
    ["Active days", "3"],
    ["Version", "v1.4.3"],
  ]);
  assert.deepEqual(statsRows({ ...stats, avg_wpm: null }, "", "en-US").map((r) => r[0]), ["Words transcribed", "Keystrokes", "Avg speech rate", "Active days"]);
  assert.equal(wpmText(null), "—");
  assert.equal(wpmText(0.4), "~0 WPM");
});

test("stats: load, then theme, version and the subscription; a load past 5 s says so; history-changed reloads", async () => {
  let answer = () => ({ total_words: 1, keystrokes: 2, avg_wpm: null, unique_days: 1 });
  const order = [];
  const f = fakeRecords({ get_usage_stats: () => (order.push("stats"), answer()) });
  const s = createStatsLogic(f.deps, async () => order.push("theme"));
  await s.start();
  assert.deepEqual(order, ["stats", "theme"]);
  assert.equal(s.version.get(), "1.4.3");
  assert.equal(s.stats.get().total_words, 1);

  answer = () => new Promise(() => {});
  const pending = f.deliver("history-changed", null);
  await f.timers.advance(5000);
  await pending;
  assert.equal(s.stats.get(), null);
  assert.equal(s.error.get(), "Usage stats are taking too long to load.");
  assert.deepEqual(f.warnings, ["[dialogs] failed to load usage stats"]);
  assert.equal(s.loading.get(), false);

  answer = () => ({ total_words: 9, keystrokes: 0, avg_wpm: 10, unique_days: 1 });
  await s.load();
  assert.equal(s.error.get(), "");
  assert.equal(s.stats.get().total_words, 9);
});

test("stats: a failing version reads as empty", async () => {
  const f = fakeRecords({ get_usage_stats: () => ({}) }, { version: () => { throw new Error("no"); } });
  const s = createStatsLogic(f.deps);
  await s.start();
  assert.equal(s.version.get(), "");
});

function dictionary(words, saveFails = false) {
  const f = fakeRecords({
    load_dictionary: () => words,
    save_dictionary: () => {
      if (saveFails) throw "disk full";
      return null;
    },
  });
  return { f, d: createDictionaryLogic(f.deps) };
}

test("dictionary add: trimmed, sorted by the locale, duplicates refused ignoring case, blanks ignored", async () => {
  const { f, d } = dictionary(["apple", "Mango"]);
  await d.start();
  d.draft.set("  zebra ");
  assert.equal(d.canAdd(), true);
  await d.add();
  assert.deepEqual(f.bridge.callsOf("save_dictionary").map((c) => c.args), [{ words: ["apple", "Mango", "zebra"] }]);
  assert.deepEqual(d.words.get(), ["apple", "Mango", "zebra"]);
  assert.equal(d.draft.get(), "");
  assert.equal(d.message.get(), "Word added.");

  d.draft.set("banana");
  await d.add();
  assert.deepEqual(d.words.get(), ["apple", "banana", "Mango", "zebra"], "localeCompare, not code-unit order");

  d.draft.set("MANGO");
  await d.add();
  assert.equal(d.message.get(), "Word already exists.");
  assert.equal(f.bridge.callsOf("save_dictionary").length, 2, "a duplicate saves nothing");

  d.draft.set("   ");
  assert.equal(d.canAdd(), false);
  d.message.set("");
  await d.add();
  assert.equal(d.message.get(), "");
  assert.equal(f.bridge.callsOf("save_dictionary").length, 2);
});

test("dictionary remove drops every exact match; a failed save keeps the list and says so", async () => {
  const { f, d } = dictionary(["api", "API", "api"]);
  await d.start();
  await d.remove("api");
  assert.deepEqual(d.words.get(), ["API"]);
  assert.equal(d.message.get(), "Word removed.");
  assert.equal(d.saving.get(), false);

  const bad = dictionary(["one"], true);
  await bad.d.start();
  bad.d.draft.set("two");
  await bad.d.add();
  assert.deepEqual(bad.d.words.get(), ["one"]);
  assert.equal(bad.d.error.get(), "Could not save the dictionary.");
  assert.equal(bad.d.draft.get(), "two", "the typed word stays for another try");
  assert.equal(bad.d.saving.get(), false);
  bad.f.bridge.handlers.save_dictionary = () => null;
  await bad.d.add();
  assert.equal(bad.d.error.get(), "", "the next add clears the error");
  assert.deepEqual(bad.d.words.get(), ["one", "two"]);
});

test("dictionary: a failed load shows its error", async () => {
  const f = fakeRecords({ load_dictionary: () => { throw "io"; } });
  const d = createDictionaryLogic(f.deps);
  await d.start();
  assert.equal(d.error.get(), "Could not load the dictionary.");
  assert.equal(d.loading.get(), false);
});
