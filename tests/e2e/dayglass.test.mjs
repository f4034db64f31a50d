// The built program in a private desktop: first run, start at login, second launches (handed over, beside a
// stopped instance, while the instance is ending), consent through the page
// with a real X client in front, the orderly exit on SIGTERM, and the idle rule. Run one case per desktop
// through ctest (tests/e2e/CMakeLists.txt names them by the text before the colon).
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { readdir, readFile, stat } from "node:fs/promises";
import path from "node:path";
import { test } from "node:test";
import {
  ANALYTICS_KEY, DAYGLASS, IngestStandIn, Process, TICK_MS, TITLE, activate, dayTotal, delay, launch, openFromTray,
  pressKey, run, screenshot, setUp, waitFor, waitForDrawn, waitForWindow, windows,
} from "./support.mjs";

// A real X client in front: xterm (it names its process on its window, as EWMH asks).
async function frontClient(home, start, args = []) {
  const xterm = start(new Process("xterm", args, home.env));
  const id = await waitForWindow({ pid: xterm.pid });
  await activate(id);
  return id;
}

function trayDuration(secs) {
  const m = Math.floor(secs / 60) % 60;
  return secs < 3600 ? `${Math.floor(secs / 60)} min` : `${Math.floor(secs / 3600)} h ${m} min`;
}

const STANDINS = process.env.DAYGLASS_STANDINS;

const startLine = (pid, args) => `start v0.3.1 pid ${pid} args [${args.map((a) => `"${a}"`).join(", ")}]`;

test("fresh_start: a first run logs its start, adds the tray icon and shows the consent screen", async (t) => {
  const { home, host, start } = await setUp(t);
  const app = start(launch(home));

  const log = await home.waitForLog([startLine(app.pid, []), "ready", "tray icon added"]);
  assert.equal(log[0], startLine(app.pid, []), "the start line comes first");
  await host.item();
  const id = await waitForWindow({ title: TITLE });
  await waitForDrawn(id);
  await screenshot("consent-screen");
  assert.equal(await home.consent(), null);
});

test("autostart_deferred: a start at login with consent builds no window", async (t) => {
  const { home, host, start } = await setUp(t);
  await home.writeConsent();
  const app = start(launch(home, ["--autostart"]));

  await home.waitForLog([startLine(app.pid, ["--autostart"]), "ready", "tray icon added",
    "main window deferred until opened"]);
  // An absence cannot be awaited: a window built at start is shown at the latest 3 s after it is built.
  await delay(4000);
  assert.deepEqual(await windows({ title: TITLE }), []);
  assert.ok(!(await home.log()).includes("main window created"));
  assert.ok(app.running);

  // Nothing of the web engine before the window exists: no helper process, neither the engine's nor the GL
  // driver's libraries, no engine thread.
  assert.equal(await children(app.pid), "");
  assert.doesNotMatch(await readFile(`/proc/${app.pid}/maps`, "utf8"), /\/dri\/|libLLVM|libwebkit2gtk|webshell-web/);
  assert.deepEqual((await threadNames(app.pid)).filter((name) => /llvmpipe|PressureMonitor/.test(name)), []);

  // The first click on the tray icon builds the window, which then shows its page.
  await host.activate(await host.item());
  await waitForDrawn(await waitForWindow({ title: TITLE }));
  assert.notEqual(await children(app.pid), "");
});

test("xembed_tray: an XEmbed tray docks the icon without GTK, and its clicks open the menu and the window", async (t) => {
  const { home, host, start } = await setUp(t, { xembed: true });
  await home.writeConsent();
  const app = start(launch(home, ["--autostart"]));
  await home.waitForLog(["tray icon added", "main window deferred until opened"]);
  const icon = await host.icon();

  // The icon is drawn (the tray's plain background alone would be one colour), and no toolkit came with it.
  await waitFor("the icon to be drawn", async () => {
    const { stdout } = await run("import", ["-window", icon, "-depth", "8", "rgb:-"], { encoding: "buffer" });
    return new Set(Array.from({ length: stdout.length / 3 }, (_, i) => stdout.readUIntBE(i * 3, 3))).size > 2;
  });
  assert.doesNotMatch(await readFile(`/proc/${app.pid}/maps`, "utf8"), /libgtk-3|libgdk-3|libwebkit2gtk|webshell-gtk/);

  // A right click shows the menu, which brings GTK up; a left click opens the window.
  await host.click(icon, 3);
  await waitFor("the tray menu", async () => (await windows({ pid: app.pid, visible: true })).length > 0);
  assert.match(await readFile(`/proc/${app.pid}/maps`, "utf8"), /libgtk-3/);
  await pressKey("Escape");
  await waitFor("the menu to close", async () => (await windows({ pid: app.pid, visible: true })).length === 0);
  for (let attempt = 1; ; attempt++) {
    await host.click(icon, 1);
    try {
      await waitForDrawn(await waitForWindow({ title: TITLE }, 15000));
      break;
    } catch (error) {
      if (attempt === 3) throw error;  // a click that reached the program 2 s late is dropped
    }
  }
});

