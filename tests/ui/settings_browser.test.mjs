// The settings dialogs in headless Chromium under the app's policy, on a fake backend: their texts
// and tooltips, the stored values shown, the saves their controls make, and a screenshot of each.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
import { join } from "node:path";

import { withBrowserPage } from "./support/browser.mjs";
import { ARTIFACTS, appPolicy, callsOf, emitted, openSettingsPage } from "./support/settings_page.mjs";

const CONFIG = { profanity_mode: "off", device: "Gone mic", language: "fr", output_language: "xx", tone: 0, privacy_mode: false, theme_color: "#204060" };

test("main settings: texts, stored values, a radio saving, quit as one action", async () => {
  await mkdir(ARTIFACTS, { recursive: true });
  const policy = await appPolicy();
  await withBrowserPage(async (first, base) => {
    const page = await openSettingsPage(first.context(), base, policy, "main", {
      config: CONFIG,
      answers: { list_input_devices: ["Mic A", "Mic B"], check_setup: { openai_key_set: false, deepgram_key_set: true } },
    });
    await page.waitForSelector(".settings-card");
    const warning = page.locator(".setup-warning");
    assert.equal(await warning.getAttribute("title"), "Open the API Keys panel");
    assert.equal((await page.locator(".setup-warning-head").textContent()).trim(), "⚠ Setup required");
    assert.equal((await page.locator(".setup-warning-text").textContent()).trim(), "No OpenAI API key is configured. Click to add your own key and enable dictation.");
    assert.equal(await page.locator(".tone-row").getAttribute("aria-label"), "Writing format");
    assert.deepEqual(await page.locator(".tone-btn").evaluateAll((b) => b.map((e) => [e.textContent.trim(), e.classList.contains("tone-active")])), [
      ["👔", true], ["👕", false], ["🏖️", false], ["⚓", false],
    ]);
    assert.equal(await page.locator(".tone-btn").nth(3).getAttribute("title"), "Raw dictation. No capitalization, punctuation, paragraph formatting, or swear-word filtering.");
    assert.deepEqual(await page.locator("select.mic option").allTextContents(), ["System default", "Mic A", "Mic B"]);
    await page.waitForFunction(() => document.querySelector("select.mic").selectedIndex === -1);
    // An output language outside the list reads as the table's default, as on every page.
    assert.deepEqual(await page.locator(".lang-name").allTextContents(), ["French", "English"]);
    assert.equal(await page.locator('input[name="profanity"]:checked').evaluate((e) => e.parentElement.textContent.trim()), "On");
    const toggle = page.locator(".privacy-toggle");
    assert.deepEqual([await toggle.getAttribute("aria-label"), await toggle.getAttribute("aria-pressed"), await toggle.getAttribute("title")], [
      "Toggle privacy mode", "false", "Privacy mode is off. Click to turn on.",
    ]);
    await page.screenshot({ path: join(ARTIFACTS, "main-settings.png") });

    await page.locator("label.radio", { hasText: /^Off$/ }).click();
    await page.waitForFunction(() => window.__config.profanity_mode === "on");
    assert.equal((await page.evaluate(() => window.__config)).device, "Gone mic", "another control's save keeps the stored device");
    await toggle.click();
    await page.waitForFunction(() => document.querySelector(".privacy-toggle").getAttribute("aria-pressed") === "true");
    assert.equal(await toggle.getAttribute("title"), "Privacy mode is on (Deepgram only). Click to turn off.");
    await page.waitForFunction(() => window.__calls.filter((c) => c.args.event === "settings-dialog-saved").length === 2);

    // A language chosen elsewhere shows at once.
    await page.evaluate(() => window.__deliver("settings-dialog-saved", { kind: "language", input: "de", output: "en" }));
    await page.waitForFunction(() => document.querySelector(".lang-name").textContent === "German");

    await page.evaluate(() => (window.__calls.length = 0));
    await page.locator("button.quit").click();
    await page.waitForFunction(() => window.__calls.length > 0);
    await page.waitForTimeout(100);
    // (the window's own fitting to its content may run meanwhile)
    assert.deepEqual(await page.evaluate(() => window.__calls.filter((c) => !c.key.startsWith("window."))), [
      { key: "event.emit", args: { event: "quillorin-dialog-action", payload: { action: "quit" } } },
    ]);

    await warning.click();
    await page.locator("button", { hasText: "Manage words" }).click();
    // The keys view's own entry, there with keys or without.
    const keys = page.locator("button", { hasText: "Manage keys" });
    assert.equal(await keys.getAttribute("title"), "Add, replace or clear your own OpenAI and Deepgram API keys.");
    await keys.click();
    await page.waitForFunction(() => window.__calls.filter((c) => c.key === "event.emit").length >= 4);
    assert.deepEqual((await emitted(page, "quillorin-dialog-action")).slice(1), [{ action: "keys" }]);
    assert.deepEqual(await emitted(page, "quillorin-dialog-nav"), [
      { kind: "dictionary", mode: null },
      { kind: "keys", mode: null },
    ]);
    assert.deepEqual(await page.evaluate(() => window.__violations), []);
    assert.deepEqual(page.errors, []);
  });
});

