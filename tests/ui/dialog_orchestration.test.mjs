// The bar's running of the dialog windows on a fake backend, fake windows and a fake clock.
import { test } from "node:test";
import assert from "node:assert/strict";

import { createDialogs } from "../../ui/bar/dialogs.js";
import { fakeBridge } from "./support/fake_bridge.mjs";
import { fakeTimers } from "./support/fake_timers.mjs";
import { fakeEvents } from "./support/fake_dialog_window.mjs";

// Windows that the open command creates and the close commands destroy (firing destroyed
// handlers), a wide-bar flag, and a journal of what the bar asked of both.
function setup({ toggleDetached = false, followPending = () => null } = {}) {
  const timers = fakeTimers();
  const journal = [];
  const existing = new Set(["floating-bar"]);
  const destroyed = new Map(); // label -> handlers
  const destroy = (label) => {
    if (!existing.delete(label)) return;
    for (const h of destroyed.get(label) ?? []) h({ payload: null });
    destroyed.delete(label);
  };
  const bridge = fakeBridge({
    open_settings_dialog: (a) => {
      existing.add(a.label);
      return null;
    },
    close_settings_dialog_instance: ({ label }) => {
      timers.setTimeout(() => destroy(label), 30);
      return null;
    },
    close_settings_dialog: () => {
      for (const l of [...existing]) if (l !== "floating-bar") destroy(l);
      return null;
    },
    hide_settings_dialog_instance: () => null,
    show_settings_and_reflow_tools: () => ({
      barMonitorX: 0, barMonitorY: 0, previousSettingsX: 830, previousSettingsY: 100, settingsX: 830, settingsY: 556, attachedToolCount: 0,
    }),
    dock_tool_dialog_to_bar: () => null,
    set_no_activate: () => null,
    quit_app: () => null,
    save_config: () => null,
    load_config: () => ({}),
  });
  const events = fakeEvents();
  const page = new EventTarget();
  const geometry = { wide: false };
  const statusLines = [];
  const consoleLines = [];
  const record = (level) => (text, data) => consoleLines.push(`${level} ${text}${data ? ` ${JSON.stringify(data)}` : ""}`);
  const dialogs = createDialogs({
    invoke: bridge.invoke,
    log: (level, source, message) => bridge.invoke("append_activity_log", { level, source, message }),
    status: { showStatus: (text, ms) => statusLines.push(`${text}|${ms}`) },
    console: { info: record("info"), warn: record("warn") },
    windows: {
      labels: async () => [...existing],
      handle: (label) => ({
        show: async () => journal.push(`show ${label}`),
        setFocus: async () => journal.push(`focus ${label}`),
        onDestroyed: async (h) => {
          if (!destroyed.has(label)) destroyed.set(label, []);
          destroyed.get(label).push(h);
          return () => {};
        },
      }),
    },
    emitTo: events.emitTo,
    listen: events.listen,
    geometry: {
      isWide: () => geometry.wide,
      clearWide: () => {
        geometry.wide = false;
        journal.push("clear wide");
      },
      enterWideBar: async () => {
        geometry.wide = true;
        journal.push("enter wide");
      },
      leaveWideBar: async () => {
        geometry.wide = false;
        journal.push("leave wide");
      },
      dockAttachedTools: async () => journal.push(`dock ${dialogs.attachedTools().join(",")}`),
      adoptOfWindow: async () => {},
      monitor: () => ({ physical: { x: 0, y: 0 }, scale: 1 }),
    },
    toggleDialogsDetached: () => toggleDetached,
    followPending,
    saveConfig: () => bridge.invoke("save_config", { config: { bar_x: 12 } }),
    timers,
    page,
  });
  const commands = () => bridge.calls.map((c) => c.cmd).filter((c) => c !== "append_activity_log");
  return { timers, bridge, events, page, geometry, dialogs, journal, statusLines, consoleLines, existing, commands, destroy };
}

