// The real floating-bar page in headless Chromium on a fake backend: each state's classes and
// status text, and the update panel from the start-up check to the relaunch, with a screenshot
// of each kept under test-artifacts/bar/.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
import { join } from "node:path";

import { ROOT, withBrowserPage } from "./support/browser.mjs";
import { addFakeBackend } from "./support/fake_window.mjs";

const ARTIFACTS = join(ROOT, "test-artifacts", "bar");

// The webview's IPC object as the page sees it, answering from a small table. Commands named in
// window.__hold wait until the test releases them. With `update`, the start-up check finds it.
// The window's answers are fakeWindowAnswers: this runs in the page, beside them (see
// addFakeBackend).
function installFakeBackend({ update = null, fail = [] } = {}) {
  const config = {
    language: "en", output_language: "en", device: "", privacy_mode: false, share_usage_data: false,
    hotkey: "Ctrl + Shift", hotkey_type: "keyboard", hotkey_value: "Ctrl + Shift", toggle_hotkey: "",
    toggle_hotkey_type: "keyboard", toggle_hotkey_value: "", theme_color: "#404040", border_color: "#bababa",
    font_color: "#ffffff", tone: 0, profanity_mode: "off", profanity_filter: false, docking_behavior: "docked",
    viz_color: "#64beff", theme_opacity: 97, toggle_color: "", start_with_windows: false, clear_logs_on_start: false,
    check_updates_on_startup: update !== null, rewrite_model: "gpt-6-luna", privacy_history_mode: "keep_local",
    privacy_compliance_profile: "us_standard", privacy_custom_deepgram_endpoint: "", privacy_customer_endpoint_url: "",
    privacy_customer_endpoint_auth: "", privacy_local_runtime_enabled: true, privacy_fallback_mode: "per_run_prompt",
    bar_x: null, bar_y: null,
  };
  const rect = { x: 560, y: 700, width: 160, height: 21 };
  window.__hold = new Map();
  window.__fail = new Set(fail);
  window.__calls = [];
  const commands = {
    load_config: () => config,
    list_input_devices: () => ["Built-in Microphone"],
    load_dictionary: () => [],
    get_system_accent_color: () => null,
    get_build_fingerprint: () => "00000000-0000000000",
    get_start_with_windows: () => false,
    register_hotkey: () => null,
    get_registered_hotkey_state: () => ({ enabled: false, hotkey_label: "" }),
    check_setup: () => ({ deepgram_key_set: true, openai_key_set: true }),
    get_effective_work_bottom: () => 800 - 48,
    start_recording: () => null,
    stop_recording: () => Array.from({ length: 200 }, () => 0),
    transcribe_audio: () => ({ transcript: "hello there", confidence: 0.9, detectedLanguage: "en" }),
    rewrite_transcript: () => "Hello there.",
    insert_text: () => ({ method: "direct_typing", restored_focus: true, fallback_copied: false, insert_outcome: "ok_typed_at_target" }),
  };
  const ops = {
    ...fakeWindowAnswers(rect, { name: "screen", position: { x: 0, y: 0 }, size: { width: 1280, height: 800 }, scaleFactor: 1 }),
    "window.cursor_position": () => ({ x: 100, y: 100 }),
    "app.version": () => "1.4.3",
    "updater.check": () => update,
    "updater.download_and_install": () => null,
    // Releasing the handle cancels its download under way, as the backend does.
    "resources.close": () => {
      if (window.__hold.has("updater.download_and_install")) {
        window.__fail.add("updater.download_and_install");
        window.__failText = { "updater.download_and_install": "network error: the download was cancelled" };
        window.__release("updater.download_and_install");
      }
      return null;
    },
    "process.restart": () => null,
  };
  let sink = () => {};
  window.__deliver = (event, payload = null) => sink({ event, payload, target: "" });
  window.__release = (cmd) => {
    const pending = window.__hold.get(cmd);
    window.__hold.delete(cmd);
    pending?.();
  };
  window.__QUILLORIN_IPC__ = {
    label: "floating-bar",
    async post(text) {
      const m = JSON.parse(text);
      const key = m.kind === "invoke" ? m.cmd : `${m.plugin}.${m.op}`;
      window.__calls.push(key);
      if (window.__fail.has(key)) return JSON.stringify({ err: `${key} failed` });
      if (window.__hold.has(key) === false && window.__holdNext?.includes(key)) {
        await new Promise((resolve) => window.__hold.set(key, resolve));
        if (window.__fail.has(key)) return JSON.stringify({ err: window.__failText?.[key] ?? `${key} failed` });
      }
      const h = m.kind === "invoke" ? commands[m.cmd] : ops[key];
      return JSON.stringify({ ok: h ? h(m.args ?? {}) : null });
    },
    attach(fn) {
      sink = fn;
    },
  };
}

