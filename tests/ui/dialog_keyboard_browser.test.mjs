// The dialogs as a keyboard and a screen reader meet them, in headless Chromium: the names
// Chromium's own accessibility tree gives every control, and the control each dialog focuses first.
import { test } from "node:test";
import assert from "node:assert/strict";

import { withBrowserPage } from "./support/browser.mjs";
import { appPolicy, openSettingsPage } from "./support/settings_page.mjs";

const INTERACTIVE = new Set(["button", "checkbox", "combobox", "radio", "textbox", "searchbox", "link", "tab", "slider", "spinbutton", "switch"]);

/** Every control in the page's accessibility tree as {role, name, value}. */
async function controls(page) {
  const cdp = await page.context().newCDPSession(page);
  const { nodes } = await cdp.send("Accessibility.getFullAXTree");
  await cdp.detach();
  return nodes
    .filter((n) => !n.ignored && INTERACTIVE.has(n.role?.value))
    .map((n) => ({ role: n.role.value, name: String(n.name?.value ?? "").trim(), value: String(n.value?.value ?? "").trim() }));
}

// A name says what the control is: it has a word, and it is not the control's value or state.
function unnamed(list) {
  return list.filter(
    (c) => !/\p{L}{2}/u.test(c.name) || (c.value && c.name === c.value) || (c.role !== "radio" && /^(on|off|mod)$/i.test(c.name)),
  );
}

const DIALOGS = [
  {
    kind: "main",
    options: { config: { language: "fr", output_language: "en", tone: 1 }, answers: { list_input_devices: ["Mic A"], check_setup: { openai_key_set: false, deepgram_key_set: true } } },
    ready: ".settings-card",
    names: ["Formal", "Everyday", "Informal", "Raw", "Microphone", "Input language: French", "Output language: English", "About Quillorin", "Toggle privacy mode", "Close"],
  },
  {
    kind: "settings",
    options: { config: { privacy_mode: true, share_usage_data: false, privacy_compliance_profile: "customer_endpoint" } },
    ready: ".privacy-card",
    names: ["Privacy mode", "Share anonymous usage data", "Compliance", "Customer endpoint URL", "Keep local history while privacy mode is on"],
  },
  { kind: "settings", options: { config: { privacy_compliance_profile: "local_runtime" } }, ready: ".privacy-card", names: ["Enable bundled local runtime bridge"] },
  { kind: "language", options: { mode: "input", config: { language: "en" } }, ready: ".lang-row", names: ["Search languages", "English"] },
  {
    kind: "hotkeys",
    options: { config: { hotkey_value: "Ctrl + Shift" }, answers: { get_registered_hotkey_state: { enabled: true, hotkey_label: "Ctrl + Shift" } } },
    ready: ".hotkey-box",
    names: ["Momentary hotkey: Ctrl + Shift", "Clear momentary hotkey"],
  },
];

test("every control of the dialogs has a name that says what it is", async () => {
  const policy = await appPolicy();
  await withBrowserPage(async (first, base) => {
    for (const d of DIALOGS) {
      const page = await openSettingsPage(first.context(), base, policy, d.kind, d.options);
      await page.waitForSelector(d.ready);
      const list = await controls(page);
      assert.deepEqual(unnamed(list), [], `${d.kind}: controls without a name of their own`);
      const names = list.map((c) => c.name);
      for (const name of d.names) assert.ok(names.includes(name), `${d.kind}: no control named "${name}" in ${JSON.stringify(names)}`);
      // The page names its dialog; the window's own title stays the application's.
      assert.equal(await page.locator('[role="dialog"]').getAttribute("aria-label"), await page.locator(".dialog-title").textContent());
      assert.deepEqual(page.errors, []);
      await page.close();
    }
  });
});

// What the focus is on, as a test reads it.
const focusedControl = (page) =>
  page.evaluate(() => {
    const a = document.activeElement;
    if (!a || a === document.body) return "document";
    if (a.closest('[role="dialog"]') === a) return "dialog";
    return a.getAttribute("aria-label") || a.getAttribute("placeholder") || (a.labels?.[0] ?? a).textContent.trim();
  });