test("the gear opens the settings beside a widened bar with the exact arguments, and closes them again", async () => {
  const t = setup();
  await t.dialogs.subscribe();
  await t.dialogs.toggleSettings();
  assert.deepEqual(t.journal, ["enter wide"]);
  assert.deepEqual(t.bridge.callsOf("open_settings_dialog").map((c) => c.args), [
    { label: "settings-dialog", kind: "main", mode: null, width: 260, height: 440, toolSlot: null },
  ]);
  assert.deepEqual([t.dialogs.state.settingsOpen, t.dialogs.state.settingsVisible, t.dialogs.anyOpen()], [true, true, true]);
  assert.ok(t.bridge.logLines().includes("info|dialogs|dialog_geometry_ready reason=settings_open monitor=0,0 scale=1"));
  assert.ok(t.consoleLines.includes("info [dialogs] opened settings"));

  const closing = t.dialogs.toggleSettings();
  await t.timers.advance(100);
  await closing;
  assert.deepEqual(t.bridge.callsOf("close_settings_dialog_instance").map((c) => c.args), [{ label: "settings-dialog" }]);
  assert.equal(t.dialogs.anyOpen(), false);
  assert.ok(t.bridge.logLines().includes("info|dialogs|wide_bar_compact_scheduled delay_ms=4000 reason=settings_closed"));
});

test("a tool with no settings window opens them first, then hides them; a fourth kind is refused; an open kind is focused", async () => {
  const t = setup();
  await t.dialogs.openDialogKind("history");
  assert.deepEqual(t.commands(), ["open_settings_dialog", "open_settings_dialog", "hide_settings_dialog_instance"]);
  assert.deepEqual(t.bridge.callsOf("open_settings_dialog")[1].args, {
    label: "settings-dialog-tool-1", kind: "history", mode: null, width: 260, height: 280, toolSlot: 1,
  });
  assert.deepEqual([t.dialogs.state.settingsVisible, t.dialogs.state.settingsHiddenForTool], [false, true]);
  assert.deepEqual(t.dialogs.attachedTools(), ["settings-dialog-tool-1"]);

  await t.dialogs.openDialogKind("language", "output");
  assert.deepEqual(t.bridge.callsOf("open_settings_dialog")[2].args, {
    label: "settings-dialog-tool-2", kind: "language", mode: "output", width: 260, height: 470, toolSlot: 2,
  });
  assert.deepEqual(t.events.of("quillorin-dialog-undock"), [
    { to: "settings-dialog-tool-1", event: "quillorin-dialog-undock", payload: { label: "settings-dialog-tool-1" } },
  ]);
  assert.deepEqual(t.dialogs.attachedTools(), ["settings-dialog-tool-2"], "opening a tool detaches the others");

  await t.dialogs.openDialogKind("stats");
  const opened = t.bridge.callsOf("open_settings_dialog").length;
  await t.dialogs.openDialogKind("theme");
  assert.equal(t.bridge.callsOf("open_settings_dialog").length, opened);
  assert.deepEqual(t.statusLines, ["3 dialogs are already open|2200"]);

  t.journal.length = 0;
  await t.dialogs.openDialogKind("history");
  assert.deepEqual(t.journal, ["show settings-dialog-tool-1", "focus settings-dialog-tool-1"]);
});

test("a window missing after its open counts as failed; a failed open shows its error", async () => {
  const t = setup();
  t.bridge.handlers.open_settings_dialog = () => null; // answers, but no window appears
  await t.dialogs.openSettings();
  assert.deepEqual(t.statusLines, ["Could not open Settings|2600"]);
  assert.equal(t.dialogs.state.settingsOpen, false);
  t.bridge.handlers.open_settings_dialog = () => {
    throw "Main window not found";
  };
  await t.dialogs.openSettings();
  assert.deepEqual(t.statusLines.at(-1), "Main window not found|2600");
  assert.equal(t.dialogs.state.opening, false);
});