async function snapshot(page, name) {
  await page.waitForTimeout(250); // the width transition
  await page.locator(".root").screenshot({ path: join(ARTIFACTS, `${name}.png`) });
}

const barClass = (page) => page.locator(".bar").getAttribute("class");
// The view writes the look at the next display frame; under the test's clock a frame is 16 ms.
const FRAME_MS = 16;
const nextFrame = (page) => page.clock.runFor(FRAME_MS);
const hint = (page) => page.locator(".indicator .hint").textContent();

test("the floating bar's states in Chromium", async () => {
  await mkdir(ARTIFACTS, { recursive: true });
  await withBrowserPage(async (page, base) => {
    await page.setViewportSize({ width: 480, height: 60 });
    await addFakeBackend(page, installFakeBackend);
    // The page's clocks and timers move only when the test says: the success look's 1 s and the
    // error's 2.2 s pass by count, not by the machine's pace.
    await page.clock.install({ time: new Date("2026-01-05T09:00:00Z") });
    await page.goto(`${base}/ui/index.html`);
    await page.waitForFunction(() => window.__calls.includes("check_setup"));
    await page.clock.pauseAt(new Date("2026-01-05T09:01:00Z"));

    assert.equal(await barClass(page), "bar");
    assert.equal(await page.locator(".indicator .dot.dot-dormant").count(), 1);
    await snapshot(page, "dormant");

    await page.hover(".bar");
    await nextFrame(page);
    await page.waitForSelector(".rec-toggle[aria-label='Start dictation']");
    assert.equal(await hint(page), "Ready");
    await snapshot(page, "dormant-hover");
    await page.mouse.move(470, 5);

    await page.evaluate(() => {
      window.__holdNext = ["transcribe_audio"];
    });
    await page.evaluate(() => window.__deliver("hotkey-pressed"));
    await nextFrame(page);
    await page.waitForSelector(".bar.listening .dot.dot-listening");
    assert.equal(await page.locator(".level-meter span").count(), 72);
    assert.equal(await page.locator(".indicator .hint").count(), 0);
    await snapshot(page, "listening");

    // The stop has gone out while the look still waits for the next frame.
    assert.deepEqual(
      await page.evaluate(() => {
        window.__deliver("hotkey-released");
        // Microtasks only: the test's clock holds every timer and frame.
        let turns = Promise.resolve();
        for (let i = 0; i < 20; i++) turns = turns.then(() => null);
        return turns.then(() => [window.__calls.includes("stop_recording"), !!document.querySelector(".bar.processing")]);
      }),
      [true, false],
    );
    await nextFrame(page);
    await page.waitForSelector(".bar.processing .spinner");
    await page.waitForFunction(() => document.querySelector(".indicator .hint")?.textContent === "Transcribing");
    await snapshot(page, "processing");

    await page.evaluate(() => window.__release("transcribe_audio"));
    await nextFrame(page);
    await page.waitForSelector(".bar.success .dot.dot-success");
    assert.equal(await hint(page), "Inserted");
    await snapshot(page, "success");

    // The success look's 1 s counts from the answer, the frame that showed it included.
    await page.clock.runFor(999 - FRAME_MS);
    assert.equal(await hint(page), "Inserted");
    await page.clock.runFor(1);
    await nextFrame(page);
    await page.waitForSelector(".bar:not(.success)");
    await page.evaluate(() => {
      window.__holdNext = [];
      window.__fail.add("start_recording");
    });
    await page.evaluate(() => window.__deliver("hotkey-pressed"));
    await nextFrame(page);
    await page.waitForSelector(".bar.error .dot.dot-error");
    assert.equal(await hint(page), "Recording start failed");
    await snapshot(page, "error");

    // The toggle hotkey's compact look: the orb alone, in its stop form.
    await page.clock.runFor(2200);
    await nextFrame(page);
    await page.waitForSelector(".bar:not(.error)");
    await page.evaluate(() => window.__fail.delete("start_recording"));
    await page.evaluate(() => window.__deliver("hotkey-toggle"));
    await nextFrame(page);
    await page.waitForSelector(".bar.listening.compact-toggle .rec-toggle.active[aria-label='Stop dictation']");
    await snapshot(page, "toggle-compact");
  });
});

