// The language dialog's logic: search in table order (name or code, any case), no automatic
// entry in output mode, the views a cleared search returns to, and the merged save of a choice.
import { test } from "node:test";
import assert from "node:assert/strict";

import { createLanguageDialog, languageView } from "../../ui/dialogs/language_logic.js";
import { ALL_LANGUAGES } from "../../ui/lib/languages.js";
import { fakeBridge } from "./support/fake_bridge.mjs";

const names = (v) => v.entries.map((e) => e.name);

test("the list: search results in table order, the common view, the region groups", () => {
  assert.equal(ALL_LANGUAGES.length, 65);
  const chinese = ["Chinese (Simplified)", "Chinese (Cantonese)", "Chinese (Traditional)"];
  assert.deepEqual(names(languageView("input", "zh", false)), chinese);
  assert.deepEqual(names(languageView("output", " CHIN ", true)), chinese);
  assert.deepEqual(names(languageView("input", "auto", false)), ["Auto-detect"]);
  assert.deepEqual(languageView("output", "auto", false), { kind: "results", entries: [] });
  const common = languageView("input", "  ", false);
  assert.deepEqual([common.kind, common.auto.code, common.entries.length], ["common", "auto", 12]);
  assert.equal(languageView("output", "", false).auto, null);
  // A cleared search returns to the view open before it.
  const more = languageView("input", "", true);
  assert.deepEqual([more.kind, more.groups.map((g) => g.name)], ["more", ["Europe", "Asia-Pacific", "Middle East & Africa"]]);
});

function setup(mode, extra = {}) {
  let stored = { language: "en", output_language: "fr", theme_color: "#101010" };
  const b = fakeBridge({
    load_config: () => structuredClone(stored),
    save_config: ({ config }) => {
      stored = config;
      return null;
    },
    ...extra,
  });
  const emitted = [];
  let closed = 0;
  const d = createLanguageDialog({ invoke: b.invoke, emit: (event, payload) => emitted.push({ event, payload }), mode, close: () => closed++ });
  return { b, d, emitted, closed: () => closed, stored: () => stored, setStored: (c) => (stored = c) };
}

test("choosing a language stores it over a fresh load, announces the pair and closes", async () => {
  const t = setup("input");
  await t.d.open();
  assert.ok(t.d.isActive("en"));
  t.setStored({ ...t.stored(), hotkey: "Ctrl + K" });
  await t.d.choose("hi");
  assert.deepEqual(t.b.callsOf("save_config")[0].args.config, { language: "hi", output_language: "fr", theme_color: "#101010", hotkey: "Ctrl + K" });
  assert.deepEqual(t.emitted, [{ event: "settings-dialog-saved", payload: { kind: "language", input: "hi", output: "fr" } }]);
  assert.equal(t.closed(), 1);

  const o = setup("output");
  await o.d.open();
  assert.ok(o.d.isActive("fr") && !o.d.isActive("en"));
  await o.d.choose("de");
  assert.deepEqual([o.stored().language, o.stored().output_language], ["en", "de"]);
});

test("a failed save keeps the dialog open and a later click tries again; no record means no save", async () => {
  let fail = true;
  const t = setup("input", {});
  const save = t.b.handlers.save_config;
  t.b.handlers.save_config = (a) => {
    if (fail) throw "disk full";
    return save(a);
  };
  await t.d.open();
  await t.d.choose("ja");
  assert.deepEqual([t.closed(), t.emitted.length, t.stored().language], [0, 0, "en"]);
  fail = false;
  await t.d.choose("ja");
  assert.deepEqual([t.closed(), t.stored().language], [1, "ja"]);

  const u = setup("input", { load_config: () => Promise.reject("unreadable") });
  await assert.rejects(u.d.open());
  assert.equal(u.d.state.loading.peek(), true);
  await u.d.choose("ja");
  assert.equal(u.b.callsOf("save_config").length, 0);
});
