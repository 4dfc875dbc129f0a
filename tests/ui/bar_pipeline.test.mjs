import test from "node:test";
import assert from "node:assert/strict";

import { effect } from "../../ui/lib/reactive.js";
import { createDictation, SETTINGS_LOADING, SETTINGS_UNAVAILABLE } from "../../ui/bar/pipeline.js";
import { createRewriteHealth } from "../../ui/bar/rewrite_health.js";
import { createActivityLog, createBarStatus } from "../../ui/bar/status.js";
import {
  ensureTrailingSpace,
  insertionText,
  parseSafeFallback,
  pipelineTimeoutMs,
  primaryLanguageCode,
  requestId,
  spaceAfterSentenceEnds,
  transcriptionErrorMessage,
} from "../../ui/bar/text.js";
import * as realBridge from "../../ui/lib/bridge.js";
import { fakeBridge } from "./support/fake_bridge.mjs";
import { fakeTransport } from "./support/fake_transport.mjs";
import { drain, fakeTimers } from "./support/fake_timers.mjs";

const WAV = new Uint8Array(200);
const INSERTED = { method: "direct_typing", restored_focus: true, fallback_copied: false, insert_outcome: "ok_typed_at_target" };

const NO_VIEW = { startLevelMeter() {}, stopLevelMeter() {}, requestStatusGeometry() {} };
const NO_DIALOGS = { onToggleStart() {}, detachAttachedTools: async () => {}, settingsOpen: () => false, toolDialogCount: () => 0 };

/** A promise the test resolves or rejects later. */
function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

function setup({
  handlers = {},
  settings = {},
  confirm = async () => true,
  clipboard = async () => {},
  settingsState = () => "ready",
  invoke = null,
} = {}) {
  const timers = fakeTimers();
  const bridge = fakeBridge({
    start_recording: () => null,
    stop_recording: () => WAV,
    transcribe_audio: () => ({ transcript: "hello world", confidence: 0.9, detectedLanguage: "en" }),
    rewrite_transcript: () => "Hello, world.",
    insert_text: () => INSERTED,
    append_history: () => null,
    cancel_recording: () => null,
    set_no_activate: () => null,
    capture_insert_target: () => true,
    ...handlers,
  });
  if (invoke) bridge.invoke = invoke;
  const log = createActivityLog({ invoke: bridge.invoke, now: timers.Date.now });
  const health = createRewriteHealth({ log, now: timers.Date.now });
  let dict;
  const status = createBarStatus({ log, timers, isBusy: () => dict.isBusy() });
  const s = {
    language: "en",
    outputLanguage: "en",
    device: "",
    privacyMode: false,
    privacyComplianceProfile: "us_standard",
    privacyHistoryMode: "keep_local",
    privacyFallbackMode: "per_run_prompt",
    rewriteModel: "gpt-6-luna",
    tone: 0,
    profanity: "allow",
    ...settings,
  };
  const milestones = [];
  const clipboardWrites = [];
  const prompts = [];
  dict = createDictation({
    invoke: bridge.invoke,
    log,
    status,
    health,
    settings: () => s,
    timers,
    wallNow: timers.Date.now,
    monoNow: timers.performance.now,
    random: () => 0.5,
    milestone: (name, outcome) => milestones.push(outcome ? `${name}:${outcome}` : name),
    console: { error() {}, info() {} },
    settingsState,
    dialogs: NO_DIALOGS,
    view: {
      ...NO_VIEW,
      confirm: async (text) => {
        prompts.push(text);
        return confirm(text);
      },
      writeClipboard: async (text) => {
        clipboardWrites.push(text);
        return clipboard(text);
      },
    },
  });
  const lines = (source) => bridge.logLines().filter((l) => !source || l.split("|")[1] === source);
  const commands = () => bridge.calls.map((c) => c.cmd).filter((c) => c !== "append_activity_log");
  return { timers, bridge, dict, status, health, settings: s, milestones, clipboardWrites, prompts, lines, commands };
}

/** Holds the hotkey for `ms`, releases it, and lets the run go as far as it can without time passing. */
async function dictate(t, ms = 2000) {
  await t.dict.handleHotkeyPressed();
  await t.timers.advance(ms);
  // Not awaited: the run may wait on timers the test advances later.
  t.dict.runDictationPipeline();
  await t.timers.advance(0);
}

