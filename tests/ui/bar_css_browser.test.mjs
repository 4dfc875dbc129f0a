// The bar's style sheet in headless Chromium: which animation each look runs, and how wide it is.
import { test } from "node:test";
import assert from "node:assert/strict";

import { withBrowserPage } from "./support/browser.mjs";

/** Runs `body(page)` on a blank page of the app's origin with the bar's style sheet loaded. */
async function withBarStyleSheet(body) {
  await withBrowserPage(async (page, base) => {
    await page.goto(`${base}/tests/ui/fixtures/bridge_page.html`);
    await page.evaluate(async (href) => {
      const link = document.createElement("link");
      link.rel = "stylesheet";
      link.href = href;
      await new Promise((ok, fail) => {
        link.onload = ok;
        link.onerror = fail;
        document.head.append(link);
      });
    }, `${base}/ui/bar/bar.css`);
    await body(page);
  });
}

test("the record orb's core pulses by the compact animation in the compact look, else by the normal one", async () => {
  await withBarStyleSheet(async (page) => {
    const names = await page.evaluate(() => {
      const orb = (barClass) => {
        const bar = document.createElement("div");
        bar.className = barClass;
        bar.innerHTML = '<button class="rec-toggle active"><span class="rec-ring"></span><span class="rec-core"></span></button>';
        document.body.append(bar);
        return getComputedStyle(bar.querySelector(".rec-core")).animationName;
      };
      return { compact: orb("bar listening compact-toggle"), normal: orb("bar listening") };
    });
    assert.deepEqual(names, { compact: "rec-core-compact", normal: "rec-core" });
  });
});

test("the status width is a registered length that sizes the bar in a status look", async () => {
  await withBarStyleSheet(async (page) => {
    const seen = await page.evaluate(() => {
      const bar = (barClass, width) => {
        const el = document.createElement("div");
        el.className = barClass;
        if (width) el.style.setProperty("--status-bar-width", width);
        document.body.append(el);
        const style = getComputedStyle(el);
        return [style.getPropertyValue("--status-bar-width"), style.width];
      };
      return {
        unset: bar("bar listening"),
        listening: bar("bar listening", "140px"),
        idle: bar("bar", "140px"),
      };
    });
    // An unregistered property would read "" when unset; the registered one has its initial value.
    assert.deepEqual(seen, { unset: ["96px", "96px"], listening: ["140px", "140px"], idle: ["140px", "36px"] });
  });
});
