// The only module that talks to the backend's transport. Pages invoke commands, call framework
// operations and receive events through it; the typed window, dialog and updater API over
// those operations is window_api.js, and nothing else reaches the transport.
//
// Transport (real: the webview's script message handler and the app's scheme; tests pass a
// fake with setTransportForTesting):
//   label                     the window's label
//   post(message) -> reply    message {kind:"invoke",cmd,args} or {kind:"op",plugin,op,args};
//                             reply {ok: value} or {err: text}
//   batches                   true when post also takes {kind:"batch",calls:[...]} (below)
//   upload(bytes) -> token    bulk bytes up (POST to the app's scheme)
//   download(token, length) -> bytes
//                             bulk bytes down (GET from the app's scheme), a Uint8Array
//   subscribe(fn)             fn({event, payload, target}) for each event the backend delivers
//
// The calls a page makes in one go (one microtask) travel as one message: each script message
// wakes both processes, and a dictation logs some twenty lines. The backend dispatches them one
// by one, in order (a call invoked `ahead` goes before the others of its batch: the dictation's
// next step leaves ahead of the log lines written beside it), and answers each as if it had come
// alone: the batch's reply carries every
// answer ready when the dispatch ended, and each later one (an async command) comes as the event
// "quillorin://bridge/answer" {id, reply}. A lone call travels as itself.
//
// Byte lists never travel inside messages (a typed array there is pathologically slow): a
// Uint8Array or ArrayBuffer argument is uploaded first and replaced by its token, and a reply
// holding {__quillorinBytes, length[, checksum]} becomes a ByteList: its length at once, its
// bytes (a Uint8Array, the same one every time) downloaded on the first bytes(). A ByteList
// passed back as an argument goes as {__quillorinBytes, checksum} without travelling at all
// (a recording on its way from stop_recording to transcribe_audio, whose length is all the
// page looks at), and so does the Uint8Array it gave when it is unchanged (same checksum); when
// the backend no longer has them, the call is sent once more with the bytes uploaded.
//
// A reply marked {ok, keep: true} is kept per command and arguments and answers the same invoke
// again without a trip, until the backend's "quillorin://replies/stale" event, any error, or
// KEPT_REPLY_MS (a lost event then only delays a change). Each trip wakes both processes: the
// bar's margin poll asks about three times a second, and an idle bar whose guards slept on
// answers kept for only ten seconds still woke them every few seconds.
//
// What the page answers without asking can also be waited on: untilKeptReplyDrops and a
// handle's untilMinimizedNews resolve once such an answer may change, so that a poll whose next
// round could only repeat its last sleeps instead of waking the page for nothing.
//
// Rejections carry the backend's error text as a plain string.

import { createWakeups } from "./wakeups.js";

const BYTES_MEMBER = "__quillorinBytes";
const BYTES_PATH = "/__bridge/bytes";
const WINDOW_EVENT_PREFIX = "quillorin://window/";
const MINIMIZED_EVENT = WINDOW_EVENT_PREFIX + "minimized-changed";
const DESTROYED_EVENT = WINDOW_EVENT_PREFIX + "destroyed";
const BYTES_GONE_TEXT = "the byte list is no longer available";
const BATCH_ANSWER_EVENT = "quillorin://bridge/answer";
const REPLIES_STALE_EVENT = "quillorin://replies/stale";
export const KEPT_REPLY_MS = 300_000;

// Uint8Arrays fetched from replies -> {token, checksum}.
const handedOut = new WeakMap();

/**
 * A byte list of a reply: `length` at once, the bytes on the first `bytes()` (the same
 * Uint8Array every time). Passed back as an argument it goes by reference.
 */
export class ByteList {
  #transport;
  #loading = null;
  #bytes = null;
  constructor(transport, token, length, checksum) {
    this.#transport = transport;
    this.token = token;
    this.length = length;
    this.checksum = checksum;
    Object.freeze(this);
  }
  get byteLength() {
    return this.length;
  }
  /** The bytes, downloaded once. */
  bytes() {
    if (!this.#loading) {
      this.#loading = Promise.resolve(this.#transport.download(this.token, this.length)).then(
        (bytes) => {
          if (this.checksum !== undefined && bytes instanceof Uint8Array) {
            handedOut.set(bytes, { token: this.token, checksum: this.checksum });
          }
          this.#bytes = bytes;
          return bytes;
        },
        (e) => {
          this.#loading = null; // a later read asks again
          throw e;
        },
      );
    }
    return this.#loading;
  }
  /** The bytes when they were read, else null. */
  downloaded() {
    return this.#bytes;
  }
}

