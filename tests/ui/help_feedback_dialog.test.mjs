// The help and feedback dialogs' logic on a fake bridge: the options read, saved into a fresh
// record and announced, start at login saved even when the autostart entry fails, the doors to
// the other dialogs, and the feedback mail address.
import { test } from "node:test";
import assert from "node:assert/strict";

import { createFeedbackLogic, feedbackBody, feedbackMailto } from "../../ui/dialogs/feedback_logic.js";
import { WEBSITE_URL, createHelpLogic } from "../../ui/dialogs/help_logic.js";
import { fakeRecords } from "./support/fake_records.mjs";

function help(stored, extra = {}, pick = {}) {
  const f = fakeRecords(
    {
      load_config: () => structuredClone(stored),
      save_config: ({ config }) => {
        stored = config;
        return null;
      },
      set_start_with_windows: () => null,
      ...extra,
    },
    pick,
  );
  const h = createHelpLogic(f.deps, "settings-dialog-tool-2", () => f.deps.invoke("load_config"));
  return { f, h, stored: () => stored };
}

test("help opens with the stored options and the version; a failed load keeps the defaults", async () => {
  const a = help({ check_updates_on_startup: false, start_with_windows: true });
  assert.equal(a.h.version.get(), "");
  await a.h.start();
  assert.deepEqual([a.h.checkUpdates.get(), a.h.startAtLogin.get(), a.h.version.get()], [false, true, "1.4.3"]);

  const b = help({}, { load_config: () => { throw "gone"; } }, { version: () => { throw new Error("x"); } });
  await b.h.start();
  assert.deepEqual([b.h.checkUpdates.get(), b.h.startAtLogin.get(), b.h.version.get()], [true, false, ""]);
});

test("each option is merged into a fresh record, saved and announced", async () => {
  const t = help({ theme_color: "#123456", check_updates_on_startup: true });
  await t.h.start();
  await t.h.setCheckUpdates(false);
  assert.deepEqual(t.stored(), { theme_color: "#123456", check_updates_on_startup: false });
  await t.h.setStartAtLogin(true);
  assert.deepEqual(t.f.bridge.callsOf("set_start_with_windows").map((c) => c.args), [{ enabled: true }]);
  assert.deepEqual(t.stored(), { theme_color: "#123456", check_updates_on_startup: false, start_with_windows: true });
  assert.deepEqual(t.f.emitted, [
    { event: "settings-dialog-saved", payload: { kind: "help", check_updates_on_startup: false } },
    { event: "settings-dialog-saved", payload: { kind: "help", start_with_windows: true } },
  ]);
});

test("unchecking start at login stores false even when the autostart entry cannot be written", async () => {
  const t = help({ start_with_windows: true }, { set_start_with_windows: () => { throw "read-only autostart directory"; } });
  await t.h.start();
  await t.h.setStartAtLogin(false);
  assert.deepEqual(t.f.bridge.callsOf("set_start_with_windows").map((c) => c.args), [{ enabled: false }]);
  assert.equal(t.stored().start_with_windows, false);
  assert.equal(t.h.startAtLogin.get(), false);
});

test("a failed save keeps the user's choice and announces nothing", async () => {
  const t = help({}, { save_config: () => { throw "disk full"; } });
  await t.h.start();
  await t.h.setCheckUpdates(false);
  assert.equal(t.h.checkUpdates.get(), false);
  assert.deepEqual(t.f.emitted, []);
});

test("the doors ask the bar to put the dialog in this one's place; the website opens outside", async () => {
  const t = help({});
  for (const kind of ["feedback", "logs", "updates"]) await t.h.open(kind);
  assert.deepEqual(
    t.f.emitted.map((e) => [e.event, e.payload]),
    ["feedback", "logs", "updates"].map((kind) => ["quillorin-dialog-nav", { kind, replaceCurrent: true, sourceLabel: "settings-dialog-tool-2" }]),
  );
  await t.h.openWebsite();
  assert.deepEqual(t.f.opened, [WEBSITE_URL]);
});

test("feedback mail: the signature alone for blanks, the text before it, encoded as URI components", () => {
  const signature = "It's much appreciated. You're helping make this product better.\n-Quillorin";
  assert.equal(feedbackBody(" \n\t "), signature);
  assert.equal(feedbackBody("  Love it  "), `Love it\n\n${signature}`);
  const url = feedbackMailto("A & B");
  const [head, body] = url.split("&body=");
  assert.equal(head, "mailto:support@quillorin.app?subject=Quillorin%20Feedback");
  assert.ok(body.startsWith("A%20%26%20B%0A%0AIt's%20much%20appreciated."), body);
  assert.ok(body.endsWith("%0A-Quillorin"), body);
  assert.equal(feedbackMailto("é(x)*~!").split("&body=")[1].split("%0A")[0], "%C3%A9(x)*~!");
});

test("feedback send: through the opener, its message either way, the text kept", async () => {
  const f = fakeRecords();
  const fb = createFeedbackLogic(f.deps);
  fb.text.set("hi");
  await fb.send();
  assert.deepEqual(f.opened, [feedbackMailto("hi")]);
  assert.equal(fb.message.get(), "Email client opened.");
  assert.equal(fb.text.get(), "hi");

  const g = createFeedbackLogic(fakeRecords({}, { openFails: true }).deps);
  await g.send();
  assert.equal(g.message.get(), "Could not open your email client.");
});