test("main settings closes 8 s after its opening without use", async () => {
  const policy = await appPolicy();
  await withBrowserPage(async (first, base) => {
    const page = await openSettingsPage(first.context(), base, policy, "main", { config: CONFIG, beforeGoto: async (p) => {
      // The page's clock stands still until the test moves it.
      await p.clock.install({ time: 1_000_000 });
      await p.clock.pauseAt(1_001_000);
    } });
    await page.waitForSelector(".settings-card");
    await page.clock.runFor(7800);
    assert.equal((await callsOf(page, "window.close")).length, 0);
    await page.clock.runFor(400);
    await page.waitForFunction(() => window.__calls.some((c) => c.key === "window.close"));
    assert.deepEqual(page.errors, []);
  });
});

test("the keys view: masked keys, a typed key saved and gone from the page, Clear cancelled", async () => {
  const policy = await appPolicy();
  await withBrowserPage(async (first, base) => {
    const page = await openSettingsPage(first.context(), base, policy, "keys", {
      answers: {
        get_api_keys: { deepgram_key: "dg-sec•••••••••••", openai_key: "" },
        check_setup: { openai_key_set: false, deepgram_key_set: true },
        save_api_keys: null,
        clear_api_keys: null,
        "dialog.message": "Cancel",
      },
    });
    await page.waitForSelector(".keys-card");
    assert.deepEqual(await page.locator(".masked").allTextContents(), ["Not set", "In use: dg-sec•••••••••••"]);
    assert.equal(await page.locator("#openai-key").getAttribute("type"), "password");
    await page.screenshot({ path: join(ARTIFACTS, "keys.png") });
    await page.fill("#openai-key", "sk-typed-0001");
    await page.press("#openai-key", "Enter");
    await page.waitForSelector(".keys-status");
    assert.deepEqual(await callsOf(page, "save_api_keys"), [{ keys: { deepgram_key: "", openai_key: "sk-typed-0001" } }]);
    assert.equal(await page.inputValue("#openai-key"), "");
    assert.ok(!(await page.content()).includes("sk-typed"));
    assert.deepEqual(await emitted(page, "settings-dialog-saved"), [{ kind: "keys", openai_key_set: false }, { kind: "keys", openai_key_set: false }]);

    // Clear asks first through the message box; cancelled, nothing is cleared.
    await page.click(".keys-clear");
    await page.waitForFunction(() => window.__calls.some((c) => c.key === "dialog.message"));
    assert.deepEqual(await callsOf(page, "dialog.message"), [
      { message: "Clear both stored API keys? Dictation needs a key again afterwards.", options: { buttons: "OkCancel" } },
    ]);
    await page.waitForFunction(() => !document.querySelector(".keys-clear").disabled);
    assert.deepEqual(await callsOf(page, "clear_api_keys"), []);
    assert.deepEqual(await page.evaluate(() => window.__violations), []);
    assert.deepEqual(page.errors, []);
  });
});