test("web_release: a window hidden for the release delay lets the web engine's processes go and draws again", async (t) => {
  const { home, host, start } = await setUp(t);
  await home.writeConsent();
  const app = start(new Process(DAYGLASS, ["--autostart"], { ...home.env, KELVRA_TEST_WEB_RELEASE_AFTER: "2" }));
  await home.waitForLog(["main window deferred until opened"]);
  const item = await host.item();

  const opened = await openFromTray(host, item);
  await waitForDrawn(opened);
  assert.notEqual(await children(app.pid), "", "the web engine runs while the window is shown");
  // No GPU here (a virtual X server): the engine paints on the CPU, so no software GL threads run.
  assert.deepEqual((await threadNames(app.pid)).filter((name) => /llvmpipe/.test(name)), []);

  await host.activate(item);  // a click on the icon hides the visible window
  await waitFor("the window to hide", async () => (await windows({ title: TITLE, visible: true })).length === 0);
  await waitFor("the web engine's processes to end", async () => (await children(app.pid)) === "",
    { timeout: 60000, interval: 250 });

  // The next open builds the engine again and the page draws itself anew.
  const again = await openFromTray(host, item);
  await waitForDrawn(again);
  assert.notEqual(await children(app.pid), "");
  assert.ok(app.running);
});

const children = async (pid) => (await readFile(`/proc/${pid}/task/${pid}/children`, "utf8")).trim();

async function threadNames(pid) {
  const tasks = await readdir(`/proc/${pid}/task`);
  return Promise.all(tasks.map(async (tid) => (await readFile(`/proc/${pid}/task/${tid}/comm`, "utf8")).trim()));
}

test("second_launch: a second start hands over to the running one, which shows its window", async (t) => {
  const { home, start } = await setUp(t);
  await home.writeConsent();
  const first = start(launch(home, ["--autostart"]));
  await home.waitForLog(["main window deferred until opened"]);

  const second = start(launch(home));
  assert.deepEqual(await second.exit(), { code: 0, signal: null });
  await waitForWindow({ title: TITLE });
  assert.ok(first.running);
});

// Every file of the data folder with its size and time of change.
async function dataFiles(home) {
  const found = {};
  for (const name of await readdir(home.dataDir, { recursive: true })) {
    const info = await stat(path.join(home.dataDir, name));
    found[name] = `${info.size} ${info.mtimeMs}`;
  }
  return found;
}

test("second_launch_stopped: a start beside a stopped instance says so and starts nothing", async (t) => {
  const { home, host, start } = await setUp(t);
  await home.writeConsent();
  const first = start(launch(home, ["--autostart"]));
  await home.waitForLog(["main window deferred until opened"]);
  await host.item();
  first.child.kill("SIGSTOP");
  const before = await dataFiles(home);

  // A start from the menu, and the crash watcher's hidden replacement of a process that has gone, at once.
  const gone = spawnSync("true").pid;
  const began = Date.now();
  const replacement = ["--autostart", "--restarted", `--relaunch-after=${gone}`];
  const starts = [[], replacement].map((args) => start(launch(home, args)));
  for (const second of starts) {
    assert.deepEqual(await second.exit(30000), { code: 5, signal: null });
    console.log(`a start beside the stopped instance ended after ${Date.now() - began} ms, saying: ${second.output}`);
    assert.equal(second.output, "Dayglass is already running but does not answer\n");
  }
  assert.deepEqual(await dataFiles(home), before, "a start wrote to the data folder");
  assert.equal(host.lines.filter((line) => line.startsWith("registered ")).length, 1, host.lines.join("\n"));

  // Continued, the instance runs on and takes the next start, which shows its window.
  first.child.kill("SIGCONT");
  const third = start(launch(home));
  assert.deepEqual(await third.exit(), { code: 0, signal: null });
  await waitForWindow({ title: TITLE });
  assert.ok(first.running);
  assert.equal((await home.log()).filter((line) => line.startsWith("start ")).length, 1);
});

test("second_launch_exit: a start while the instance is ending waits for it and then runs in its place", async (t) => {
  const { home, start } = await setUp(t);
  await home.writeConsent();
  // The exit report gets no answer: the instance's exit spends its 1.5 s flush waiting for it, as an exit does
  // that stops sharing and flushes analytics.
  const ingest = await IngestStandIn.start({ holdIf: (batch) => batch.some((e) => e.event === "app_exited") });
  t.after(() => ingest.close());
  const env = { ...home.env, DAYGLASS_ANALYTICS_KEY: ANALYTICS_KEY, DAYGLASS_ANALYTICS_HOST: `${ingest.url}/` };
  const first = start(new Process(STANDINS, ["--autostart"], env));
  await home.waitForLog(["main window deferred until opened"]);

  first.child.kill("SIGTERM");
  await ingest.event("app_exited", () => true, 15000);
  const second = start(new Process(STANDINS, [], env));
  assert.deepEqual(await first.exit(), { code: 0, signal: null });
  const firstEnded = Date.now();
  await home.waitForLog([startLine(first.pid, ["--autostart"]), startLine(second.pid, []), "ready"]);
  console.log(`the start waited for the ending instance and was ready ${Date.now() - firstEnded} ms after it ended`);
  assert.ok(second.running);
  assert.doesNotMatch(second.output, /single instance|does not answer/);

  // It is the instance now: the next start hands itself over to it.
  const third = start(new Process(STANDINS, [], env));
  assert.deepEqual(await third.exit(), { code: 0, signal: null });
  await waitForWindow({ title: TITLE });
});

