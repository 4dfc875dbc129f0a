// Observable values for the pages. A change never runs its dependants at once: every effect that
// read a changed value runs once, in one microtask after the handler that made the change, so
// values set together (a state and its message) are only ever seen together.
//
//   const n = signal(1);
//   const twice = computed(() => n.get() * 2);
//   effect(() => console.log(twice.get()));
//
// Derived values are effects too: when one changes, its own dependants run later in the same
// microtask, in the order they were first scheduled.

let running = null; // the effect whose dependencies are being recorded
const pending = new Set();
let flushQueued = false;

function schedule(e) {
  if (e.disposed) return;
  pending.add(e);
  if (!flushQueued) {
    flushQueued = true;
    queueMicrotask(flush);
  }
}

function flush() {
  // Effects scheduled while flushing run in this same microtask; a cycle of effects that keep
  // changing each other is cut off rather than hanging the page.
  for (let rounds = 0; pending.size > 0 && rounds < 1000; rounds++) {
    const batch = [...pending];
    pending.clear();
    for (const e of batch) run(e);
  }
  pending.clear();
  flushQueued = false;
}

function run(e) {
  if (e.disposed) return;
  for (const subscribers of e.sources) subscribers.delete(e);
  e.sources.clear();
  const outer = running;
  running = e;
  try {
    e.fn();
  } catch (err) {
    console.error(err);
  } finally {
    running = outer;
  }
}

/** A value that effects and derived values depend on when they read it with get(). */
export function signal(initial) {
  let value = initial;
  const subscribers = new Set();
  return {
    get() {
      if (running) {
        subscribers.add(running);
        running.sources.add(subscribers);
      }
      return value;
    },
    /** The value, without becoming a dependency. */
    peek() {
      return value;
    },
    set(next) {
      if (Object.is(next, value)) return;
      value = next;
      for (const e of [...subscribers]) schedule(e);
    },
  };
}

/** Runs fn now, then again after every change of what it read. Answers a function that stops it. */
export function effect(fn) {
  const e = { fn, sources: new Set(), disposed: false };
  run(e);
  return () => {
    e.disposed = true;
    for (const subscribers of e.sources) subscribers.delete(e);
    e.sources.clear();
    pending.delete(e);
  };
}

/** A read-only value kept equal to fn() (recomputed in the microtask after its inputs change). */
export function computed(fn) {
  const out = signal(undefined);
  const stop = effect(() => out.set(fn()));
  return { get: out.get, peek: out.peek, stop };
}

/** Resolves after every update scheduled so far has run (tests and start-up steps). */
export function settled() {
  return new Promise((resolve) => queueMicrotask(() => queueMicrotask(resolve)));
}
