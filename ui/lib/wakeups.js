// Promises that settle at the next piece of news: what a poll sleeps on while its next round
// could only repeat its last.

export function createWakeups() {
  const waiting = new Set();
  return {
    /**
     * Resolves at the next wake(), after `timeoutMs` when given, or when `or` settles, whichever
     * comes first; the waiter is forgotten then in every case.
     */
    next({ timeoutMs, or } = {}) {
      return new Promise((resolve) => {
        let timer = null;
        const done = () => {
          if (!waiting.delete(done)) return;
          if (timer !== null) clearTimeout(timer);
          resolve();
        };
        waiting.add(done);
        if (timeoutMs !== undefined) timer = setTimeout(done, timeoutMs);
        or?.then(done, done);
      });
    },
    /** Resolves every promise waiting now. */
    wake() {
      for (const done of [...waiting]) done();
    },
  };
}
