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

/** rms of 8-bit time-domain samples around 128. */
export function rmsOf(bytes) {
  if (!bytes.length) return 0;
  let sum = 0;
  for (const b of bytes) sum += (b - 128) * (b - 128);
  return Math.sqrt(sum / bytes.length);
}

/**
 * The level meter over the page's own microphone stream.
 * deps: {getUserMedia(constraints), createAudioContext(), requestFrame(fn), cancelFrame(id),
 *        onChange(heights)}
 */
export function createLevelMeter(deps) {
  let heights = new Array(METER_BARS).fill(METER_MIN);
  let lastPush = 0;
  let session = null; // {stream, context, analyser, frame, buffer}
  let generation = 0;

  const publish = () => deps.onChange?.(heights);

  function sample(t) {
    if (!session) return;
    session.analyser.getByteTimeDomainData(session.buffer);
    if (t - lastPush >= METER_INTERVAL_MS) {
      heights = [...heights.slice(1), meterHeight(rmsOf(session.buffer))];
      lastPush = t;
      publish();
    }
    session.frame = deps.requestFrame(sample);
  }

  async function start() {
    if (session) return;
    const mine = ++generation;
    let stream;
    try {
      stream = await deps.getUserMedia({ audio: true, video: false });
    } catch {
      return; // no microphone for the page: the meter rests
    }
    if (mine !== generation) {
      for (const track of stream.getTracks?.() ?? []) track.stop();
      return;
    }
    try {
      const context = deps.createAudioContext();
      const analyser = context.createAnalyser();
      analyser.fftSize = 256;
      analyser.smoothingTimeConstant = 0.6;
      const source = context.createMediaStreamSource(stream);
      source.connect(analyser);
      session = { stream, context, source, analyser, buffer: new Uint8Array(256), frame: null };
      session.frame = deps.requestFrame(sample);
    } catch {
      for (const track of stream.getTracks?.() ?? []) track.stop();
    }
  }

  function stop() {
    generation += 1;
    if (session) {
      if (session.frame !== null) deps.cancelFrame(session.frame);
      // The microphone source comes out of the graph before its tracks stop: a source still
      // plugged in when they stop kept about a third of a megabyte in the web process each time.
      for (const node of [session.source, session.analyser]) {
        try {
          node.disconnect?.();
        } catch {
          // already released
        }
      }
      // Stopping the tracks and closing the context blocks the page for tens of milliseconds:
      // that runs after the handler that stopped the meter, so the release reaches the backend
      // first.
      const { stream, context } = session;
      deps.setTimeout(() => {
        for (const track of stream.getTracks?.() ?? []) track.stop();
        try {
          context.close?.();
        } catch {
          // already closed
        }
      }, 0);
      session = null;
    }
    heights = new Array(METER_BARS).fill(METER_MIN);
    lastPush = 0;
    publish();
  }

  return { start, stop, heights: () => heights, running: () => session !== null };
}
