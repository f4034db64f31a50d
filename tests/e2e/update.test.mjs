// Self-update from start to end: the tests' program installed by its installer as this version, and an update
// server of the test's own on 127.0.0.1 over https (a certificate authority made for this run and trusted only
// by the program under test) that offers the next version with its own signed installer. Without any input the
// program checks, downloads, verifies, waits until the user is idle, installs, and the next version starts.
import assert from "node:assert/strict";
import { once } from "node:events";
import { mkdir, readFile, rm, writeFile } from "node:fs/promises";
import https from "node:https";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";
import { ANALYTICS_KEY, Home, IngestStandIn, Process, TrayHost, run, running, waitFor } from "./support.mjs";

const RECIPE = JSON.parse(await readFile(process.env.DAYGLASS_INSTALLER_RECIPE ?? "", "utf8"));
const STANDINS = process.env.DAYGLASS_STANDINS;
const STANDINS_NEXT = process.env.DAYGLASS_STANDINS_NEXT;
const MAKE_TEST_CA = path.resolve(path.dirname(new URL(import.meta.url).pathname), "..", "support", "make-test-ca");
const VERSION = "0.3.1";
const NEXT = "0.3.2";
// The staging channel checks first after 48-72 s; the user counts as idle after 90 s without input.
const UPDATE_TIMEOUT = 200000;

// Makes an installer of `program` as `version`, signed with the secret key `secret`; `extra` are more
// arguments of make-installer (--campaign, --rollback).
async function makeInstaller(dir, program, version, secret, extra = []) {
  const args = ["--out-dir", dir];
  for (let i = 0; i < RECIPE.args.length; i++) {
    const arg = RECIPE.args[i];
    if (arg === "--version" || arg === "--program") {
      args.push(arg, arg === "--version" ? version : program);
      i++;
    } else {
      args.push(arg);
    }
  }
  args.push("--sign-tool", RECIPE.signTool, "--secret-key", secret, ...extra);
  const { stdout } = await run(RECIPE.script, args, { maxBuffer: 1 << 20, timeout: 180000 });
  return stdout.trim().split("\n").pop();
}

async function keyPair(dir, name) {
  const pub = path.join(dir, `${name}.pub`);
  const secret = path.join(dir, `${name}.key`);
  await run(RECIPE.signTool, ["generate", pub, secret]);
  return { pub, secret, base64: (await readFile(pub)).toString("base64") };
}

// The update server: the staging manifest offering `version` and the installer it names, with `manifest`'s
// members added; remembers the requests.
async function startUpdateServer(ca, installer, { signedWith, version = NEXT, manifest = {} } = {}) {
  const requests = [];
  const installerBytes = await readFile(installer);
  const signature = await readFile(signedWith ?? `${installer}.minisig`);
  const server = https.createServer({
    key: await readFile(path.join(ca, "server.key")),
    cert: await readFile(path.join(ca, "server.pem")),
  }, (request, response) => {
    requests.push({ url: request.url, updateId: request.headers["x-kelvra-update-id"] });
    const base = `https://127.0.0.1:${server.address().port}`;
    if (request.url.startsWith("/dayglass/staging/latest.json")) {
      response.setHeader("content-type", "application/json");
      response.end(JSON.stringify({
        ...manifest,
        version,
        url: `${base}/${encodeURIComponent(path.basename(installer))}`,
        signature: signature.toString("base64"),
      }));
    } else if (decodeURIComponent(request.url) === `/${path.basename(installer)}`) {
      response.end(installerBytes);
    } else {
      response.statusCode = 404;
      response.end();
    }
  });
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  return { server, requests, url: `https://127.0.0.1:${server.address().port}` };
}

