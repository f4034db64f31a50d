// Bandwidth sharing in the built program (its tests' variant, whose service values come from the
// environment): after consent through the page it becomes the sharing owner, downloads, verifies and loads
// our stand-in of the sharing library, starts its local service, records the consent once with the stand-in
// consent API and shares; SIGTERM stops the service and removes the owner record; a service that stops
// sharing is started again by the back-off; a service that stops answering is started again after the third
// failed status check. Run through ctest (tests/e2e/CMakeLists.txt).
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { once } from "node:events";
import { access, chmod, copyFile, readFile, readdir } from "node:fs/promises";
import path from "node:path";
import readline from "node:readline";
import { test } from "node:test";
import {
  Home, Process, TITLE, TrayHost, activate, pressKey, waitFor, waitForDrawn, waitForWindow, within,
} from "./support.mjs";

const STANDINS = process.env.DAYGLASS_STANDINS;
const SERVERS = process.env.DAYGLASS_SHARING_STANDINS;
const API_KEY = "5d1c3a8e-0f00-4e2b-9b7a-e2e000000001";

// The stand-in servers: their addresses and key, and the consent requests they received.
class SharingServers {
  static async start() {
    const servers = new SharingServers();
    servers.config = JSON.parse(await servers.next());
    return servers;
  }

  constructor() {
    this.child = spawn(SERVERS, [], { stdio: ["pipe", "pipe", "inherit"] });
    this.lines = readline.createInterface({ input: this.child.stdout })[Symbol.asyncIterator]();
  }

  async next() {
    const { value, done } = await within("a line from the sharing stand-ins", this.lines.next());
    if (done) throw new Error("the sharing stand-ins ended");
    return value;
  }

  async consents() {
    this.child.stdin.write("consents\n");
    return JSON.parse(await this.next()).consents;
  }

  async stop() {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return;
    const exited = once(this.child, "exit");
    this.child.stdin.end();
    try {
      await within("the end of the sharing stand-ins", exited);
    } finally {
      this.child.kill("SIGKILL");
    }
  }
}

const exists = (file) => access(file).then(() => true, () => false);

// A fresh home, the stand-in servers and a tray host; `start` runs the tests' program against them.
async function setUp(t) {
  const home = await Home.create();
  const servers = await SharingServers.start();
  const host = await TrayHost.start();
  const processes = [host.process];
  t.after(async () => {
    for (const p of processes) await p.stop();
    await servers.stop();
    await home.remove();
  });
  const env = {
    ...home.env,
    DAYGLASS_SDK_API_KEY: API_KEY,
    DAYGLASS_SDK_DOWNLOAD_URL: servers.config.downloadUrl,
    DAYGLASS_SDK_CONSENT_URL: servers.config.consentUrl,
    DAYGLASS_SDK_LIBRARY_PUBLIC_KEY: servers.config.publicKey,
  };
  const start = (args, program = STANDINS) => {
    const app = new Process(program, args, env);
    processes.push(app);
    return app;
  };
  const shared = path.join(home.data, "Kelvra");
  return { home, servers, start, shared, ownerFile: path.join(shared, "sharing-owner.json") };
}

const OWNER_START = [
  "sdk: this app now shares for the PC (owner)",
  "sdk: using the dayglass API key",
  'sdk: initialized, native Some("2.4.0")',
  "sdk: consent recorded",
  "sdk: start (new=true)",
  "sdk: starting -> sharing ",
];

