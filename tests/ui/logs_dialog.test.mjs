// The logs dialog's logic on a fake bridge: compaction and newest first, the text of an entry and
// of a copy, and export and clear with their busy state ended on every path.
import { test } from "node:test";
import assert from "node:assert/strict";

import { createLogsLogic, logsCopyText } from "../../ui/dialogs/logs_logic.js";
import { withoutControlCharacters } from "../../ui/dialogs/records_common.js";
import { fakeRecords } from "./support/fake_records.mjs";

const line = (n, level = "info") => ({ timestamp: `2026-03-04T09:${String(n).padStart(2, "0")}:00`, level, source: "bar", message: `line ${n}` });

test("opening compacts to 5,000, then shows the log newest first; a failed compaction still loads", async () => {
  let log = Array.from({ length: 6000 }, (_, i) => line(i % 60));
  for (const compactFails of [false, true]) {
    const f = fakeRecords({
      compact_activity_logs: ({ maxEntries }) => {
        if (compactFails) throw "locked";
        log = log.slice(-maxEntries);
        return log.length;
      },
      load_activity_logs: () => log,
    });
    const order = [];
    const l = createLogsLogic(f.deps, async () => order.push("theme"));
    assert.equal(l.loading.get(), true);
    await l.load();
    assert.deepEqual(order, ["theme"]);
    assert.deepEqual(f.bridge.callsOf("compact_activity_logs").map((c) => c.args), [{ maxEntries: 5000 }]);
    assert.deepEqual(f.bridge.callsOf("load_activity_logs").map((c) => c.args), [{}]);
    assert.equal(l.entries.get().length, 5000);
    assert.equal(l.entries.get()[0], log.at(-1), "the newest first");
    assert.equal(l.message.get(), "");
    assert.equal(l.loading.get(), false);
  }
});

test("a failed load or theme says so with an empty list", async () => {
  for (const [handlers, theme] of [
    [{ load_activity_logs: () => { throw "io"; } }, async () => {}],
    [{ load_activity_logs: () => [line(1)] }, async () => { throw new Error("no config"); }],
  ]) {
    const l = createLogsLogic(fakeRecords({ compact_activity_logs: () => 0, ...handlers }).deps, theme);
    await l.load();
    assert.equal(l.message.get(), "Could not load activity logs.");
    assert.deepEqual(l.entries.get(), []);
    assert.equal(l.loading.get(), false);
  }
});

test("the copy text: first line with the level in upper case, the message, one empty line between", () => {
  const entries = [
    { timestamp: "2026-03-04T09:05:00", level: "warn", source: "pipeline", message: "Rewrite failed: timeout" },
    { timestamp: "garbled", level: "info", source: "bar", message: "Started" },
  ];
  assert.equal(
    logsCopyText(entries, "en-US"),
    "Mar 4, 09:05 AM · WARN · pipeline\nRewrite failed: timeout\n\ngarbled · INFO · bar\nStarted",
  );
});

test("the copy text carries no control a terminal would act on", () => {
  // A peer's text in a log line: C0 (ESC, Ctrl+C, NUL), DEL, C1 (CSI, NEL), a lone CR, the end of
  // a bracketed paste; tabs and line feeds stay, CR LF is one line end, a lone surrogate is U+FFFD.
  const entries = [{ timestamp: "t", level: "error\x1b[31m", source: "stt", message: "x\x1b[201~\r\nrm -rf /\x03\x00\x7f\u009b\u0085\tend\rnext\ud800!" }];
  assert.equal(logsCopyText(entries, "en-US"), "t · ERROR[31M · stt\nx[201~\nrm -rf /\tend\nnext\ufffd!");
  assert.equal(withoutControlCharacters("emoji 😀 and é stay"), "emoji 😀 and é stay");
});

test("copy: the entries newest first, or 'No logs to copy.' leaving the clipboard alone", async () => {
  const f = fakeRecords({ compact_activity_logs: () => 0, load_activity_logs: () => [line(1), line(2)] });
  const l = createLogsLogic(f.deps);
  await l.load();
  await l.copy();
  assert.deepEqual(f.clipboard, [logsCopyText([line(2), line(1)])]);
  assert.equal(l.message.get(), "Logs copied.");

  const empty = fakeRecords({ compact_activity_logs: () => 0, load_activity_logs: () => [] });
  const e = createLogsLogic(empty.deps);
  await e.load();
  await e.copy();
  assert.equal(e.message.get(), "No logs to copy.");
  assert.deepEqual(empty.clipboard, []);

  const denied = fakeRecords({ compact_activity_logs: () => 0, load_activity_logs: () => [line(1)] }, { clipboardFails: true });
  const d = createLogsLogic(denied.deps);
  await d.load();
  await d.copy();
  assert.equal(d.message.get(), "Copy failed.");
});

test("export and clear: cancels, successes and failures, busy while running and cleared after each", async () => {
  const cases = [
    // [action, pick, handlers, message, commands]
    ["exportFile", { save: null }, {}, "", []],
    ["exportFile", { save: "/tmp/l.txt" }, { export_activity_logs_to_path: () => null }, "Logs exported.", [["export_activity_logs_to_path", { path: "/tmp/l.txt" }]]],
    ["exportFile", { save: "/tmp/l.txt" }, { export_activity_logs_to_path: () => { throw "x"; } }, "Export failed.", [["export_activity_logs_to_path", { path: "/tmp/l.txt" }]]],
    ["exportFile", { save: () => { throw new Error("no picker"); } }, {}, "Export failed.", []],
    ["clear", { confirm: false }, {}, "", []],
    ["clear", { confirm: true }, { clear_activity_logs: () => null }, "Logs cleared.", [["clear_activity_logs", {}]]],
    ["clear", { confirm: true }, { clear_activity_logs: () => { throw "x"; } }, "Could not clear logs.", [["clear_activity_logs", {}]]],
  ];
  for (const [action, given, handlers, message, commands] of cases) {
    let l = null;
    let busyWhileAsked = null;
    const pick = Object.fromEntries(
      Object.entries(given).map(([k, v]) => [k, (...a) => ((busyWhileAsked = l.busy.get()), typeof v === "function" ? v(...a) : v)]),
    );
    const f = fakeRecords({ compact_activity_logs: () => 0, load_activity_logs: () => [line(1)], ...handlers }, pick);
    l = createLogsLogic(f.deps);
    await l.load();
    await l[action]();
    const label = `${action} ${JSON.stringify(given)}`;
    assert.equal(busyWhileAsked, true, label);
    assert.equal(l.busy.get(), false, label);
    assert.equal(l.message.get(), message, label);
    const sent = f.bridge.calls.filter((c) => !/^(compact|load)_activity_logs$/.test(c.cmd)).map((c) => [c.cmd, c.args]);
    assert.deepEqual(sent, commands, label);
    assert.equal(l.entries.get().length, message === "Logs cleared." ? 0 : 1, label);
  }
});

test("export asks with the file name and the text filter", async () => {
  const f = fakeRecords({}, { save: null });
  const l = createLogsLogic(f.deps);
  await l.exportFile();
  assert.deepEqual(JSON.parse(JSON.stringify(f.asked)), [
    { save: { defaultPath: "Quillorin_activity_logs.txt", filters: [{ name: "Text", extensions: ["txt"] }] } },
  ]);
});