const FIRST_FOCUS = [
  { kind: "language", options: { mode: "input" }, ready: ".lang-row", first: "Search languages" },
  { kind: "keys", options: { answers: { get_api_keys: { deepgram_key: "", openai_key: "" } } }, ready: ".keys-card", first: "OpenAI API key" },
  { kind: "dictionary", options: { answers: { load_dictionary: ["apple"] } }, ready: ".records-word", first: "Add word…" },
  { kind: "main", options: { config: { tone: 2 } }, ready: ".settings-card", first: "Formal" },
  { kind: "settings", options: {}, ready: ".privacy-card", first: "Privacy mode" },
];

test("each dialog gives its first control the keyboard, and Tab cycles through its controls alone", async () => {
  const policy = await appPolicy();
  await withBrowserPage(async (first, base) => {
    for (const d of FIRST_FOCUS) {
      const page = await openSettingsPage(first.context(), base, policy, d.kind, d.options);
      await page.waitForSelector(d.ready);
      await page.waitForFunction(() => document.activeElement !== document.body);
      assert.equal(await focusedControl(page), d.first, `${d.kind}: the first focus`);
      // Forwards and backwards, every stop is a control; the cycle comes back to the first.
      for (const key of ["Tab", "Shift+Tab"]) {
        const stops = [];
        for (let i = 0; i < 60; i++) {
          await page.keyboard.press(key);
          stops.push(await focusedControl(page));
          if (stops.at(-1) === d.first) break;
        }
        assert.equal(stops.at(-1), d.first, `${d.kind}: ${key} comes round to the first control: ${JSON.stringify(stops)}`);
        for (const stop of ["document", "dialog", ""]) assert.ok(!stops.includes(stop), `${d.kind}: a dead ${key} stop in ${JSON.stringify(stops)}`);
      }
      assert.deepEqual(page.errors, []);
      await page.close();
    }
  });
});

test("typing right after the language dialog opens searches; a focused row's ring is drawn whole", async () => {
  const policy = await appPolicy();
  await withBrowserPage(async (first, base) => {
    const page = await openSettingsPage(first.context(), base, policy, "language", { mode: "input" });
    await page.waitForSelector(".lang-row");
    await page.keyboard.type("zh");
    await page.waitForFunction(() => document.querySelector(".lang-search").value === "zh" && document.querySelectorAll(".lang-row").length > 0);
    await page.keyboard.press("Tab");
    // The list scrolls and so clips: the ring must lie inside it.
    const fit = await page.evaluate(() => {
      const row = document.activeElement;
      const list = row.closest(".lang-list").getBoundingClientRect();
      const r = row.getBoundingClientRect();
      const st = getComputedStyle(row);
      const out = Math.max(0, parseFloat(st.outlineWidth) + parseFloat(st.outlineOffset));
      return { row: row.classList.contains("lang-row"), ring: st.outlineStyle !== "none", inside: r.left - out >= list.left && r.right + out <= list.right };
    });
    assert.deepEqual(fit, { row: true, ring: true, inside: true });
    assert.deepEqual(page.errors, []);
  });
});

test("a tool closed by Escape hands the keyboard back to the settings before its window goes", async () => {
  const policy = await appPolicy();
  await withBrowserPage(async (first, base) => {
    const windows = { "window.get_all_windows": ["settings-dialog", "settings-dialog-tool-1"], "window.is_visible": true, "window.set_focus": null };
    // The shell's own close, and the hotkeys dialog's, which ends a capture first.
    for (const [kind, ready, answers] of [
      ["language", ".lang-row", {}],
      ["hotkeys", ".hotkey-box", { get_registered_hotkey_state: { enabled: true, hotkey_label: "Ctrl + Shift" }, cancel_hotkey_capture: null }],
    ]) {
      const page = await openSettingsPage(first.context(), base, policy, kind, { mode: "input", label: "settings-dialog-tool-1", answers: { ...windows, ...answers } });
      await page.waitForSelector(ready);
      await page.keyboard.press("Escape");
      await page.waitForFunction(() => window.__calls.some((c) => c.key === "window.close"));
      const tail = (await page.evaluate(() => window.__calls)).filter((c) => ["window.set_focus", "window.close"].includes(c.key));
      assert.deepEqual(tail, [
        { key: "window.set_focus", args: { label: "settings-dialog" } },
        { key: "window.close", args: { label: "settings-dialog-tool-1" } },
      ], kind);
      assert.deepEqual(page.errors, []);
      await page.close();
    }
  });
});