// The crash watchers of the process `owner`, from their command lines.
async function watchersOf(owner) {
  const found = [];
  for (const entry of await readdir("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    const args = (await readFile(`/proc/${entry}/cmdline`, "utf8").catch(() => "")).split("\0").filter(Boolean);
    if (args.includes(`--watch-owner=${owner}`)) found.push({ pid: Number(entry), args });
  }
  return found;
}

test("sharing_owner: after consent the owner loads the library, records consent once, shares, and stops on SIGTERM", async (t) => {
  const { home, servers, start, shared, ownerFile } = await setUp(t);

  // The agree button holds the keyboard focus on the consent screen.
  const first = start([]);
  const window = await waitForWindow({ title: TITLE });
  await waitForDrawn(window);
  await activate(window);
  await pressKey("Return");
  await home.waitForLog(OWNER_START, 120000);
  const owner = JSON.parse(await readFile(ownerFile, "utf8"));
  assert.equal(owner.appId, "dayglass");
  assert.equal(owner.pid, first.pid);
  assert.ok(owner.deviceId, "the owner record carries the device id");
  assert.ok(await exists(path.join(shared, "sdk", "native_libs_v2", "linux_amd64", "libcorvane.so")));

  const consents = await servers.consents();
  assert.equal(consents.length, 1);
  assert.equal(consents[0].apikey, API_KEY);
  assert.equal(consents[0].body.action, "grant");
  assert.equal(consents[0].body.device_id, owner.deviceId);
  assert.equal(consents[0].body.consent_text, (await home.consent()).text);
  assert.deepEqual(consents[0].body.metadata, { app: "dayglass", appVersion: "0.3.1", consentVersion: 2, locale: "en" });
  const settings = await home.json("settings.json");
  assert.equal(settings["shell.consentRecorded"].deviceId, owner.deviceId);

  // The owner has started its crash watcher: the same program, watching it, with the data folder.
  const watcher = await waitFor("the owner's crash watcher", async () => (await watchersOf(first.pid))[0]);
  assert.deepEqual(watcher.args.slice(1), [`--watch-owner=${first.pid}`, `--watch-dir=${home.dataDir}`]);

  first.child.kill("SIGTERM");
  assert.equal((await first.exit(20000)).code, 0);
  assert.equal(await exists(ownerFile), false, "an orderly stop removes the owner record");
  // An orderly end is no crash: the watcher ends without an entry or a new start.
  await waitFor("the crash watcher to end", async () => (await watchersOf(first.pid)).length === 0, { timeout: 20000 });
  assert.equal(await exists(path.join(home.dataDir, "crash.log")), false);

  // A second start (at login, with consent) finds the consent recorded for this device and key.
  const before = (await home.log()).length;
  start(["--autostart"]);
  await waitFor("the second start to share", async () => (await home.log()).slice(before).includes("sdk: starting -> sharing "),
    { timeout: 120000, describe: async () => (await home.log()).slice(before).join("\n") });
  assert.equal((await servers.consents()).length, 1);
  assert.ok(!(await home.log()).slice(before).includes("sdk: consent recorded"));
});

test("sharing_backoff: a service that stops sharing is started again by the next attempt of the back-off", async (t) => {
  const { home, start, shared } = await setUp(t);
  await home.writeConsent();
  start(["--autostart"]);
  await home.waitForLog(OWNER_START, 120000);

  // The library's service stops sharing (as after a network loss): the 30 s check sees it, and the first
  // attempt of the back-off (1 min at 80-120 % after the last one) starts it again.
  const port = await readFile(path.join(shared, "sdk", "corvane_data", "corvane_server_port_cpp.txt"), "utf8");
  const stopped = await fetch(`http://127.0.0.1:${port}/stop`, { method: "POST" });
  assert.equal(stopped.status, 200);
  await home.waitForLog([...OWNER_START, "sdk: sharing -> waiting ", "sdk: not sharing, start attempt 1 (backoff)",
    "sdk: start (new=true)", "sdk: waiting -> sharing "], 150000);
});

test("sharing_restart: a local service that stops answering is started again after the third failed status check", async (t) => {
  const { home, start, shared, ownerFile } = await setUp(t);
  await home.writeConsent();
  const app = start(["--autostart"]);
  await home.waitForLog(OWNER_START, 120000);

  // The stand-in service holds every /status request without an answer from now on; a service started again
  // answers. Each check waits out the request's 10 s limit and the checks come 30 s apart, so the third
  // failure comes about two minutes later.
  const portFile = path.join(shared, "sdk", "corvane_data", "corvane_server_port_cpp.txt");
  const port = await readFile(portFile, "utf8");
  const before = (await home.log()).length;
  const silenced = await fetch(`http://127.0.0.1:${port}/standin/status?answer=silent`, { method: "POST" });
  assert.equal(silenced.status, 200);

  const failed = (n) => new RegExp(`^sdk: status failed \\(${n}\\): /status: .+`);
  const RESTART = [
    failed(1), failed(2), failed(3),
    "sdk: local service stopped answering, starting it again",
    'sdk: initialized, native Some("2.4.0")',
    /^sdk: domain switch [yn]$/,
    "sdk: start (new=true)",
    "sdk: starting -> sharing ",
  ];
  await home.waitForLog([...OWNER_START, ...RESTART], 240000);

  // Exactly these lines: no restart before the third failure, the consent is not recorded again, and the
  // fresh service accepted the start (a service left running would have answered "already running").
  const lines = (await home.log()).slice(before).filter((line) => line.startsWith("sdk: "));
  assert.equal(lines.length, RESTART.length, lines.join("\n"));
  RESTART.forEach((expected, i) =>
    expected instanceof RegExp ? assert.match(lines[i], expected) : assert.equal(lines[i], expected));

  const restarted = await readFile(portFile, "utf8");
  assert.deepEqual(await (await fetch(`http://127.0.0.1:${restarted}/status`)).json(), { current_status: 1 });
  const owner = JSON.parse(await readFile(ownerFile, "utf8"));
  assert.equal(owner.pid, app.pid, "the application stays the owner through the restart");
});

// The tests' program as the sharing owner under a file name of its own: the watcher starts nothing while another
// process of the same name runs, and other tests on this machine run the program under its usual name. `ask`
// posts to a route that only the stand-in library's service has.
async function ownerOfItsOwnName(t, name) {
  const { home, start, shared } = await setUp(t);
  await home.writeConsent();
  const program = path.join(home.root, `${name}-${process.pid}`);
  await copyFile(STANDINS, program);
  await chmod(program, 0o755);
  const app = start(["--autostart"], program);
  await home.waitForLog(OWNER_START, 120000);
  const ask = async (route) => {
    const port = await readFile(path.join(shared, "sdk", "corvane_data", "corvane_server_port_cpp.txt"), "utf8");
    await fetch(`http://127.0.0.1:${port}${route}`, { method: "POST" }).catch(() => null);
  };
  return { home, app, ask };
}

test("sharing_fatal: the library's own fatal exit in the owner leaves the watcher's entry and a replacement", async (t) => {
  const { home, app, ask } = await ownerOfItsOwnName(t, "dayglass-fatal");
  await waitFor("the owner's crash watcher", async () => (await watchersOf(app.pid)).length === 1);

  // The library ends the process with its exit code 2 and runs nothing of the program's on the way out.
  await ask("/standin/fatal");
  assert.deepEqual(await app.exit(20000), { code: 2, signal: null });

  // The watcher's entry: the code when it could still read the ended process's status, else "?".
  const log = await waitFor("the watcher's entry", () => readFile(path.join(home.dataDir, "crash.log"), "utf8")
    .catch(() => null), { timeout: 30000 });
  assert.match(log, new RegExp(`^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\dZ \\(\\d+\\) v0\\.3\\.1 unexpected exit \\(code ` +
    `(0x2|\\?)\\) of pid ${app.pid}, seen by the watcher: .+\\nrestarting hidden\\n---\\n$`));
  const replacement = await waitFor("the replacement's start line", async () => {
    const starts = (await home.log()).map((line) => /^start v\S+ pid (\d+) args \[(.*)\]$/.exec(line)).filter(Boolean);
    return starts.length > 1 && starts[1];
  }, { timeout: 60000 });
  assert.equal(replacement[2], `"--autostart", "--restarted", "--relaunch-after=${app.pid}"`);
  // Ended in order, so that its own watcher, once it has one, starts nothing.
  process.kill(Number(replacement[1]), "SIGTERM");
  await waitFor("the replacement to end", () => {
    try {
      process.kill(Number(replacement[1]), 0);
      return false;
    } catch {
      return true;
    }
  }, { timeout: 30000 });
});

test("sharing_exit: the library's own exit(2) in the owner is logged with frames that name the library", async (t) => {
  const { home, app, ask } = await ownerOfItsOwnName(t, "dayglass-exit");
  try {
    // The library's service thread calls exit(2): the exit watch writes its entry with that thread's stack.
    await ask("/standin/exit");
    assert.deepEqual(await app.exit(20000), { code: 2, signal: null });

    const entry = await waitFor("the exit watch's entry with its stack", async () => {
      const log = await readFile(path.join(home.dataDir, "crash.log"), "utf8").catch(() => "");
      return log.split("\n---\n").find((e) => / unexpected exit \(code 2\) in thread '/.test(e) && e.includes("stack:\n"));
    }, { timeout: 30000 });
    const stack = entry.slice(entry.indexOf("stack:\n") + 7).split("\n").filter(Boolean);
    assert.ok(stack.every((line) => /^ {2}[ \d]\d: (\S+\+0x[0-9a-f]+|0x[0-9a-f]+)$/.test(line)), entry);
    assert.ok(stack.some((line) => /: libcorvane\.so\+0x[0-9a-f]+$/.test(line)), entry);
    assert.ok(!stack.some((line) => /: \d+\+0x/.test(line)), `no frame is named by a descriptor number:\n${entry}`);
    await waitFor("the replacement's start line", async () =>
      (await home.log()).filter((line) => /^start v\S+ pid \d+ args /.test(line)).length > 1, { timeout: 60000 });
  } finally {
    // The replacement the exit watch started, ended in order so that its own watcher starts nothing.
    const replacements = [];
    for (const line of await home.log()) {
      const [, pid] = /^start v\S+ pid (\d+) args /.exec(line) ?? [];
      if (pid && Number(pid) !== app.pid) replacements.push(Number(pid));
    }
    for (const pid of replacements) {
      try {
        process.kill(pid, "SIGTERM");
      } catch {
        // already ended
      }
    }
    await waitFor("the replacements to end", () => replacements.every((pid) => {
      try {
        process.kill(pid, 0);
        return false;
      } catch {
        return true;
      }
    }), { timeout: 30000 });
  }
});
