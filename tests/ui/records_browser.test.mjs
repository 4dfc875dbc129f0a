// The record, help and updates dialogs in headless Chromium under the app's own policy, on a fake
// backend: each shows its texts, tooltips and labels exactly, and its buttons reach the backend.
// A screenshot of each is kept under test-artifacts/records/.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
import { join } from "node:path";

import { ROOT, withBrowserPage } from "./support/browser.mjs";
import { addFakeBackend } from "./support/fake_window.mjs";

const ARTIFACTS = join(ROOT, "test-artifacts", "records");

// answers: command or "plugin.op" -> {ok: value} | {err: text} | {hang: true}; tests change
// window.__answers on the fly. Clipboard writes land in window.__clip. The window's own answers
// are fakeWindowAnswers: this runs in the page, beside them (see addFakeBackend).
function installFakeBackend({ kind, answers }) {
  const label = "settings-dialog-tool-1";
  window.__QUILLORIN_DIALOG__ = { label, kind, mode: null, placement: "above" };
  window.__calls = [];
  window.__clip = [];
  Object.defineProperty(navigator, "clipboard", { value: { writeText: async (t) => void window.__clip.push(t) } });
  const rect = { x: 830, y: 200, width: 260, height: 380 };
  const base = {
    load_config: { ok: { theme_color: "#204060", border_color: "#bababa", font_color: "#ffffff", viz_color: "#64beff", theme_opacity: 90 } },
    get_system_accent_color: { ok: null },
    "event.emit": { ok: null },
    "app.version": { ok: "1.4.3" },
  };
  const windowAnswers = fakeWindowAnswers(rect, DIALOG_MONITOR);
  window.__answers = { ...base, ...answers };
  let sink = () => {};
  window.__deliver = (event, payload) => sink({ event, payload, target: "" });
  window.__QUILLORIN_IPC__ = {
    label,
    async post(text) {
      const m = JSON.parse(text);
      const key = m.kind === "invoke" ? m.cmd : `${m.plugin}.${m.op}`;
      window.__calls.push({ key, args: m.args ?? {} });
      const a = window.__answers[key];
      if (a === undefined && windowAnswers[key]) return JSON.stringify({ ok: windowAnswers[key](m.args ?? {}) });
      if (a?.hang) return new Promise(() => {});
      return JSON.stringify(a ? ("err" in a ? { err: a.err } : { ok: a.ok }) : { err: `${key} is not available` });
    },
    attach(fn) {
      sink = fn;
    },
  };
}

async function openKind(context, base, kind, answers = {}) {
  const page = await context.newPage();
  await page.setViewportSize({ width: 260, height: 380 });
  await addFakeBackend(page, installFakeBackend, { kind, answers });
  await page.goto(`${base}/ui/index.html`);
  await page.waitForSelector(".dialog-card .dialog-title");
  return page;
}

const calls = (page, key) => page.evaluate((k) => window.__calls.filter((c) => c.key === k).map((c) => c.args), key);
const text = async (page, sel) => (await page.locator(sel).textContent()).trim();
const shot = (page, name) => page.screenshot({ path: join(ARTIFACTS, `${name}.png`) });

test("history: entries newest first with their buttons, copy, save with no message on cancel, live reload", async () => {
  await mkdir(ARTIFACTS, { recursive: true });
  await withBrowserPage(async (first, base) => {
    const stored = [
      { text: "first words", timestamp: "2026-03-04T09:05:00Z", duration_ms: 1000, keystrokes: 11 },
      { text: "second words", timestamp: "2026-03-05T10:15:00Z", duration_ms: 1000, keystrokes: 12 },
    ];
    const page = await openKind(first.context(), base, "history", { load_history: { ok: stored }, "dialog.save": { ok: null } });
    await page.waitForSelector(".records-item");
    assert.deepEqual(await page.locator(".records-text").allTextContents(), ["second words", "first words"]);
    assert.deepEqual((await page.locator(".records-toolbar button").allTextContents()).map((s) => s.trim()), ["Save", "Load", "Clear"]);
    const copy = page.locator(".records-item").first().locator("button").first();
    const del = page.locator(".records-item").first().locator("button").nth(1);
    assert.deepEqual([await copy.textContent(), await copy.getAttribute("title"), await copy.getAttribute("aria-label")], ["⧉", "Copy", "Copy history entry"]);
    assert.deepEqual([await del.textContent(), await del.getAttribute("title"), await del.getAttribute("aria-label")], ["×", "Delete", "Delete history entry"]);
    await shot(page, "history");

    await copy.click();
    await page.waitForSelector(".records-message");
    assert.equal(await text(page, ".records-message"), "Entry copied.");
    assert.deepEqual(await page.evaluate(() => window.__clip), ["second words"]);

    await page.locator(".records-toolbar button", { hasText: "Save" }).click();
    await page.waitForFunction(() => window.__calls.some((c) => c.key === "dialog.save"));
    assert.deepEqual((await calls(page, "dialog.save"))[0].options, { defaultPath: "Quillorin_history.txt", filters: [{ name: "Text", extensions: ["txt"] }] });
    assert.equal(await text(page, ".records-message"), "Entry copied.", "a cancelled save shows no message of its own");
    assert.deepEqual(await calls(page, "save_history_to_path"), []);

    await page.evaluate(() => {
      window.__answers.load_history = { ok: [{ text: "only", timestamp: "2026-03-06T10:15:00Z" }] };
      window.__deliver("history-changed", null);
    });
    await page.waitForFunction(() => document.querySelectorAll(".records-text").length === 1);
    assert.equal(await text(page, ".records-text"), "only");
    await page.close();
  });
});

