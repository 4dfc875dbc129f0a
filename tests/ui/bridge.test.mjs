// The page bridge against a fake transport: messages, replies, byte lists, events, handles.
import { test } from "node:test";
import assert from "node:assert/strict";

import * as bridge from "../../ui/lib/bridge.js";
import * as windowApi from "../../ui/lib/window_api.js";
import { fakeTransport } from "./support/fake_transport.mjs";

function use(handlers = {}, label = "floating-bar") {
  const t = fakeTransport({ label, handlers });
  bridge.setTransportForTesting(t);
  return t;
}

test("without a backend every call rejects with a text", async () => {
  bridge.setTransportForTesting(null);
  await assert.rejects(bridge.invoke("load_config"), (e) => e === "the backend bridge is not available");
});

test("invoke sends the name and the arguments, and answers the result or the error text", async () => {
  const t = use({
    echo: (args) => args,
    fail: () => {
      throw "No input device found";
    },
  });
  assert.deepEqual(await bridge.invoke("echo", { deviceName: "mic", n: 2 }), { deviceName: "mic", n: 2 });
  assert.deepEqual(await bridge.invoke("echo"), {});
  await assert.rejects(bridge.invoke("fail"), (e) => e === "No input device found");
  await assert.rejects(bridge.invoke("missing"), (e) => e === "command missing not found");
  assert.deepEqual(t.sent[0], { kind: "invoke", cmd: "echo", args: { deviceName: "mic", n: 2 } });
  assert.deepEqual(t.sent[1].args, {});
});

test("byte lists go through the scheme: up as a token, down as a Uint8Array", async () => {
  let seen;
  const t = use({
    transcribe_audio: (args, tr) => {
      seen = args;
      return { transcript: "hi", size: tr.stored.get(args.wavBytes.__quillorinBytes).length };
    },
    stop_recording: (_, tr) => tr.replyBytes(new Uint8Array([82, 73, 70, 70])),
  });
  const wav = new Uint8Array(5760);
  wav[5759] = 9;
  const r = await bridge.invoke("transcribe_audio", { wavBytes: wav, language: "en" });
  assert.equal(r.size, 5760);
  assert.equal(seen.language, "en");
  assert.deepEqual(Object.keys(seen.wavBytes), ["__quillorinBytes"]);
  // The message itself never carries the bytes.
  assert.ok(JSON.stringify(t.sent[0]).length < 200);

  const buf = new Uint8Array([1, 2, 3]).buffer;
  await bridge.invoke("transcribe_audio", { wavBytes: buf });
  assert.equal(t.stored.size, 2); // both uploads kept by the fake (it never consumes)

  const list = await bridge.invoke("stop_recording");
  assert.ok(list instanceof bridge.ByteList);
  assert.equal(list.length, 4);
  const bytes = await list.bytes();
  assert.ok(bytes instanceof Uint8Array);
  assert.deepEqual([...bytes], [82, 73, 70, 70]);
  assert.equal(await list.bytes(), bytes, "read once, the same array after");
});

test("a reply's byte list goes back by reference unread; read, it is the handed-out array", async () => {
  const wav = new Uint8Array(4099).map((_, i) => (i * 13) & 0xff);
  const seen = [];
  let downloads = 0;
  const t = use({
    stop_recording: (_, tr) => tr.replyBytes(wav, bridge.bytesChecksum(wav)),
    transcribe_audio: (args) => {
      seen.push(args.wavBytes);
      return "done";
    },
  });
  const download = t.download.bind(t);
  t.download = (...a) => {
    downloads++;
    return download(...a);
  };
  const list = await bridge.invoke("stop_recording");
  assert.equal(list.length, 4099); // the run's length check
  assert.equal(await bridge.invoke("transcribe_audio", { wavBytes: list, language: "en" }), "done");
  assert.deepEqual(seen[0], { __quillorinBytes: "r1", checksum: bridge.bytesChecksum(wav) });
  assert.equal(downloads, 0);
  const bytes = await list.bytes();
  await bridge.invoke("transcribe_audio", { wavBytes: list });
  await bridge.invoke("transcribe_audio", { wavBytes: bytes });
  assert.deepEqual(seen[1], seen[0]);
  assert.deepEqual(seen[2], seen[0]);
  assert.equal(downloads, 1);
});