test("a tool dragged away re-reveals the settings after 500 ms, except during a toggle session", async () => {
  for (const toggleDetached of [false, true]) {
    const t = setup({ toggleDetached });
    await t.dialogs.subscribe();
    await t.dialogs.openDialogKind("stats");
    t.events.deliver("quillorin-dialog-attachment", { label: "settings-dialog-tool-1", detached: true });
    await t.timers.advance(499);
    assert.equal(t.bridge.callsOf("show_settings_and_reflow_tools").length, 0);
    await t.timers.advance(1);
    const reveals = t.bridge.callsOf("show_settings_and_reflow_tools").map((c) => c.args);
    if (toggleDetached) {
      assert.deepEqual(reveals, []);
      continue;
    }
    assert.deepEqual(reveals, [{ toolLabels: ["settings-dialog-tool-1"], detachedLabels: ["settings-dialog-tool-1"] }]);
    assert.ok(t.bridge.logLines().includes("info|dialogs|settings_redocked bar_monitor=0,0 previous=830,100 settings=830,556 attached_tools=0"));
    assert.equal(t.dialogs.state.settingsVisible, true);

    // Brought back: the settings hide again and the tool is docked.
    t.events.deliver("quillorin-dialog-attachment", { label: "settings-dialog-tool-1", detached: false });
    await t.timers.advance(0);
    assert.deepEqual(t.commands().slice(-2), ["hide_settings_dialog_instance", "dock_tool_dialog_to_bar"]);
    assert.equal(t.dialogs.state.settingsHiddenForTool, true);
    // An attachment for a label that is not a tool, or with the flag it already has, is ignored.
    const before = t.bridge.calls.length;
    t.events.deliver("quillorin-dialog-attachment", { label: "settings-dialog-tool-3", detached: true });
    t.events.deliver("quillorin-dialog-attachment", { label: "settings-dialog-tool-1", detached: false });
    await t.timers.advance(0);
    assert.equal(t.bridge.calls.length, before);
  }
});

test("the wide bar compacts 4000 ms after the last close, unless the pointer comes back and re-opens the settings", async () => {
  const t = setup();
  await t.dialogs.openSettings();
  t.destroy("settings-dialog");
  await t.timers.advance(3999);
  assert.equal(t.geometry.wide, true);
  await t.timers.advance(1);
  assert.deepEqual(t.journal, ["enter wide", "leave wide"]);
  assert.ok(t.bridge.logLines().includes("info|dialogs|wide_bar_compacting reason=settings_closed"));

  const u = setup();
  await u.dialogs.openSettings();
  u.destroy("settings-dialog");
  await u.timers.advance(2000);
  u.dialogs.onBarPointerEnter();
  await u.timers.advance(5000);
  assert.equal(u.geometry.wide, true);
  assert.equal(u.bridge.callsOf("open_settings_dialog").length, 2);
  assert.equal(u.dialogs.state.settingsOpen, true);
});

test("a compaction pending from a closed tool never narrows the bar under shown settings or a newly attached tool", async () => {
  // The gear shows the hidden settings again within the 4000 ms after a tool closed.
  const t = setup();
  await t.dialogs.openDialogKind("history");
  t.destroy("settings-dialog-tool-1");
  await t.timers.advance(1000);
  await t.dialogs.toggleSettings();
  assert.equal(t.dialogs.state.settingsVisible, true);
  await t.timers.advance(5000);
  assert.equal(t.geometry.wide, true, "the bar stays wide beside the settings");

  // The compaction falls due while the next tool's window is being made.
  const u = setup();
  await u.dialogs.openDialogKind("history");
  u.destroy("settings-dialog-tool-1");
  const make = u.bridge.handlers.open_settings_dialog;
  u.bridge.handlers.open_settings_dialog = (a) => new Promise((resolve) => u.timers.setTimeout(() => resolve(make(a)), 4000));
  const opening = u.dialogs.openDialogKind("stats");
  await u.timers.advance(4500);
  await opening;
  assert.deepEqual(u.dialogs.attachedTools(), ["settings-dialog-tool-1"]);
  assert.deepEqual(u.journal.filter((j) => j.endsWith("wide")), ["enter wide", "leave wide", "enter wide"]);
  assert.equal(u.geometry.wide, true, "the new tool sits against the wide bar");
});

