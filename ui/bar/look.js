// What the bar shows for its inputs: the classes of the bar, gear, badge and root, the content of
// the indicator, and the level meter's heights. Logic only; the view renders these.

export const METER_BARS = 72;
export const METER_MIN = 2;
export const METER_MAX = 16;
export const METER_INTERVAL_MS = 80;

/**
 * inputs: {barState, hovered, privacyMode, toggleSession, recording, compact, wide, panelOpen,
 *          panelBelow}
 */
export function barLook(i) {
  const dormant = i.barState === "dormant";
  const open = i.wide || i.panelOpen;
  const badgeShown = i.privacyMode && !i.compact && (i.hovered || !dormant || open);
  const bar = [];
  if (i.barState !== "dormant") bar.push(i.barState);
  if (i.privacyMode) bar.push("privacy");
  if (i.privacyMode && (i.hovered || !dormant || open)) bar.push("privacy-badge-visible");
  if (open) bar.push("has-panel");
  if (i.wide) bar.push("wide");
  if (i.compact) bar.push("compact-toggle");
  const gear = [];
  if (i.compact || (!i.hovered && dormant && !open)) gear.push("hidden");
  if (open) gear.push("active");
  let indicator;
  if (i.barState === "listening") indicator = i.toggleSession ? (i.compact ? "orb-stop" : "orb-stop+meter") : "dot-listening+meter";
  else if (i.barState === "processing") indicator = "spinner";
  else if (i.barState === "success") indicator = "dot-success";
  else if (i.barState === "error") indicator = "dot-error";
  else indicator = i.hovered ? "orb-start" : "dot-dormant";
  return {
    barClasses: bar,
    gearClasses: gear,
    rootClasses: i.panelBelow && i.panelOpen ? ["panel-below"] : [],
    badgeShown,
    indicator,
    hint: i.barState !== "listening",
  };
}

/** The meter height for one frame's root-mean-square deviation of the time-domain bytes. */
export function meterHeight(rms) {
  return Math.max(METER_MIN, Math.round(Math.sqrt(Math.min(1, rms / 30)) * METER_MAX));
}

/**
 * The level meter over the recording the backend makes. While a recording runs the backend sends
 * its level (the rms of its latest samples as 8-bit time-domain values, what an audio analyser of
 * the page's own microphone stream would read) to the bar about every 80 ms, and the meter takes
 * the latest one on each display frame: the page opens no capture of its own, which cost a media
 * pipeline with its threads and an audio graph in the web process for every dictation.
 * deps: {requestFrame(fn), cancelFrame(id), onChange(heights)}
 * Feed it with setLevel(rms); without levels (no microphone) it rests.
 */
export function createLevelMeter(deps) {
  let heights = new Array(METER_BARS).fill(METER_MIN);
  let lastPush = 0;
  let level = 0;
  let frame = null;
  let running = false;

  const publish = () => deps.onChange?.(heights);

  function sample(t) {
    if (!running) return;
    if (t - lastPush >= METER_INTERVAL_MS) {
      heights = [...heights.slice(1), meterHeight(level)];
      lastPush = t;
      publish();
    }
    frame = deps.requestFrame(sample);
  }

  function start() {
    if (running) return;
    running = true;
    level = 0;
    frame = deps.requestFrame(sample);
  }

  function stop() {
    running = false;
    if (frame !== null) deps.cancelFrame(frame);
    frame = null;
    level = 0;
    heights = new Array(METER_BARS).fill(METER_MIN);
    lastPush = 0;
    publish();
  }

  /** A level of the running recording; one that comes between recordings is ignored. */
  function setLevel(rms) {
    if (running && Number.isFinite(rms)) level = rms;
  }

  return { start, stop, setLevel, heights: () => heights, running: () => running };
}