test("text helpers", () => {
  assert.equal(spaceAfterSentenceEnds("One.Two!Three?x 3.5 end."), "One. Two! Three? x 3. 5 end.");
  assert.equal(spaceAfterSentenceEnds("Wait... what?) ok.\" fine"), "Wait... what?) ok.\" fine");
  assert.equal(ensureTrailingSpace(""), " ");
  assert.equal(ensureTrailingSpace("a\n"), "a\n");
  assert.equal(insertionText("Hi.There"), "Hi. There ");
  assert.equal(insertionText(""), " ");
  // The clipboard writes of a run get what the backend inserts: no controls.
  assert.equal(insertionText("ls\u001b[201~\r\nrm\u0003\u007f\u009b\r\tx"), "ls[201~\nrm\n\tx ");
  assert.equal(insertionText("\u0007"), " ");
  assert.deepEqual(
    ["pt-BR", " EN_us ", "auto", "", null, "-x"].map(primaryLanguageCode),
    ["pt", "en", "auto", "", "", "-x"],
  );
  assert.deepEqual(parseSafeFallback("__QUILLORIN_SAFE_FALLBACK__: list_detected \nsafe text"), {
    reason: "list_detected",
    safeText: "safe text",
  });
  assert.equal(parseSafeFallback("__QUILLORIN_SAFE_FALLBACK__:no line feed"), null);
  assert.equal(parseSafeFallback("plain"), null);
  const messages = [
    ["OPENAI_API_KEY not set", "Transcription unavailable: OpenAI key missing."],
    ["No transcript returned", "No speech. Check mic."],
    ["upload timeout after 30000 ms", "Transcription timed out."],
    ["HTTP 500", "Transcription failed."],
  ];
  for (const [error, want] of messages) assert.equal(transcriptionErrorMessage(error), want);
  assert.match(requestId(1_700_000_000_000, 35, () => 0.123456789), /^[0-9a-z]+-z-[0-9a-z]{1,6}$/);
});

test("the deadline grows with the recording", () => {
  const rows = [
    [0, 18000],
    [8000, 18000],
    [16000, 24000],
    [24000, 30000],
    [60000, 30000],
  ];
  for (const [recording, want] of rows) assert.equal(pipelineTimeoutMs(recording), want);
});

test("a momentary run: commands, arguments and log lines in order", async () => {
  const t = setup();
  await dictate(t, 2000);
  assert.deepEqual(t.commands(), ["start_recording", "stop_recording", "transcribe_audio", "rewrite_transcript", "insert_text", "append_history"]);
  assert.deepEqual(t.bridge.callsOf("start_recording")[0].args, { deviceName: null, language: "en" });
  assert.equal(t.bridge.callsOf("transcribe_audio")[0].args.wavBytes.length, 200);
  const rw = t.bridge.callsOf("rewrite_transcript")[0].args;
  assert.equal(rw.rawTranscript, "hello world");
  assert.equal(rw.timeoutMs, 7000);
  assert.equal(rw.profanityMode, "off");
  assert.equal(rw.model, "gpt-6-luna");
  assert.deepEqual(t.bridge.callsOf("insert_text")[0].args, {
    text: "Hello, world. ",
    options: { restoreFocusTarget: true, avoidClipboardWhenWinDown: true },
  });
  assert.deepEqual(t.bridge.callsOf("append_history")[0].args, { text: "Hello, world. ", durationMs: 2000 });
  const pipeline = t.lines("pipeline");
  assert.deepEqual(pipeline, [
    "info|pipeline|pipeline_run_start run_id=1",
    "info|pipeline|pipeline_timeout_ms=18000 pipeline_timeout_stage=none pipeline_timed_out=false",
    "info|pipeline|pipeline_stage=transcribing",
    "info|pipeline|pipeline_stage=rewriting",
    "info|pipeline|pipeline_stage=inserting",
    "info|pipeline|pipeline_timeout_ms=18000 pipeline_timeout_stage=none pipeline_timed_out=false",
    "info|pipeline|pipeline_run_end run_id=1",
  ]);
  assert.ok(t.lines("insertion").includes("info|insertion|target_result source=unknown bar_toggle_capture=n/a method=direct_typing outcome=ok_typed_at_target restored_focus=true"));
  assert.deepEqual(t.milestones, ["dictation_recording_started", "dictation_transcript_received", "dictation_verified_inserted"]);
  assert.equal(t.status.barState.peek(), "success");
  await t.timers.advance(1000);
  assert.equal(t.status.barState.peek(), "dormant");
  assert.deepEqual(t.lines("bar"), ["info|bar|Ready", "info|bar|Stopping", "info|bar|Transcribing", "info|bar|Rewriting", "info|bar|Inserting", "info|bar|Inserted", "info|bar|Ready"]);
});