test("tools detached by a monitor follow bring the settings back beside the bar, so closing them leaves no hidden dialog", async () => {
  const t = setup();
  await t.dialogs.subscribe();
  await t.dialogs.openDialogKind("history");
  assert.equal(t.dialogs.state.settingsHiddenForTool, true);
  await t.dialogs.detachAttachedTools("bar_monitor_changed");
  await t.timers.advance(499);
  assert.equal(t.bridge.callsOf("show_settings_and_reflow_tools").length, 0, "not before the bar has docked");
  await t.timers.advance(1);
  assert.deepEqual(t.bridge.callsOf("show_settings_and_reflow_tools").map((c) => c.args), [
    { toolLabels: ["settings-dialog-tool-1"], detachedLabels: ["settings-dialog-tool-1"] },
  ]);
  t.destroy("settings-dialog-tool-1");
  await t.timers.advance(100);
  assert.deepEqual([t.dialogs.state.settingsVisible, t.dialogs.state.settingsHiddenForTool, t.dialogs.toolDialogCount()], [true, false, 0]);
  assert.equal(t.bridge.callsOf("show_settings_and_reflow_tools").length, 1, "shown settings are not placed again");
  // The gear (or a right click) now closes what the user sees.
  const closing = t.dialogs.toggleSettings();
  await t.timers.advance(100);
  await closing;
  assert.equal(t.dialogs.anyOpen(), false);

  // A follow still docking the bar when the delay is over: the settings wait for its place.
  let follow = null;
  const u = setup({ followPending: () => follow });
  await u.dialogs.openDialogKind("history");
  follow = new Promise((resolve) => u.timers.setTimeout(resolve, 800));
  await u.dialogs.detachAttachedTools("bar_monitor_changed");
  await u.timers.advance(700);
  assert.equal(u.bridge.callsOf("show_settings_and_reflow_tools").length, 0);
  await u.timers.advance(100);
  assert.equal(u.bridge.callsOf("show_settings_and_reflow_tools").length, 1);
});

test("actions: quit saves and then quits; keys opens the keys view; any other closes the dialogs; an empty one does nothing", async () => {
  const t = setup();
  await t.dialogs.subscribe();
  t.events.deliver("quillorin-dialog-action", { action: "keys" });
  await t.timers.advance(0);
  assert.equal(t.bridge.callsOf("open_settings_dialog").at(-1)?.args.kind, "keys");
  t.bridge.calls.length = 0;
  t.events.deliver("quillorin-dialog-action", {});
  t.events.deliver("quillorin-dialog-action", { action: "other" });
  await t.timers.advance(0);
  assert.deepEqual(t.commands(), ["close_settings_dialog"]);
  t.bridge.handlers.save_config = () => {
    throw "disk full";
  };
  t.events.deliver("quillorin-dialog-action", { action: "quit" });
  await t.timers.advance(0);
  assert.deepEqual(t.commands(), ["close_settings_dialog", "save_config", "quit_app"]);
  assert.deepEqual(t.bridge.callsOf("save_config")[0].args, { config: { bar_x: 12 } });
});

test("a close request on the bar closes every dialog and leaves the wide bar; the app keeps running", async () => {
  const t = setup();
  await t.dialogs.subscribe();
  await t.dialogs.openDialogKind("help");
  t.events.deliver("app-close-requested", null);
  await t.timers.advance(0);
  assert.deepEqual(t.commands().slice(-2), ["close_settings_dialog", "set_no_activate"]);
  assert.deepEqual(t.bridge.callsOf("set_no_activate").at(-1).args, { noActivate: true });
  assert.equal(t.journal.at(-1), "leave wide");
  assert.deepEqual([...t.existing], ["floating-bar"]);
  assert.equal(t.dialogs.anyOpen(), false);
});

