// A settings dialog page in headless Chromium under the app's policy, on a fake backend whose
// answers the test gives as plain data: `config` (the stored record, kept up to date by
// save_config), `answers` (command -> reply), `failures` (command -> error text).
import { join } from "node:path";

import { ROOT, pageContentSecurityPolicy } from "./browser.mjs";
import { addFakeBackend } from "./fake_window.mjs";

export const ARTIFACTS = join(ROOT, "test-artifacts", "dialogs");

/** The policy exactly as the app's scheme sends it. */
export const appPolicy = pageContentSecurityPolicy;

// Runs in the page, beside fakeWindowAnswers (see addFakeBackend).
function installFakeBackend({ label, kind, mode, config, answers, failures }) {
  window.__QUILLORIN_DIALOG__ = { label, kind, mode, placement: "above" };
  window.__violations = [];
  document.addEventListener("securitypolicyviolation", (e) => window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`));
  window.__calls = [];
  window.__config = config;
  window.__failures = failures;
  const rect = { x: 830, y: 200, width: 260, height: 440 };
  const table = {
    ...fakeWindowAnswers(rect, DIALOG_MONITOR),
    load_config: () => structuredClone(window.__config),
    save_config: (a) => {
      window.__config = structuredClone(a.config);
      return null;
    },
    get_system_accent_color: () => null,
    list_input_devices: () => [],
    check_setup: () => ({ openai_key_set: true, deepgram_key_set: true }),
    append_activity_log: () => null,
    "event.emit": () => null,
  };
  for (const [k, v] of Object.entries(answers)) table[k] = () => structuredClone(v);
  let sink = () => {};
  window.__deliver = (event, payload) => sink({ event, payload, target: "" });
  window.__QUILLORIN_IPC__ = {
    label,
    async post(text) {
      const m = JSON.parse(text);
      const key = m.kind === "invoke" ? m.cmd : `${m.plugin}.${m.op}`;
      window.__calls.push({ key, args: m.args ?? {} });
      if (Object.prototype.hasOwnProperty.call(window.__failures, key)) return JSON.stringify({ err: window.__failures[key] });
      const h = table[key];
      return JSON.stringify(h ? { ok: h(m.args ?? {}) } : { err: `${key} is not available` });
    },
    attach(fn) {
      sink = fn;
    },
  };
}

/** Opens dialog `kind` in a new page of `context`; `beforeGoto(page)` runs first (a clock). */
export async function openSettingsPage(context, base, policy, kind, { mode = null, config = {}, answers = {}, failures = {}, beforeGoto, label = "settings-dialog" } = {}) {
  const page = await context.newPage();
  page.errors = [];
  page.on("pageerror", (e) => page.errors.push(e));
  await page.route(/\/ui\/index\.html$/, async (route) => {
    const response = await route.fetch();
    await route.fulfill({ response, headers: { ...response.headers(), "content-security-policy": policy } });
  });
  await page.setViewportSize({ width: 260, height: 440 });
  await addFakeBackend(page, installFakeBackend, { label, kind, mode, config, answers, failures });
  if (beforeGoto) await beforeGoto(page);
  await page.goto(`${base}/ui/index.html`);
  await page.waitForSelector(".dialog-card .dialog-title");
  return page;
}

/** The calls the page made, by key. */
export const callsOf = (page, key) => page.evaluate((k) => window.__calls.filter((c) => c.key === k).map((c) => c.args), key);
export const emitted = async (page, event) => (await callsOf(page, "event.emit")).filter((a) => a.event === event).map((a) => a.payload);