// This version installed for a fresh home with consent, an update server offering the next one, and the
// environment that points the tests' program at it. `rollback`: the next version is installed instead and
// this one is offered with a manifest that asks for a rollback; "signed" makes its signature allow it.
async function setUp(t, { signer, campaign, rollback } = {}) {
  const home = await Home.create("dayglass update ");
  const host = await TrayHost.start();
  const program = path.join(home.root, ".local", "lib", "dayglass", "dayglass");
  const ingest = await IngestStandIn.start();
  let server;
  t.after(async () => {
    for (const pid of await running(program)) process.kill(pid, "SIGTERM");
    await waitFor("the installed program to end", async () => (await running(program)).length === 0,
      { timeout: 30000 });
    server?.server.close();
    ingest.close();
    await host.stop();
    await home.remove();
  });

  const ca = path.join(home.tmp, "ca");
  await run(MAKE_TEST_CA, [ca]);
  const release = await keyPair(home.tmp, "release");
  let current;
  let next;
  if (rollback) {
    current = await makeInstaller(path.join(home.tmp, "current"), STANDINS_NEXT, NEXT, release.secret);
    next = await makeInstaller(path.join(home.tmp, "next"), STANDINS, VERSION, release.secret,
      rollback === "signed" ? ["--rollback"] : []);
  } else {
    current = await makeInstaller(path.join(home.tmp, "current"), STANDINS, VERSION, release.secret);
    next = await makeInstaller(path.join(home.tmp, "next"), STANDINS_NEXT, NEXT, release.secret,
      campaign ? ["--campaign", campaign] : []);
  }
  let signedWith;
  if (signer === "stranger") {
    const stranger = await keyPair(home.tmp, "stranger");
    await run(RECIPE.signTool, ["sign", stranger.secret, next, `version:${NEXT} file:${path.basename(next)}`]);
    signedWith = `${next}.minisig`;
  }
  server = await startUpdateServer(ca, next, rollback
    ? { version: VERSION, manifest: { rollback: true } }
    : { signedWith });

  const env = {
    ...home.env,
    DAYGLASS_UPDATE_PRIMARY_URL: "https://127.0.0.1:1",
    DAYGLASS_UPDATE_PUBLIC_KEY_1: release.base64,
    DAYGLASS_UPDATE_CA_FILE: path.join(ca, "ca.pem"),
    KELVRA_UPDATE_CHANNEL: "Staging ",
    KELVRA_UPDATE_ENDPOINT: `${server.url}/`,
    DAYGLASS_ANALYTICS_KEY: ANALYTICS_KEY,
    DAYGLASS_ANALYTICS_HOST: `${ingest.url}/`,
  };
  const installed = new Process(current, ["/S"], env);
  assert.deepEqual(await installed.exit(60000), { code: 0, signal: null }, installed.output);
  await home.writeConsent();
  return { home, env, server, program, ingest };
}

// Waits for a line of the program's stderr.log, where the installer that the updater starts says what it
// started (once the started program has run for a moment).
async function waitForInstallerLine(home, pattern) {
  const file = path.join(home.dataDir, "stderr.log");
  return waitFor(`stderr.log line ${pattern}`, async () => {
    const text = await readFile(file, "utf8").catch(() => "");
    return text.split("\n").some((line) => pattern.test(line));
  }, { timeout: 30000, describe: async () => `stderr.log:\n${await readFile(file, "utf8").catch(() => "")}` });
}

// The start lines of app.log, in order.
async function starts(home) {
  return (await home.log()).filter((line) => line.startsWith("start v"));
}

