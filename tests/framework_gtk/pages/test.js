// The bridge test page's script: reports to the test through the "report" command.
import * as bridge from "/lib/bridge.js";
import * as windowApi from "/lib/window_api.js";

const report = (what, data) => bridge.invoke("report", { what, data: data ?? null });
window.bridge = bridge;
window.report = report;

// Sends a byte list up (`shape`: its bytes, or a length for a pattern through 0..255), gets it
// back, sends the reply's list back unread (by token) and gets it again; reads both and says
// whether they came back intact, byte for byte.
window.bytesRoundTrip = async (shape) => {
  const up = Array.isArray(shape) ? Uint8Array.from(shape) : new Uint8Array(shape).map((_, i) => (i * 7) & 0xff);
  const same = (b) => b instanceof Uint8Array && b.length === up.length && b.every((v, i) => v === up[i]);
  const down = await bridge.invoke("bytes_echo", { wavBytes: up });
  const again = await bridge.invoke("bytes_echo", { wavBytes: down });
  const bytes = await down.bytes();
  await report("bytes", { same: same(bytes), again: same(await again.bytes()), length: down.length, typed: bytes instanceof Uint8Array });
};

// Four calls in one go, the second answered late from another thread: each gets its own answer,
// and the quick ones do not wait for the slow one.
window.batchRoundTrip = async () => {
  let slowDone = false;
  let fastFirst = false;
  const calls = [
    bridge.invoke("echo", { n: 1 }),
    bridge.invoke("later", { slow: true }).then((r) => ((slowDone = true), r)),
    bridge.invoke("echo", { n: 2 }).then((r) => ((fastFirst = !slowDone), r)),
    bridge.invoke("nope").catch((e) => e),
  ];
  const results = await Promise.all(calls);
  await report("batch", { results, fastFirst });
};

window.tryNavigate = (url) => { location.href = url; };

// What a page can reach besides its own scripts: an inline script it adds, and the message
// handler from a frame it writes into (or from its own world).
window.probeIsolation = async () => {
  const s = document.createElement("script");
  s.textContent = "window.__inlineRan = true;";
  document.body.append(s);
  const f = document.createElement("iframe");
  document.body.append(f);
  const h = f.contentWindow?.webkit?.messageHandlers?.quillorin;
  let posted = "no handler";
  if (h) {
    try {
      posted = await h.postMessage(JSON.stringify({ kind: "invoke", cmd: "report", args: { what: "from-frame", data: null } }));
    } catch (e) {
      posted = "thrown: " + e;
    }
  }
  await report("isolation", {
    inlineRan: window.__inlineRan === true,
    frameHandler: typeof h,
    posted,
    pageHandler: typeof window.webkit?.messageHandlers?.quillorin,
  });
};

await bridge.listen("test-event", (e) => report("event", e.payload));
let refused = "";
try { await bridge.invoke("no_such_command"); } catch (e) { refused = e; }
const echoed = await bridge.invoke("echo", { text: "hello", n: 3 });
const version = await windowApi.getVersion();
const label = windowApi.getCurrentWindow().label;
document.getElementById("status").textContent = "bridge ready: " + label;
await report("ready", { echoed, refused, version, label });