test("fetched bytes sent back unchanged go by token and checksum; changed ones are uploaded", async () => {
  const wav = new Uint8Array(4099).map((_, i) => (i * 13) & 0xff);
  const seen = [];
  let gone = false;
  const t = use({
    stop_recording: (_, tr) => tr.replyBytes(wav, bridge.bytesChecksum(wav)),
    transcribe_audio: (args) => {
      seen.push(args.wavBytes);
      if (gone && args.wavBytes.checksum) throw "the byte list is no longer available";
      return "done";
    },
  });
  const bytes = await (await bridge.invoke("stop_recording")).bytes();
  const ref = { __quillorinBytes: "r1", checksum: bridge.bytesChecksum(wav) };
  assert.equal(await bridge.invoke("transcribe_audio", { wavBytes: bytes, language: "en" }), "done");
  assert.deepEqual(seen[0], ref);
  assert.equal(t.stored.size, 0); // fetched, nothing uploaded (the fake forgets what it served)

  bytes[7] ^= 1;
  await bridge.invoke("transcribe_audio", { wavBytes: bytes });
  assert.deepEqual(Object.keys(seen[1]), ["__quillorinBytes"]);
  assert.deepEqual([...t.stored.get(seen[1].__quillorinBytes)], [...bytes]);
  bytes[7] ^= 1;
  await bridge.invoke("transcribe_audio", { wavBytes: bytes });
  assert.deepEqual(seen[2], ref);
  // A copy was never handed out.
  await bridge.invoke("transcribe_audio", { wavBytes: new Uint8Array(bytes) });
  assert.deepEqual(Object.keys(seen[3]), ["__quillorinBytes"]);

  // The backend let them go: the same call once more, uploaded.
  gone = true;
  assert.equal(await bridge.invoke("transcribe_audio", { wavBytes: bytes, language: "en" }), "done");
  assert.deepEqual(seen[4], ref);
  assert.deepEqual(Object.keys(seen[5]), ["__quillorinBytes"]);
  assert.deepEqual(t.sent.at(-1).args.language, "en");
  assert.equal(t.sent.length, 7);
});

test("bytesChecksum is the backend's function", () => {
  // The same values stand in tests/framework/page_bridge_test.cpp.
  const bytes = new Uint8Array(11).map((_, i) => (i * 7) & 0xff);
  assert.equal(bridge.bytesChecksum(new Uint8Array(0)), "a61db31c1068eecb");
  assert.equal(bridge.bytesChecksum(bytes), "129ba5b0a70b357c");
  assert.equal(bridge.bytesChecksum(bytes.subarray(0, 8)), "b2707c66f3fb50e1");
  // An unaligned view reads the same bytes.
  const shifted = new Uint8Array(12);
  shifted.set(bytes, 1);
  assert.equal(bridge.bytesChecksum(shifted.subarray(1)), "129ba5b0a70b357c");
});

test("a plain array of numbers stays in the message (the JSON path)", async () => {
  const t = use({ transcribe_audio: (args) => args.wavBytes.length });
  assert.equal(await bridge.invoke("transcribe_audio", { wavBytes: [1, 2, 3] }), 3);
  assert.deepEqual(t.sent[0].args.wavBytes, [1, 2, 3]);
});

test("listen hears events for every window and for its own label only", async () => {
  const t = use({}, "settings-dialog");
  const got = [];
  const unlisten = await bridge.listen("history-changed", (e) => got.push(e));
  t.deliver("history-changed", { n: 1 });
  t.deliver("history-changed", { n: 2 }, "settings-dialog");
  t.deliver("history-changed", { n: 3 }, "floating-bar");
  t.deliver("other", { n: 4 });
  unlisten();
  t.deliver("history-changed", { n: 5 });
  assert.deepEqual(got.map((e) => e.payload.n), [1, 2]);
  assert.equal(got[0].event, "history-changed");
  assert.equal(typeof got[0].id, "number");

  const once = [];
  await bridge.once("reset-position", (e) => once.push(e.payload));
  t.deliver("reset-position", null);
  t.deliver("reset-position", "again");
  assert.deepEqual(once, [null]);
});