test("update_install: checks, downloads, verifies, waits for idle, installs, and the next version starts", async (t) => {
  const campaign = "c-abc123-spring";
  const { home, env, server, program, ingest } = await setUp(t, { campaign });
  const app = new Process(path.join(home.root, ".local", "bin", "dayglass"), ["--autostart"], env);
  await home.waitForLog([
    `start v${VERSION} pid ${app.pid} args ["--autostart"]`,
    /^update: channel staging, id [0-9a-f]{16}$/,
    `update: ${NEXT} available (running ${VERSION})`,
    new RegExp(`^update: ${NEXT.replaceAll(".", "\\.")} downloaded and verified \\(\\d+ KB in \\d+ s\\)$`),
    `update: installing ${NEXT} (from ${VERSION}), relaunch hidden`,
    /^start v0\.3\.2 pid \d+ args \["--autostart", "--updated"\]$/,
    `update: installed ${NEXT} (from ${VERSION})`,
  ], UPDATE_TIMEOUT);
  assert.deepEqual(await app.exit(30000), { code: 0, signal: null });

  const manifestRequest = server.requests.find((r) => r.url.startsWith("/dayglass/staging/latest.json"));
  assert.equal(manifestRequest.url, `/dayglass/staging/latest.json?v=${VERSION}`);
  assert.match(manifestRequest.updateId, /^[0-9a-f]{16}$/);
  // The new version saves its concluded state after it has said so in app.log.
  const state = await waitFor("the update state without its pending install", async () => {
    const saved = await home.json("update-state.json");
    return saved?.pending === null && saved;
  }, { timeout: 60000, describe: async () => JSON.stringify(await home.json("update-state.json")) });
  assert.equal(state.fails, 0);
  const started = await waitFor("the next version to run", async () => (await running(program)).length === 1);
  assert.ok(started);
  // The installer kept its published name, campaign marker included, and said what it started.
  const registry = JSON.parse(await readFile(path.join(home.config, "kelvra", "registry.json"), "utf8"));
  assert.equal(registry["Software\\Kelvra\\app.kelvra.dayglass"].InstallerName,
    `Dayglass-${NEXT}-setup (${campaign}).run`);
  await waitForInstallerLine(home, /^Dayglass setup: The install succeeded; the new Dayglass was started\.$/);

  const installed = await ingest.event("update_installed");
  const { from, to, channel, rollback, relaunched } = installed.properties;
  assert.deepEqual({ from, to, channel, rollback, relaunched },
    { from: VERSION, to: NEXT, channel: "staging", rollback: false, relaunched: true });
  assert.ok(installed.properties.seconds >= 0 && installed.properties.seconds < 180, JSON.stringify(installed));
});

test("update_unknown_key: a release signed with a key the program does not trust is refused at verify", async (t) => {
  const { home, env, program, ingest } = await setUp(t, { signer: "stranger" });
  const app = new Process(path.join(home.root, ".local", "bin", "dayglass"), ["--autostart"], env);
  const log = await home.waitForLog([
    `update: ${NEXT} available (running ${VERSION})`,
    /^update: verify of 0\.3\.2 failed \(signature was made with key [0-9A-F]{16}, expected key [0-9A-F]{16}\); failure 1 of 3$/,
  ], UPDATE_TIMEOUT);
  assert.ok(!log.some((line) => line.startsWith("update: installing")), log.join("\n"));
  assert.equal((await home.json("update-state.json")).fails, 1);
  assert.deepEqual(await running(program), [app.pid]);
  const failed = await ingest.event("update_failed", (event) => event.properties.stage === "verify", 90000);
  assert.equal(failed.properties.fails, 1);
  assert.equal(failed.properties.to, NEXT);
});

test("update_install_fails: an update whose install fails leaves the previous version running", async (t) => {
  const { home, env, program } = await setUp(t);
  // The desktop entry's folder is a file: the installer fails after switching the program folder and puts
  // the previous one back.
  const applications = path.join(home.data, "applications");
  await rm(applications, { recursive: true, force: true });
  await writeFile(applications, "not a folder");
  const app = new Process(path.join(home.root, ".local", "bin", "dayglass"), ["--autostart"], env);
  await home.waitForLog([
    `update: installing ${NEXT} (from ${VERSION}), relaunch hidden`,
    new RegExp(`^start v${VERSION.replaceAll(".", "\\.")} pid \\d+ args \\["--autostart", "--updated"\\]$`),
    `update: installing ${NEXT} did not finish; still ${VERSION} (failure 1 of 3)`,
  ], UPDATE_TIMEOUT);
  assert.deepEqual(await app.exit(30000), { code: 0, signal: null });
  const restarted = Number((await starts(home))[1].split(" ")[3]);
  assert.deepEqual(await running(program), [restarted], "the previous version runs again");
  const state = await home.json("update-state.json");
  assert.deepEqual({ pending: state.pending, fails: state.fails }, { pending: null, fails: 1 });
  await waitForInstallerLine(home,
    /^Dayglass setup: The install failed and was rolled back; the Dayglass installed before was started again\.$/);
});

