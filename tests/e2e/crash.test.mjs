// Crash capture end to end: the fault-injection switches make the real program panic, exit, crash or hang,
// and each case checks what that leaves behind: crash.log and hang.log entries, restarts.json, the exit
// trace, and the replacement processes found through the start lines of app.log. Run one case per desktop
// through ctest (tests/e2e/CMakeLists.txt names them by the text before the colon).
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { test } from "node:test";
import { Home, TrayHost, delay, launch, waitFor } from "./support.mjs";

// A fresh home with consent (so no start opens a window) and a tray host. Every process the case starts,
// replacements included, is ended at its end.
async function setUp(t, switches) {
  const home = await Home.create();
  await home.writeConsent();
  Object.assign(home.env, switches);
  const host = await TrayHost.start();
  t.after(async () => {
    await endStarts(home);
    await host.stop();
    await home.remove();
  });
  return home;
}

// Ends every process app.log records a start of.
async function endStarts(home) {
  for (const { pid } of await starts(home)) {
    try {
      process.kill(pid, "SIGKILL");
    } catch {
      // already ended
    }
  }
}

// The starts app.log records, in order: {pid, args}.
async function starts(home) {
  const found = [];
  for (const line of await home.log()) {
    const match = /^start v\S+ pid (\d+) args \[(.*)\]$/.exec(line);
    if (match) found.push({ pid: Number(match[1]), args: match[2] ? JSON.parse(`[${match[2]}]`) : [] });
  }
  return found;
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

const text = (home, name) => readFile(path.join(home.dataDir, name), "utf8").catch(() => null);

// crash.log or hang.log split into entries, each without its terminator line.
async function entries(home, name) {
  const log = await text(home, name);
  if (log === null) return [];
  assert.ok(log.endsWith("\n---\n"), `${name} ends with a terminator:\n${log}`);
  return log.slice(0, -5).split("\n---\n");
}

const waitForStarts = (home, count, timeout = 60000) =>
  waitFor(`${count} starts in app.log`, async () => {
    const found = await starts(home);
    return found.length >= count && found;
  }, { timeout, describe: async () => (await home.log()).join("\n") });

const waitForEnd = (pid, timeout = 30000) => waitFor(`process ${pid} to end`, () => !alive(pid), { timeout });

const HEADER = /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\dZ \(\d+\) v0\.3\.1 /;
const FRAME = /^ {2}[ \d]\d: (\S+\+0x[0-9a-f]+|0x[0-9a-f]+)$/;

// The lines of an entry's stack section, up to the backtrace or the entry's end.
function frames(entry) {
  const lines = entry.split("\n");
  const at = lines.indexOf("stack:");
  assert.notEqual(at, -1, entry);
  const end = lines.indexOf("backtrace:");
  return lines.slice(at + 1, end === -1 ? undefined : end).filter(Boolean);
}

const restartArgs = (pid) => ["--autostart", "--restarted", `--relaunch-after=${pid}`];

test("panic_once: a test panic writes its entry and starts a hidden replacement that does not arm again", async (t) => {
  const home = await setUp(t, { KELVRA_TEST_PANIC: "once", KELVRA_TEST_PANIC_AFTER: "2" });
  const app = launch(home, ["--autostart"]);
  await home.waitForLog(["test trigger once armed, fires in 2 s"]);
  assert.deepEqual(await app.exit(30000), { code: null, signal: "SIGABRT" });

  const [entry, ...more] = await entries(home, "crash.log");
  assert.deepEqual(more, []);
  const [head, note] = entry.split("\n");
  assert.match(head, HEADER);
  assert.match(head, / panic in thread 'kelvra-test-trigger' at libs\/kelvra-shell\/src\/crash\/test_triggers\.cpp:\d+: KELVRA_TEST_PANIC=once: test panic$/);
  assert.equal(note, "restarting hidden");
  const stack = frames(entry);
  assert.ok(stack.length > 0 && stack.every((line) => FRAME.test(line)), stack.join("\n"));
  assert.ok(stack.some((line) => /: dayglass\+0x/.test(line)), stack.join("\n"));

  const [, replacement] = await waitForStarts(home, 2);
  assert.deepEqual(replacement.args, restartArgs(app.pid));
  await home.waitForLog(["test trigger once: not armed in a restarted process"]);
  assert.equal((await home.json("restarts.json")).length, 1);
  assert.ok(alive(replacement.pid));
});

test("panic_loop: the chain of restarts stops at the third within ten minutes", async (t) => {
  const home = await setUp(t, { KELVRA_TEST_PANIC: "loop", KELVRA_TEST_PANIC_AFTER: "2" });
  const app = launch(home, ["--autostart"]);
  const log = await home.waitForLog(
    ["crash loop: restarted 3 times in 10 min; not restarting again, sharing held back for 1 h"], 180000);
  const chain = await starts(home);
  assert.equal(chain.length, 4, log.join("\n"));
  assert.deepEqual(chain[0], { pid: app.pid, args: ["--autostart"] });
  for (let i = 1; i < 4; i++) assert.deepEqual(chain[i].args, restartArgs(chain[i - 1].pid));

  await waitForEnd(chain[3].pid, 60000);
  const notes = (await entries(home, "crash.log")).map((entry) => entry.split("\n")[1]);
  assert.deepEqual(notes, ["restarting hidden", "restarting hidden", "restarting hidden", "crash loop: not restarting"]);
  // A fourth replacement would be started before the last process ended; a moment more shows none came.
  await delay(3000);
  assert.equal((await starts(home)).length, 4);
  assert.equal((await home.json("restarts.json")).length, 3);
});

test("exit: an exit nobody asked for is logged with its code and traced, and a replacement starts", async (t) => {
  const home = await setUp(t, { KELVRA_TEST_PANIC: "exit", KELVRA_TEST_PANIC_AFTER: "2", KELVRA_TEST_EXIT_TRACE: "" });
  const app = launch(home, ["--autostart"]);
  assert.deepEqual(await app.exit(30000), { code: 2, signal: null });

  const [entry, ...more] = await entries(home, "crash.log");
  assert.deepEqual(more, []);
  const [head, note] = entry.split("\n");
  assert.match(head, HEADER);
  assert.ok(head.endsWith(" unexpected exit (code 2) in thread 'kelvra-test-trigger': the process ended without the " +
    "app's own exit; a fatal error in the sharing library's runtime ends it like this (see stderr.log)"), head);
  assert.equal(note, "restarting hidden");
  assert.ok(frames(entry).every((line) => FRAME.test(line)), entry);
  assert.equal(await text(home, "exit-trace.txt"),
    "process detach\ncrash loop checked\nrelaunched\nlogged\nstack logged\n");

  const [, replacement] = await waitForStarts(home, 2);
  assert.deepEqual(replacement.args, restartArgs(app.pid));
  await home.waitForLog(["test trigger exit: not armed in a restarted process"]);
});

test("exit_repeated: the exit switch, 25 times, ends every time with its own code 2 and its entry", async (t) => {
  const host = await TrayHost.start();
  const homes = [];
  t.after(async () => {
    for (const home of homes) {
      await endStarts(home);
      await home.remove();
    }
    await host.stop();
  });
  const once = async () => {
    const home = await Home.create();
    homes.push(home);
    await home.writeConsent();
    Object.assign(home.env, { KELVRA_TEST_PANIC: "exit", KELVRA_TEST_PANIC_AFTER: "1" });
    // Started by hand, so its window opens: the event loop is at work when the exit comes.
    const app = launch(home);
    const ending = await app.exit(60000);
    const [entry] = await entries(home, "crash.log");
    // The replacement it started is ended at once, so that the runs do not add up.
    const [, replacement] = await waitForStarts(home, 2);
    process.kill(replacement.pid, "SIGKILL");
    return { ending, head: entry?.split("\n")[0] ?? "" };
  };
  // All at once: quick, and the load makes the exit meet the event loop's work.
  const runs = await Promise.all(Array.from({ length: 25 }, once));
  assert.deepEqual(runs.map((run) => run.ending), Array(25).fill({ code: 2, signal: null }));
  for (const { head } of runs) {
    assert.ok(head.includes(" unexpected exit (code 2) in thread 'kelvra-test-trigger': "), head);
  }
});

test("exit_unguarded: without the exit guard the same exit leaves no entry and no replacement", async (t) => {
  const home = await setUp(t, { KELVRA_TEST_PANIC: "exit", KELVRA_TEST_PANIC_AFTER: "2", KELVRA_TEST_NO_EXIT_GUARD: "" });
  const app = launch(home, ["--autostart"]);
  assert.deepEqual(await app.exit(30000), { code: 2, signal: null });
  // A replacement is started on the way out; a moment after the end shows none came.
  await delay(3000);
  assert.equal((await starts(home)).length, 1);
  assert.equal(await text(home, "crash.log"), null);
});

test("crash: an abrupt crash is restarted by the restart registration alone", async (t) => {
  const home = await setUp(t, { KELVRA_TEST_PANIC: "crash", KELVRA_TEST_PANIC_AFTER: "2" });
  const app = launch(home, ["--autostart"]);
  assert.deepEqual(await app.exit(30000), { code: null, signal: "SIGSEGV" });
  const [, replacement] = await waitForStarts(home, 2);
  assert.deepEqual(replacement.args, ["--autostart", "--restarted"]);
  await home.waitForLog(["test trigger crash: not armed in a restarted process"]);
  assert.equal(await text(home, "crash.log"), null, "no panic and no exit-watch entry");
});

test("libfatal: outside the sharing owner the library's fatal path only says it is not loaded", async (t) => {
  const home = await setUp(t, { KELVRA_TEST_PANIC: "libfatal", KELVRA_TEST_PANIC_AFTER: "0" });
  const app = launch(home, ["--autostart"]);
  await home.waitForLog(["test trigger libfatal armed, fires in 0 s", "ready"]);
  await waitFor("the not-loaded line in stderr.log", async () => (await text(home, "stderr.log"))?.includes(
    "KELVRA_TEST_PANIC=libfatal: libcorvane.so is not loaded in this process (not the sharing owner)\n"));
  assert.ok(app.running);
  assert.equal(await text(home, "crash.log"), null);
});

test("hang: a main thread blocked for good is reported with its stack, replaced and ended with code 3", async (t) => {
  const home = await setUp(t, { KELVRA_TEST_PANIC: "hang", KELVRA_TEST_PANIC_AFTER: "2" });
  const app = launch(home, ["--autostart"]);
  await home.waitForLog(["test trigger hang armed, blocks the main thread in 2 s"]);
  const blocked = Date.now() + 2000;
  assert.deepEqual(await app.exit(90000), { code: 3, signal: null });
  // 30 s without an answer, counted from the first probe the block misses (up to 5 s after it), plus at
  // most 2 s for the stack; the rest is room for a loaded machine.
  const took = (Date.now() - blocked) / 1000;
  assert.ok(took >= 30 && took <= 50, `ended ${took} s after the block`);

  const [entry, ...more] = await entries(home, "hang.log");
  assert.deepEqual(more, []);
  const [head, note] = entry.split("\n");
  assert.match(head, HEADER);
  const [, secs] = / hang: main thread not responding for (\d+) s \(heartbeat \d+ s ago\)$/.exec(head) ?? [];
  assert.ok(Number(secs) >= 30 && Number(secs) <= 40, head);
  assert.equal(note, "restarting hidden");
  const stack = frames(entry);
  assert.ok(stack.length > 0 && stack.every((line) => FRAME.test(line)), entry);
  // The main thread sleeps inside the C library, called from the program's own blocking job.
  assert.ok(stack.some((line) => /: libc\.so\.6\+0x/.test(line)), entry);
  assert.ok(stack.some((line) => /: dayglass\+0x/.test(line)), entry);

  const log = await home.waitForLog([`watchdog: main thread not responding for ${secs} s; restarting hidden`]);
  assert.ok(log.length > 0);
  const [, replacement] = await waitForStarts(home, 2);
  assert.deepEqual(replacement.args, restartArgs(app.pid));
});