const hex8 = (h) => (h >>> 0).toString(16).padStart(8, "0");

/**
 * The checksum that reply tokens carry (16 hex digits): the same function as the backend's
 * bytes_checksum. It tells whether the page changed bytes it was handed.
 */
export function bytesChecksum(bytes) {
  let h1 = 0x811c9dc5;
  let h2 = (0x9e3779b9 ^ bytes.length) | 0;
  const words = bytes.length >>> 2;
  const aligned = bytes.byteOffset % 4 === 0 ? new Uint32Array(bytes.buffer, bytes.byteOffset, words) : null;
  const view = aligned ? null : new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  for (let i = 0; i < words; i++) {
    const w = aligned ? aligned[i] : view.getUint32(i * 4, true);
    h1 = Math.imul(h1 ^ w, 0x01000193);
    h2 = Math.imul(h2 ^ w, 0x85ebca77);
    h2 = (h2 << 13) | (h2 >>> 19);
  }
  const tail = bytes.length & 3;
  if (tail !== 0) {
    let w = 0;
    for (let i = 0; i < tail; i++) w |= bytes[words * 4 + i] << (8 * i);
    h1 = Math.imul(h1 ^ w, 0x01000193);
    h2 = Math.imul(h2 ^ w, 0x85ebca77);
    h2 = (h2 << 13) | (h2 >>> 19);
  }
  const finish = (h, k) => {
    h ^= h >>> 16;
    h = Math.imul(h, k);
    return h ^ (h >>> 15);
  };
  return hex8(finish(h1, 0x7feb352d)) + hex8(finish(h2, 0x846ca68b));
}

// A response body read piece by piece into one array of the announced length. The backend
// sends large bodies in small pieces, and WebKit's arrayBuffer() gathers pieces at a cost that
// grows faster than the body (a recording of some minutes is thousands of them).
async function readBody(res, length) {
  if (!res.body || !Number.isSafeInteger(length) || length < 0) return new Uint8Array(await res.arrayBuffer());
  let out = new Uint8Array(length);
  let at = 0;
  const reader = res.body.getReader();
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    if (at + value.length > out.length) {
      const grown = new Uint8Array(Math.max(2 * out.length, at + value.length));
      grown.set(out.subarray(0, at));
      out = grown;
    }
    out.set(value, at);
    at += value.length;
  }
  return at === out.length ? out : out.slice(0, at);
}

function realTransport() {
  const ipc = globalThis.__QUILLORIN_IPC__;
  if (!ipc) return null;
  return {
    label: ipc.label,
    batches: ipc.batches === true, // the backend's transport says whether it takes batches
    async post(message) {
      return JSON.parse(await ipc.post(JSON.stringify(message)));
    },
    async upload(bytes) {
      const res = await fetch(BYTES_PATH, { method: "POST", body: bytes });
      if (!res.ok) throw await res.text();
      return (await res.json()).token;
    },
    async download(token, length) {
      const res = await fetch(`${BYTES_PATH}/${encodeURIComponent(token)}`);
      if (!res.ok) throw await res.text();
      return readBody(res, length);
    },
    subscribe(fn) {
      ipc.attach(fn);
    },
  };
}

let transport = null;
const listeners = new Map(); // id -> {event, handler, label?}
let nextListenerId = 1;

// Window label -> whether it is minimised, as the backend last announced (or answered). The
// backend announces every change, so a handle answers isMinimized from here after the first
// question: the bar's un-minimise guard asks four times a second and each trip wakes both
// processes. `minimizedNews` counts announcements, so that an answer overtaken by one is not kept.
const minimized = new Map();
let minimizedNews = 0;

// "cmd\0JSON of args" -> {json, at}: kept replies, stored as text so that a caller changing
// its answer changes no other caller's. `staleNews` counts stale events, so that an answer
// overtaken by one is not kept.
const keptReplies = new Map();
let staleNews = 0;

// Waiting for news of what the page answers without asking (any news wakes every waiter).
const answerNews = createWakeups();

function dropKeptReplies() {
  keptReplies.clear();
  staleNews++;
  answerNews.wake();
}

function noteWindowState(ev) {
  const label = ev.payload?.label;
  if (typeof label !== "string") return;
  if (ev.event === DESTROYED_EVENT) {
    // A window opened later under the same label starts unknown.
    minimized.delete(label);
  } else if (typeof ev.payload.payload === "boolean") {
    minimized.set(label, ev.payload.payload);
  } else {
    return;
  }
  minimizedNews++;
  answerNews.wake();
}

