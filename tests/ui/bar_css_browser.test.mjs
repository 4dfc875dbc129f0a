// The bar's style sheet in headless Chromium: which animation each look runs.
import { test } from "node:test";
import assert from "node:assert/strict";

import { withBrowserPage } from "./support/browser.mjs";

test("the record orb's core pulses by the compact animation in the compact look, else by the normal one", async () => {
  await withBrowserPage(async (page, base) => {
    await page.goto(`${base}/tests/ui/fixtures/bridge_page.html`);
    const names = await page.evaluate(async (href) => {
      const link = document.createElement("link");
      link.rel = "stylesheet";
      link.href = href;
      await new Promise((ok, fail) => {
        link.onload = ok;
        link.onerror = fail;
        document.head.append(link);
      });
      const orb = (barClass) => {
        const bar = document.createElement("div");
        bar.className = barClass;
        bar.innerHTML = '<button class="rec-toggle active"><span class="rec-ring"></span><span class="rec-core"></span></button>';
        document.body.append(bar);
        return getComputedStyle(bar.querySelector(".rec-core")).animationName;
      };
      return { compact: orb("bar listening compact-toggle"), normal: orb("bar listening") };
    }, `${base}/ui/bar/bar.css`);
    assert.deepEqual(names, { compact: "rec-core-compact", normal: "rec-core" });
  });
});
