// The reactive core's rule: an effect runs once per flush, after the handler that changed its
// inputs, and sees every derived value already settled.
import { test } from "node:test";
import assert from "node:assert/strict";

import { computed, effect, settled, signal } from "../../ui/lib/reactive.js";

test("an effect reading a signal and a value derived from it runs once, with both settled", async () => {
  const a = signal(1);
  const b = computed(() => a.get() * 2);
  const c = computed(() => b.get() + 1); // two levels down
  const seen = [];
  effect(() => seen.push(`a=${a.get()} b=${b.get()} c=${c.get()}`));
  a.set(2);
  assert.deepEqual(seen, ["a=1 b=2 c=3"], "nothing runs inside the handler");
  await settled();
  assert.deepEqual(seen, ["a=1 b=2 c=3", "a=2 b=4 c=5"]);
});

test("several changes in one handler give one run; a derived value that stays equal runs nothing", async () => {
  const x = signal(1);
  const y = signal(10);
  const parity = computed(() => x.get() % 2);
  let sums = 0;
  let parities = 0;
  let derivations = 0;
  const sum = computed(() => {
    derivations++;
    return x.get() + y.get();
  });
  effect(() => {
    sums++;
    sum.get();
    x.get();
  });
  effect(() => {
    parities++;
    parity.get();
  });
  x.set(3);
  y.set(20);
  x.set(5);
  await settled();
  assert.equal(sums, 2);
  assert.equal(derivations, 2, "the derived value is computed once per flush, not once per change");
  assert.equal(parities, 1, "the parity stayed 1");
  x.set(5); // the same value: no change at all
  await settled();
  assert.equal(sums, 2);
});

test("diamond: a value reached by two paths is seen consistent, once", async () => {
  const s = signal("a");
  const left = computed(() => s.get() + "L");
  const right = computed(() => s.get() + "R");
  const both = computed(() => left.get() + right.get());
  const seen = [];
  effect(() => seen.push(both.get()));
  s.set("b");
  await settled();
  assert.deepEqual(seen, ["aLaR", "bLbR"]);
});

test("a derived value read outside an effect is current at once; dependencies follow branches", async () => {
  const flag = signal(true);
  const p = signal("p");
  const q = signal("q");
  const pick = computed(() => (flag.get() ? p.get() : q.get()));
  let runs = 0;
  effect(() => {
    runs++;
    pick.get();
  });
  flag.set(false);
  assert.equal(pick.peek(), "q");
  await settled();
  assert.equal(runs, 2);
  p.set("p2"); // no longer read
  await settled();
  assert.equal(runs, 2);
  q.set("q2");
  await settled();
  assert.equal(runs, 3);
  assert.equal(pick.get(), "q2");
});

test("an effect that changes another's input makes it run again in the same flush; a stopped one never runs", async () => {
  const n = signal(0);
  const doubled = signal(0);
  const seen = [];
  effect(() => doubled.set(n.get() * 2));
  effect(() => seen.push(doubled.get()));
  const stop = effect(() => seen.push(`stopped ${n.get()}`));
  stop();
  n.set(4);
  await Promise.resolve(); // one microtask: the whole chain ran in the first flush
  assert.deepEqual(seen, [0, "stopped 0", 8]);
});

test("cycles are cut: effects that keep changing each other stop, a self-dependent value keeps its last value", async (t) => {
  const errors = [];
  t.mock.method(console, "error", (...args) => errors.push(args.join(" ")));
  const ping = signal(0);
  const pong = signal(0);
  effect(() => pong.set(ping.get() + 1));
  effect(() => ping.set(pong.get() + 1));
  await settled();
  assert.ok(errors.some((e) => e.includes("kept changing")));

  const base = signal(1);
  let self;
  self = computed(() => base.get() + (self ? self.get() : 0));
  base.set(2);
  assert.equal(self.get(), 3); // 2 + the last value 1
  assert.ok(errors.some((e) => e.includes("depends on itself")));

  // The core still works after both.
  const ok = signal(1);
  const seen = [];
  effect(() => seen.push(ok.get()));
  ok.set(2);
  await settled();
  assert.deepEqual(seen, [1, 2]);
});

test("an effect that throws is logged and keeps its dependencies", async (t) => {
  t.mock.method(console, "error", () => {});
  const s = signal(0);
  let runs = 0;
  effect(() => {
    runs++;
    if (s.get() === 1) throw new Error("boom");
  });
  s.set(1);
  await settled();
  s.set(2);
  await settled();
  assert.equal(runs, 3);
});
