// A fake of the bridge's invoke for page logic tests: records every call in order and answers
// from a table of handlers (a handler may return a value, a promise, or throw a text).

export function fakeBridge(handlers = {}) {
  const calls = [];
  const b = {
    calls,
    handlers,
    invoke(cmd, args = {}) {
      calls.push({ cmd, args: structuredClone(args) });
      const h = handlers[cmd];
      if (!h) return Promise.reject(`command ${cmd} not found`);
      try {
        return Promise.resolve(h(args));
      } catch (e) {
        return Promise.reject(e);
      }
    },
    /** The calls of one command, in order. */
    callsOf: (cmd) => calls.filter((c) => c.cmd === cmd),
    /** The activity-log lines written through append_activity_log, as "level|source|message". */
    logLines: () =>
      calls.filter((c) => c.cmd === "append_activity_log").map((c) => `${c.args.level}|${c.args.source}|${c.args.message}`),
  };
  if (!handlers.append_activity_log) handlers.append_activity_log = () => null;
  return b;
}
