// Fake clocks and timers for page logic tests: `Date.now()` and `performance.now()` move only
// when the test advances them, and timers with the same due time fire in the order they were set.

/** Lets every pending promise reaction and microtask run (Node's macrotask queue is real). */
export function drain() {
  return new Promise((resolve) => setImmediate(resolve));
}

export function fakeTimers({ epochMs = 1_760_000_000_000, monoMs = 1_000 } = {}) {
  let offset = 0; // ms advanced so far
  let seq = 0;
  const queue = new Map(); // id -> {due, seq, fn, args}
  let nextId = 1;

  const t = {
    Date: { now: () => epochMs + offset },
    performance: { now: () => monoMs + offset },
    setTimeout(fn, ms = 0, ...args) {
      const id = nextId++;
      queue.set(id, { due: offset + Math.max(0, Number(ms) || 0), seq: seq++, fn, args });
      return id;
    },
    clearTimeout(id) {
      queue.delete(id);
    },
    setInterval(fn, ms = 0) {
      const id = nextId++;
      const every = Math.max(1, Number(ms) || 0);
      const arm = (from) => queue.set(id, { due: from + every, seq: seq++, fn: () => { arm(offset); fn(); }, args: [] });
      arm(offset);
      return id;
    },
    clearInterval(id) {
      queue.delete(id);
    },
    /** Number of timers still waiting. */
    pending: () => queue.size,
    /** Moves both clocks by ms, firing every timer that falls due on the way, in order. */
    async advance(ms) {
      const end = offset + ms;
      await drain();
      for (;;) {
        let next = null;
        for (const [id, e] of queue) {
          if (e.due > end) continue;
          if (!next || e.due < next[1].due || (e.due === next[1].due && e.seq < next[1].seq)) next = [id, e];
        }
        if (!next) break;
        const [id, e] = next;
        queue.delete(id);
        offset = Math.max(offset, e.due);
        e.fn(...e.args);
        await drain();
      }
      offset = end;
      await drain();
    },
  };
  return t;
}
