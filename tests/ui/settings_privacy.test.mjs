// The privacy and settings dialog's logic: profile switches keeping hidden values, endpoints
// trimmed and saved on blur, the history mapping, the follow-up save, a failed save shown until
// one succeeds, the route check's messages and the document view.
import { test } from "node:test";
import assert from "node:assert/strict";

import { createPrivacyDialog } from "../../ui/dialogs/privacy_logic.js";
import { fakeBridge } from "./support/fake_bridge.mjs";
import { drain } from "./support/fake_timers.mjs";

function setup(config = {}, extra = {}) {
  const box = { stored: structuredClone(config), hold: null, fail: null };
  const b = fakeBridge({
    load_config: () => structuredClone(box.stored),
    save_config: async ({ config: c }) => {
      if (box.hold) await box.hold;
      if (box.fail) throw box.fail;
      box.stored = c;
      return null;
    },
    ...extra,
  });
  const emitted = [];
  const opened = [];
  const copied = [];
  const p = createPrivacyDialog({
    invoke: b.invoke,
    emit: (event, payload) => emitted.push(payload),
    writeClipboard: async (t) => copied.push(t),
    openUrl: async (u) => opened.push(u),
  });
  return { box, b, p, emitted, opened, copied };
}

test("profiles and fields: hidden values kept, endpoints trimmed on blur, history mapping, fallback written back", async () => {
  const t = setup({ privacy_compliance_profile: "custom", privacy_custom_deepgram_endpoint: "https://dg.internal", theme_color: "#111111" });
  await t.p.open();
  await t.p.setProfile("us_standard");
  assert.deepEqual([t.box.stored.privacy_compliance_profile, t.box.stored.privacy_custom_deepgram_endpoint, t.box.stored.theme_color], [
    "us_standard", "https://dg.internal", "#111111",
  ]);
  assert.equal(t.box.stored.privacy_fallback_mode, "per_run_prompt");
  await t.p.setProfile("customer_endpoint");
  const saves = t.b.callsOf("save_config").length;
  t.p.type("customerUrl", "  https://speech.corp/v1  ");
  await drain();
  assert.equal(t.b.callsOf("save_config").length, saves, "typing saves nothing");
  await t.p.blur("customerUrl");
  t.p.type("customerToken", " tok ");
  await t.p.blur("customerToken");
  assert.deepEqual([t.box.stored.privacy_customer_endpoint_url, t.box.stored.privacy_customer_endpoint_auth], ["https://speech.corp/v1", "tok"]);
  await t.p.setKeepHistory(false);
  assert.equal(t.box.stored.privacy_history_mode, "disable_local");
  await t.p.setKeepHistory(true);
  assert.equal(t.box.stored.privacy_history_mode, "keep_local");
  assert.deepEqual(Object.keys(t.emitted.at(-1)).sort(), [
    "kind", "privacy_compliance_profile", "privacy_custom_deepgram_endpoint", "privacy_customer_endpoint_auth", "privacy_customer_endpoint_url",
    "privacy_fallback_mode", "privacy_history_mode", "privacy_local_runtime_enabled", "privacy_mode", "share_usage_data",
  ]);
});

test("opening reads with the table's defaults; an unreadable profile stays until the user picks one", async () => {
  // A record without the local-runtime member allows it, as every other page reads it.
  const t = setup({ privacy_mode: true, privacy_compliance_profile: "unreadable" });
  await t.p.open();
  assert.equal(t.p.state.localRuntime.peek(), true);
  assert.equal(t.p.state.profile.peek(), "unreadable");
  // Another change keeps it: no route is chosen for the user.
  await t.p.setShare(false);
  assert.deepEqual([t.box.stored.privacy_compliance_profile, t.box.stored.privacy_local_runtime_enabled], ["unreadable", true]);
  await t.p.setProfile("eu_residency");
  assert.equal(t.box.stored.privacy_compliance_profile, "eu_residency");
  // Anything else the page does not know reads as the default profile.
  const u = setup({ privacy_compliance_profile: 7 });
  await u.p.open();
  assert.equal(u.p.state.profile.peek(), "us_standard");
});

test("a change made during a save is saved by one follow-up; a failed save shows a line and marks the control until one succeeds", async () => {
  const t = setup({});
  await t.p.open();
  let release;
  t.box.hold = new Promise((r) => (release = r));
  const first = t.p.setShare(false);
  await drain();
  t.p.setPrivacy(true);
  t.box.hold = null;
  release();
  await first;
  assert.equal(t.b.callsOf("save_config").length, 2);
  assert.deepEqual([t.box.stored.share_usage_data, t.box.stored.privacy_mode], [false, true]);

  t.box.fail = "permission denied";
  await t.p.setPrivacy(false);
  assert.deepEqual([t.p.state.saveError.peek(), t.p.state.failedControl.peek(), t.box.stored.privacy_mode], [
    "Could not save: permission denied", "privacy", true,
  ]);
  t.box.fail = null;
  await t.p.setShare(true);
  assert.deepEqual([t.p.state.saveError.peek(), t.p.state.failedControl.peek(), t.box.stored.privacy_mode], ["", "", false]);
});

test("route check messages", async () => {
  for (const [reply, message, good] of [
    [{ ok: true, details: "" }, "Private route is healthy.", true],
    [{ ok: false, details: "" }, "Private route validation failed.", false],
    [{ ok: false, details: "endpoint refused" }, "endpoint refused", false],
    [Promise.reject("timeout after 10 s"), "Validation failed: timeout after 10 s", false],
  ]) {
    const t = setup({}, { validate_private_route: () => reply });
    await t.p.open();
    const run = t.p.validate();
    assert.equal(t.p.state.message.peek(), "Validating…");
    await run;
    assert.deepEqual([t.p.state.message.peek(), t.p.state.good.peek()], [message, good]);
  }
});

test("the document: shown, path copied; missing, Copy path does nothing; links go to the opener", async () => {
  const t = setup({}, { read_privacy_security_doc: () => ({ content: "# Notes", path: "/usr/share/quillorin/PRIVACY_SECURITY.md" }) });
  await t.p.open();
  await t.p.showDocument();
  assert.deepEqual([t.p.state.docView.peek(), t.p.state.docText.peek()], [true, "# Notes"]);
  await t.p.copyPath();
  assert.deepEqual([t.copied, t.p.state.message.peek()], [["/usr/share/quillorin/PRIVACY_SECURITY.md"], "Privacy doc path copied."]);
  await t.p.openLink("https://example.org/x");
  assert.deepEqual(t.opened, ["https://example.org/x"]);

  const m = setup({}, { read_privacy_security_doc: () => Promise.reject("not found in /a, /b") });
  await m.p.open();
  await m.p.showDocument();
  assert.deepEqual([m.p.state.docView.peek(), m.p.state.docError.peek(), m.p.state.docPath.peek()], [true, "not found in /a, /b", ""]);
  await m.p.copyPath();
  assert.deepEqual(m.copied, []);
});