test("consent_and_tracking: consent through the page, then the client in front is recorded and shown", async (t) => {
  const { home, host, start } = await setUp(t);
  const firstHour = new Date().getHours();
  const app = start(launch(home));
  const window = await waitForWindow({ title: TITLE });
  await waitForDrawn(window);

  // The agree button holds the keyboard focus on the consent screen.
  await activate(window);
  await pressKey("Return");
  const consent = await waitFor("consent.json of version 2", async () => {
    const record = await home.consent();
    return record?.version === 2 && record;
  }, { timeout: 30000 });
  assert.equal(typeof consent.acceptedAt, "number");

  await frontClient(home, start);
  await waitFor("the window to hide when it loses the focus",
    async () => (await windows({ title: TITLE, visible: true })).length === 0, { timeout: 30000 });

  // Today's file is written at the first consented tick and then every 30th (about once a minute).
  const seen = await waitFor("today's file to hold the client in front", async () => {
    const day = await home.day();
    return day?.apps?.xterm && day;
  }, { timeout: 90000, interval: 250 });
  const lastHour = new Date().getHours();
  assert.notEqual(seen.apps.xterm.name, "");
  assert.ok(seen.apps.xterm.secs > 0 && seen.apps.xterm.secs % 2 === 0, JSON.stringify(seen));
  const during = (hour) => hour >= firstHour && hour <= lastHour;
  assert.ok(seen.hours.every((secs, hour) => during(hour) || secs === 0), `hours outside the run: ${seen.hours}`);
  assert.ok(seen.hours.some((secs, hour) => during(hour) && secs > 0), `no hour of the run: ${seen.hours}`);

  const item = await host.item();
  const tooltip = `Dayglass today: ${trayDuration(dayTotal(seen))}`;
  await waitFor(`the tray tooltip "${tooltip}"`, async () => (await host.tooltip(item)) === tooltip);

  // A few more ticks with the client in front, then the window opened from the tray shows it in Today.
  await delay(2 * TICK_MS + 500);
  const shown = await openFromTray(host, item);
  await waitForDrawn(shown);
  await screenshot("today-view");

  app.child.kill("SIGTERM");
  assert.deepEqual(await app.exit(), { code: 0, signal: null });
  const last = await home.day();
  assert.ok(last.apps.xterm.secs > seen.apps.xterm.secs, JSON.stringify({ seen, last }));
  assert.ok(dayTotal(last) > dayTotal(seen));
  assert.equal(dayTotal(last) % 2, 0);
});

test("sigterm_exit: SIGTERM ends the program through its orderly exit, which saves today", async (t) => {
  const { home, start } = await setUp(t);
  await home.writeConsent();
  await frontClient(home, start);
  const app = start(launch(home, ["--autostart"]));

  const first = await waitFor("the first save of today's file", async () => {
    const day = await home.day();
    return day?.apps?.xterm && day;
  }, { timeout: 60000 });
  // The next save would come only about a minute later; one more tick is charged in memory meanwhile.
  await delay(TICK_MS + 500);
  app.child.kill("SIGTERM");
  assert.deepEqual(await app.exit(), { code: 0, signal: null });
  const last = await home.day();
  assert.ok(last.apps.xterm.secs > first.apps.xterm.secs, JSON.stringify({ first, last }));
});

test("idle_rule: an idle desktop stops the count unless the window in front is full screen", async (t) => {
  // Nothing in this desktop sends input, so it has been idle at least since the test began. The shortest
  // threshold, 60 s, applies with "idleMin" 0.
  const began = Date.now();
  const { home, start } = await setUp(t);
  await home.writeConsent();
  await home.writeSettings({ idleMin: 0 });
  await frontClient(home, start);
  const app = start(launch(home, ["--autostart"]));
  await waitFor("the first save of today's file", async () => (await home.day())?.apps?.xterm, { timeout: 60000 });
  // Left running well past the threshold: without the idle rule this would count about 90 s.
  await delay(Math.max(0, began + 95000 - Date.now()));
  app.child.kill("SIGTERM");
  assert.deepEqual(await app.exit(), { code: 0, signal: null });
  const idle = await home.day();
  assert.ok(idle.apps.xterm.secs <= 62, JSON.stringify(idle));

  // A full-screen window in front keeps counting while the desktop stays idle.
  await frontClient(home, start, ["-fullscreen"]);
  const again = start(launch(home, ["--autostart"]));
  await home.waitForLog(["main window deferred until opened"]);
  await delay(3 * TICK_MS + 500);
  again.child.kill("SIGTERM");
  assert.deepEqual(await again.exit(), { code: 0, signal: null });
  const busy = await home.day();
  assert.ok(busy.apps.xterm.secs > idle.apps.xterm.secs, JSON.stringify({ idle, busy }));
});
