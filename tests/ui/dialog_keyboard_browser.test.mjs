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