test("the start, the stop, the transcription and the insertion leave first in their batch, before the look that follows them", async () => {
  // The real bridge over a batching transport: what it posts, and when.
  const transport = fakeTransport({
    handlers: {
      append_activity_log: () => null,
      start_recording: () => null,
      stop_recording: (_a, tr) => tr.replyBytes(WAV, "0123456789abcdef"),
      transcribe_audio: () => ({ transcript: "hello world", confidence: 0.9, detectedLanguage: "en" }),
      insert_text: () => INSERTED,
      append_history: () => null,
    },
  });
  const single = transport.post.bind(transport);
  const posted = [];
  // Each run command's place in its batch: its lines there are written after it.
  const places = [];
  transport.batches = true;
  transport.post = async (message) => {
    const calls = message.kind === "batch" ? message.calls : [message];
    posted.push(...calls.map((c) => c.cmd).filter((c) => c !== "append_activity_log"));
    calls.forEach((c, i) => c.cmd !== "append_activity_log" && places.push(`${c.cmd}@${i}/${calls.length}`));
    if (message.kind !== "batch") return single(message);
    const answers = [];
    for (const { id: _id, ...call } of calls) answers.push(await single(call));
    return { batch: answers };
  };
  realBridge.setTransportForTesting(transport);
  try {
    const t = setup({ settings: { privacyMode: true }, invoke: realBridge.invoke });
    // What had been posted when the bar's re-render (an effect) first saw each look.
    const seen = [];
    const stop = effect(() => {
      const look = `${t.status.barState.get()}:${t.status.statusText.get()}`;
      seen.push(`${look} after ${posted.at(-1) ?? "nothing"}`);
    });
    await dictate(t, 2000);
    for (let i = 0; i < 20; i++) await t.timers.advance(0);
    stop();
    assert.deepEqual(seen, [
      "dormant:Ready after nothing",
      "listening: after start_recording",
      "processing:Stopping after stop_recording",
      "processing:Transcribing after transcribe_audio",
      "processing:Inserting after insert_text",
      "success:Inserted after append_history",
    ]);
    assert.deepEqual(places.slice(0, 4), ["start_recording@0/2", "stop_recording@0/3", "transcribe_audio@0/2", "insert_text@0/4"]);
  } finally {
    realBridge.setTransportForTesting(null);
  }
});

test("a short recording: No audio heard, nothing transcribed", async () => {
  const t = setup({ handlers: { stop_recording: () => new Uint8Array(63) } });
  await dictate(t);
  assert.deepEqual(t.commands(), ["start_recording", "stop_recording"]);
  assert.equal(t.status.statusText.peek(), "No audio heard.");
  assert.ok(t.milestones.includes("dictation_failed:no_audio"));
  await t.timers.advance(3200);
  assert.deepEqual(t.lines("bar").slice(-3), ["info|bar|No audio heard.", "error|bar|Error", "info|bar|Ready"]);
});

test("transcription failures, with and without the private-route prompt", async () => {
  const rows = [
    // [settings, confirm answer, cloud fallback fails, message, commands after stop]
    [{}, true, false, "Transcription failed.", ["transcribe_audio"]],
    [{ privacyMode: true, privacyComplianceProfile: "eu_residency" }, true, false, "Transcription failed.", ["transcribe_audio"]],
    [{ privacyMode: true, privacyComplianceProfile: "local_runtime" }, false, false, "Private route unavailable. Run canceled.", ["transcribe_audio"]],
    [{ privacyMode: true, privacyComplianceProfile: "custom" }, true, true, "Fallback transcription failed.", ["transcribe_audio", "transcribe_audio_cloud_us"]],
    [{ privacyMode: true, privacyComplianceProfile: "customer_endpoint" }, true, false, "Inserted", ["transcribe_audio", "transcribe_audio_cloud_us", "insert_text", "append_history"]],
  ];
  for (const [settings, answer, cloudFails, message, after] of rows) {
    const t = setup({
      settings,
      confirm: async () => answer,
      handlers: {
        transcribe_audio: () => {
          throw "HTTP 503";
        },
        transcribe_audio_cloud_us: () => {
          if (cloudFails) throw "HTTP 401";
          return { transcript: "from the cloud", confidence: 1, detectedLanguage: null };
        },
      },
    });
    await dictate(t);
    assert.deepEqual(t.commands().slice(2), after, JSON.stringify(settings));
    assert.equal(t.status.statusText.peek(), message, JSON.stringify(settings));
    const prompted = settings.privacyMode && settings.privacyComplianceProfile !== "eu_residency";
    assert.deepEqual(t.prompts, prompted ? ["Private route unavailable. Use cloud route for this run only?"] : []);
  }
});

