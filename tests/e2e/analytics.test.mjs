// Product analytics of the built program (the tests' program, whose service values come from the
// environment) against an ingest stand-in on 127.0.0.1: the start report of a first run, the consent events,
// the exit report, the installer campaign, the unclean-shutdown flag after a kill, a logged crash, and the
// uninstall report. Run one case per desktop
// through ctest (tests/e2e/CMakeLists.txt names them by the text before the colon).
import assert from "node:assert/strict";
import { mkdir, readFile, writeFile } from "node:fs/promises";
import path from "node:path";
import { test } from "node:test";
import {
  ANALYTICS_KEY as KEY, Home, IngestStandIn, Process, TITLE, TrayHost, activate, pressKey, waitFor, waitForDrawn, waitForWindow,
} from "./support.mjs";

const STANDINS = process.env.DAYGLASS_STANDINS;
async function setUp(t) {
  const home = await Home.create();
  const host = await TrayHost.start();
  const ingest = await IngestStandIn.start();
  const processes = [host.process];
  t.after(async () => {
    for (const p of processes) await p.stop();
    ingest.close();
    await home.remove();
  });
  const launch = (args = []) => {
    const env = { ...home.env, DAYGLASS_ANALYTICS_KEY: KEY, DAYGLASS_ANALYTICS_HOST: `${ingest.url}/` };
    const app = new Process(STANDINS, args, env);
    processes.push(app);
    return app;
  };
  return { home, ingest, launch };
}

const exists = (file) => readFile(file).then(() => true, () => false);

