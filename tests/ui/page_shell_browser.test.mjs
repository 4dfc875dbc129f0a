// The page shell in headless Chromium: which view each window context mounts, the unknown
// dialog line, the document's defaults, and rendered markdown as the DOM sees it.
import { test } from "node:test";
import assert from "node:assert/strict";

import { withBrowserPage } from "./support/browser.mjs";

// Stand-in view modules: each writes what it was mounted with, so the test sees the route.
async function stubViews(page, { failing = [] } = {}) {
  await page.route(/\/ui\/(dialogs\/[a-z_]+|bar\/floating_bar)\.js$/, (route) => {
    const module = new URL(route.request().url()).pathname.replace(/^\/ui\//, "").replace(/\.js$/, "");
    if (failing.includes(module)) return route.fulfill({ status: 404, body: "Not Found" });
    return route.fulfill({
      contentType: "text/javascript",
      body: `export function mount(target, props) {
        const out = target.ownerDocument.createElement("pre");
        out.id = "mounted";
        out.textContent = JSON.stringify({ module: ${JSON.stringify(module)}, props });
        target.replaceChildren(out);
      }`,
    });
  });
}

// A page of its own for each window: the injected context is an init script of that page.
async function openWindow(context, base, { query = "", injected, failing } = {}) {
  const page = await context.newPage();
  page.errors = [];
  page.on("pageerror", (e) => page.errors.push(e));
  await stubViews(page, { failing });
  if (injected !== undefined) {
    await page.addInitScript((value) => {
      window.__QUILLORIN_DIALOG__ = value;
    }, injected);
  }
  await page.goto(`${base}/ui/index.html${query}`);
  await page.waitForFunction(() => document.getElementById("app").childElementCount > 0);
  return page;
}

async function closeWindow(page) {
  assert.deepEqual(page.errors, []);
  await page.close();
}

test("page shell in Chromium", async (t) => {
  await withBrowserPage(async (first, base) => {
    const context = first.context();

    await t.test("each window context mounts its view", async () => {
      const cases = [
        // [injected, query, expected module, expected props]
        [undefined, "", "bar/floating_bar", {}],
        [{ label: "settings-dialog", kind: "", mode: null, placement: "above" }, "?dialog=logs", "bar/floating_bar", {}],
        [undefined, "?dialog=logs", "dialogs/logs", { kind: "logs" }],
        [undefined, "?dialog=language&mode=input", "dialogs/language", { kind: "language", mode: "input" }],
        [{ label: "settings-dialog-tool-1", kind: "language", mode: null, placement: "below" }, "?mode=output",
          "dialogs/language", { kind: "language", mode: "output" }],
        [{ label: "settings-dialog", kind: "main", mode: null, placement: "above" }, "?dialog=logs&mode=input",
          "dialogs/main_settings", { kind: "main" }],
        [{ kind: "settings", mode: "input" }, "", "dialogs/privacy_settings", { kind: "settings" }],
      ];
      for (const [injected, query, module, props] of cases) {
        const page = await openWindow(context, base, { query, injected });
        const shown = JSON.parse(await page.locator("#mounted").textContent());
        assert.deepEqual(shown, { module, props }, JSON.stringify([injected, query]));
        await closeWindow(page);
      }
    });

    await t.test("an unknown kind shows only the unknown-dialog line, as text", async () => {
      const page = await openWindow(context, base, { injected: { kind: "<img src=x onerror=window.hit=1>Main", mode: null } });
      const line = await page.evaluate(() => {
        const app = document.getElementById("app");
        const el = app.firstElementChild;
        const style = getComputedStyle(el);
        return {
          children: app.childElementCount,
          className: el.className,
          text: el.textContent,
          images: document.images.length,
          padding: style.padding,
          color: style.color,
          fontSize: style.fontSize,
          fontFamily: style.fontFamily,
        };
      });
      assert.deepEqual(line, {
        children: 1,
        className: "unknown",
        text: "Unknown dialog: <img src=x onerror=window.hit=1>Main",
        images: 0,
        padding: "16px",
        color: "rgb(255, 255, 255)",
        fontSize: "12px",
        fontFamily: "sans-serif",
      });
      await closeWindow(page);
      const capital = await openWindow(context, base, { query: "?dialog=Main" });
      assert.equal(await capital.locator(".unknown").textContent(), "Unknown dialog: Main");
      await closeWindow(capital);
    });

    await t.test("a view that cannot load shows the error page", async () => {
      const page = await openWindow(context, base, { query: "?dialog=history", failing: ["dialogs/history"] });
      assert.equal(await page.locator(".error-page h1").textContent(), "500");
      assert.match(await page.locator(".error-page p").textContent(), /^The view could not be loaded: /);
      await closeWindow(page);
    });

    await t.test("the shell document's defaults", async () => {
      const page = await openWindow(context, base);
      const doc = await page.evaluate(() => {
        const html = getComputedStyle(document.documentElement);
        const body = getComputedStyle(document.body);
        const root = (name) => html.getPropertyValue(name).trim();
        return {
          lang: document.documentElement.lang,
          charset: document.characterSet,
          icon: document.querySelector("link[rel=icon]").getAttribute("href"),
          viewport: document.querySelector("meta[name=viewport]").content,
          container: getComputedStyle(document.getElementById("app")).display,
          margins: [html.margin, body.margin, html.padding, body.padding],
          overflow: [html.overflow, body.overflow],
          background: body.backgroundColor,
          fills: body.height === `${window.innerHeight}px` && body.width === `${window.innerWidth}px`,
          theme: ["--theme-bg", "--theme-bg-dark", "--theme-border", "--theme-font", "--viz-color", "--toggle-color"].map(root),
        };
      });
      assert.deepEqual(doc, {
        lang: "en",
        charset: "UTF-8",
        icon: "/favicon.png",
        viewport: "width=device-width, initial-scale=1",
        container: "contents",
        margins: ["0px", "0px", "0px", "0px"],
        overflow: ["hidden", "hidden"],
        background: "rgba(0, 0, 0, 0)",
        fills: true,
        theme: ["rgba(64, 64, 64, 0.97)", "rgba(64, 64, 64, 0.97)", "rgba(186, 186, 186, 0.75)", "#ffffff", "#64beff",
          "#ff453a"],
      });
      await closeWindow(page);
    });

    await t.test("rendered markdown adds no attribute the renderer did not write", async () => {
      const page = await openWindow(context, base, { query: "?dialog=Main" });
      const result = await page.evaluate(async () => {
        const { renderMarkdown } = await import("/ui/lib/markdown.js");
        const doc = [
          "# Privacy <script>window.hit = 1</script>",
          `- [a](https://e.org/"onmouseover="window.hit=2)`,
          "- [b](https://e.org/x' onfocus='window.hit=3)",
          "* [c](javascript:window.hit=4)",
          "",
          "See [the notes](https://example.com/notes?a=1&b=2) and `<b>code</b>`.",
        ].join("\n");
        const host = document.createElement("div");
        host.innerHTML = renderMarkdown(doc);
        document.body.append(host);
        const attributes = [...host.querySelectorAll("*")].flatMap((el) => [...el.attributes].map((a) => `${el.tagName}:${a.name}`));
        return {
          tags: [...host.children].map((el) => el.tagName),
          attributes: [...new Set(attributes)].sort(),
          anchors: [...host.querySelectorAll("a")].map((a) => [a.getAttribute("href"), a.target, a.rel, a.textContent]),
          scripts: host.querySelectorAll("script").length,
          hit: window.hit ?? null,
          code: host.querySelector("code").textContent,
        };
      });
      assert.deepEqual(result, {
        tags: ["H1", "UL", "P", "P"],
        attributes: ["A:href", "A:rel", "A:target"],
        anchors: [["https://example.com/notes?a=1&b=2", "_blank", "noreferrer", "the notes"]],
        scripts: 0,
        hit: null,
        code: "<b>code</b>",
      });
      await closeWindow(page);
    });
  });
});
