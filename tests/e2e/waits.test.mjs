// The end-to-end tests' bounded waits: a promise that never settles and a program that never ends give an
// error naming what did not come, within the limit, instead of holding the case until CTest kills it.
import assert from "node:assert/strict";
import { test } from "node:test";
import { run, within } from "./waits.mjs";

test("a promise that never settles fails within the limit, naming what did not come", async () => {
  const never = new Promise(() => {});
  await assert.rejects(within("Xvfb's display number", never, { timeout: 100, describe: () => "(EE) no screens" }), {
    message: "Xvfb's display number did not come within 100 ms\n(EE) no screens",
  });
  assert.equal(await within("a value", Promise.resolve(7), { timeout: 100 }), 7);
});

test("a program that never ends is ended at the limit; one that fails keeps its exit code", async () => {
  await assert.rejects(run("sleep", ["30"], { timeout: 200 }), { message: "sleep 30 did not end within 200 ms" });
  await assert.rejects(run("sh", ["-c", "exit 3"]), { code: 3 });
  assert.equal((await run("echo", ["done"])).stdout, "done\n");
});
