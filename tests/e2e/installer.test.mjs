// The installer built as a release makes it, in a private desktop and a fresh home whose path holds spaces and
// non-ASCII letters: install, start from the link with the tray icon, installing again over the running
// program (which saves what it counted), the uninstall program with its report and farewell page, and damaged
// installers that change nothing. Run one case per desktop through ctest (tests/e2e/CMakeLists.txt).
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { once } from "node:events";
import { chmod, chown, mkdir, readFile, readdir, lstat, readlink, stat, writeFile } from "node:fs/promises";
import path from "node:path";
import { test } from "node:test";
import {
  Home, Process, TICK_MS, TrayHost, activate, delay, run, running, waitFor, waitForWindow, within,
} from "./support.mjs";

const RECIPE = JSON.parse(await readFile(process.env.DAYGLASS_INSTALLER_RECIPE ?? "", "utf8"));
const VERSION = "0.3.1";
const KEY = "Software\\Kelvra\\app.kelvra.dayglass";

// A fresh home and a tray host; every Dayglass started from the installed program is ended at the end.
async function setUp(t) {
  const home = await Home.create("dayglass home Zoë ü-");
  const host = await TrayHost.start();
  const installed = installedPaths(home);
  t.after(async () => {
    for (const pid of await running(installed.program)) process.kill(pid, "SIGTERM");
    await waitFor("the installed program to end", async () => (await running(installed.program)).length === 0,
      { timeout: 30000 });
    await host.stop();
    await home.remove();
  });
  return { home, host, installed };
}

function installedPaths(home) {
  const program = path.join(home.root, ".local", "lib", "dayglass");
  return {
    folder: program,
    program: path.join(program, "dayglass"),
    uninstall: path.join(program, "uninstall"),
    link: path.join(home.root, ".local", "bin", "dayglass"),
    desktopEntry: path.join(home.data, "applications", "dayglass.desktop"),
    icon: path.join(home.data, "icons", "hicolor", "48x48", "apps", "dayglass.png"),
    svg: path.join(home.data, "icons", "hicolor", "scalable", "apps", "dayglass.svg"),
    autostart: path.join(home.config, "autostart", "Dayglass.desktop"),
    registry: path.join(home.config, "kelvra", "registry.json"),
  };
}

// Makes an installer as the release target does, into `dir`; signed with a throw-away key when asked.
async function makeInstaller(dir, { campaign, sign = false } = {}) {
  const args = ["--out-dir", dir, ...RECIPE.args];
  if (campaign) args.push("--campaign", campaign);
  let publicKey = null;
  if (sign) {
    publicKey = path.join(dir, "test.pub");
    const secret = path.join(dir, "test.key");
    await run(RECIPE.signTool, ["generate", publicKey, secret]);
    args.push("--sign-tool", RECIPE.signTool, "--secret-key", secret);
  }
  const { stdout } = await run(RECIPE.script, args, { maxBuffer: 1 << 20, timeout: 180000 });
  return { file: stdout.trim().split("\n").pop(), publicKey };
}

// Runs a program to its end; gives its exit code and output (a failure is not thrown).
async function runToEnd(program, args, env, timeout = 60000) {
  const p = new Process(program, args, env);
  const { code } = await p.exit(timeout);
  return { code, output: p.output };
}

async function exists(file) {
  return lstat(file).then(() => true, () => false);
}

// Processes that run `program`, found through /proc as the installer finds them.
async function registry(installed) {
  return JSON.parse(await readFile(installed.registry, "utf8").catch(() => "{}"));
}

// Every file and folder below the home with its size and change time, to compare a home before and after.
// The temporary folder's own time is left out: the installer keeps its archive there while checking it.
async function snapshot(home) {
  const entries = [];
  async function walk(dir) {
    for (const name of (await readdir(dir)).sort()) {
      const file = path.join(dir, name);
      const info = await lstat(file);
      const time = file === home.tmp ? "" : info.mtimeMs;
      entries.push(`${path.relative(home.root, file)} ${info.size} ${time} ${info.mode}`);
      if (info.isDirectory()) await walk(file);
    }
  }
  await walk(home.root);
  return entries;
}

// The start lines of app.log, in order.
async function starts(home) {
  return (await home.log()).filter((line) => line.startsWith("start v"));
}