test("a throwing listener does not stop the others", async () => {
  const t = use();
  const got = [];
  const original = console.error;
  console.error = () => {};
  try {
    await bridge.listen("x", () => {
      throw new Error("boom");
    });
    await bridge.listen("x", (e) => got.push(e.payload));
    t.deliver("x", 1);
  } finally {
    console.error = original;
  }
  assert.deepEqual(got, [1]);
});

test("emit and emitTo are framework operations", async () => {
  const t = use({ "event.emit": () => null, "event.emit_to": () => null });
  await bridge.emit("quillorin-dialog-nav", { to: "main" });
  await bridge.emitTo("settings-dialog", "settings-dialog-saved");
  assert.deepEqual(t.sent, [
    { kind: "op", plugin: "event", op: "emit", args: { event: "quillorin-dialog-nav", payload: { to: "main" } } },
    { kind: "op", plugin: "event", op: "emit_to", args: { target: "settings-dialog", event: "settings-dialog-saved", payload: null } },
  ]);
});

test("window handles name their window in every request", async () => {
  const t = use({
    "window.get_all_windows": () => ["floating-bar", "settings-dialog"],
    "window.outer_position": (a) => (a.label === "settings-dialog" ? { x: -5, y: 7 } : { x: 0, y: 0 }),
    "window.inner_size": () => ({ width: 390, height: 660 }),
    "window.set_size": () => null,
    "window.set_position": () => null,
    "window.set_always_on_top": () => null,
    "window.current_monitor": () => null,
    "window.start_dragging": () => {
      throw "window.start_dragging not allowed in window `main`";
    },
  });
  assert.equal(windowApi.getCurrentWindow().label, "floating-bar");
  // Pages look another window up by its label among those that exist, as the bar's dialogs do.
  const labels = await windowApi.windowLabels();
  assert.equal(labels.includes("settings-dialog-tool-2"), false);
  assert.equal(labels.includes("settings-dialog"), true);
  const dialog = new windowApi.WindowHandle("settings-dialog");
  const pos = await dialog.outerPosition();
  assert.deepEqual([pos.x, pos.y, pos.type], [-5, 7, "Physical"]);
  const size = await dialog.innerSize();
  assert.deepEqual(size.toLogical(1.5), new windowApi.LogicalSize(260, 440));
  await dialog.setSize(new windowApi.LogicalSize(260, 440));
  await dialog.setPosition(new windowApi.PhysicalPosition(97, 108));
  await dialog.setAlwaysOnTop(true);
  assert.equal(await dialog.currentMonitor(), null);
  await assert.rejects(dialog.startDragging(), /not allowed/);
  const sent = t.sent.filter((m) => m.op.startsWith("set_"));
  assert.deepEqual(sent.map((m) => m.args), [
    { label: "settings-dialog", type: "Logical", width: 260, height: 440 },
    { label: "settings-dialog", type: "Physical", x: 97, y: 108 },
    { label: "settings-dialog", value: true },
  ]);
});

test("window notifications reach the handle of their window", async () => {
  const t = use();
  const bar = windowApi.getCurrentWindow();
  const moved = [];
  const focus = [];
  let destroyed = 0;
  await bar.onMoved((e) => moved.push(e.payload));
  await bar.onFocusChanged((e) => focus.push(e.payload));
  await bar.onDestroyed(() => destroyed++);
  t.deliver("quillorin://window/moved", { label: "settings-dialog", payload: { x: 1, y: 1 } });
  t.deliver("quillorin://window/moved", { label: "floating-bar", payload: { x: 10, y: 20 } });
  t.deliver("quillorin://window/focus-changed", { label: "floating-bar", payload: false });
  t.deliver("quillorin://window/destroyed", { label: "floating-bar", payload: null });
  t.deliver("quillorin://window/destroyed", { label: "floating-bar", payload: null });
  assert.equal(moved.length, 1);
  assert.ok(moved[0] instanceof windowApi.PhysicalPosition);
  assert.deepEqual([moved[0].x, moved[0].y], [10, 20]);
  assert.deepEqual(focus, [false]);
  assert.equal(destroyed, 1);
});