test("history: a load that does not answer shows the error with Retry, and an empty history its line", async () => {
  await withBrowserPage(async (first, base) => {
    const page = await openKind(first.context(), base, "history", { load_history: { hang: true } });
    assert.equal(await text(page, ".records-note"), "Loading…");
    await page.waitForSelector(".records-retry", { timeout: 8000 });
    assert.equal(await text(page, ".records-error"), "History is taking too long to load. Retry");
    await page.evaluate(() => (window.__answers.load_history = { ok: [] }));
    await page.click(".records-retry");
    await page.waitForFunction(() => document.querySelector(".records-note")?.textContent.trim() === "No transcriptions yet.");
    await page.close();
  });
});

test("stats: the five rows with grouped numbers and the version; a dash for no rate", async () => {
  await mkdir(ARTIFACTS, { recursive: true });
  await withBrowserPage(async (first, base) => {
    const stats = { total_words: 12345, keystrokes: 67890, avg_wpm: 142.6, unique_days: 4 };
    const page = await openKind(first.context(), base, "stats", { get_usage_stats: { ok: stats } });
    await page.waitForSelector(".stats-row .stats-label:text('Version')");
    const rows = await page.locator(".stats-row").evaluateAll((els) => els.map((e) => [...e.children].map((c) => c.textContent)));
    assert.deepEqual(rows, [
      ["Words transcribed", await page.evaluate(() => (12345).toLocaleString())],
      ["Keystrokes", await page.evaluate(() => (67890).toLocaleString())],
      ["Avg speech rate", "~143 WPM"],
      ["Active days", "4"],
      ["Version", "v1.4.3"],
    ]);
    await shot(page, "stats");
    await page.evaluate(() => {
      window.__answers.get_usage_stats = { ok: { total_words: 0, keystrokes: 0, avg_wpm: null, unique_days: 0 } };
      window.__deliver("history-changed", null);
    });
    await page.waitForFunction(() => [...document.querySelectorAll(".stats-value")].some((e) => e.textContent === "—"));
    await page.close();
  });
});

test("dictionary: the field, Add disabled for blanks, Enter adds, a duplicate refused, remove", async () => {
  await withBrowserPage(async (first, base) => {
    const page = await openKind(first.context(), base, "dictionary", { load_dictionary: { ok: ["apple", "Mango"] }, save_dictionary: { ok: null } });
    await page.waitForSelector(".records-word");
    const field = page.locator(".records-toolbar input");
    const add = page.locator(".records-toolbar button");
    assert.equal(await field.getAttribute("placeholder"), "Add word…");
    assert.equal(await add.isDisabled(), true);
    await field.fill("   ");
    assert.equal(await add.isDisabled(), true);
    await field.fill("zebra");
    assert.equal(await add.isDisabled(), false);
    await field.press("Enter");
    await page.waitForFunction(() => document.querySelector(".records-message")?.textContent === "Word added.");
    assert.deepEqual(await page.locator(".records-word .records-text").allTextContents(), ["apple", "Mango", "zebra"]);
    assert.equal(await field.inputValue(), "");
    const remove = page.locator(".records-word button").first();
    assert.deepEqual([await remove.getAttribute("title"), await remove.getAttribute("aria-label")], ["Remove", "Remove apple"]);
    await shot(page, "dictionary");

    await field.fill("APPLE");
    await add.click();
    await page.waitForFunction(() => document.querySelector(".records-message")?.textContent === "Word already exists.");
    await remove.click();
    await page.waitForFunction(() => document.querySelector(".records-message")?.textContent === "Word removed.");
    assert.deepEqual((await calls(page, "save_dictionary")).map((a) => a.words), [["apple", "Mango", "zebra"], ["Mango", "zebra"]]);
    await page.close();
  });
});