test("the language dialog: the common view, More languages, a search, a click saving and closing", async () => {
  const policy = await appPolicy();
  await withBrowserPage(async (first, base) => {
    const page = await openSettingsPage(first.context(), base, policy, "language", { mode: "output", config: { language: "auto", output_language: "ko" } });
    await page.waitForSelector(".lang-row");
    assert.equal(await page.locator(".dialog-title").textContent(), "Output language");
    assert.equal(await page.locator(".lang-search").getAttribute("placeholder"), "Search languages…");
    assert.equal(await page.locator(".lang-search").getAttribute("aria-label"), "Search languages");
    assert.equal(await page.locator('.lang-row[data-code="auto"]').count(), 0);
    assert.deepEqual(await page.locator(".lang-row.active").allTextContents().then((t) => t.map((x) => x.trim())), ["Korean"]);
    await page.screenshot({ path: join(ARTIFACTS, "language.png") });
    await page.click("text=More languages ›");
    assert.equal(await page.locator(".group-heading").first().textContent(), "Europe");
    await page.fill(".lang-search", "zzz");
    assert.equal(await page.locator(".lang-list .note").textContent(), "No matching languages.");
    await page.fill(".lang-search", "");
    await page.waitForSelector("text=‹ Common");
    await page.fill(".lang-search", "CHIN");
    assert.deepEqual((await page.locator(".lang-row").allTextContents()).map((t) => t.trim()), ["Chinese (Simplified)", "Chinese (Cantonese)", "Chinese (Traditional)"]);
    await page.locator(".lang-row").nth(2).click();
    await page.waitForFunction(() => window.__calls.some((c) => c.key === "window.close"));
    assert.equal((await page.evaluate(() => window.__config)).output_language, "zh-TW");
    assert.deepEqual(await emitted(page, "settings-dialog-saved"), [{ kind: "language", input: "auto", output: "zh-TW" }]);
    assert.deepEqual(await page.evaluate(() => window.__violations), []);
    assert.deepEqual(page.errors, []);
  });
});

test("the theme dialog: presets with their tooltips, a preset recolouring the page, the slider on release", async () => {
  const policy = await appPolicy();
  await withBrowserPage(async (first, base) => {
    const page = await openSettingsPage(first.context(), base, policy, "theme", { config: { theme_opacity: 20 } });
    await page.waitForSelector(".preset");
    assert.equal(await page.locator(".preset").count(), 12);
    assert.equal(await page.locator('.preset[data-preset="neon-rave"]').getAttribute("title"), "Apply the Neon palette");
    assert.equal(await page.locator(".opacity-value").textContent(), "35%");
    assert.equal(await page.locator(".opacity").getAttribute("aria-label"), "Theme background transparency");
    assert.deepEqual(await page.locator("input.swatch").evaluateAll((els) => els.map((e) => e.getAttribute("aria-label"))), [
      "Background colour", "Border and glow colour", "Text colour", "Level meter colour", "Record button colour",
    ]);
    assert.ok(await page.locator('.preset[data-preset="charcoal"]').evaluate((e) => e.classList.contains("active")));
    await page.screenshot({ path: join(ARTIFACTS, "theme.png") });
    await page.click('.preset[data-preset="midnight"]');
    await page.waitForFunction(() => document.documentElement.style.getPropertyValue("--theme-bg") === "rgba(15,23,42,0.35)");
    assert.equal((await page.evaluate(() => window.__config)).toggle_color, "#22d3ee");
    // A drag shows its value; only the release saves.
    const saves = (await callsOf(page, "save_config")).length;
    await page.locator(".opacity").evaluate((el) => {
      el.value = "60";
      el.dispatchEvent(new Event("input", { bubbles: true }));
    });
    assert.equal(await page.locator(".opacity-value").textContent(), "60%");
    assert.equal((await callsOf(page, "save_config")).length, saves);
    await page.locator(".opacity").evaluate((el) => el.dispatchEvent(new Event("change", { bubbles: true })));
    await page.waitForFunction(() => window.__config.theme_opacity === 60);
    assert.deepEqual(await page.evaluate(() => window.__violations), []);
    assert.deepEqual(page.errors, []);
  });
});