test("translation: shortcuts, answer, watchdog", async () => {
  // Same language, privacy mode, and an empty source language ask for no translation.
  for (const settings of [{ outputLanguage: "en" }, { outputLanguage: "fr", privacyMode: true }, { language: "auto", outputLanguage: "fr" }]) {
    const t = setup({
      settings,
      handlers: { transcribe_audio: () => ({ transcript: "hi", confidence: 1, detectedLanguage: null }) },
    });
    await dictate(t);
    assert.equal(t.bridge.callsOf("translate_transcript").length, 0, JSON.stringify(settings));
  }
  // Auto input: the detected language's primary subtag is the source; an unknown output becomes en.
  const t = setup({
    settings: { language: "auto", outputLanguage: "xx" },
    handlers: {
      transcribe_audio: () => ({ transcript: "olá", confidence: 1, detectedLanguage: "pt-BR" }),
      translate_transcript: () => ({ text: "hello", effective_model: "gpt-5-nano", fallback_applied: true }),
    },
  });
  await dictate(t);
  assert.deepEqual(t.bridge.callsOf("translate_transcript")[0].args, {
    inputText: "olá",
    sourceLanguage: "pt",
    targetLanguage: "en",
    model: "gpt-6-luna",
    timeoutMs: 5000,
  });
  assert.equal(t.bridge.callsOf("rewrite_transcript")[0].args.rawTranscript, "hello");
  assert.ok(t.lines("translation").some((l) => l.endsWith("translation_outcome=fallback translation_effective_model=gpt-5-nano translation_fallback_applied=true")));

  // The watchdog at 6,500 ms: the transcript goes on to the rewrite.
  const w = setup({
    settings: { outputLanguage: "de" },
    handlers: { translate_transcript: () => new Promise(() => {}) },
  });
  await dictate(w);
  await w.timers.advance(6499);
  assert.equal(w.bridge.callsOf("rewrite_transcript").length, 0);
  await w.timers.advance(1);
  assert.equal(w.bridge.callsOf("rewrite_transcript")[0].args.rawTranscript, "hello world");
  assert.ok(w.lines("translation").some((l) => l.startsWith("warn|translation|") && l.endsWith("err=translation_watchdog_timeout")));
});

test("every rewrite outcome, with transcript and translated variants", async () => {
  const rows = [
    ["__QUILLORIN_SAFE_FALLBACK__:guard_list\nsafe one", null, "safe one", "AI rewrite rejected. Inserted safe transcript."],
    ["__QUILLORIN_SAFE_FALLBACK__:\n  ", null, "hello world", "AI rewrite rejected. Inserted safe transcript."],
    [null, "REWRITE_BACKEND_TIMEOUT req_id=x hard_timeout_ms=8000", "hello world", "Rewrite delayed. Transcript used."],
    [null, "REWRITE_API_TIMEOUT model=gpt-6-luna timeout_ms=7000", "hello world", "Rewrite delayed. Transcript used."],
    [null, "REWRITE_API_MODEL_ERROR status=404", "hello world", "Rewrite unavailable. Transcript used."],
    // A blank answer is no rewrite.
    [" \n ", null, "hello world", "Rewrite unavailable. Transcript used."],
    [null, null, "hello world", "Rewrite unavailable. Transcript used."],
  ];
  for (const translated of [false, true]) {
    for (const [answer, error, inserted, message] of rows) {
      const t = setup({
        settings: translated ? { outputLanguage: "de" } : {},
        handlers: {
          translate_transcript: () => ({ text: "hello world", effective_model: "gpt-6-luna", fallback_applied: false }),
          rewrite_transcript: () => {
            if (error) throw error;
            return answer;
          },
          insert_text: () => new Promise(() => {}),
        },
      });
      await dictate(t);
      const want = translated ? message.replace("Transcript used.", "Translated text used.") : message;
      assert.equal(t.status.statusText.peek(), want, `${answer ?? error} translated=${translated}`);
      assert.equal(t.bridge.callsOf("insert_text")[0].args.text, `${inserted} `);
    }
  }
  // The invoke guard at 9,500 ms.
  const g = setup({ handlers: { rewrite_transcript: () => new Promise(() => {}), insert_text: () => new Promise(() => {}) } });
  await dictate(g);
  await g.timers.advance(9500);
  assert.equal(g.status.statusText.peek(), "Rewrite delayed. Transcript used.");
  assert.ok(g.lines("rewrite").includes("warn|rewrite|rewrite_fallback_raw_timeout"));
  assert.equal(g.health.state.consecutiveBackendTimeouts, 0);
});

test("budget bypass at 8,501 of 18,000 ms; the breaker opens on the third backend time limit", async () => {
  for (const [transcribeMs, rewrites] of [[8500, 1], [8501, 0]]) {
    const t = setup({
      handlers: {
        transcribe_audio: () =>
          new Promise((resolve) => {
            t.timers.setTimeout(() => resolve({ transcript: "hi", confidence: 1, detectedLanguage: "en" }), transcribeMs);
          }),
      },
    });
    await dictate(t, 1000);
    await t.timers.advance(transcribeMs);
    assert.equal(t.bridge.callsOf("rewrite_transcript").length, rewrites, String(transcribeMs));
    if (!rewrites) assert.ok(t.lines("rewrite").includes("warn|rewrite|rewrite_bypassed_budget"));
  }

  const t = setup({
    handlers: {
      rewrite_transcript: () => {
        throw "REWRITE_BACKEND_TIMEOUT req_id=a hard_timeout_ms=8000";
      },
    },
  });
  const messages = [];
  for (let i = 0; i < 4; i++) {
    await dictate(t);
    messages.push(t.status.statusMessage.peek());
    await t.timers.advance(4000);
  }
  assert.deepEqual(messages, ["Rewrite delayed. Transcript used.", "Rewrite delayed. Transcript used.", "Rewrite paused. Transcript used.", ""]);
  assert.equal(t.bridge.callsOf("rewrite_transcript").length, 3);
  assert.ok(t.lines("rewrite").includes("warn|rewrite|rewrite_circuit_open"));
  assert.ok(t.lines("rewrite").includes("warn|rewrite|rewrite_bypassed_breaker"));
});