// The temporary folder mounted noexec, as hardened systems do: the installer is started through the shell.
// Needs root for a mount namespace of the program's own.
test("update_noexec_temp: an update with a noexec temporary folder installs", async (t) => {
  if (process.getuid() !== 0) {
    t.skip("needs root for a private mount namespace (unshare -m)");
    return;
  }
  const probe = await run("unshare", ["-m", "sh", "-c", 'mount -t tmpfs -o noexec tmpfs "$0"', os.tmpdir()])
    .catch((e) => e);
  if (probe instanceof Error) {
    t.skip(`cannot mount in a private namespace here: ${probe.message.split("\n")[0]}`);
    return;
  }
  const { home, env, program } = await setUp(t);
  // A temporary folder of its own: the test's certificate authority stays readable in the home's.
  const tmp = path.join(home.root, "noexec tmp");
  await mkdir(tmp);
  const mountThenRun = 'mount -t tmpfs -o noexec,mode=1777 tmpfs "$TMPDIR" && exec "$0" "$@"';
  const app = new Process("unshare", ["-m", "sh", "-c", mountThenRun,
    path.join(home.root, ".local", "bin", "dayglass"), "--autostart"], { ...env, TMPDIR: tmp });
  await home.waitForLog([
    `update: installing ${NEXT} (from ${VERSION}), relaunch hidden`,
    /^start v0\.3\.2 pid \d+ args \["--autostart", "--updated"\]$/,
    `update: installed ${NEXT} (from ${VERSION})`,
  ], UPDATE_TIMEOUT);
  assert.deepEqual(await app.exit(30000), { code: 0, signal: null });
  const mounts = await readFile(`/proc/${(await running(program))[0]}/mounts`, "utf8");
  const mountPoint = tmp.replaceAll(" ", "\\040");  // as the kernel writes spaces there
  assert.ok(mounts.split("\n").some((line) => line.includes(` ${mountPoint} tmpfs `) && /\bnoexec\b/.test(line)),
    "the program ran with its temporary folder noexec");
});

// A release older than the running one is installed only when its signature's trusted comment allows the
// rollback; the manifest's flag alone does not do.
for (const signed of [false, true]) {
  const name = signed ? "update_rollback_signed: with the signed flag the older release installs"
    : "update_rollback_unsigned: an older release without the signed flag is refused";
  test(name, async (t) => {
    const { home, env, program } = await setUp(t, { rollback: signed ? "signed" : "manifest" });
    const app = new Process(path.join(home.root, ".local", "bin", "dayglass"), ["--autostart"], env);
    if (!signed) {
      const log = await home.waitForLog([`start v${NEXT} pid ${app.pid} args ["--autostart"]`,
        "update: checked staging, nothing to install"], UPDATE_TIMEOUT);
      assert.ok(!log.some((line) => line.includes("available")), log.join("\n"));
      assert.deepEqual(await running(program), [app.pid]);
      return;
    }
    await home.waitForLog([
      `update: ${VERSION} available (rollback) (running ${NEXT})`,
      `update: installing ${VERSION} (from ${NEXT}), relaunch hidden`,
      /^start v0\.3\.1 pid \d+ args \["--autostart", "--updated"\]$/,
      `update: installed ${VERSION} (from ${NEXT})`,
    ], UPDATE_TIMEOUT);
    assert.deepEqual(await app.exit(30000), { code: 0, signal: null });
    assert.equal((await running(program)).length, 1);
  });
}
