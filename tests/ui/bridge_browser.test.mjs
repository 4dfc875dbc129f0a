// The bridge module in headless Chromium: it loads as a page module (with the window API over
// it) and works with typed arrays and events there.
import { test } from "node:test";
import assert from "node:assert/strict";

import { withBrowserPage } from "./support/browser.mjs";

test("bridge.js runs in Chromium against a fake transport", async () => {
  await withBrowserPage(async (page, base) => {
    await page.goto(`${base}/tests/ui/fixtures/bridge_page.html`);
    await page.waitForFunction(() => window.ready === true);
    const result = await page.evaluate(async () => {
      const { bridge, windowApi, fakeTransport } = window;
      const t = fakeTransport({
        label: "settings-dialog-tool-1",
        handlers: {
          bytes_echo: (args, tr) => tr.replyBytes(tr.stored.get(args.wavBytes.__quillorinBytes)),
          "window.inner_position": () => ({ x: 3, y: 4 }),
        },
      });
      bridge.setTransportForTesting(t);
      const up = new Uint8Array(1 << 20).map((_, i) => i & 0xff);
      const list = await bridge.invoke("bytes_echo", { wavBytes: up });
      const down = await list.bytes();
      const events = [];
      await bridge.listen("quillorin-dialog-docked", (e) => events.push(e.payload.label));
      t.deliver("quillorin-dialog-docked", { label: "settings-dialog-tool-1" }, "settings-dialog-tool-1");
      t.deliver("quillorin-dialog-docked", { label: "x" }, "settings-dialog-tool-2");
      const pos = await windowApi.getCurrentWindow().innerPosition();
      let refused = null;
      try {
        await bridge.invoke("nope");
      } catch (e) {
        refused = e;
      }
      return {
        typed: down instanceof Uint8Array,
        length: list.length,
        same: down.every((v, i) => v === (i & 0xff)),
        events,
        pos: [pos.x, pos.y],
        refused,
      };
    });
    assert.deepEqual(result, {
      typed: true,
      length: 1 << 20,
      same: true,
      events: ["settings-dialog-tool-1"],
      pos: [3, 4],
      refused: "command nope not found",
    });
  });
});