test("dialogs, opener, version and relaunch", async () => {
  let answer = "Ok";
  const t = use({
    "dialog.message": () => answer,
    "dialog.save": (a) => (a.options.defaultPath ? `/home/u/${a.options.defaultPath}` : null),
    "dialog.open": () => null,
    "opener.open_url": (a) => {
      if (!a.url.startsWith("https:")) throw `Not allowed to open url ${a.url}`;
      return null;
    },
    "app.version": () => "1.4.3",
    "process.restart": () => null,
  });
  assert.equal(await windowApi.askOkCancel("Clear the history?"), true);
  answer = "Cancel";
  assert.equal(await windowApi.askOkCancel("Clear the history?"), false);
  assert.deepEqual(t.sent[0].args, { message: "Clear the history?", options: { buttons: "OkCancel" } });
  assert.equal(await windowApi.saveDialog({ defaultPath: "history.txt", filters: [{ name: "Text", extensions: ["txt"] }] }),
    "/home/u/history.txt");
  assert.equal(await windowApi.openDialog({ multiple: false }), null);
  await windowApi.openUrl("https://example.com");
  await assert.rejects(windowApi.openUrl("file:///etc/passwd"), /Not allowed/);
  assert.equal(await windowApi.getVersion(), "1.4.3");
  await windowApi.relaunch();
  assert.equal(t.sent.at(-1).op, "restart");
});

test("a window handle answers isMinimized from the backend's announcements after the first question", async () => {
  let asked = 0;
  const t = use({
    "window.is_minimized": () => {
      asked++;
      return false;
    },
  });
  const bar = windowApi.getCurrentWindow();
  assert.equal(await bar.isMinimized(), false);
  assert.equal(await bar.isMinimized(), false);
  assert.equal(asked, 1);
  t.deliver("quillorin://window/minimized-changed", { label: "floating-bar", payload: true });
  t.deliver("quillorin://window/minimized-changed", { label: "settings-dialog", payload: false });
  assert.equal(await bar.isMinimized(), true);
  t.deliver("quillorin://window/minimized-changed", { label: "floating-bar", payload: false });
  assert.equal(await bar.isMinimized(), false);
  assert.equal(asked, 1);
  // A window gone and opened again under its label is asked afresh.
  t.deliver("quillorin://window/destroyed", { label: "floating-bar", payload: null });
  assert.equal(await bar.isMinimized(), false);
  assert.equal(asked, 2);
});

test("an answer overtaken by an announcement is not kept", async () => {
  let release;
  const t = use({ "window.is_minimized": () => new Promise((r) => (release = r)) });
  const bar = windowApi.getCurrentWindow();
  const first = bar.isMinimized();
  await new Promise((r) => setTimeout(r, 0));
  t.deliver("quillorin://window/minimized-changed", { label: "floating-bar", payload: true });
  release(false);
  assert.equal(await first, false);
  assert.equal(await bar.isMinimized(), true);
});

// The bar's margin poll: replies the backend marks keepable answer the same call again here.
function useKeeping(handlers) {
  const t = fakeTransport({ handlers, keep: ["get_effective_work_bottom"] });
  bridge.setTransportForTesting(t);
  return t;
}
const invokes = (t, cmd) => t.sent.filter((m) => m.kind === "invoke" && m.cmd === cmd).length;
const STALE = "quillorin://replies/stale";

test("a keepable reply answers the same command and arguments without a trip until the stale event", async () => {
  let bottom = 1040;
  const t = useKeeping({ get_effective_work_bottom: () => bottom, get_monitor_work_area: () => [1040, 1080] });
  const here = { monX: 10, monY: 10 };
  assert.equal(await bridge.invoke("get_effective_work_bottom", here), 1040);
  bottom = 1000;
  assert.equal(await bridge.invoke("get_effective_work_bottom", { monX: 10, monY: 10 }), 1040);
  assert.equal(invokes(t, "get_effective_work_bottom"), 1);
  // Other arguments are asked for themselves; commands not marked keepable always travel.
  assert.equal(await bridge.invoke("get_effective_work_bottom", { monX: 2000, monY: 10 }), 1000);
  assert.equal(invokes(t, "get_effective_work_bottom"), 2);
  await bridge.invoke("get_monitor_work_area", here);
  await bridge.invoke("get_monitor_work_area", here);
  assert.equal(invokes(t, "get_monitor_work_area"), 2);

  t.deliver(STALE, null);
  assert.equal(await bridge.invoke("get_effective_work_bottom", here), 1000);
  assert.equal(invokes(t, "get_effective_work_bottom"), 3);
});