test("a deadline during the rewrite inserts the pre-rewrite text and counts one backend time limit", async () => {
  // 16 s of recording give a 24 s deadline; a transcription of 16 s leaves 8 s, enough for the
  // 4.2 s budget of gpt-5.4-mini, and the deadline passes before the 9.5 s invoke guard.
  const t = setup({ settings: { rewriteModel: "gpt-5.4-mini" }, handlers: { rewrite_transcript: () => new Promise(() => {}) } });
  await t.dict.handleHotkeyPressed();
  await t.timers.advance(16000);
  t.bridge.handlers.transcribe_audio = () =>
    new Promise((resolve) => t.timers.setTimeout(() => resolve({ transcript: "late text", confidence: 1, detectedLanguage: "en" }), 16000));
  t.dict.runDictationPipeline();
  await t.timers.advance(16000);
  assert.equal(t.bridge.callsOf("rewrite_transcript").length, 1);
  await t.timers.advance(8000);
  assert.equal(t.bridge.callsOf("insert_text").length, 0); // the deadline only sets a flag
  await t.timers.advance(1500);
  assert.equal(t.bridge.callsOf("insert_text")[0].args.text, "late text ");
  assert.equal(t.status.statusText.peek(), "Processing timed out. Inserted fallback transcript.");
  assert.equal(t.status.barState.peek(), "processing");
  assert.ok(t.lines("pipeline").includes("warn|pipeline|pipeline_timeout_stage=rewriting"));
  assert.equal(t.health.state.rewritePenaltyMs, 1500);
  assert.deepEqual(t.health.state.window, ["timeout_fast_failover"]);
  assert.ok(t.milestones.includes("dictation_failed:timeout"));
  await t.timers.advance(2800);
  assert.equal(t.status.barState.peek(), "dormant");
});

test("insertion messages", async () => {
  const rows = [
    [{ method: "clipboard", restored_focus: false, fallback_copied: true, insert_outcome: "target_not_ready" }, "Insert target not ready. Copied to clipboard."],
    [{ method: "clipboard", restored_focus: true, fallback_copied: true, insert_outcome: "focus_mismatch_after_restore" }, "Focus mismatch after restore. Text copied to clipboard."],
    [{ method: "clipboard", restored_focus: true, fallback_copied: true, insert_outcome: "click_restore_failed" }, "Caret restore failed. Text copied to clipboard."],
    [{ method: "clipboard", restored_focus: false, fallback_copied: true, insert_outcome: "" }, "Focus target lost. Text copied to clipboard."],
    [{ method: "clipboard", restored_focus: true, fallback_copied: true, insert_outcome: "ok_paste_at_target" }, "Insert fallback used. Text copied to clipboard."],
  ];
  for (const [result, message] of rows) {
    const t = setup({ handlers: { insert_text: () => result } });
    await dictate(t);
    assert.equal(t.status.statusText.peek(), message);
    assert.equal(t.status.barState.peek(), "error");
    const outcome = result.insert_outcome && !result.insert_outcome.startsWith("ok_") ? result.insert_outcome : "fallback_clipboard";
    assert.ok(t.lines("insertion").some((l) => l.startsWith("warn|insertion|") && l.includes(`outcome=${outcome} `)));
  }
  // A failed insertion loses nothing: the text goes to the clipboard and into the history.
  const f = setup({ handlers: { insert_text: () => { throw "insertion failed"; } } });
  await dictate(f);
  assert.equal(f.status.statusText.peek(), "Insert failed. Check activity log.");
  assert.ok(f.lines("insert").includes("error|insert|insertion failed"));
  assert.ok(f.lines("insert").includes("warn|insert|Insert fallback: error_clipboard"));
  assert.deepEqual(f.clipboardWrites, ["Hello, world. "]);
  assert.deepEqual(f.bridge.callsOf("append_history").map((c) => c.args), [{ text: "Hello, world. ", durationMs: 2000 }]);
  // ... the history only where the privacy settings keep one.
  const p = setup({ settings: { privacyMode: true, privacyHistoryMode: "disable_local" }, handlers: { insert_text: () => { throw "insertion failed"; } } });
  await dictate(p);
  assert.deepEqual(p.clipboardWrites, ["hello world "]);
  assert.equal(p.bridge.callsOf("append_history").length, 0);
});

