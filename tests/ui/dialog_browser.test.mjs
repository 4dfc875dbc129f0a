// Every dialog kind in headless Chromium under the app's own Content-Security-Policy, on a fake
// backend: its shell (title, subtitle, close button, the card's role), no policy violation, the
// close sequence, a theme broadcast recolouring the page, and the window fitted to the content.
// A screenshot of each kind is kept under test-artifacts/dialogs/.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
import { join } from "node:path";

import { ROOT, pageContentSecurityPolicy as appPolicy, withBrowserPage } from "./support/browser.mjs";
import { addFakeBackend } from "./support/fake_window.mjs";

const ARTIFACTS = join(ROOT, "test-artifacts", "dialogs");

// Runs in the page, beside fakeWindowAnswers (see addFakeBackend).
function installFakeBackend({ label, kind, placement }) {
  window.__QUILLORIN_DIALOG__ = { label, kind, mode: null, placement };
  window.__violations = [];
  document.addEventListener("securitypolicyviolation", (e) => window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`));
  window.__calls = [];
  const rect = { x: 830, y: 200, width: 260, height: 380 };
  const answers = {
    ...fakeWindowAnswers(rect, DIALOG_MONITOR),
    load_config: () => ({ theme_color: "#204060", border_color: "#bababa", font_color: "#ffffff", viz_color: "#64beff", theme_opacity: 90 }),
    get_system_accent_color: () => null,
    "event.emit": () => null,
  };
  let sink = () => {};
  window.__deliver = (event, payload) => sink({ event, payload, target: "" });
  window.__QUILLORIN_IPC__ = {
    label,
    async post(text) {
      const m = JSON.parse(text);
      const key = m.kind === "invoke" ? m.cmd : `${m.plugin}.${m.op}`;
      window.__calls.push({ key, args: m.args ?? {} });
      const h = answers[key];
      return JSON.stringify(h ? { ok: h(m.args ?? {}) } : { err: `${key} is not available` });
    },
    attach(fn) {
      sink = fn;
    },
  };
}

const KINDS = [
  ["main", "Settings", "Dictation, theme, and app options."],
  ["language", "Input language", "Search or choose a language"],
  ["theme", "Theme customization", "Pick a preset or tune each colour."],
  ["hotkeys", "Hotkeys", "Hold to dictate, or press once to toggle."],
  ["history", "History", "Recent transcriptions"],
  ["stats", "Usage stats", "Words, speech rate, and active days."],
  ["dictionary", "Dictionary", "Words that keep their exact spelling"],
  ["settings", "Privacy & settings", "Routing, retention, and privacy."],
  ["help", "About Quillorin", "Version, links, and support tools."],
  ["feedback", "Leave Feedback", "Tell us what would make Quillorin better."],
  ["logs", "Logs", "Local activity diagnostics"],
  ["updates", "Updates", "Keep Quillorin current"],
];

async function openDialog(context, base, policy, kind) {
  const page = await context.newPage();
  page.errors = [];
  page.on("pageerror", (e) => page.errors.push(e));
  // The document's policy governs every module and style sheet it loads.
  await page.route(/\/ui\/index\.html$/, async (route) => {
    const response = await route.fetch();
    await route.fulfill({ response, headers: { ...response.headers(), "content-security-policy": policy } });
  });
  await page.setViewportSize({ width: 260, height: 380 });
  await addFakeBackend(page, installFakeBackend, { label: "settings-dialog-tool-1", kind, placement: "above" });
  await page.goto(`${base}/ui/index.html`);
  await page.waitForSelector(".dialog-card .dialog-title");
  return page;
}

test("every dialog kind shows its shell under the app's policy", async () => {
  await mkdir(ARTIFACTS, { recursive: true });
  const policy = await appPolicy();
  assert.match(policy, /^default-src 'self'; script-src 'self'; style-src 'self';/);
  await withBrowserPage(async (first, base) => {
    const context = first.context();
    for (const [kind, title, subtitle] of KINDS) {
      const page = await openDialog(context, base, policy, kind);
      const card = page.locator(".dialog-card");
      assert.equal(await card.getAttribute("role"), "dialog");
      assert.equal(await card.getAttribute("aria-modal"), "true");
      assert.equal(await card.getAttribute("aria-label"), title);
      assert.equal(await card.getAttribute("tabindex"), "-1");
      assert.equal(await page.locator(".dialog-title").textContent(), title);
      assert.equal(await page.locator(".dialog-sub").textContent(), subtitle);
      assert.equal(await page.locator(".dialog-head").getAttribute("title"), "Drag to move");
      assert.equal((await page.locator(".dialog-close").textContent()).trim(), "✕");
      assert.equal(await page.locator(".dialog-close").getAttribute("title"), "Close");
      await page.waitForTimeout(100);
      await page.screenshot({ path: join(ARTIFACTS, `${kind}.png`) });
      assert.deepEqual(await page.evaluate(() => window.__violations), [], kind);
      assert.deepEqual(page.errors, [], kind);
      await page.close();
    }
  });
});

test("a dialog page: theme from the config, fitted height, a theme broadcast, the close button", async () => {
  const policy = await appPolicy();
  await withBrowserPage(async (first, base) => {
    const page = await openDialog(first.context(), base, policy, "updates");
    const themeBg = () => page.evaluate(() => document.documentElement.style.getPropertyValue("--theme-bg"));
    assert.equal(await themeBg(), "rgba(32,64,96,0.90)");

    // Fitted to its content, above the shell's minimum and within the dialog's 280; placed
    // above the bar, its bottom stays.
    await page.waitForFunction(() => window.__calls.some((c) => c.key === "window.set_size"));
    const calls = await page.evaluate(() => window.__calls);
    const size = calls.find((c) => c.key === "window.set_size").args;
    assert.deepEqual([size.type, size.width], ["Logical", 260]);
    assert.ok(size.height > 120 && size.height <= 280, String(size.height));
    assert.deepEqual(calls.find((c) => c.key === "window.set_position").args, {
      label: "settings-dialog-tool-1",
      type: "Physical",
      x: 830,
      y: 580 - size.height,
    });

    await page.evaluate(() =>
      window.__deliver("settings-dialog-saved", {
        kind: "theme", theme_color: "#102030", border_color: "#ffffff", font_color: "#eeeeee", viz_color: "#00ff00",
        theme_opacity: 50, resolved_toggle_color: "#112233",
      }),
    );
    assert.equal(await themeBg(), "rgba(16,32,48,0.50)");
    await page.evaluate(() => window.__deliver("settings-dialog-saved", { kind: "theme", theme_color: "#000000" }));
    assert.equal(await themeBg(), "rgba(16,32,48,0.50)", "a payload without every colour changes nothing");

    await page.click(".dialog-close");
    await page.waitForFunction(() => window.__calls.some((c) => c.key === "window.close"));
    const tail = (await page.evaluate(() => window.__calls)).filter((c) => c.key === "event.emit" || c.key === "window.close");
    assert.deepEqual(tail, [
      { key: "event.emit", args: { event: "settings-dialog-closed", payload: { label: "settings-dialog-tool-1" } } },
      { key: "window.close", args: { label: "settings-dialog-tool-1" } },
    ]);
    assert.deepEqual(page.errors, []);
  });
});