test("an error drops every kept reply, and a reply overtaken by the stale event is not kept", async () => {
  let release = null;
  let bottom = 1040;
  const t = useKeeping({
    get_effective_work_bottom: () => (release ? new Promise((r) => (release = r)) : bottom),
    get_monitor_work_area: () => {
      throw "no monitor";
    },
  });
  const here = { monX: 10, monY: 10 };
  await bridge.invoke("get_effective_work_bottom", here);
  await assert.rejects(bridge.invoke("get_monitor_work_area", here), /no monitor/);
  bottom = 1000;
  assert.equal(await bridge.invoke("get_effective_work_bottom", here), 1000);

  t.deliver(STALE, null);
  release = true;
  const pending = bridge.invoke("get_effective_work_bottom", here);
  await new Promise((r) => setTimeout(r, 0));
  t.deliver(STALE, null);
  const answer = release;
  release = null;
  answer(980);
  assert.equal(await pending, 980);
  bottom = 960;
  assert.equal(await bridge.invoke("get_effective_work_bottom", here), 960);
  assert.equal(invokes(t, "get_effective_work_bottom"), 4);
});

test("a kept reply expires after five minutes, so a lost stale event only delays a change", async (ctx) => {
  assert.equal(bridge.KEPT_REPLY_MS, 300_000);
  let now = 1_000_000;
  ctx.mock.method(Date, "now", () => now);
  let bottom = 1040;
  const t = useKeeping({ get_effective_work_bottom: () => bottom });
  const here = { monX: 10, monY: 10 };
  await bridge.invoke("get_effective_work_bottom", here);
  bottom = 1000;
  now += bridge.KEPT_REPLY_MS - 1;
  assert.equal(await bridge.invoke("get_effective_work_bottom", here), 1040);
  now += 1;
  assert.equal(await bridge.invoke("get_effective_work_bottom", here), 1000);
  assert.equal(invokes(t, "get_effective_work_bottom"), 2);
});

// What the bar's guards sleep on: each promise settles once the answer the page holds may change.
async function settles(promise) {
  let done = false;
  promise.then(() => (done = true));
  await new Promise((r) => setTimeout(r, 0));
  return done;
}

test("untilKeptReplyDrops: at once without a kept reply, else at the stale event, an error or the expiry", async (ctx) => {
  const t = useKeeping({
    get_effective_work_bottom: () => 1040,
    get_monitor_work_area: () => {
      throw "no monitor";
    },
  });
  const here = { monX: 10, monY: 10 };
  assert.equal(await settles(bridge.untilKeptReplyDrops("get_effective_work_bottom", here)), true);
  await bridge.invoke("get_effective_work_bottom", here);
  assert.equal(await settles(bridge.untilKeptReplyDrops("get_effective_work_bottom", { monX: 2000, monY: 10 })), true);
  assert.equal(await settles(bridge.untilKeptReplyDrops("get_monitor_work_area", here)), true);

  const stale = bridge.untilKeptReplyDrops("get_effective_work_bottom", here);
  assert.equal(await settles(stale), false);
  t.deliver(STALE, null);
  assert.equal(await settles(stale), true);

  await bridge.invoke("get_effective_work_bottom", here);
  const failed = bridge.untilKeptReplyDrops("get_effective_work_bottom", here);
  await assert.rejects(bridge.invoke("get_monitor_work_area", here));
  assert.equal(await settles(failed), true);

  // Kept almost KEPT_REPLY_MS ago: the keep runs out 10 ms from now.
  let now = 1_000_000;
  ctx.mock.method(Date, "now", () => now);
  await bridge.invoke("get_effective_work_bottom", here);
  now += bridge.KEPT_REPLY_MS - 10;
  const expiring = bridge.untilKeptReplyDrops("get_effective_work_bottom", here);
  assert.equal(await settles(expiring), false);
  await new Promise((r) => setTimeout(r, 30));
  assert.equal(await settles(expiring), true);
});

