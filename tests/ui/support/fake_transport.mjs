// A fake of the bridge's transport for page tests: records every message, answers from a
// table of handlers, keeps uploaded bytes, and delivers events as the backend would.

// `keep` names the commands whose replies the backend marks as keepable.
export function fakeTransport({ label = "floating-bar", handlers = {}, keep = [] } = {}) {
  const sent = [];
  const stored = new Map();
  let sink = null;
  let nextToken = 1;
  const t = {
    label,
    sent,
    stored,
    handlers,
    async post(message) {
      sent.push(structuredClone(message));
      const key = message.kind === "invoke" ? message.cmd : `${message.plugin}.${message.op}`;
      const h = handlers[key];
      if (!h) return { err: message.kind === "invoke" ? `command ${message.cmd} not found` : `${key} is not available` };
      try {
        const ok = await h(message.args ?? {}, t);
        return message.kind === "invoke" && keep.includes(message.cmd) ? { ok, keep: true } : { ok };
      } catch (e) {
        return { err: String(e) };
      }
    },
    async upload(bytes) {
      const token = `t${nextToken++}`;
      stored.set(token, new Uint8Array(bytes));
      return token;
    },
    async download(token) {
      const b = stored.get(token);
      if (!b) throw "the byte list is no longer available";
      stored.delete(token);
      return b;
    },
    subscribe(fn) {
      sink = fn;
    },
    /** Delivers an event as the backend does: target "" for every window. */
    deliver(event, payload, target = "") {
      sink?.({ event, payload, target });
    },
    /** Stores bytes as a reply would carry them; answers the reply member (with `checksum` when given). */
    replyBytes(bytes, checksum) {
      const token = `r${nextToken++}`;
      stored.set(token, bytes);
      return checksum === undefined
        ? { __quillorinBytes: token, length: bytes.length }
        : { __quillorinBytes: token, length: bytes.length, checksum };
    },
  };
  return t;
}
