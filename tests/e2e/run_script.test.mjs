// scripts/run as the README gives it: started with a fresh home and no display, it starts the built program
// inside a virtual desktop; the program reaches its "ready" line and ends with code 0 on SIGTERM.
// DAYGLASS_BUILD_DIR names the tree ctest runs in, so the script starts that tree's program without building.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { once } from "node:events";
import { mkdtemp, readdir, readFile, readlink, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import { waitFor, within } from "./waits.mjs";

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const BUILD = process.env.DAYGLASS_BUILD_DIR;
if (!BUILD) throw new Error("DAYGLASS_BUILD_DIR is not set; run this test through ctest");

// Every process below `root`, read from /proc.
async function descendants(root) {
  const children = new Map();
  for (const name of await readdir("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    const stat = await readFile(`/proc/${name}/stat`, "utf8").catch(() => "");
    // The command name in parentheses may hold blanks; the parent's id is the second field after it.
    const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
    if (!children.has(ppid)) children.set(ppid, []);
    children.get(ppid).push(Number(name));
  }
  const found = [];
  const pending = [root];
  while (pending.length > 0) {
    for (const child of children.get(pending.pop()) ?? []) {
      found.push(child);
      pending.push(child);
    }
  }
  return found;
}

test("scripts/run starts the built program without a display, which ends in order on SIGTERM", async (t) => {
  const home = await mkdtemp(path.join(os.tmpdir(), "dayglass-run-"));
  // Programs the session bus started for the desktop (the accessibility bus) may still be writing into the
  // home for a moment after the desktop ended.
  t.after(() => rm(home, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 }));
  const env = { PATH: process.env.PATH, HOME: home, LANG: "C.UTF-8", DAYGLASS_BUILD_DIR: BUILD };
  const program = (await readFile(path.join(BUILD, "dayglass-program"), "utf8")).trim();

  const run = spawn(path.join(ROOT, "scripts/run"), [], { env, stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  run.stdout.on("data", (chunk) => (output += chunk));
  run.stderr.on("data", (chunk) => (output += chunk));
  const exited = once(run, "exit");
  // A failed run leaves nothing behind: the script, its desktop and the program.
  t.after(async () => {
    if (run.exitCode !== null || run.signalCode !== null) return;
    for (const pid of [...(await descendants(run.pid)), run.pid]) {
      try {
        process.kill(pid, "SIGKILL");
      } catch {
        // already gone
      }
    }
  });

  const log = path.join(home, ".config/app.kelvra.dayglass/app.log");
  const describe = async () => `scripts/run said:\n${output}\napp.log:\n${await readFile(log, "utf8").catch(() => "")}`;
  await waitFor("the program's ready line", async () => {
    const lines = (await readFile(log, "utf8").catch(() => "")).split("\n");
    return lines.some((line) => /^\d+ ready$/.test(line));
  }, { timeout: 60000, describe });
  assert.match(output, /^run: no display; starting Dayglass inside a virtual X server/m);

  const pids = await descendants(run.pid);
  const apps = [];
  for (const pid of [run.pid, ...pids]) {
    if ((await readlink(`/proc/${pid}/exe`).catch(() => "")) === program) apps.push(pid);
  }
  assert.equal(apps.length, 1, `one ${program} below scripts/run\n${await describe()}`);
  process.kill(apps[0], "SIGTERM");

  const [code, signal] = await within("the end of scripts/run after SIGTERM to the program", exited, { describe });
  assert.deepEqual({ code, signal }, { code: 0, signal: null }, await describe());
});
