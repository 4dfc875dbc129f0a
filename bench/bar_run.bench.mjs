// The page-side cost of one dictation run: every step of the bar's pipeline with a backend that
// answers at once, so what is measured is the page's own work (logic, log lines, status).
//   node bench/bar_run.bench.mjs [runs]
import { performance } from "node:perf_hooks";

import { createDictation } from "../ui/bar/pipeline.js";
import { createRewriteHealth } from "../ui/bar/rewrite_health.js";
import { createActivityLog, createBarStatus } from "../ui/bar/status.js";
import { settled } from "../ui/lib/reactive.js";

const runs = Number(process.argv[2] ?? 2000);
const WAV = new Uint8Array(96044);
const handlers = {
  start_recording: () => null,
  stop_recording: () => WAV,
  transcribe_audio: () => ({ transcript: "so this is a short dictation of a few words", confidence: 0.93, detectedLanguage: "en" }),
  rewrite_transcript: () => "So this is a short dictation of a few words.",
  insert_text: () => ({ method: "direct_typing", restored_focus: true, fallback_copied: false, insert_outcome: "ok_typed_at_target" }),
  append_history: () => null,
  append_activity_log: () => null,
};
const invoke = (cmd) => Promise.resolve(handlers[cmd]?.() ?? null);
// Timers never fire during a measured run; they are only created and cleared.
const timers = { setTimeout: () => 0, clearTimeout: () => {} };
const log = createActivityLog({ invoke });
const health = createRewriteHealth({ log });
let dict;
const status = createBarStatus({ log, timers, isBusy: () => dict.isBusy() });
const settings = {
  language: "en", outputLanguage: "en", device: "", privacyMode: false, complianceProfile: "us_standard",
  historyMode: "keep_local", fallbackMode: "per_run_prompt", rewriteModel: "gpt-6-luna", tone: 0, profanity: "allow",
};
dict = createDictation({
  invoke, log, status, health, settings: () => settings, settingsState: () => "ready", timers, milestone: () => {},
  console: { error() {}, info() {} },
  view: { startLevelMeter() {}, stopLevelMeter() {}, requestStatusGeometry() {}, confirm: async () => false, writeClipboard: async () => {} },
  dialogs: { onToggleStart() {}, detachAttachedTools: async () => {}, settingsOpen: () => false, toolDialogCount: () => 0 },
});

let inserts = 0;
const insertText = handlers.insert_text;
handlers.insert_text = () => (inserts++, insertText());
const samples = [];
for (let i = 0; i < runs; i++) {
  const t0 = performance.now();
  await dict.handleHotkeyPressed();
  await dict.runDictationPipeline();
  await settled();
  samples.push(performance.now() - t0);
}
samples.sort((a, b) => a - b);
const q = (p) => samples[Math.min(samples.length - 1, Math.floor(p * samples.length))];
if (inserts !== runs) throw new Error(`only ${inserts} of ${runs} runs inserted`);
console.log(`bar_run runs=${runs} median_us=${(q(0.5) * 1000).toFixed(1)} p95_us=${(q(0.95) * 1000).toFixed(1)}`);