test("a hung insertion: clipboard at 7,000 ms, the run ends, the next dictation waits for no second insert_text", async () => {
  const late = deferred();
  const t = setup({ handlers: { insert_text: () => late.promise } });
  await dictate(t);
  await t.timers.advance(6999);
  assert.deepEqual(t.clipboardWrites, []);
  await t.timers.advance(1);
  assert.deepEqual(t.clipboardWrites, ["Hello, world. "]);
  assert.equal(t.status.statusText.peek(), "Insert timed out. Text copied to clipboard.");
  assert.ok(t.lines("pipeline").includes("info|pipeline|pipeline_run_end run_id=1"));
  assert.equal(t.dict.state.isProcessing, false);
  assert.deepEqual(t.bridge.callsOf("append_history").map((c) => c.args), [{ text: "Hello, world. ", durationMs: 2000 }]);
  assert.ok(t.milestones.includes("dictation_failed:insertion"));

  // The next dictation runs; its insertion waits for the outstanding one instead of a second.
  t.bridge.handlers.insert_text = () => INSERTED;
  await dictate(t, 1000);
  assert.equal(t.bridge.callsOf("stop_recording").length, 2);
  assert.equal(t.bridge.callsOf("insert_text").length, 1);
  // The late answer is only logged: no history, no success look for the first run.
  late.resolve(INSERTED);
  await t.timers.advance(0);
  assert.ok(t.lines("insert").includes("info|insert|insert_late_answer method=direct_typing outcome=ok_typed_at_target fallback_copied=false"));
  assert.equal(t.bridge.callsOf("insert_text").length, 2);
  assert.equal(t.bridge.callsOf("append_history").length, 2);
  assert.equal(t.status.barState.peek(), "success");
  assert.ok(t.lines("pipeline").includes("info|pipeline|pipeline_run_end run_id=2"));
});

test("a deadline during a hung insertion: one clipboard write, no second insert_text, the late answer only logged", async () => {
  const late = deferred();
  const t = setup({
    handlers: {
      transcribe_audio: () =>
        new Promise((resolve) => t.timers.setTimeout(() => resolve({ transcript: "hello world", confidence: 1, detectedLanguage: "en" }), 15000)),
      insert_text: () => late.promise,
    },
  });
  await dictate(t);
  await t.timers.advance(15000); // inserting from 15 s; the deadline passes at 18 s
  assert.equal(t.bridge.callsOf("insert_text").length, 1);
  await t.timers.advance(7000);
  // (15 s in, too little time is left for the rewrite: the transcript goes in as it is.)
  assert.deepEqual(t.clipboardWrites, ["hello world "]);
  assert.equal(t.bridge.callsOf("insert_text").length, 1);
  assert.equal(t.status.statusText.peek(), "Processing timed out. Text copied to clipboard.");
  assert.ok(t.lines("pipeline").includes("warn|pipeline|pipeline_timeout_stage=inserting"));
  assert.ok(t.lines("pipeline").includes("info|pipeline|pipeline_run_end run_id=1"));
  assert.deepEqual(t.bridge.callsOf("append_history").map((c) => c.args), [{ text: "hello world ", durationMs: 17000 }]);
  late.reject("focus lost");
  await t.timers.advance(0);
  assert.ok(t.lines("insert").includes("warn|insert|insert_late_failure err=focus lost"));
  assert.equal(t.bridge.callsOf("append_history").length, 1);

  // A deadline passing while the insertion is under way is forgotten when it answers in time.
  const inTime = deferred();
  const u = setup({ handlers: { insert_text: () => inTime.promise } });
  await dictate(u);
  await u.timers.advance(6999);
  await u.timers.advance(0);
  inTime.resolve(INSERTED);
  await u.timers.advance(0);
  assert.equal(u.status.barState.peek(), "success");
  assert.deepEqual(u.clipboardWrites, []);
});

