// The service keys view on the fake bridge: masked display, a blank field keeping the key in
// force, clear only after the user agreed, the setup status broadcast (never a key), and the main
// dialog's warning going.
import { test } from "node:test";
import assert from "node:assert/strict";

import { CLEAR_KEYS_QUESTION, createKeysView } from "../../ui/dialogs/keys_logic.js";
import { createMainSettings } from "../../ui/dialogs/main_logic.js";
import { fakeBridge } from "./support/fake_bridge.mjs";

const mask = (k) => (!k ? "" : k.length <= 8 ? "•".repeat(k.length) : k.slice(0, 6) + "•".repeat(11));

// A backend holding the two keys as the environment would; blank typed fields keep a key.
function keysBackend({ deepgram = "", openai = "" } = {}) {
  const env = { deepgram, openai };
  const b = fakeBridge({
    get_api_keys: () => ({ deepgram_key: mask(env.deepgram), openai_key: mask(env.openai) }),
    check_setup: () => ({ openai_key_set: env.openai !== "", deepgram_key_set: true }),
    save_api_keys: ({ keys }) => {
      if (keys.openai_key.trim()) env.openai = keys.openai_key.trim();
      if (keys.deepgram_key.trim()) env.deepgram = keys.deepgram_key.trim();
      return null;
    },
    clear_api_keys: () => {
      env.deepgram = "";
      env.openai = "";
      return null;
    },
    load_config: () => ({}),
    list_input_devices: () => [],
  });
  return { env, b };
}

test("the keys view: masked keys, a typed key saved, a blank field kept, the typed text gone, clear", async () => {
  const { env, b } = keysBackend({ deepgram: "dg-secret-123456" });
  const emitted = [];
  const asked = [];
  const confirm = async (text) => (asked.push(text), true);
  const k = createKeysView({ invoke: b.invoke, emit: (event, payload) => emitted.push({ event, payload }), confirm });
  await k.open();
  assert.deepEqual(k.state.masked.peek(), { deepgram_key: "dg-sec•••••••••••", openai_key: "" });
  assert.equal(k.state.openaiSet.peek(), false);

  k.setOpenai("  sk-typed-key-0001 ");
  await k.save();
  assert.deepEqual(b.callsOf("save_api_keys")[0].args, { keys: { deepgram_key: "", openai_key: "  sk-typed-key-0001 " } });
  assert.deepEqual(env, { deepgram: "dg-secret-123456", openai: "sk-typed-key-0001" });
  assert.deepEqual([k.state.openai.peek(), k.state.deepgram.peek(), k.state.status.peek(), k.state.openaiSet.peek()], ["", "", "Keys saved.", true]);
  assert.equal(k.state.masked.peek().openai_key, "sk-typ•••••••••••");

  await k.clear();
  assert.deepEqual(asked, [CLEAR_KEYS_QUESTION]);
  assert.deepEqual([k.state.masked.peek(), k.state.openaiSet.peek(), k.state.status.peek()], [{ deepgram_key: "", openai_key: "" }, false, "Keys cleared."]);
  assert.deepEqual(
    emitted.map((e) => e.payload),
    [false, true, false].map((set) => ({ kind: "keys", openai_key_set: set })),
  );
  const everything = JSON.stringify([emitted, b.calls.filter((c) => c.cmd !== "save_api_keys")]);
  assert.ok(!everything.includes("secret") && !everything.includes("typed"), "no key outside the save call");
});

test("a failed save shows its text and keeps what was typed", async () => {
  const { b } = keysBackend();
  b.handlers.save_api_keys = () => {
    throw "could not write keys.env: permission denied";
  };
  const k = createKeysView({ invoke: b.invoke, emit: () => {}, confirm: async () => true });
  await k.open();
  k.setOpenai("sk-x");
  await k.save();
  assert.deepEqual([k.state.error.peek(), k.state.status.peek(), k.state.openai.peek(), k.state.busy.peek()], [
    "could not write keys.env: permission denied", "", "sk-x", false,
  ]);
});

test("the main dialog's setup warning goes when the keys view reports a key in force", async () => {
  const { b } = keysBackend();
  let handler = null;
  const m = createMainSettings({ invoke: b.invoke, emit: () => {}, listen: async (_e, h) => ((handler = h), () => {}), applyTheme: () => {} });
  await m.open();
  assert.equal(m.state.setupWarning.peek(), true);
  const k = createKeysView({ invoke: b.invoke, emit: (event, payload) => handler({ event, payload }), confirm: async () => true });
  await k.open();
  k.setOpenai("sk-new");
  await k.save();
  assert.equal(m.state.setupWarning.peek(), false);
});

test("Clear keys clears nothing unless the user agrees, and keeps the buttons off while asking", async () => {
  for (const [answer, why] of [
    [() => false, "refused"],
    [() => Promise.reject(new Error("no message box")), "the question failed"],
    [() => "Ok", "an answer that is not a plain yes"],
  ]) {
    const { env, b } = keysBackend({ deepgram: "dg-secret-123456", openai: "sk-secret-123456" });
    let busyWhileAsking = null;
    const k = createKeysView({
      invoke: b.invoke,
      emit: () => {},
      confirm: async () => ((busyWhileAsking = k.state.busy.peek()), answer()),
    });
    await k.open();
    k.setOpenai("sk-typed");
    await k.clear();
    assert.equal(busyWhileAsking, true, why);
    assert.deepEqual(b.callsOf("clear_api_keys"), [], why);
    assert.deepEqual(env, { deepgram: "dg-secret-123456", openai: "sk-secret-123456" }, why);
    assert.deepEqual([k.state.busy.peek(), k.state.status.peek(), k.state.error.peek(), k.state.openai.peek()], [false, "", "", "sk-typed"], why);
  }
  assert.throws(() => createKeysView({ invoke: async () => null, emit: () => {} }), /confirm is required/);
});
