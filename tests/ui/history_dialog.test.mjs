// The history dialog's logic on a fake bridge and timers: newest first, the load limit with its
// retry, live reload, the file actions and their messages, copy and delete.
import { test } from "node:test";
import assert from "node:assert/strict";

import { createHistoryLogic } from "../../ui/dialogs/history_logic.js";
import { localTimeText } from "../../ui/lib/local_time.js";
import { fakeRecords } from "./support/fake_records.mjs";

const entry = (text, timestamp = "2026-03-04T09:05:00Z") => ({ text, timestamp, duration_ms: 900, keystrokes: text.length });
const texts = (h) => h.entries.get().map((e) => e.text);

test("the history loads newest first and reloads on history-changed", async () => {
  let stored = [entry("a"), entry("b"), entry("c")];
  const f = fakeRecords({ load_history: () => stored });
  const h = createHistoryLogic(f.deps);
  assert.equal(h.loading.get(), true);
  await h.start();
  assert.deepEqual(texts(h), ["c", "b", "a"]);
  assert.equal(h.loading.get(), false);
  stored = [...stored, entry("d")];
  await f.deliver("history-changed", null);
  assert.deepEqual(texts(h), ["d", "c", "b", "a"]);
});

test("a load without an answer in 5 s shows the error, and Retry loads again", async () => {
  let answer = () => new Promise(() => {});
  const f = fakeRecords({ load_history: () => answer() });
  const h = createHistoryLogic(f.deps);
  const started = h.start();
  await f.timers.advance(4999);
  assert.equal(h.error.get(), "");
  assert.equal(h.loading.get(), true);
  await f.timers.advance(1);
  await started;
  assert.equal(h.error.get(), "History is taking too long to load.");
  assert.deepEqual(f.warnings, ["[dialogs] failed to load history"]);
  assert.equal(h.loading.get(), false);

  answer = () => [entry("x")];
  await h.load();
  assert.equal(h.error.get(), "");
  assert.deepEqual(texts(h), ["x"]);
  assert.equal(f.timers.pending(), 0, "the limit's timer is cleared on an answer");
});

test("a failed load and a failed subscription leave a working dialog", async () => {
  const f = fakeRecords({ load_history: () => { throw "io"; } }, { listenFails: true });
  const h = createHistoryLogic(f.deps);
  await h.start();
  assert.equal(h.error.get(), "History is taking too long to load.");
  assert.deepEqual(h.entries.get(), []);
});

test("save, load and clear: the file dialogs' options, cancels give no message, results and failures", async () => {
  const cases = [
    // [action, pick, handlers, expected message, expected commands]
    ["save", { save: null }, {}, "", []],
    ["save", { save: "/tmp/h.txt" }, { save_history_to_path: () => null }, "History saved.", [["save_history_to_path", { path: "/tmp/h.txt" }]]],
    ["save", { save: "/tmp/h.txt" }, { save_history_to_path: () => { throw "x"; } }, "Could not save history.", [["save_history_to_path", { path: "/tmp/h.txt" }]]],
    ["loadFile", { open: null }, {}, "", []],
    ["loadFile", { open: ["/a", "/b"] }, {}, "", []],
    ["loadFile", { open: "/in.txt" }, { restore_history_from_path: () => [entry("1"), entry("2")] }, "History loaded.", [["restore_history_from_path", { path: "/in.txt" }]]],
    ["loadFile", { open: "/in.txt" }, { restore_history_from_path: () => { throw "bad"; } }, "Could not load history.", [["restore_history_from_path", { path: "/in.txt" }]]],
    ["clear", { confirm: false }, {}, "", []],
    ["clear", { confirm: true }, { clear_history: () => null }, "History cleared.", [["clear_history", {}]]],
    ["clear", { confirm: true }, { clear_history: () => { throw "x"; } }, "Could not clear history.", [["clear_history", {}]]],
  ];
  for (const [action, given, handlers, message, commands] of cases) {
    let h = null;
    let openSeen = null;
    // Each system dialog notes whether the dialog counted it as open, then answers.
    const pick = Object.fromEntries(Object.entries(given).map(([k, v]) => [k, () => ((openSeen = h.systemDialogOpen.get()), v)]));
    const f = fakeRecords({ load_history: () => [entry("old")], ...handlers }, pick);
    h = createHistoryLogic(f.deps);
    await h.start();
    await h[action]();
    const label = `${action} ${JSON.stringify(given)}`;
    assert.equal(h.message.get(), message, label);
    assert.equal(openSeen, true, `${label}: system-dialog-open while shown`);
    assert.equal(h.systemDialogOpen.get(), false, label);
    const sent = f.bridge.calls.filter((c) => c.cmd !== "load_history").map((c) => [c.cmd, c.args]);
    assert.deepEqual(sent, commands, label);
    if (message === "History loaded.") assert.deepEqual(texts(h), ["2", "1"]);
    if (message === "History cleared.") assert.deepEqual(texts(h), []);
  }
});

test("the save and open dialogs get the file name and the text filter", async () => {
  const f = fakeRecords({ load_history: () => [] }, { save: null, open: null });
  const h = createHistoryLogic(f.deps);
  await h.save();
  await h.loadFile();
  assert.deepEqual(JSON.parse(JSON.stringify(f.asked)), [
    { save: { defaultPath: "Quillorin_history.txt", filters: [{ name: "Text", extensions: ["txt"] }] } },
    { open: { multiple: false, filters: [{ name: "Text", extensions: ["txt"] }] } },
  ]);
});

test("copy writes the entry's text; delete sends the entry and shows the remaining ones", async () => {
  const twin = entry("same", "2026-01-01T00:00:00Z");
  // Deletion is the backend's: only the first stored entry with the same timestamp and text goes.
  let stored = [twin, entry("other"), { ...twin }];
  const f = fakeRecords({
    load_history: () => stored,
    delete_history_entry: ({ timestamp, text }) => {
      const at = stored.findIndex((e) => e.timestamp === timestamp && e.text === text);
      stored = stored.filter((_, i) => i !== at);
      return stored;
    },
  });
  const h = createHistoryLogic(f.deps);
  await h.start();
  await h.copy(h.entries.get()[1]);
  assert.deepEqual(f.clipboard, ["other"]);
  assert.equal(h.message.get(), "Entry copied.");

  await h.remove(h.entries.get()[0]);
  assert.deepEqual(f.bridge.callsOf("delete_history_entry").map((c) => c.args), [{ timestamp: twin.timestamp, text: "same" }]);
  assert.deepEqual(texts(h), ["same", "other"]);
  assert.equal(stored[0].text, "other", "the oldest twin went, the newer one stays");
  assert.equal(h.message.get(), "Entry deleted.");

  const g = fakeRecords({ load_history: () => [entry("z")], delete_history_entry: () => { throw "x"; } }, { clipboardFails: true });
  const k = createHistoryLogic(g.deps);
  await k.start();
  await k.copy(k.entries.get()[0]);
  assert.equal(k.message.get(), "Copy failed.");
  await k.remove(k.entries.get()[0]);
  assert.equal(k.message.get(), "Delete failed.");
  assert.deepEqual(texts(k), ["z"]);
});

test("the local time text: month, day, two-digit time; other text as it is", () => {
  assert.equal(localTimeText("2026-03-04T09:05:00", "en-US"), "Mar 4, 09:05 AM");
  assert.equal(localTimeText("not a date", "en-US"), "not a date");
  assert.equal(localTimeText("", "en-US"), "");
});
