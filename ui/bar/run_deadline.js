// The time limits of a dictation run: a single request raced against its own bound, and the run's
// deadline, which stops every wait begun under it at once. Only timers and the run record: the
// stage the run was in comes from the caller.

/** The failure a wait stopped by the run's deadline rejects with. */
export const TIMED_OUT = "Processing timed out";

/**
 * Rejects with `text` when `promise` has not settled within ms (after calling onTimeout); the
 * request itself runs on. timers: {setTimeout, clearTimeout}.
 */
export function race(timers, promise, ms, text, onTimeout) {
  return new Promise((resolve, reject) => {
    const timer = timers.setTimeout(() => {
      onTimeout?.();
      reject(text);
    }, ms);
    Promise.resolve(promise).then(
      (v) => {
        timers.clearTimeout(timer);
        resolve(v);
      },
      (e) => {
        timers.clearTimeout(timer);
        reject(e);
      },
    );
  });
}

/** The deadline members of a new run record, for a deadline of `timeout` ms. */
export function deadlineState(timeout = 0) {
  return {
    timeout,
    deadlinePassed: false,
    stageAtDeadline: "none",
    deadlineTimer: null,
    deadlineWaits: new Set(),
  };
}

/** Throws the time-out once the deadline has passed. */
export function checkpoint(run) {
  if (run.deadlinePassed) throw TIMED_OUT;
}

export function timeoutLine(run) {
  return `pipeline_timeout_ms=${run.timeout} pipeline_timeout_stage=${run.stageAtDeadline} pipeline_timed_out=${run.deadlinePassed}`;
}

/**
 * Starts the deadline: after run.timeout ms, while `stillCurrent()` holds, it marks the run timed
 * out in the stage `stage()` names and stops every wait under it.
 */
export function armDeadline(timers, run, { stillCurrent, stage }) {
  run.deadlineTimer = timers.setTimeout(() => {
    run.deadlineTimer = null;
    if (run.deadlinePassed || !stillCurrent()) return;
    run.deadlinePassed = true;
    run.stageAtDeadline = stage() ?? "unknown";
    for (const stop of [...run.deadlineWaits]) stop();
  }, run.timeout);
}

export function stopDeadline(timers, run) {
  if (run.deadlineTimer !== null) timers.clearTimeout(run.deadlineTimer);
  run.deadlineTimer = null;
}

/** Stops the deadline and forgets that it passed (an insertion that answered after it). */
export function forgetDeadline(timers, run) {
  stopDeadline(timers, run);
  run.deadlinePassed = false;
  run.stageAtDeadline = "none";
}

/**
 * Waits for `promise` no longer than the run's deadline, then rejects with the time-out (the
 * request runs on; `late(value)` hears its answer). A wait begun after the deadline (the cloud
 * route the user chose in the prompt) keeps the backend's own bound.
 */
export function untilDeadline(run, promise, late) {
  if (run.deadlinePassed) return promise;
  return new Promise((resolve, reject) => {
    let stopped = false;
    const stop = () => {
      stopped = true;
      run.deadlineWaits.delete(stop);
      reject(TIMED_OUT);
    };
    run.deadlineWaits.add(stop);
    promise.then(
      (v) => {
        run.deadlineWaits.delete(stop);
        if (stopped) late?.(v);
        else resolve(v);
      },
      (e) => {
        run.deadlineWaits.delete(stop);
        if (!stopped) reject(e);
      },
    );
  });
}