function deliver(ev) {
  if (!ev || typeof ev.event !== "string") return;
  const mine = transport?.label ?? "";
  if (ev.target && ev.target !== mine) return;
  if (ev.event === BATCH_ANSWER_EVENT) return answerLate(ev.payload);
  if (ev.event === MINIMIZED_EVENT || ev.event === DESTROYED_EVENT) noteWindowState(ev);
  if (ev.event === REPLIES_STALE_EVENT) dropKeptReplies();
  for (const [id, l] of [...listeners]) {
    if (l.event !== ev.event) continue;
    if (l.windowLabel !== undefined && ev.payload?.label !== l.windowLabel) continue;
    if (l.once) listeners.delete(id);
    const payload = l.windowLabel !== undefined ? ev.payload.payload : ev.payload;
    try {
      l.handler({ event: ev.event, id, payload });
    } catch (e) {
      console.error(e);
    }
  }
}

function current() {
  if (!transport) {
    transport = realTransport();
    if (!transport) throw "the backend bridge is not available";
    transport.subscribe(deliver);
  }
  return transport;
}

/** Replaces the transport (page tests). Clears every listener. */
export function setTransportForTesting(t) {
  transport = t;
  listeners.clear();
  minimized.clear();
  dropKeptReplies();
  openCalls.clear();
  queued = null;
  nextListenerId = 1;
  if (t) t.subscribe(deliver);
}

// --- Batches -----------------------------------------------------------------------------

// Calls of this microtask, waiting to travel: {message (or a promise of it, while its bytes go
// up), resolve, reject}. Batches leave in the order they were made, each once its messages are
// ready, so the backend sees the calls in the order the page made them.
let queued = null;
let sending = Promise.resolve();
// Batches still in `sending` (waiting for an earlier batch or for their own bytes).
let waiting = 0;
// Call id -> {resolve} of calls in a batch whose answer comes later. Ids differ from those of an
// earlier page in the same window, so a late answer meant for it finds nothing here.
const openCalls = new Map();
const pageId = Math.random().toString(36).slice(2, 10);
let nextCallId = 1;

function answerLate(payload) {
  const call = openCalls.get(payload?.id);
  if (!call || typeof payload.reply !== "string") return;
  openCalls.delete(payload.id);
  try {
    call.resolve(JSON.parse(payload.reply));
  } catch {
    call.resolve({ err: "invalid bridge reply" });
  }
}

// Posts `message` (or a promise of it) with the other calls of this microtask, `ahead` of those
// not made ahead; answers its reply.
function post(t, message, ahead = false) {
  if (!t.batches) return Promise.resolve(message).then((m) => t.post(m));
  return new Promise((resolve, reject) => {
    if (!queued) {
      queued = { t, calls: [], ahead: 0 };
      queueMicrotask(flushQueued);
    }
    const call = { message, resolve, reject };
    if (ahead) queued.calls.splice(queued.ahead++, 0, call);
    else queued.calls.push(call);
  });
}

function flushQueued() {
  const { t, calls } = queued;
  queued = null;
  // Nothing ahead of it and every message ready: the batch leaves now. Each await on the way
  // would let the microtasks queued meanwhile (a page's re-render after a state change) run
  // first, and a key release's stop would wait for the bar's repaint.
  if (waiting === 0 && !calls.some((c) => typeof c.message?.then === "function")) return postReady(t, calls);
  waiting += 1;
  // A batch that fails as a whole fails its own calls only; the ones after it still go.
  sending = sending
    .then(() => postBatch(t, calls))
    .catch((e) => {
      for (const c of calls) c.reject(e);
    })
    .finally(() => {
      waiting -= 1;
    });
}

async function postBatch(t, calls) {
  const ready = [];
  for (const c of calls) {
    try {
      c.message = await c.message;
      ready.push(c);
    } catch (e) {
      c.reject(e);
    }
  }
  postReady(t, ready);
}

// The transport's post as a promise: one that throws fails its calls, not the caller.
function postNow(t, message) {
  try {
    return Promise.resolve(t.post(message));
  } catch (e) {
    return Promise.reject(e);
  }
}