test("installer_install: installs, starts from the link, and installs again over the running program", async (t) => {
  const { home, host, installed } = await setUp(t);
  const { file, publicKey } = await makeInstaller(home.tmp, { campaign: "c-abc123-spring", sign: true });
  const name = `Dayglass-${VERSION}-setup (c-abc123-spring).run`;
  assert.equal(path.basename(file), name);
  const verified = await run(RECIPE.signTool, ["verify", publicKey, file]);
  assert.ok(verified.stdout.includes(`trusted comment: version:${VERSION} file:${name}`), verified.stdout);

  const began = process.hrtime.bigint();
  const quiet = await runToEnd(file, ["/S"], home.env);
  const ms = Number(process.hrtime.bigint() - began) / 1e6;
  const mib = (await stat(file)).size / 1048576;
  console.log(`installer size: ${mib.toFixed(2)} MiB; install time: ${ms.toFixed(0)} ms`);
  assert.equal(quiet.code, 0, quiet.output);
  assert.equal(quiet.output, "", "a quiet install prints nothing");

  for (const part of [installed.program, installed.uninstall, installed.icon, installed.svg]) {
    assert.ok(await exists(part), part);
  }
  assert.equal(await readlink(installed.link), installed.program);
  await run("desktop-file-validate", [installed.desktopEntry]);
  assert.match(await readFile(installed.desktopEntry, "utf8"), new RegExp(`^Exec="${installed.program}"$`, "m"));
  assert.equal((await registry(installed))[KEY].InstallerName, name);
  assert.deepEqual(await running(installed.program), [], "a quiet install without /R starts nothing");

  // Started from the link, it shows its tray icon.
  const first = new Process(installed.link, [], home.env);
  await home.waitForLog([`start v${VERSION} pid ${first.pid} args []`, "ready", "tray icon added",
    "main window created"]);
  await host.item();
  assert.ok((await running(installed.program)).includes(first.pid));

  // An interactive install over it: the running program ends through its orderly exit, the new one starts
  // once, without arguments.
  const again = await runToEnd(file, [], home.env);
  assert.equal(again.code, 0, again.output);
  assert.match(again.output, /Closed the running Dayglass\./);
  assert.deepEqual(await first.exit(), { code: 0, signal: null });
  const [, second] = await waitFor("a second start", async () => {
    const lines = await starts(home);
    return lines.length === 2 && lines;
  }, { timeout: 60000 });
  assert.match(second, /^start v0\.3\.1 pid \d+ args \[\]$/);
  await waitFor("the new program's tray icon",
    () => host.lines.filter((l) => l.startsWith("registered ")).length === 2, { timeout: 60000 });

  // As the updater runs it: quiet, started again with the arguments after /ARGS.
  const update = await runToEnd(file, ["/S", "/R", "/ARGS", "--autostart", "--updated"], home.env);
  assert.equal(update.code, 0, update.output);
  const third = await waitFor("a third start", async () => (await starts(home))[2], { timeout: 60000 });
  assert.match(third, /^start v0\.3\.1 pid \d+ args \["--autostart", "--updated"\]$/);
  const pidOf = (line) => Number(line.split(" ")[3]);
  await waitFor("the updated program to run instead of the second", async () => {
    const now = await running(installed.program);
    return now.includes(pidOf(third)) && !now.includes(pidOf(second));
  }, { timeout: 60000 });
});

test("installer_keeps_seconds: installing over a program that is counting loses none of today's seconds", async (t) => {
  const { home, installed } = await setUp(t);
  const { file } = await makeInstaller(home.tmp);
  const first = await runToEnd(file, ["/S"], home.env);
  assert.equal(first.code, 0, first.output);
  await home.writeConsent();
  const xterm = new Process("xterm", [], home.env);
  t.after(() => xterm.stop());
  await activate(await waitForWindow({ pid: xterm.pid }));
  const app = new Process(installed.link, ["--autostart"], home.env);

  const saved = await waitFor("the first save of today's file", async () => {
    const day = await home.day();
    return day?.apps?.xterm && day;
  }, { timeout: 60000 });
  // The next save would come only about a minute later; one more tick is counted in memory meanwhile.
  await delay(TICK_MS + 500);
  const again = await runToEnd(file, ["/S"], home.env);
  assert.equal(again.code, 0, again.output);
  assert.deepEqual(await app.exit(), { code: 0, signal: null });
  const last = await home.day();
  assert.ok(last.apps.xterm.secs > saved.apps.xterm.secs, JSON.stringify({ saved, last }));
});