test("the privacy dialog: a profile's fields, saved on blur, the document's links through the opener, a missing document, a failed save", async () => {
  const policy = await appPolicy();
  await withBrowserPage(async (first, base) => {
    const page = await openSettingsPage(first.context(), base, policy, "settings", {
      config: { privacy_compliance_profile: "us_standard" },
      answers: { read_privacy_security_doc: { content: "# Notes\n\nSee [the policy](https://example.org/policy).", path: "/opt/q/PRIVACY_SECURITY.md" } },
    });
    await page.waitForSelector(".privacy-card");
    await page.screenshot({ path: join(ARTIFACTS, "privacy.png") });
    await page.selectOption("select.profile", "customer_endpoint");
    await page.fill('[data-field="customerUrl"]', "  https://speech.corp/v1 ");
    assert.equal((await page.evaluate(() => window.__config)).privacy_customer_endpoint_url, "", "typing saves nothing");
    await page.locator('[data-field="customerToken"]').focus();
    await page.waitForFunction(() => window.__config.privacy_customer_endpoint_url === "https://speech.corp/v1");

    await page.click(".doc-link");
    await page.waitForSelector(".doc-body a");
    assert.equal(await page.locator(".dialog-sub").textContent(), "Internal privacy and security notes.");
    await page.click(".doc-body a");
    await page.waitForFunction(() => window.__calls.some((c) => c.key === "opener.open_url" && JSON.stringify(c.args).includes("example.org/policy")));
    assert.ok(page.url().endsWith("/ui/index.html"), "the page stays");
    await page.click("text=‹ Back");

    // A failed save: the line and the marked control until a save succeeds.
    await page.evaluate(() => (window.__failures.save_config = "permission denied"));
    await page.locator("label.check", { hasText: "Off" }).first().click();
    await page.waitForSelector(".save-error");
    assert.equal(await page.locator(".save-error").textContent(), "Could not save: permission denied");
    assert.equal(await page.locator("label.check.save-failed").count(), 1);
    await page.evaluate(() => delete window.__failures.save_config);
    await page.locator("label.check", { hasText: "Keep local history" }).click();
    await page.waitForFunction(() => !document.querySelector(".save-error"));
    assert.equal((await page.evaluate(() => window.__config)).privacy_mode, true);
    assert.deepEqual(await page.evaluate(() => window.__violations), []);
    assert.deepEqual(page.errors, []);
    await page.close();

    const missing = await openSettingsPage(first.context(), base, policy, "settings", { failures: { read_privacy_security_doc: "PRIVACY_SECURITY.md not found in /a or /b" } });
    await missing.waitForSelector(".privacy-card");
    await missing.click(".doc-link");
    await missing.waitForSelector(".doc-error");
    assert.equal(await missing.locator(".doc-error").innerText(), "Could not load `PRIVACY_SECURITY.md`.\nPRIVACY_SECURITY.md not found in /a or /b");
    assert.equal(await missing.locator(".copy-path").isDisabled(), true);
  });
});

