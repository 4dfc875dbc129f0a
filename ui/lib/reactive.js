// Observable values for the pages. A change never runs its dependants at once: every effect that
// read a changed value runs once, in one microtask after the handler that made the change, so
// values set together (a state and its message) are only ever seen together.
//
//   const n = signal(1);
//   const twice = computed(() => n.get() * 2);
//   effect(() => console.log(n.get(), twice.get()));   // "2 4" after n.set(2), never "2 2"
//
// Derived values are pulled, not pushed: a change marks its direct readers stale and everything
// further down as "to check"; an effect about to run first brings its derived inputs up to date
// (a derived value recomputes only when one of its own inputs really changed), so an effect sees
// every value settled and runs once per change. Reading a derived value outside an effect brings
// it up to date too.

const CLEAN = 0;
const CHECK = 1; // an input upstream changed: recompute only if a direct input really did
const DIRTY = 2; // a direct input changed

const MAX_ROUNDS = 1000;

let running = null; // the node whose inputs are being recorded
const pending = new Set(); // effects to run in the next flush, in the order they were marked
let flushQueued = false;

function node(kind, fn) {
  return { kind, fn, value: undefined, state: CLEAN, sources: new Set(), observers: new Set(), busy: false, disposed: false };
}

function track(source) {
  if (running && !running.disposed) {
    source.observers.add(running);
    running.sources.add(source);
  }
}

function untrack(n) {
  for (const s of n.sources) s.observers.delete(n);
  n.sources.clear();
}

function mark(n, state) {
  if (n.disposed || n.state >= state) return;
  const wasClean = n.state === CLEAN;
  n.state = state;
  if (n.kind === "effect") {
    pending.add(n);
    if (!flushQueued) {
      flushQueued = true;
      queueMicrotask(flush);
    }
  } else if (wasClean) {
    for (const o of n.observers) mark(o, CHECK);
  }
}

function flush() {
  // Effects that a flush marks run in this same microtask; a cycle of effects that keep changing
  // each other is cut off rather than hanging the page.
  let rounds = 0;
  while (pending.size > 0 && rounds++ < MAX_ROUNDS) {
    const batch = [...pending];
    pending.clear();
    for (const e of batch) update(e);
  }
  if (pending.size > 0) {
    console.error("reactive: effects kept changing each other; stopped after", MAX_ROUNDS, "rounds");
    for (const e of pending) e.state = CLEAN;
    pending.clear();
  }
  flushQueued = false;
}

// Brings a derived value or an effect up to date: a node to check looks at its derived inputs in
// the order it read them and recomputes as soon as one of them changed.
function update(n) {
  if (n.disposed || n.busy) return;
  if (n.state === CHECK) {
    for (const s of n.sources) {
      if (s.kind === "computed") update(s);
      if (n.state === DIRTY) break;
    }
  }
  if (n.state === DIRTY) {
    n.state = CLEAN;
    execute(n);
  } else {
    n.state = CLEAN;
  }
}

function execute(n) {
  untrack(n);
  const outer = running;
  running = n;
  n.busy = true;
  let next = n.value;
  try {
    if (n.kind === "computed") next = n.fn();
    else n.fn();
  } catch (err) {
    console.error(err);
  } finally {
    n.busy = false;
    running = outer;
  }
  if (n.kind === "computed" && !Object.is(next, n.value)) {
    n.value = next;
    for (const o of n.observers) mark(o, DIRTY);
  }
}

/** A value that effects and derived values depend on when they read it with get(). */
export function signal(initial) {
  const n = node("signal");
  n.value = initial;
  return {
    get() {
      track(n);
      return n.value;
    },
    /** The value, without becoming a dependency. */
    peek() {
      return n.value;
    },
    set(next) {
      if (Object.is(next, n.value)) return;
      n.value = next;
      for (const o of [...n.observers]) mark(o, DIRTY);
    },
  };
}

/** Runs fn now, then again after every change of what it read. Answers a function that stops it. */
export function effect(fn) {
  const e = node("effect", fn);
  execute(e);
  return () => {
    e.disposed = true;
    untrack(e);
    pending.delete(e);
  };
}

/**
 * A read-only value kept equal to fn(): recomputed when it is read after its inputs changed. A
 * derived value that reads itself (directly or through others) sees its last value.
 */
export function computed(fn) {
  const c = node("computed", fn);
  execute(c);
  const current = () => {
    if (c.busy) console.error("reactive: a derived value depends on itself; its last value is used");
    else if (c.state !== CLEAN) update(c);
    return c.value;
  };
  return {
    get() {
      // Settle first: the reader is not yet among the observers, so a recomputation it causes
      // does not mark it to run again.
      const value = current();
      track(c);
      return value;
    },
    peek: current,
    stop() {
      c.disposed = true;
      untrack(c);
    },
  };
}

/** Resolves after every update scheduled so far has run (tests and start-up steps). */
export function settled() {
  return new Promise((resolve) => queueMicrotask(() => queueMicrotask(resolve)));
}