function postReady(t, ready) {
  if (ready.length === 0) return;
  if (ready.length === 1) {
    postNow(t, ready[0].message).then(ready[0].resolve, ready[0].reject);
    return;
  }
  for (const c of ready) {
    c.id = `${pageId}:${nextCallId++}`;
    openCalls.set(c.id, c);
  }
  postNow(t, { kind: "batch", calls: ready.map((c) => ({ id: c.id, ...c.message })) })
    .then(
    (reply) => {
      const answers = Array.isArray(reply?.batch) ? reply.batch : null;
      ready.forEach((c, i) => {
        if (!openCalls.has(c.id)) return; // answered already by its own event
        if (answers === null) {
          openCalls.delete(c.id);
          c.resolve(reply); // the whole batch was refused: each call hears why
        } else if (answers[i] !== null && answers[i] !== undefined) {
          openCalls.delete(c.id);
          c.resolve(answers[i]);
        }
      });
    },
    (e) => {
      for (const c of ready) {
        if (openCalls.delete(c.id)) c.reject(e);
      }
    },
  );
}

// --- Byte lists ---------------------------------------------------------------------------

function isBytes(v) {
  return v instanceof Uint8Array || v instanceof ArrayBuffer || v instanceof ByteList;
}

function hasBytes(args) {
  return args !== undefined && args !== null && Object.values(args).some(isBytes);
}

// The message's arguments, byte lists replaced by tokens; `reuse` lets bytes the backend handed
// out go back by reference when unchanged. `reused` says whether any did.
async function uploadArgs(t, args, reuse) {
  const out = {};
  let reused = false;
  for (const [k, v] of Object.entries(args)) {
    if (!isBytes(v)) {
      out[k] = v;
      continue;
    }
    const unread = reuse ? unreadReference(v) : null;
    if (unread) {
      out[k] = unread;
      reused = true;
      continue;
    }
    const bytes = v instanceof ByteList ? await v.bytes() : v instanceof ArrayBuffer ? new Uint8Array(v) : v;
    const handed = reuse ? handedOut.get(bytes) : undefined;
    if (handed && bytesChecksum(bytes) === handed.checksum) {
      out[k] = { [BYTES_MEMBER]: handed.token, checksum: handed.checksum };
      reused = true;
    } else {
      out[k] = { [BYTES_MEMBER]: await t.upload(bytes) };
    }
  }
  return { out, reused };
}

// The arguments when every byte list in them goes back by reference (a ByteList not read, as the
// backend handed it out): known at once, so the call joins this microtask's batch like any other
// instead of holding it while an upload is prepared. Null when some bytes must travel.
function referencedArgs(args) {
  const out = {};
  for (const [k, v] of Object.entries(args)) {
    if (!isBytes(v)) {
      out[k] = v;
      continue;
    }
    out[k] = unreadReference(v);
    if (out[k] === null) return null;
  }
  return out;
}

// A ByteList the page never read goes back as its token: the backend still holds those bytes.
function unreadReference(v) {
  if (!(v instanceof ByteList) || v.checksum === undefined || v.downloaded() !== null) return null;
  return { [BYTES_MEMBER]: v.token, checksum: v.checksum };
}

// A reply's byte members become ByteLists (nothing is downloaded here).
function byteLists(t, value) {
  if (Array.isArray(value)) return value.map((v) => byteLists(t, v));
  if (value && typeof value === "object") {
    const keys = Object.keys(value);
    const token = value[BYTES_MEMBER];
    const checksum = typeof value.checksum === "string" ? value.checksum : undefined;
    if (typeof token === "string" && "length" in value && keys.length === (checksum === undefined ? 2 : 3)) {
      return new ByteList(t, token, value.length, checksum);
    }
    const out = {};
    for (const k of keys) out[k] = byteLists(t, value[k]);
    return out;
  }
  return value;
}

async function send(message) {
  const t = current();
  const reply = await post(t, message);
  if (reply && Object.prototype.hasOwnProperty.call(reply, "err")) throw String(reply.err);
  return reply?.ok ?? null;
}

// The key a reply is kept under; null when the arguments carry bytes (never kept).
function keptKey(cmd, args) {
  if (hasBytes(args)) return null;
  return `${cmd}\0${JSON.stringify(args ?? null)}`;
}

/**
 * Invokes a backend command with one object of camelCase arguments. With `ahead` the call goes
 * before the calls of this microtask made without it (in the order the ahead ones were made).
 */