test("installer_uninstall: the uninstaller reports, removes all but the data, opens the farewell page", async (t) => {
  const { home, installed } = await setUp(t);
  const { file } = await makeInstaller(home.tmp);
  const installedOk = await runToEnd(file, ["/S"], home.env);
  assert.equal(installedOk.code, 0, installedOk.output);

  // A stand-in browser: the desktop's handler of https addresses records what it is asked to open.
  const opened = path.join(home.root, "opened.txt");
  const recorder = path.join(home.root, "browser stand-in.sh");
  await writeFile(recorder, `#!/bin/sh\nprintf '%s\\n' "$1" >> "${opened}"\n`);
  await chmod(recorder, 0o755);
  await mkdir(path.join(home.data, "applications"), { recursive: true });
  await writeFile(path.join(home.data, "applications", "browser-stand-in.desktop"),
    "[Desktop Entry]\nType=Application\nName=Browser stand-in\n" +
    `Exec="${recorder}" %u\nMimeType=x-scheme-handler/https;\n`);
  await writeFile(path.join(home.config, "mimeapps.list"),
    "[Default Applications]\nx-scheme-handler/https=browser-stand-in.desktop\n");
  const seeded = "https://dayglass.example.test/bye/?a=dayglass&v=0.3.1";
  await mkdir(path.dirname(installed.registry), { recursive: true });
  const values = await registry(installed);
  values[KEY].ByeUrl = seeded;
  await writeFile(installed.registry, JSON.stringify(values, null, 2));
  await mkdir(path.dirname(installed.autostart), { recursive: true });
  await writeFile(installed.autostart,
    `[Desktop Entry]\nType=Application\nName=Dayglass\nExec="${installed.program}" --autostart\n`);

  const app = new Process(installed.link, [], home.env);
  await home.waitForLog(["ready"]);

  const removed = await runToEnd(installed.uninstall, [], home.env);
  assert.equal(removed.code, 0, removed.output);
  assert.match(removed.output, /Uninstall report done \(exit code 0\)\./);
  assert.deepEqual(await app.exit(), { code: 0, signal: null }, "the running program ends in an orderly way");
  for (const part of [installed.folder, installed.link, installed.desktopEntry, installed.icon, installed.svg,
    installed.autostart]) {
    assert.ok(!(await exists(part)), `${part} is left`);
  }
  assert.ok(await exists(path.join(home.dataDir, "app.log")), "the data folder stays");
  assert.ok(await exists(path.join(home.data, "applications", "browser-stand-in.desktop")));

  // The report may write its own farewell address; the uninstaller opens what is there, when it is https.
  const bye = (await registry(installed))[KEY]?.ByeUrl;
  if (bye?.startsWith("https://")) {
    const got = await waitFor("the browser stand-in to be asked", () => readFile(opened, "utf8").catch(() => ""));
    assert.equal(got, `${bye}\n`);
  } else {
    assert.ok(!(await exists(opened)), `only https addresses are opened, not ${bye}`);
  }
});

test("installer_tampered: a damaged or shortened installer refuses and changes nothing", async (t) => {
  const { home, installed } = await setUp(t);
  const { file, publicKey } = await makeInstaller(home.tmp, { sign: true });
  const good = await runToEnd(file, ["/S"], home.env);
  assert.equal(good.code, 0, good.output);
  const before = await snapshot(home);

  const bytes = await readFile(file);
  const flipped = Buffer.from(bytes);
  flipped[flipped.length - 4096] ^= 0x01;
  const variants = {
    "one changed byte": flipped,
    "shortened": bytes.subarray(0, bytes.length - 100000),
    "bytes appended": Buffer.concat([bytes, Buffer.from("extra")]),
  };
  const signature = await readFile(`${file}.minisig`);
  const outside = `${home.root}-tampered`;
  await mkdir(outside);
  t.after(() => run("rm", ["-rf", outside]));
  for (const [what, content] of Object.entries(variants)) {
    const copy = path.join(outside, path.basename(file));
    await writeFile(copy, content, { mode: 0o755 });
    await writeFile(`${copy}.minisig`, signature);
    const refused = await runToEnd(copy, ["/S"], home.env);
    assert.equal(refused.code, 1, `${what}: ${refused.output}`);
    assert.match(refused.output, /damaged or incomplete/, what);
    await assert.rejects(run(RECIPE.signTool, ["verify", publicKey, copy]), `${what}: the signature holds`);
  }
  assert.deepEqual(await snapshot(home), before);
  assert.ok(await exists(installed.program));
});