test("a quick tap: stop and cancel go only after the start has answered", async () => {
  // Released before start_recording answered: the run waits for it, then stops.
  let start = deferred();
  let t = setup({ handlers: { start_recording: () => start.promise } });
  t.dict.handleHotkeyPressed();
  await t.timers.advance(0);
  t.dict.runDictationPipeline();
  await t.timers.advance(50);
  assert.deepEqual(t.commands(), ["start_recording"]);
  start.resolve(null);
  await t.timers.advance(0);
  assert.deepEqual(t.commands().slice(0, 3), ["start_recording", "stop_recording", "transcribe_audio"]);

  // A start that fails while the run waits: its own message, no stop.
  start = deferred();
  t = setup({ handlers: { start_recording: () => start.promise } });
  t.dict.handleHotkeyPressed();
  t.dict.runDictationPipeline();
  start.reject("no input device");
  await t.timers.advance(0);
  assert.deepEqual(t.commands(), ["start_recording"]);
  assert.equal(t.status.statusText.peek(), "Recording start failed");
  assert.equal(t.dict.state.isProcessing, false);

  // Cancelled before the start answered: the cancel follows the start.
  start = deferred();
  t = setup({ handlers: { start_recording: () => start.promise } });
  t.dict.handleHotkeyPressed();
  t.dict.cancelDictation();
  await t.timers.advance(0);
  assert.deepEqual(t.commands(), ["start_recording"]);
  start.resolve(null);
  await t.timers.advance(0);
  assert.deepEqual(t.commands(), ["start_recording", "cancel_recording"]);
  assert.equal(t.status.barState.peek(), "dormant");

  // A start that answers only after the run gave up at the deadline is ended at once.
  start = deferred();
  t = setup({ handlers: { start_recording: () => start.promise } });
  t.dict.handleHotkeyPressed();
  t.dict.runDictationPipeline();
  await t.timers.advance(18000);
  assert.equal(t.status.statusText.peek(), "Transcription timed out.");
  assert.equal(t.dict.state.isProcessing, false);
  start.resolve(null);
  await t.timers.advance(0);
  assert.deepEqual(t.commands(), ["start_recording", "cancel_recording"]);
});

test("a transcription peer that never answers holds the bar no longer than the deadline", async () => {
  const hung = deferred();
  const t = setup({ handlers: { transcribe_audio: () => hung.promise } });
  await dictate(t);
  await t.timers.advance(17999);
  assert.equal(t.status.statusText.peek(), "Transcribing");
  await t.timers.advance(1);
  assert.equal(t.status.statusText.peek(), "Transcription timed out.");
  assert.ok(t.lines("pipeline").includes("warn|pipeline|pipeline_timeout_stage=transcribing"));
  assert.ok(t.milestones.includes("dictation_failed:timeout"));
  // The next press records at once.
  await t.dict.handleHotkeyPressed();
  assert.equal(t.bridge.callsOf("start_recording").length, 2);
  assert.equal(t.dict.isRecording.peek(), true);
  // The abandoned answer inserts nothing into the new recording's way.
  hung.resolve({ transcript: "too late", confidence: 1, detectedLanguage: "en" });
  await t.timers.advance(0);
  assert.equal(t.bridge.callsOf("insert_text").length, 0);
  assert.ok(t.lines("transcribe").includes("warn|transcribe|transcription_answered_after_deadline run_id=1"));
});

test("a transcript that arrives after the deadline is inserted with the time-out message", async () => {
  // The private route fails, the user answers the prompt after the deadline, the cloud answers.
  const lateCloud = async (insert) => {
    const answer = deferred();
    const t = setup({
      settings: { privacyMode: true, privacyComplianceProfile: "local_runtime" },
      confirm: () => answer.promise,
      handlers: {
        transcribe_audio: () => {
          throw "connection refused";
        },
        transcribe_audio_cloud_us: () => ({ transcript: "late but here", confidence: 1, detectedLanguage: "en" }),
        insert_text: insert,
      },
    });
    await dictate(t);
    await t.timers.advance(20000);
    answer.resolve(true);
    await t.timers.advance(0);
    return t;
  };
  const t = await lateCloud(() => INSERTED);
  assert.deepEqual(t.bridge.callsOf("insert_text").map((c) => c.args.text), ["late but here "]);
  assert.equal(t.status.statusText.peek(), "Processing timed out. Inserted fallback transcript.");
  assert.equal(t.bridge.callsOf("append_history").length, 1);
  // When that insertion fails, the clipboard has it.
  const v = await lateCloud(() => {
    throw "no target";
  });
  assert.deepEqual(v.clipboardWrites, ["late but here "]);
  assert.equal(v.status.statusText.peek(), "Processing timed out. Text copied to clipboard.");
  // When it ended on the clipboard itself, the message says so rather than "Inserted".
  const w = await lateCloud(() => ({ ...INSERTED, method: "clipboard_fallback", fallback_copied: true, insert_outcome: "fallback_clipboard" }));
  assert.equal(w.status.statusText.peek(), "Processing timed out. Text copied to clipboard.");
  assert.ok(w.lines("insert").includes("warn|insert|Insert fallback: fallback_clipboard"));
  assert.deepEqual(w.clipboardWrites, []);
});