export async function invoke(cmd, args, { ahead = false } = {}) {
  const t = current();
  const key = keptKey(cmd, args);
  const kept = key === null ? undefined : keptReplies.get(key);
  if (kept) {
    if (Date.now() - kept.at < KEPT_REPLY_MS && Date.now() >= kept.at) return JSON.parse(kept.json);
    keptReplies.delete(key);
  }
  const news = staleNews;
  let reply;
  try {
    // Without byte lists the call joins this microtask's batch at once, in the order made.
    const withBytes = hasBytes(args);
    const referenced = withBytes ? referencedArgs(args) : null;
    const first = referenced ? Promise.resolve({ out: referenced, reused: true }) : withBytes ? uploadArgs(t, args, true) : null;
    const message = referenced
      ? { kind: "invoke", cmd, args: referenced }
      : withBytes
        ? first.then((f) => ({ kind: "invoke", cmd, args: f.out }))
        : { kind: "invoke", cmd, args: { ...args } };
    reply = await post(t, message, ahead);
    if (withBytes && (await first).reused && reply?.err === BYTES_GONE_TEXT) {
      // The backend let the handed-out bytes go (their lifetime ended) before running the command.
      reply = await post(t, { kind: "invoke", cmd, args: (await uploadArgs(t, args, false)).out });
    }
  } catch (e) {
    dropKeptReplies();
    throw e;
  }
  if (reply && Object.prototype.hasOwnProperty.call(reply, "err")) {
    // Whatever failed may have been what a kept answer stands on.
    dropKeptReplies();
    throw String(reply.err);
  }
  const value = byteLists(t, reply?.ok ?? null);
  if (key !== null && reply?.keep === true && news === staleNews) {
    keptReplies.set(key, { json: JSON.stringify(value), at: Date.now() });
  }
  return value;
}

/**
 * Resolves once `invoke(cmd, args)` may answer otherwise than now: at once when it would make a
 * trip, else when its kept reply goes (a stale event, an error, or its time running out).
 */
export function untilKeptReplyDrops(cmd, args) {
  const key = keptKey(cmd, args);
  const kept = key === null ? undefined : keptReplies.get(key);
  const left = kept ? kept.at + KEPT_REPLY_MS - Date.now() : 0;
  if (left <= 0 || left > KEPT_REPLY_MS) return Promise.resolve();
  return answerNews.next({ timeoutMs: left });
}

/** Calls framework operation `name` of `plugin` (window, dialog, updater ...); batched as invokes are. */
export function operation(plugin, name, args = {}) {
  return send({ kind: "op", plugin, op: name, args });
}

/** The label of the window this page runs in. */
export function currentLabel() {
  return current().label;
}

function addListener(entry) {
  current();
  const id = nextListenerId++;
  listeners.set(id, entry);
  return id;
}

/**
 * As listen, but subscribed before it returns, and with the function that ends it returned at
 * once. With `windowLabel` it hears only window events of that window, and the handler gets
 * the event's own payload; with `once` it ends after the first event.
 */
export function listenNow(event, handler, { windowLabel, once = false } = {}) {
  const id = addListener({ event, handler, windowLabel, once });
  return () => {
    listeners.delete(id);
  };
}

/**
 * Whether window `label` is minimised: asked once, then answered from the backend's
 * announcements of every change.
 */
export async function isWindowMinimized(label) {
  current();
  if (minimized.has(label)) return minimized.get(label);
  const news = minimizedNews;
  const answer = await operation("window", "is_minimized", { label });
  if (news === minimizedNews) minimized.set(label, answer);
  return answer;
}

/**
 * Resolves once isWindowMinimized(label) may answer otherwise than now: at once when it would
 * ask the backend, else at the next announcement.
 */
export function untilMinimizedNews(label) {
  current();
  return minimized.has(label) ? answerNews.next() : Promise.resolve();
}

/**
 * Listens to `event` (sent to every window or to this one). The handler gets
 * {event, id, payload}. Resolves to a function that ends the subscription.
 */
export async function listen(event, handler) {
  const id = addListener({ event, handler });
  return () => {
    listeners.delete(id);
  };
}

/** As listen, ended after the first event. */
export async function once(event, handler) {
  const id = addListener({ event, handler, once: true });
  return () => {
    listeners.delete(id);
  };
}

/** Emits to every window and to the backend. */
export function emit(event, payload) {
  return operation("event", "emit", { event, payload: payload ?? null });
}

/** Emits to the windows with `label` only. */
export function emitTo(label, event, payload) {
  return operation("event", "emit_to", { target: label, event, payload: payload ?? null });
}