test("logs: newest first with WARN, copy, a cancelled export leaves the buttons enabled, clear", async () => {
  await mkdir(ARTIFACTS, { recursive: true });
  await withBrowserPage(async (first, base) => {
    const log = [
      { timestamp: "2026-03-04T09:05:00Z", level: "info", source: "app", message: "Started" },
      { timestamp: "2026-03-04T09:06:00Z", level: "warn", source: "pipeline", message: "Rewrite failed: timeout" },
    ];
    const page = await openKind(first.context(), base, "logs", {
      compact_activity_logs: { ok: 2 },
      load_activity_logs: { ok: log },
      "dialog.save": { ok: null },
      "dialog.message": { ok: "Ok" },
      clear_activity_logs: { ok: null },
    });
    await page.waitForSelector(".logs-first");
    assert.deepEqual(await page.locator(".logs-message").allTextContents(), ["Rewrite failed: timeout", "Started"]);
    assert.match(await page.locator(".logs-first").first().textContent(), / · WARN · pipeline$/);
    assert.deepEqual((await page.locator(".records-toolbar button").allTextContents()).map((s) => s.trim()), ["Copy", "Export", "Clear"]);
    assert.deepEqual(await calls(page, "compact_activity_logs"), [{ maxEntries: 5000 }]);
    await shot(page, "logs");

    await page.click(".records-toolbar button:text('Copy')");
    await page.waitForFunction(() => document.querySelector(".records-message")?.textContent === "Logs copied.");
    const [copied] = await page.evaluate(() => window.__clip);
    assert.match(copied, /^.+ · WARN · pipeline\nRewrite failed: timeout\n\n.+ · INFO · app\nStarted$/);

    await page.click(".records-toolbar button:text('Export')");
    await page.waitForFunction(() => window.__calls.some((c) => c.key === "dialog.save"));
    await page.waitForFunction(() => !document.querySelector(".records-toolbar button:nth-child(2)").disabled);
    assert.equal(await page.locator(".records-toolbar button").nth(2).isDisabled(), false);
    assert.deepEqual(await calls(page, "export_activity_logs_to_path"), []);

    await page.click(".records-toolbar button:text('Clear')");
    await page.waitForFunction(() => document.querySelector(".records-note")?.textContent === "No activity logs yet.");
    assert.equal(await text(page, ".records-message"), "Logs cleared.");
    assert.equal((await calls(page, "dialog.message"))[0].message, "Clear all logs?");
    await page.click(".records-toolbar button:text('Copy')");
    await page.waitForFunction(() => document.querySelector(".records-message")?.textContent === "No logs to copy.");
    await page.close();
  });
});

test("help: version, image, texts, the options saved, the doors emitted, the website through the opener", async () => {
  await mkdir(ARTIFACTS, { recursive: true });
  await withBrowserPage(async (first, base) => {
    const page = await openKind(first.context(), base, "help", {
      save_config: { ok: null },
      set_start_with_windows: { err: "autostart entry not written" },
      "opener.open_url": { ok: null },
    });
    await page.waitForFunction(() => document.querySelector(".help-version")?.textContent === "Version 1.4.3");
    const img = page.locator(".help-image");
    assert.equal(await img.getAttribute("alt"), "Quillorin quill");
    await page.waitForFunction(() => document.querySelector(".help-image").naturalWidth > 0);
    assert.equal(await text(page, ".help-name"), "Quillorin");
    assert.equal(await text(page, ".help-motto"), "Keeping conveyance of a message to a simple gesture");
    assert.match(await text(page, ".help-legal"), /All trademarks belong to their respective owners\./);
    assert.deepEqual((await page.locator(".help-check span").allTextContents()), ["check for updates at startup", "Start at login"]);
    const boxes = page.locator(".help-check input");
    assert.deepEqual([await boxes.nth(0).isChecked(), await boxes.nth(1).isChecked()], [true, false]);
    await shot(page, "help");

    await boxes.nth(1).check();
    await page.waitForFunction(() => window.__calls.some((c) => c.key === "save_config"));
    assert.deepEqual(await calls(page, "set_start_with_windows"), [{ enabled: true }]);
    assert.equal((await calls(page, "save_config"))[0].config.start_with_windows, true);
    await page.waitForFunction(() => window.__calls.some((c) => c.key === "event.emit" && c.args.event === "settings-dialog-saved"));

    await page.click(".help-link");
    await page.waitForFunction(() => window.__calls.some((c) => c.key === "opener.open_url"));
    assert.equal(page.url().endsWith("/ui/index.html"), true, "the dialog does not navigate");

    await page.click(".help-pair button:text('Logs')");
    await page.waitForFunction(() => window.__calls.some((c) => c.key === "event.emit" && c.args.event === "quillorin-dialog-nav"));
    const nav = (await calls(page, "event.emit")).find((a) => a.event === "quillorin-dialog-nav");
    assert.deepEqual(nav.payload, { kind: "logs", replaceCurrent: true, sourceLabel: "settings-dialog-tool-1" });
    await page.close();
  });
});