test("settings that cannot be read: the bar says dictation is off, and keeps saying it", async () => {
  await mkdir(ARTIFACTS, { recursive: true });
  await withBrowserPage(async (page, base) => {
    await page.setViewportSize({ width: 480, height: 60 });
    await addFakeBackend(page, installFakeBackend, { fail: ["load_config"] });
    await page.clock.install({ time: new Date("2026-01-05T09:00:00Z") });
    await page.goto(`${base}/ui/index.html`);
    await page.waitForFunction(() => window.__calls.includes("check_setup"));
    await page.clock.pauseAt(new Date("2026-01-05T09:01:00Z"));
    await page.hover(".bar");
    await nextFrame(page);
    assert.equal(await hint(page), "Settings unavailable. Dictation off.");

    // A press starts nothing and says why; the message's own time passing changes nothing.
    await page.evaluate(() => window.__deliver("hotkey-pressed"));
    await page.evaluate(() => window.__deliver("hotkey-released"));
    await page.clock.runFor(3200 + 2000);
    await nextFrame(page);
    assert.equal(await hint(page), "Settings unavailable. Dictation off.");
    assert.equal(await page.evaluate(() => window.__calls.includes("start_recording")), false);
    await snapshot(page, "settings-unavailable");
  });
});

test("the update panel in Chromium: offered at start-up, downloaded only from its button, then the relaunch", async () => {
  await mkdir(ARTIFACTS, { recursive: true });
  await withBrowserPage(async (page, base) => {
    await page.setViewportSize({ width: 260, height: 273 });
    await addFakeBackend(page, installFakeBackend, {
      update: { rid: 7, currentVersion: "1.4.3", version: "1.5.0", body: "  Faster start-up.  " },
    });
    await page.goto(`${base}/ui/index.html`);
    await page.waitForSelector(".update-panel");
    const texts = (sel) => page.locator(sel).allTextContents();
    assert.deepEqual(await texts(".sub-panel-title"), ["Updater"]);
    assert.deepEqual(await texts(".update-version"), ["Current 1.4.3", "Target 1.5.0"]);
    assert.deepEqual(await texts(".update-notes"), ["Faster start-up."]);
    assert.deepEqual(await texts(".update-note"), ["Update 1.5.0 is available. Click Install update to continue."]);
    assert.deepEqual(await texts(".update-actions button"), ["Install update", "Check for updates", "Close"]);
    assert.equal(await page.locator(".bar.has-panel").count(), 1);
    const calls = () => page.evaluate(() => window.__calls);
    assert.ok(!(await calls()).includes("updater.download_and_install"));
    await snapshot(page, "update-offered");

    await page.evaluate(() => {
      window.__holdNext = ["updater.download_and_install"];
    });
    await page.click(".update-install");
    await page.waitForSelector(".update-check:disabled");
    const progress = (event, data) => page.evaluate(([e, d]) => window.__deliver("quillorin://updater/progress", { rid: 7, event: e, data: d }), [event, data]);
    await progress("Started", { contentLength: 1000 });
    await progress("Progress", { chunkLength: 500 });
    await page.waitForFunction(() => document.querySelector(".update-note")?.textContent === "Downloading update... (500 / 1000 bytes)");
    assert.equal(await page.locator(".update-progress").getAttribute("aria-valuenow"), "50");
    assert.deepEqual(await texts(".update-actions button"), ["Updating...", "Close"]);
    assert.equal(await page.locator(".update-close").isDisabled(), false, "a download may be cancelled");
    await snapshot(page, "update-downloading");

    // Installing: Close is off and the header's ✕ does nothing.
    await progress("Finished");
    await page.waitForSelector(".update-close:disabled");
    await page.click(".sub-panel-close");
    assert.equal(await page.locator(".update-panel").count(), 1, "the panel stays while installing");
    await page.evaluate(() => window.__release("updater.download_and_install"));
    await page.waitForFunction(() => window.__calls.includes("resources.close"));
    assert.deepEqual(await texts(".update-note"), ["Update installed. Restarting... (500 / 1000 bytes)"]);
    assert.equal(await page.locator(".update-progress").getAttribute("aria-valuenow"), "100");
    assert.deepEqual(
      (await calls()).filter((c) => c.startsWith("updater.") || c === "resources.close" || c === "process.restart"),
      ["updater.check", "updater.download_and_install", "process.restart", "resources.close"],
    );
  });
});