// A home whose path holds a line feed, a tab and a carriage return: the desktop entry stays valid and its Exec
// names the program. "--help" answers before anything is unpacked or created.
test("installer_odd_path: a path with a line feed installs a valid desktop entry; --help changes nothing", async (t) => {
  const home = await Home.create("dayglass\nline\ttab\rcr-");
  t.after(() => home.remove());
  const installed = installedPaths(home);
  await makeInstaller(home.tmp);
  const file = path.join(home.tmp, `Dayglass-${VERSION}-setup.run`);  // its printed path spans lines

  const before = await snapshot(home);
  const help = await runToEnd("/bin/sh", [file, "--help"], home.env);
  assert.equal(help.code, 0, help.output);
  assert.match(help.output, /^Usage: sh Dayglass-0\.3\.1-setup\.run \[\/S\] \[\/R\] \[\/ARGS <arguments>\.\.\.\]$/m);
  assert.match(help.output, /Dayglass is started at the end, unless \/S is given without \/R\./);
  assert.deepEqual(await snapshot(home), before, "--help unpacks and creates nothing");

  const quiet = await runToEnd(file, ["/S"], home.env);
  assert.equal(quiet.code, 0, quiet.output);
  await run("desktop-file-validate", [installed.desktopEntry]);
  const escaped = installed.program.replaceAll("\n", "\\n").replaceAll("\t", "\\t").replaceAll("\r", "\\r");
  const exec = (await readFile(installed.desktopEntry, "utf8")).split("\n").filter((l) => l.startsWith("Exec="));
  assert.deepEqual(exec, [`Exec="${escaped}"`]);
});

// An install killed while it unpacks leaves its archive and unpacked copy; the next install removes them, and
// only them.
test("installer_leftovers: what a killed install left is gone after the next install", async (t) => {
  const { home, installed } = await setUp(t);
  const { file } = await makeInstaller(home.tmp);
  const lib = path.dirname(installed.folder);

  // xz that says when it runs and then never ends: the install is caught while unpacking.
  const stubs = path.join(home.root, "stub bin");
  const ready = path.join(home.root, "unpacking");
  await mkdir(stubs);
  await writeFile(path.join(stubs, "xz"), `#!/bin/sh\n: > "${ready}"\nexec sleep 600\n`, { mode: 0o755 });
  const killed = spawn(file, ["/S"], { env: { ...home.env, PATH: `${stubs}:${process.env.PATH}` },
    detached: true, stdio: "ignore" });
  t.after(() => { try { process.kill(-killed.pid, "SIGKILL"); } catch { /* already gone */ } });
  await waitFor("the install to unpack", () => exists(ready), { timeout: 30000 });
  process.kill(-killed.pid, "SIGKILL");
  await once(killed, "exit");

  const leftovers = async () => [
    ...(await readdir(lib)).filter((n) => n.startsWith(".dayglass-setup.")).map((n) => path.join(lib, n)),
    ...(await readdir(home.tmp)).filter((n) => /^dayglass-setup\.[A-Za-z0-9]{6}$/.test(n))
      .map((n) => path.join(home.tmp, n)),
  ];
  const left = await leftovers();
  assert.equal(left.length, 2, `an unpacked copy and an archive: ${left}`);
  // Another user's file of the same name in a shared temporary folder is not ours to remove.
  const theirs = path.join(home.tmp, "dayglass-setup.Theirs");
  if (process.getuid() === 0) {
    await writeFile(theirs, "theirs");
    await chown(theirs, 65534, 65534);
  }

  const next = await runToEnd(file, ["/S"], home.env);
  assert.equal(next.code, 0, next.output);
  assert.deepEqual((await leftovers()).filter((f) => f !== theirs), []);
  if (process.getuid() === 0) assert.equal(await readFile(theirs, "utf8"), "theirs");
  assert.ok(await exists(installed.program));
});

// One installer at a time, on a lock in the user's own ~/.local/lib (also without XDG_RUNTIME_DIR): a second one
// says that it waits, and goes on once the first is done.
test("installer_lock: a second installer waits on the lock in ~/.local/lib and then installs", async (t) => {
  const { home, installed } = await setUp(t);
  const { file } = await makeInstaller(home.tmp);
  const env = { ...home.env };
  delete env.XDG_RUNTIME_DIR;
  const lock = path.join(path.dirname(installed.folder), ".dayglass-install.lock");
  await mkdir(path.dirname(lock), { recursive: true });
  const holder = spawn("flock", [lock, "-c", "echo held; read line"], { stdio: ["pipe", "pipe", "inherit"] });
  t.after(() => holder.kill());
  await within("flock's word that it holds the lock", once(holder.stdout, "data"));

  const waiting = new Process(file, [], env);
  await waitFor("the installer to say it waits", () => waiting.output.includes(
    "Waiting for another Dayglass installer or uninstall program to finish..."), { timeout: 30000 });
  assert.ok(!(await exists(installed.folder)), "nothing is installed while the lock is held");
  holder.stdin.end("\n");
  assert.deepEqual(await waiting.exit(60000), { code: 0, signal: null }, waiting.output);
  assert.ok(await exists(installed.program));
});