test("untilMinimizedNews: at once while the state is unknown here, else at the next announcement", async () => {
  const t = use({ "window.is_minimized": () => false });
  const bar = windowApi.getCurrentWindow();
  assert.equal(await settles(bar.untilMinimizedNews()), true);
  await bar.isMinimized();
  const news = bar.untilMinimizedNews();
  assert.equal(await settles(news), false);
  t.deliver("quillorin://window/minimized-changed", { label: "floating-bar", payload: true });
  assert.equal(await settles(news), true);
});

// The backend's batch dispatch over the fake: each call in order through the fake's own
// handlers; the commands in `late` answer by the batch-answer event once the test releases them.
function useBatching(handlers, late = []) {
  const t = fakeTransport({ handlers });
  const single = t.post.bind(t);
  const held = [];
  t.batches = true;
  t.posts = [];
  t.post = async (message) => {
    t.posts.push(message);
    if (message.kind !== "batch") return single(message);
    const answers = [];
    for (const { id, ...call } of message.calls) {
      if (late.includes(call.cmd)) {
        answers.push(null);
        held.push(async () =>
          t.deliver("quillorin://bridge/answer", { id, reply: JSON.stringify(await single(call)) }, t.label),
        );
      } else {
        answers.push(await single(call));
      }
    }
    return { batch: answers };
  };
  t.release = () => Promise.all(held.splice(0).map((f) => f()));
  bridge.setTransportForTesting(t);
  return t;
}

test("calls made in one go travel as one batch, dispatched in order, each answered as alone", async () => {
  const t = useBatching({
    append_activity_log: (a) => a.message.length,
    fail: () => {
      throw "No input device found";
    },
    "app.version": () => "1.4.3",
  });
  const calls = [
    bridge.invoke("append_activity_log", { level: "info", source: "bar", message: "one" }),
    windowApi.getVersion(),
    bridge.invoke("fail"),
    bridge.invoke("append_activity_log", { level: "info", source: "bar", message: "three" }),
  ];
  const results = await Promise.allSettled(calls);
  assert.deepEqual(
    results.map((r) => r.value ?? r.reason),
    [3, "1.4.3", "No input device found", 5],
  );
  assert.equal(t.posts.length, 1);
  assert.equal(t.posts[0].kind, "batch");
  assert.deepEqual(
    t.sent.map((m) => m.cmd ?? m.op),
    ["append_activity_log", "version", "fail", "append_activity_log"],
  );
  const ids = t.posts[0].calls.map((c) => c.id);
  assert.equal(new Set(ids).size, 4);

  // A lone call travels as itself; a later microtask makes a batch of its own.
  await bridge.invoke("append_activity_log", { level: "info", source: "bar", message: "x" });
  assert.equal(t.posts.at(-1).kind, "invoke");
  await Promise.all([windowApi.getVersion(), windowApi.getVersion()]);
  assert.equal(t.posts.length, 3);
});

test("calls made ahead go first in their batch, in the order made; the others keep theirs", async () => {
  const t = useBatching({ append_activity_log: (a) => a.message, insert_text: (a) => a.text, stop_recording: () => 1 });
  const line = (message) => bridge.invoke("append_activity_log", { level: "info", source: "pipeline", message });
  const answers = await Promise.all([
    line("plan"),
    line("stage"),
    bridge.invoke("insert_text", { text: "hi " }, { ahead: true }),
    line("inserting"),
    bridge.invoke("stop_recording", {}, { ahead: true }),
  ]);
  assert.deepEqual(answers, ["plan", "stage", "hi ", "inserting", 1]);
  assert.equal(t.posts.length, 1);
  assert.deepEqual(
    t.posts[0].calls.map((c) => c.args.message ?? c.cmd),
    ["insert_text", "stop_recording", "plan", "stage", "inserting"],
  );
});