test("analytics_first_run: start report, consent events and the exit report reach the ingest service", async (t) => {
  const { home, ingest, launch } = await setUp(t);
  const app = launch();

  const firstRun = await ingest.event("app_first_run");
  const started = await ingest.event("app_started");
  assert.ok(ingest.events.indexOf(firstRun) < ingest.events.indexOf(started), "app_first_run comes first");
  const installId = (await readFile(path.join(home.dataDir, "install-id"), "utf8"));
  assert.equal(firstRun.distinct_id, installId);
  assert.match(firstRun.timestamp, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  assert.match(firstRun.uuid, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.deepEqual(Object.keys(firstRun), ["distinct_id", "event", "properties", "timestamp", "uuid"]);
  const first = firstRun.properties;
  assert.equal(first.existing_install, false);
  assert.equal(first.installer_name, null);
  assert.equal(first.has_campaign, false);
  assert.equal(first.other_kelvra_apps, 0);
  assert.equal(first.$set_once.first_app_id, "dayglass");
  assert.equal(first.$set_once.first_app_version, "0.3.1");
  // Super properties travel with every event.
  assert.equal(first.$os, "Linux");
  assert.equal(first.$lib, "kelvra-linux");
  assert.equal(first.app_id, "dayglass");
  assert.equal(first.launched_from_autostart, false);
  assert.equal(typeof first.machine_id, "string");
  assert.equal(first.ui_language, "en");

  const s = started.properties;
  assert.equal(s.previous_shutdown_clean, true);
  assert.equal(s.consented, false);
  assert.equal(s.restarted, false);
  assert.equal(s.crash_loop, false);
  assert.equal(s.days_since_install, 0);
  assert.equal(s.updated_from, null);
  assert.equal(typeof s.system_uptime_h, "number");
  assert.deepEqual(Object.keys(s.$set).sort(), ["app_version", "consented", "machine_id", "system_language", "ui_language"]);
  assert.equal(ingest.requests[0].url, "/batch/");
  assert.equal(ingest.requests[0].agent, "kelvra-linux/0.3.1");

  // The consent screen reports itself; agreeing reports how long it was on screen.
  const window = await waitForWindow({ title: TITLE });
  await waitForDrawn(window);
  await ingest.event("consent_shown");
  await activate(window);
  await pressKey("Return");
  const accepted = await ingest.event("consent_accepted");
  assert.equal(typeof accepted.properties.seconds_on_screen, "number");
  assert.deepEqual(accepted.properties.$set, { consented: true });

  app.child.kill("SIGTERM");
  assert.deepEqual(await app.exit(), { code: 0, signal: null });
  const exited = ingest.named("app_exited");
  assert.equal(exited.length, 1, "app_exited is delivered before the process ends");
  assert.equal(typeof exited[0].properties.uptime_min, "number");
  assert.equal(await exists(path.join(home.dataDir, "running.marker")), false);

  const log = await home.log();
  assert.ok(log.includes(`analytics: on, install ${installId}`), log.join("\n"));
  const raw = await readFile(path.join(home.dataDir, "app.log"), "utf8");
  assert.ok(!raw.includes(KEY), "the project key never reaches app.log");
  const state = await home.json("analytics-state.json");
  assert.deepEqual(Object.keys(state), ["installed_at", "app_version", "last_daily", "installer_name", "campaign",
    "crash_log_len", "hang_log_len", "autostart_state", "device_id_sent", "identified_web"]);
});

const SUBKEY = "Software\\Kelvra\\app.kelvra.dayglass";

async function writeInstallerName(home, name) {
  await mkdir(path.join(home.config, "kelvra"), { recursive: true });
  await writeFile(path.join(home.config, "kelvra", "registry.json"), JSON.stringify({ [SUBKEY]: { InstallerName: name } }));
}

test("analytics_restart: campaign, a kill -9, a crash entry and a new installer at the next start", async (t) => {
  const { home, ingest, launch } = await setUp(t);
  await home.writeConsent();
  await writeInstallerName(home, "Dayglass-Setup (C-ABC123XYZ-spring).exe");
  const first = launch(["--autostart"]);
  const firstStart = await ingest.event("app_started");
  assert.equal(firstStart.properties.previous_shutdown_clean, true);
  assert.equal(firstStart.properties.consented, true);
  assert.equal(firstStart.properties.launched_from_autostart, true);
  assert.equal(firstStart.properties.install_token, "abc123xyz");
  assert.equal(firstStart.properties.install_campaign, "spring");
  const firstRun = await ingest.event("app_first_run");
  assert.equal(firstRun.properties.has_campaign, true);
  assert.equal(firstRun.properties.installer_name, "Dayglass-Setup (C-ABC123XYZ-spring).exe");
  const identify = await ingest.event("$identify");
  assert.equal(identify.properties.$anon_distinct_id, "web-abc123xyz");
  assert.equal(ingest.named("installer_run").length, 0, "a first run is no installer run");
  assert.ok(await exists(path.join(home.dataDir, "running.marker")));
  first.child.kill("SIGKILL");
  await first.exit();

  // Meanwhile a crash was logged and a newer installer without a campaign ran.
  await writeFile(path.join(home.dataDir, "crash.log"),
    "2026-12-14 10:00:00Z (1797242400) v0.3.1 panic in thread 'main' at src/a.cpp:1: boom\nrestarting hidden\n" +
    "stack:\n   0: dayglass+0x10\nbacktrace:\n---\n");
  await writeInstallerName(home, "Dayglass-Setup-0.3.2.exe");
  const second = launch(["--autostart"]);
  const again = await ingest.event("app_started", (e) => e.properties.previous_shutdown_clean === false);
  assert.equal(again.distinct_id, firstStart.distinct_id);
  assert.equal(again.properties.install_token, "abc123xyz", "an earlier campaign stays");
  const installer = await ingest.event("installer_run");
  assert.deepEqual([installer.properties.installer_name, installer.properties.campaign_token],
    ["Dayglass-Setup-0.3.2.exe", null]);
  const crash = await ingest.event("crash_detected");
  assert.equal(crash.properties.kind, "panic");
  assert.equal(crash.properties.message, "boom");
  assert.equal(crash.properties.stack, "0: dayglass+0x10");
  assert.equal(ingest.named("app_first_run").length, 1, "only the first start of the install is a first run");
  assert.equal(ingest.named("$identify").length, 1, "a campaign is linked once");
  second.child.kill("SIGTERM");
  assert.deepEqual(await second.exit(), { code: 0, signal: null });
  assert.equal(ingest.named("crash_detected").length, 1);
});

test("analytics_uninstall: the uninstall report leaves ByeUrl and delivers uninstall_started within 3 s", async (t) => {
  const { home, ingest, launch } = await setUp(t);
  // An install that ran once: its identity and state are in the data folder.
  const app = launch(["--autostart"]);
  await ingest.event("app_started");
  app.child.kill("SIGTERM");
  await app.exit();
  const installId = await readFile(path.join(home.dataDir, "install-id"), "utf8");

  const began = Date.now();
  const report = launch(["--report-uninstall"]);
  assert.deepEqual(await report.exit(5000), { code: 0, signal: null }, report.output);
  assert.ok(Date.now() - began < 3500, `the report took ${Date.now() - began} ms`);

  const bye = await ingest.event("uninstall_started", () => true, 1000);
  assert.equal(bye.distinct_id, installId);
  assert.equal(bye.properties.silent, false);
  assert.equal(bye.properties.reinstall, false);
  assert.equal(bye.properties.consented, false);
  assert.equal(bye.properties.had_install_id, true);
  assert.equal(bye.properties.days_since_install, 0);
  assert.equal(bye.properties.$set.uninstalled, true);

  const registry = JSON.parse(await readFile(path.join(home.config, "kelvra", "registry.json"), "utf8"));
  const byeUrl = registry["Software\\Kelvra\\app.kelvra.dayglass"].ByeUrl;
  assert.ok(byeUrl.endsWith(`/bye/?a=dayglass&v=0.3.1&i=${installId}`), byeUrl);
});