// The sRGB channels (0-255) of a computed colour: rgb()/rgba() or color(srgb ...).
function channels(text) {
  const srgb = /color\(srgb ([\d.]+) ([\d.]+) ([\d.]+)/.exec(text);
  if (srgb) return srgb.slice(1, 4).map((v) => Number(v) * 255);
  const rgb = /rgba?\(([\d.]+),? ([\d.]+),? ([\d.]+)/.exec(text);
  if (rgb) return rgb.slice(1, 4).map(Number);
  throw new Error(`not a colour: ${text}`);
}
function contrast(a, b) {
  const lum = (c) => {
    const [r, g, bl] = channels(c).map((v) => {
      const x = v / 255;
      return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

const PAPER = { theme_color: "#f5f1e8", border_color: "#c4b8a4", font_color: "#2f2a22", viz_color: "#2563eb", toggle_color: "#dc2626" };

test("what a screenshot shows whole: long language names, a failed validation beside its button, the warning and the tone buttons on dark and light cards", async () => {
  const policy = await appPolicy();
  // The boxes of `selector` and of the card, and whether its text is cut.
  const boxes = (page, selector) =>
    page.evaluate((sel) => {
      const card = document.querySelector(".dialog-card").getBoundingClientRect();
      return [...document.querySelectorAll(sel)].map((e) => {
        const r = e.getBoundingClientRect();
        return { left: r.left, right: r.right, height: r.height, cut: e.scrollWidth > e.clientWidth, cardLeft: card.left, cardRight: card.right };
      });
    }, selector);
  await withBrowserPage(async (first, base) => {
    for (const theme of [{}, PAPER]) {
      const page = await openSettingsPage(first.context(), base, policy, "main", {
        config: { language: "zh-TW", output_language: "zh-HK", ...theme },
        answers: { check_setup: { openai_key_set: false, deepgram_key_set: true } },
      });
      await page.waitForSelector(".setup-warning");
      const names = await boxes(page, ".lang-name");
      assert.deepEqual(await page.locator(".lang-name").allTextContents(), ["Chinese (Traditional)", "Chinese (Cantonese)"]);
      for (const b of [...names, ...(await boxes(page, ".lang-btn"))]) {
        assert.equal(b.cut, false, "a language name is cut");
        assert.ok(b.left >= b.cardLeft && b.right <= b.cardRight, `a language button leaves the card: ${JSON.stringify(b)}`);
      }
      const card = await page.locator(".dialog-card").evaluate((e) => getComputedStyle(e).backgroundColor);
      const heading = await page.locator(".setup-warning-head").evaluate((e) => getComputedStyle(e).color);
      assert.ok(contrast(heading, card) >= 4.5, `the warning's heading ${heading} on ${card}: ${contrast(heading, card).toFixed(2)}`);
      const tone = await page.locator(".tone-btn:not(.tone-active)").first().evaluate((e) => getComputedStyle(e).borderTopColor);
      assert.ok(contrast(tone, card) >= 1.2, `an inactive tone button's edge ${tone} on ${card}`);
      await page.screenshot({ path: join(ARTIFACTS, theme.theme_color ? "main-settings-long-names-paper.png" : "main-settings-long-names.png") });
      await page.close();
    }

    const page = await openSettingsPage(first.context(), base, policy, "settings", {
      config: { privacy_compliance_profile: "customer_endpoint" },
      answers: { validate_private_route: { ok: false, profile: "customer_endpoint", route: "customer", details: "PRIVATE_ROUTE_NOT_CONFIGURED: the customer endpoint URL is not set" } },
    });
    await page.waitForSelector(".privacy-card");
    await page.locator("button.validate").click();
    await page.waitForFunction(() => document.querySelector(".message").textContent.startsWith("PRIVATE_ROUTE"));
    const [button] = await boxes(page, "button.validate");
    const [message] = await boxes(page, ".message");
    assert.ok(button.height <= 24, `"Validate route" wraps: ${button.height} px high`);
    assert.equal(button.cut, false);
    assert.ok(button.right <= button.cardRight && message.left >= message.cardLeft && message.right <= button.left, JSON.stringify({ button, message }));
    await page.screenshot({ path: join(ARTIFACTS, "privacy-validation-failed.png") });
  });
});

test("the hotkeys dialog: capture through real key presses, Escape twice", async () => {
  const policy = await appPolicy();
  await withBrowserPage(async (first, base) => {
    const page = await openSettingsPage(first.context(), base, policy, "hotkeys", {
      config: { hotkey_value: "Ctrl + Shift" },
      answers: {
        get_registered_hotkey_state: { enabled: true, hotkey_label: "Ctrl + Shift" },
        begin_hotkey_capture: null,
        cancel_hotkey_capture: null,
        register_hotkey: null,
      },
    });
    await page.waitForSelector(".hotkey-box");
    assert.equal(await page.locator(".tabs").getAttribute("aria-label"), "Hotkey mode");
    assert.equal(await page.locator(".hotkey-box").getAttribute("title"), "Click to set a new hotkey");
    await page.screenshot({ path: join(ARTIFACTS, "hotkeys.png") });
    await page.click("button.tab >> text=Toggle");
    assert.equal((await page.locator(".tab-line").textContent()).trim(), "Press once to start, again to stop");
    await page.click(".hotkey-box");
    await page.waitForSelector(".hotkey-box.capturing");
    assert.equal(await page.locator("button.tab").first().isDisabled(), true);
    await page.keyboard.down("Control");
    await page.keyboard.press("KeyK");
    await page.keyboard.up("Control");
    await page.waitForFunction(() => window.__config.toggle_hotkey_value === "Ctrl + K");
    assert.deepEqual(await callsOf(page, "register_hotkey"), [{ target: "toggle", hotkeyType: "keyboard", hotkeyValue: "Ctrl + K" }]);
    assert.equal(await page.evaluate(() => window.__config.toggle_hotkey), "Ctrl + K");

    await page.click(".hotkey-box");
    await page.waitForSelector(".hotkey-box.capturing");
    await page.keyboard.press("Escape");
    await page.waitForSelector("button.clear");
    assert.equal((await callsOf(page, "window.close")).length, 0, "the first Escape cancels the capture");
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => window.__calls.some((c) => c.key === "window.close"));
    assert.deepEqual(await page.evaluate(() => window.__violations), []);
    assert.deepEqual(page.errors, []);
  });
});
