// The page tests' stand-in of the native side: a wait for a call that the page never makes fails, naming the
// command, instead of holding the test until the runner is killed.
import { test } from "node:test";
import assert from "node:assert/strict";
import { FakeNative } from "./support/harness.mjs";

test("a wait for a call that never comes fails within its limit and names the command", async () => {
  const native = new FakeNative();
  await assert.rejects(native.waitFor("quit", () => true, { timeout: 100 }), {
    message: "the page did not call quit within 100 ms",
  });
  assert.deepEqual(native.waiters, []);
});

test("a wait gives the first matching call, made before it or while it waits", async () => {
  const native = new FakeNative();
  const coming = native.waitFor("set_paused", (args) => args.paused === true);
  await native.answer("set_paused", { paused: false });
  await native.answer("set_paused", { paused: true });
  assert.deepEqual(await coming, { paused: true });
  assert.deepEqual(await native.waitFor("set_paused"), { paused: false });
});