test("help's navigation replaces the help window in its own slot; from the settings window it closes nothing", async () => {
  const t = setup();
  await t.dialogs.subscribe();
  await t.dialogs.openDialogKind("stats"); // tool-1
  await t.dialogs.openDialogKind("help"); // tool-2
  t.destroy("settings-dialog-tool-1"); // tool-1 free again: logs must still take help's slot
  await t.timers.advance(0);
  t.events.deliver("quillorin-dialog-nav", { kind: "logs", replaceCurrent: true, sourceLabel: "settings-dialog-tool-2" });
  await t.timers.advance(200);
  assert.deepEqual(t.bridge.callsOf("close_settings_dialog_instance").map((c) => c.args), [{ label: "settings-dialog-tool-2" }]);
  const logs = t.bridge.callsOf("open_settings_dialog").at(-1).args;
  assert.deepEqual([logs.label, logs.kind, logs.height], ["settings-dialog-tool-2", "logs", 360]);
  assert.deepEqual(t.dialogs.state.tools.map((x) => `${x.label}:${x.kind}`), ["settings-dialog-tool-2:logs"]);

  t.events.deliver("quillorin-dialog-nav", { kind: "theme", mode: "x", replaceCurrent: true, sourceLabel: "settings-dialog" });
  await t.timers.advance(200);
  assert.equal(t.bridge.callsOf("close_settings_dialog_instance").length, 1);
  assert.equal(t.bridge.callsOf("open_settings_dialog").at(-1).args.kind, "theme");
});

test("test hooks: the plain hook opens only its listed kinds; the settings hook opens any", async () => {
  const t = setup();
  await t.dialogs.subscribe();
  const fire = async (name, detail) => {
    t.page.dispatchEvent(new CustomEvent(name, { detail }));
    await t.timers.advance(0);
  };
  await fire("quillorin-qa-dialog", "feedback");
  await fire("quillorin-qa-dialog", "Help");
  assert.equal(t.bridge.callsOf("open_settings_dialog").length, 0);
  await fire("quillorin-qa-dialog", "help");
  assert.deepEqual(t.bridge.callsOf("open_settings_dialog").map((c) => c.args.kind), ["main", "help"]);
  await fire("quillorin-qa-settings-dialog", "feedback");
  assert.deepEqual(t.bridge.callsOf("open_settings_dialog").map((c) => c.args.kind), ["main", "help", "feedback"]);
  t.dialogs.dispose();
  await fire("quillorin-qa-dialog", "stats");
  assert.equal(t.bridge.callsOf("open_settings_dialog").length, 3, "no hook after the page closes");
});

test("a toggle session narrows an idle wide bar at once and detaches the attached tool", async () => {
  const t = setup();
  await t.dialogs.openSettings();
  t.destroy("settings-dialog");
  t.dialogs.onToggleStart();
  assert.equal(t.geometry.wide, false);
  await t.timers.advance(5000);
  assert.ok(!t.journal.includes("leave wide"), "the compaction was cancelled");

  const u = setup();
  await u.dialogs.openDialogKind("stats");
  await u.dialogs.detachAttachedTools("toggle_session_started");
  assert.deepEqual(u.dialogs.attachedTools(), []);
  assert.ok(u.bridge.logLines().includes("info|dialogs|tool_dialogs_detached reason=toggle_session_started count=1 labels=settings-dialog-tool-1"));
  assert.equal(u.events.of("quillorin-dialog-undock").length, 1);
});

test("a settings window the backend opened before the bar had its place is taken over beside the wide bar", async () => {
  const t = setup();
  t.existing.add("settings-dialog");
  await t.dialogs.adoptOpenSettings();
  assert.deepEqual(t.journal, ["enter wide"]);
  assert.deepEqual(t.bridge.callsOf("show_settings_and_reflow_tools").map((c) => c.args), [{ toolLabels: [], detachedLabels: [] }]);
  assert.deepEqual([t.dialogs.state.settingsOpen, t.dialogs.state.settingsVisible], [true, true]);
  t.destroy("settings-dialog");
  assert.equal(t.dialogs.anyOpen(), false, "its end is watched");

  const none = setup();
  await none.dialogs.adoptOpenSettings();
  assert.deepEqual(none.commands(), []);
});