test("feedback: the text box, the send through the opener with the encoded address", async () => {
  await withBrowserPage(async (first, base) => {
    const page = await openKind(first.context(), base, "feedback", { "opener.open_url": { ok: null } });
    const box = page.locator(".feedback textarea");
    assert.deepEqual(
      await box.evaluate((b) => [b.rows, b.maxLength, b.placeholder, b.getAttribute("aria-label")]),
      [7, 2000, "Type your feedback here...", "Feedback"],
    );
    await box.fill("Tabs & spaces");
    await shot(page, "feedback");
    await page.click(".feedback-send");
    await page.waitForFunction(() => document.querySelector(".records-message")?.textContent === "Email client opened.");
    const [{ url }] = await calls(page, "opener.open_url");
    assert.match(url, /^mailto:support@quillorin\.app\?subject=Quillorin%20Feedback&body=Tabs%20%26%20spaces%0A%0A/);
    assert.equal(await box.inputValue(), "Tabs & spaces");
    await page.close();
  });
});

test("updates: a 200-character version is cut with an ellipsis and the buttons stay inside the card", async () => {
  await mkdir(ARTIFACTS, { recursive: true });
  const version = `1.5.0-${"a".repeat(194)}`;
  assert.equal(version.length, 200);
  await withBrowserPage(async (first, base) => {
    const page = await openKind(first.context(), base, "updates", {
      "updater.check": { ok: { rid: 7, currentVersion: "1.4.3", version, body: "Notes." } },
    });
    await page.waitForSelector(".updates-install");
    const look = await page.evaluate(() => {
      const box = (el) => el.getBoundingClientRect().toJSON();
      return {
        card: box(document.querySelector(".dialog-card")),
        rows: [...document.querySelectorAll(".updates-row")].map((el) => ({
          text: el.textContent,
          box: box(el),
          cut: el.scrollWidth > el.clientWidth,
          overflow: getComputedStyle(el).textOverflow,
        })),
        buttons: [...document.querySelectorAll(".updates-actions button")].map((el) => ({ text: el.textContent, box: box(el) })),
        viewport: { left: 0, top: 0, right: innerWidth, bottom: innerHeight },
      };
    });
    const inside = (b, p) => b.left >= p.left - 0.5 && b.right <= p.right + 0.5 && b.top >= p.top - 0.5 && b.bottom <= p.bottom + 0.5;
    const [current, latest] = look.rows;
    assert.equal(current.text, "Current 1.4.3");
    assert.equal(current.cut, false, "the running version shows whole");
    assert.equal(latest.text, `Latest ${version}`);
    assert.equal(latest.cut, true, "the long version is cut");
    assert.equal(latest.overflow, "ellipsis");
    assert.equal(latest.box.height, current.box.height, "the long version keeps to one line");
    for (const r of look.rows) assert.ok(inside(r.box, look.card), JSON.stringify(r.box));
    assert.deepEqual(look.buttons.map((b) => b.text), ["Check again", "Install update"]);
    for (const b of look.buttons) {
      assert.ok(inside(b.box, look.card), `${b.text} inside the card: ${JSON.stringify(b.box)} ${JSON.stringify(look.card)}`);
      assert.ok(inside(b.box, look.viewport), `${b.text} on the screen`);
      assert.ok(b.box.height >= 20, `${b.text} keeps its height`);
    }
    await shot(page, "updates-long-version");
    await page.close();
  });
});