test("concurrency: pending restart, dropped release, cancel, debounce, orb capture", async () => {
  // A press during a run that is still held when the run ends starts the next recording.
  let hold = deferred();
  let t = setup({ handlers: { insert_text: () => hold.promise } });
  await dictate(t);
  await t.dict.handleHotkeyPressed();
  assert.equal(t.dict.state.pendingRestart, true);
  hold.resolve(INSERTED);
  await t.timers.advance(0);
  assert.equal(t.bridge.callsOf("start_recording").length, 2);
  assert.equal(t.dict.isRecording.peek(), true);

  // Released during the run: dropped with the warning, nothing starts.
  hold = deferred();
  t = setup({ handlers: { insert_text: () => hold.promise } });
  await dictate(t);
  await t.dict.handleHotkeyPressed();
  await t.dict.runDictationPipeline();
  assert.ok(t.lines("pipeline").includes("warn|pipeline|pipeline_reentry_dropped active_run_id=1 is_recording=false is_processing=true"));
  hold.resolve(INSERTED);
  await t.timers.advance(0);
  assert.equal(t.bridge.callsOf("start_recording").length, 1);

  // Cancel during a run: dormant at once, the run still inserts.
  hold = deferred();
  t = setup({ handlers: { insert_text: () => hold.promise } });
  await dictate(t);
  await t.dict.cancelDictation();
  await t.timers.advance(0);
  assert.equal(t.status.barState.peek(), "dormant");
  hold.resolve(INSERTED);
  await t.timers.advance(0);
  assert.equal(t.bridge.callsOf("append_history").length, 1);

  // Toggle debounce: 199 ms ignored, 200 ms taken.
  t = setup();
  await t.dict.onToggleHotkey();
  assert.equal(t.dict.toggleSessionActive.peek(), true);
  await t.timers.advance(199);
  await t.dict.onToggleHotkey();
  assert.equal(t.dict.toggleSessionActive.peek(), true);
  await t.timers.advance(1);
  await t.dict.onToggleHotkey();
  await t.timers.advance(0);
  assert.equal(t.dict.toggleSessionActive.peek(), false);
  assert.equal(t.bridge.callsOf("stop_recording").length, 1);
  // The momentary hotkey is ignored during a toggle session.
  await t.timers.advance(300);
  await t.dict.onToggleHotkey();
  await t.dict.handleHotkeyPressed();
  await t.dict.runDictationPipeline();
  assert.equal(t.dict.toggleSessionActive.peek(), true);
  assert.equal(t.bridge.callsOf("stop_recording").length, 1);

  // The orb: the capture started at pointer-down is the one the click uses.
  t = setup({ handlers: { capture_insert_target: () => false } });
  t.dict.onOrbPointerDown(0);
  await t.dict.onOrbClick();
  assert.equal(t.bridge.callsOf("capture_insert_target").length, 1);
  assert.equal(t.dict.toggleSessionActive.peek(), true);
  assert.equal(t.status.statusMessage.peek(), "Select a text field first. Result will be copied.");
  assert.ok(t.lines("insertion").includes("warn|insertion|target_capture source=bar_toggle captured=false"));
  // The toggle session ends by itself after five minutes.
  await t.timers.advance(300000);
  assert.equal(t.bridge.callsOf("stop_recording").length, 1);
});

test("no dictation before the settings have loaded, and the bar says why", async () => {
  let state = "loading";
  const t = setup({ settingsState: () => state });
  await t.dict.handleHotkeyPressed();
  await t.dict.onToggleHotkey();
  assert.equal(t.bridge.callsOf("start_recording").length, 0);
  assert.equal(t.dict.toggleSessionActive.peek(), false);
  assert.equal(t.status.statusMessage.peek(), SETTINGS_LOADING);
  state = "unavailable";
  await t.dict.handleHotkeyPressed();
  assert.equal(t.bridge.callsOf("start_recording").length, 0);
  assert.equal(t.status.statusMessage.peek(), SETTINGS_UNAVAILABLE);
  state = "ready";
  await t.dict.handleHotkeyPressed();
  assert.equal(t.bridge.callsOf("start_recording").length, 1);
  await drain();
});

test("a run's dependencies are required, not silently missing", () => {
  const t = setup();
  const full = {
    invoke: t.bridge.invoke,
    log: () => {},
    status: t.status,
    health: t.health,
    settings: () => t.settings,
    settingsState: () => "ready",
    milestone: () => {},
    view: { ...NO_VIEW, confirm: async () => false, writeClipboard: async () => {} },
    dialogs: NO_DIALOGS,
  };
  assert.ok(createDictation(full));
  const { milestone: _m, ...noMilestone } = full;
  assert.throws(() => createDictation(noMilestone), /needs milestone/);
  assert.throws(() => createDictation({ ...full, dialogs: { ...NO_DIALOGS, toolDialogCount: undefined } }), /needs dialogs\.toolDialogCount/);
  assert.throws(() => createDictation({ ...full, view: { ...full.view, writeClipboard: undefined } }), /needs view\.writeClipboard/);
});