test("a slow call in a batch does not hold the others: its answer comes later by event", async () => {
  const t = useBatching({ append_activity_log: () => null, transcribe_audio: () => ({ transcript: "hi" }) }, [
    "transcribe_audio",
  ]);
  const order = [];
  const slow = bridge.invoke("transcribe_audio", { language: "en" }).then((r) => order.push(r.transcript));
  const log = bridge.invoke("append_activity_log", { level: "info", source: "bar", message: "m" }).then(() => order.push("log"));
  await log;
  assert.deepEqual(order, ["log"]);
  // An answer under an id nobody waits for (an earlier page of this window) is ignored.
  t.deliver("quillorin://bridge/answer", { id: "elsewhere:1", reply: '{"ok":1}' }, t.label);
  await t.release();
  await slow;
  assert.deepEqual(order, ["log", "hi"]);
  assert.equal(t.posts.length, 1);
});

test("a batch waits for the bytes of a call before it, so the order holds", async () => {
  const t = useBatching({ transcribe_audio: (a, tr) => tr.stored.get(a.wavBytes.__quillorinBytes).length, append_activity_log: () => null });
  const upload = t.upload.bind(t);
  t.upload = async (b) => {
    await new Promise((r) => setTimeout(r, 5));
    return upload(b);
  };
  const sizes = Promise.all([
    bridge.invoke("transcribe_audio", { wavBytes: new Uint8Array(7) }),
    bridge.invoke("append_activity_log", { level: "info", source: "bar", message: "after" }),
  ]);
  assert.deepEqual(await sizes, [7, null]);
  assert.deepEqual(t.sent.map((m) => m.cmd), ["transcribe_audio", "append_activity_log"]);
});

test("a reply's unread byte list sent back leaves in the batch of its microtask, before later ones", async () => {
  const t = useBatching({
    stop_recording: (_a, tr) => tr.replyBytes(new Uint8Array(9), "0123456789abcdef"),
    transcribe_audio: (a) => a.wavBytes.checksum,
    append_activity_log: () => null,
  });
  const wav = await bridge.invoke("stop_recording");
  const posts = t.posts.length;
  const answers = Promise.all([
    bridge.invoke("transcribe_audio", { wavBytes: wav, language: "en" }),
    bridge.invoke("append_activity_log", { level: "info", source: "pipeline", message: "pipeline_stage=transcribing" }),
  ]);
  // Posted before anything queued after this microtask (a re-render) could run.
  await null;
  assert.equal(t.posts.length, posts + 1);
  assert.deepEqual(
    t.posts.at(-1).calls.map((c) => c.cmd),
    ["transcribe_audio", "append_activity_log"],
  );
  assert.deepEqual(await answers, ["0123456789abcdef", null]);
});

test("the update handle: check with its limit, progress for its own rid only, close by rid", async () => {
  const t = use({
    "updater.check": (args) => (args.timeout === 15000 ? { rid: 7, currentVersion: "1.4.3", version: "1.5.0", body: "n" } : null),
    "updater.download_and_install": async (args, tr) => {
      tr.deliver("quillorin://updater/progress", { rid: 8, event: "Started", data: { contentLength: 1 } }, "floating-bar");
      tr.deliver("quillorin://updater/progress", { rid: args.rid, event: "Started", data: { contentLength: 10 } }, "floating-bar");
      tr.deliver("quillorin://updater/progress", { rid: args.rid, event: "Progress", data: { chunkLength: 10 } }, "floating-bar");
      tr.deliver("quillorin://updater/progress", { rid: args.rid, event: "Finished" }, "floating-bar");
      return null;
    },
    "resources.close": () => null,
  });
  assert.equal(await windowApi.checkForUpdate({ timeout: 1 }), null);
  const update = await windowApi.checkForUpdate({ timeout: 15000 });
  assert.equal(update.version, "1.5.0");
  assert.equal(update.currentVersion, "1.4.3");
  assert.equal(update.body, "n");
  const seen = [];
  await update.downloadAndInstall((e) => seen.push(e));
  assert.deepEqual(seen, [
    { event: "Started", data: { contentLength: 10 } },
    { event: "Progress", data: { chunkLength: 10 } },
    { event: "Finished" },
  ]);
  // The listener went with the operation.
  t.deliver("quillorin://updater/progress", { rid: 7, event: "Finished" }, "floating-bar");
  assert.equal(seen.length, 3);
  await update.close();
  assert.deepEqual(t.sent.at(-1), { kind: "op", plugin: "resources", op: "close", args: { rid: 7 } });
});