test("the update panel in Chromium: Close during the download cancels it and the panel goes", async () => {
  await withBrowserPage(async (page, base) => {
    await page.setViewportSize({ width: 260, height: 273 });
    await addFakeBackend(page, installFakeBackend, { update: { rid: 7, currentVersion: "1.4.3", version: "1.5.0", body: "" } });
    await page.goto(`${base}/ui/index.html`);
    await page.waitForSelector(".update-install");
    await page.evaluate(() => {
      window.__holdNext = ["updater.download_and_install"];
    });
    await page.click(".update-install");
    await page.waitForFunction(() => window.__hold.has("updater.download_and_install"));
    await page.evaluate(() => window.__deliver("quillorin://updater/progress", { rid: 7, event: "Started", data: { contentLength: 1000 } }));
    await page.click(".update-close");
    await page.waitForSelector(".update-panel", { state: "detached" });
    const calls = await page.evaluate(() => window.__calls);
    assert.ok(calls.includes("resources.close"), "the handle was released, which ends the download");
    assert.ok(!calls.includes("process.restart"));
  });
});

test("the update panel in Chromium: a 3,006-character version is cut with an ellipsis, in the target line and the status, and the notes and buttons keep their room", async () => {
  await mkdir(ARTIFACTS, { recursive: true });
  const version = `1.5.0-${"a".repeat(3000)}`;
  assert.equal(version.length, 3006);
  await withBrowserPage(async (page, base) => {
    await page.setViewportSize({ width: 260, height: 273 });
    await addFakeBackend(page, installFakeBackend, { update: { rid: 7, currentVersion: "1.4.3", version, body: "Notes." } });
    await page.goto(`${base}/ui/index.html`);
    await page.waitForSelector(".update-install");
    const look = await page.evaluate(() => {
      const box = (el) => el.getBoundingClientRect().toJSON();
      const panel = document.querySelector(".update-panel");
      return {
        panel: box(panel),
        versions: [...document.querySelectorAll(".update-version")].map((el) => ({
          box: box(el),
          cut: el.scrollWidth > el.clientWidth,
          overflow: getComputedStyle(el).textOverflow,
        })),
        status: (() => {
          const note = document.querySelector(".update-note");
          const cut = note.querySelector(".update-note-version");
          return {
            text: note.textContent,
            height: box(note).height,
            line: parseFloat(getComputedStyle(note).lineHeight) || 12,
            cut: cut.scrollWidth > cut.clientWidth,
            overflow: getComputedStyle(cut).textOverflow,
          };
        })(),
        notes: box(document.querySelector(".update-notes")),
        buttons: [...document.querySelectorAll(".update-actions button")].map((el) => ({ text: el.textContent, box: box(el) })),
        viewport: { width: innerWidth, height: innerHeight },
      };
    });
    const inside = (b, p) => b.left >= p.left - 0.5 && b.right <= p.right + 0.5 && b.top >= p.top - 0.5 && b.bottom <= p.bottom + 0.5;
    const [current, target] = look.versions;
    assert.equal(current.cut, false, "the running version shows whole");
    assert.equal(target.cut, true, "the long version is cut");
    assert.equal(target.overflow, "ellipsis");
    for (const v of look.versions) assert.ok(inside(v.box, look.panel), JSON.stringify(v.box));
    // The status names the whole version (as the clipboard would take it) but shows it cut, in at
    // most two lines, and the notes keep at least one line of their own.
    assert.equal(look.status.text, `Update ${version} is available. Click Install update to continue.`);
    assert.equal(look.status.cut, true, "the version in the status is cut");
    assert.equal(look.status.overflow, "ellipsis");
    assert.ok(look.status.height <= 2.5 * look.status.line, `status ${look.status.height}px for lines of ${look.status.line}px`);
    assert.ok(look.notes.height >= 12, `notes box ${JSON.stringify(look.notes)}`);
    assert.deepEqual(look.buttons.map((b) => b.text), ["Install update", "Check for updates", "Close"]);
    const screen = { left: 0, top: 0, right: look.viewport.width, bottom: look.viewport.height };
    for (const b of look.buttons) {
      assert.ok(inside(b.box, look.panel), `${b.text} inside the panel: ${JSON.stringify(b.box)} ${JSON.stringify(look.panel)}`);
      assert.ok(inside(b.box, screen), `${b.text} on the screen`);
      assert.ok(b.box.height >= 20, `${b.text} keeps its height`);
    }
    await snapshot(page, "update-long-version");
  });
});
