// The window's place next to the tray with the window manager's frame counted, and the ways the program ends:
// the tray's Quit and the loss of the X display both go through the orderly exit that saves today, and a
// termination request ends a program whose event loop is stuck, saving today all the same.
import assert from "node:assert/strict";
import { once } from "node:events";
import readline from "node:readline";
import { test } from "node:test";
import {
  Process, TICK_MS, TITLE, activate, delay, launch, openFromTray, run, setUp, waitFor, waitForWindow, windows, within,
} from "./support.mjs";

// Numbers of an X property ("_NET_WORKAREA(CARDINAL) = 0, 0, 1280, 800").
async function cardinals(args, env = process.env) {
  const { stdout } = await run("xprop", args, { env });
  const values = stdout.split("=")[1];
  return values ? values.split(",").map((v) => Number(v.trim())) : [];
}

// The window's frame on screen: the client's rectangle widened by the frame the window manager announces.
async function frame(id) {
  const { stdout } = await run("xwininfo", ["-id", id]);
  const field = (name) => Number(new RegExp(`${name}:\\s+(-?\\d+)`).exec(stdout)[1]);
  const [left, right, top, bottom] = await cardinals(["-id", id, "_NET_FRAME_EXTENTS"]);
  const x = field("Absolute upper-left X") - left;
  const y = field("Absolute upper-left Y") - top;
  return { x, y, right: x + left + field("Width") + right, bottom: y + top + field("Height") + bottom };
}

test("placement: the window's frame ends 12 px above the work area's bottom and right edges", async (t) => {
  const { home, host, start } = await setUp(t);
  await home.writeConsent();
  start(launch(home, ["--autostart"]));
  await home.waitForLog(["main window deferred until opened"]);
  const item = await host.item();
  const [areaX, areaY, areaWidth, areaHeight] = await cardinals(["-root", "_NET_WORKAREA"]);

  for (const show of ["first", "second"]) {
    const id = await openFromTray(host, item);
    const placed = await waitFor(`the ${show} show's frame in place`, async () => {
      const f = await frame(id);
      return f.bottom === areaY + areaHeight - 12 && f.right === areaX + areaWidth - 12 && f;
    }, { timeout: 10000, describe: async () => JSON.stringify({ frame: await frame(id), areaWidth, areaHeight }) });
    assert.ok(placed.y >= areaY, JSON.stringify(placed));
    // Hidden again as the user does: another window takes the focus.
    const other = start(new Process("xterm", [], home.env));
    const otherId = await waitForWindow({ pid: other.pid });
    await activate(otherId);
    await waitFor("the window to hide", async () => (await windows({ title: TITLE, visible: true })).length === 0);
    await other.stop();
  }
});

// What a host does when the user chooses an entry of the icon's menu: the entry's id from the menu's layout,
// then a "clicked" event for it.
async function chooseFromMenu(item, label) {
  const { stdout } = await run("busctl", ["--user", "--json=short", "call", item, "/MenuBar",
    "com.canonical.dbusmenu", "GetLayout", "iias", "0", "--", "-1", "0"]);
  const found = [];
  const walk = (node) => {
    const [id, properties, children] = node;
    if (properties.label?.data === label) found.push(id);
    for (const child of children) walk(child.data);
  };
  walk(JSON.parse(stdout).data[1]);
  assert.equal(found.length, 1, `one menu entry "${label}" in ${stdout}`);
  await run("busctl", ["--user", "call", item, "/MenuBar", "com.canonical.dbusmenu", "Event", "isvu",
    String(found[0]), "clicked", "s", "", "0"]);
}

// A real X client in front, counted from the first tick; resolves with the first saved record holding it.
async function countedClient(home, start, env = home.env) {
  const xterm = start(new Process("xterm", [], env));
  const { stdout } = await waitFor("the client's window", async () => {
    try {
      return await run("xdotool", ["search", "--sync", "--onlyvisible", "--pid", String(xterm.pid)], { env });
    } catch {
      return null;
    }
  }, { timeout: 30000 });
  const id = stdout.trim().split("\n")[0];
  await run("xdotool", ["windowactivate", "--sync", id], { env });
  return xterm;
}

// The first save of today's file holding the client, then one more tick counted in memory only.
async function savedThenCountedOnce(home) {
  const first = await waitFor("the first save of today's file", async () => {
    const day = await home.day();
    return day?.apps?.xterm && day;
  }, { timeout: 60000 });
  await delay(TICK_MS + 500);
  return first;
}

test("quit_saves: the tray's Quit ends the program with code 0 and saves the last seconds counted", async (t) => {
  const { home, host, start } = await setUp(t);
  await home.writeConsent();
  await countedClient(home, start);
  const app = start(launch(home, ["--autostart"]));
  const first = await savedThenCountedOnce(home);
  await chooseFromMenu(await host.item(), "Quit");
  assert.deepEqual(await app.exit(), { code: 0, signal: null });
  const last = await home.day();
  assert.ok(last.apps.xterm.secs > first.apps.xterm.secs, JSON.stringify({ first, last }));
});

// An X server of the test's own, so that the test can end it under the program.
async function privateDisplay(start) {
  const server = start(new Process("Xvfb", ["-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1280x800x24"],
    process.env, ["ignore", "pipe", "pipe", "pipe"]));
  const lines = readline.createInterface({ input: server.child.stdio[3] });
  const [number] = await within("Xvfb's display number", once(lines, "line"), { describe: () => server.output });
  lines.close();
  return { server, display: `:${number.trim()}` };
}

test("display_loss: the X server ending first ends the program through its orderly exit, code 0", async (t) => {
  const { home, start } = await setUp(t);
  await home.writeConsent();
  const { server, display } = await privateDisplay(start);
  const env = { ...home.env, DISPLAY: display };
  start(new Process("openbox", ["--sm-disable"], env));
  await waitFor("the window manager", async () => {
    const values = await run("xprop", ["-root", "_NET_SUPPORTING_WM_CHECK"], { env }).catch(() => null);
    return values?.stdout.includes("window id");
  });
  await countedClient(home, start, env);
  const app = start(new Process(process.env.DAYGLASS, ["--autostart"], env));
  const first = await savedThenCountedOnce(home);

  server.child.kill("SIGKILL");
  assert.deepEqual(await app.exit(), { code: 0, signal: null });
  const last = await home.day();
  assert.ok(last.apps.xterm.secs > first.apps.xterm.secs, JSON.stringify({ first, last }));
});

// A program counting a client in front whose main thread blocks for good 4 s after it is ready.
async function hangingApp(t) {
  const { home, start } = await setUp(t);
  await home.writeConsent();
  Object.assign(home.env, { KELVRA_TEST_PANIC: "hang", KELVRA_TEST_PANIC_AFTER: "4" });
  await countedClient(home, start);
  return { home, app: start(launch(home, ["--autostart"])) };
}

test("hang_sigterm: SIGTERM during a hang ends the program with code 0, saves today and starts nothing", async (t) => {
  const { home, app } = await hangingApp(t);
  await home.waitForLog(["test trigger hang armed, blocks the main thread in 4 s"]);
  const blocked = Date.now() + 4000;
  const first = await savedThenCountedOnce(home);
  // 5 s into the hang, long before the watchdog's 30 s; the tracker's thread counts on meanwhile.
  await delay(Math.max(0, blocked + 5000 - Date.now()));
  const sent = Date.now();
  app.child.kill("SIGTERM");
  // The event loop gets 3 s to begin its exit, the save at most 2 s; the rest is room for a loaded machine.
  assert.deepEqual(await app.exit(12000), { code: 0, signal: null });
  console.log(`ended ${(Date.now() - sent) / 1000} s after SIGTERM`);
  const last = await home.day();
  assert.ok(last.apps.xterm.secs > first.apps.xterm.secs, JSON.stringify({ first, last }));
  const log = await home.log();
  assert.ok(log.includes("exit: the event loop did not begin its exit within 3 s of the termination request; " +
    "saving and ending"), log.join("\n"));
  // A replacement would be started on the way out; a moment after the end shows none came.
  await delay(3000);
  assert.equal((await home.log()).filter((line) => line.startsWith("start v")).length, 1);
});

test("hang_saves: the watchdog's end of a hang saves what was counted during it", async (t) => {
  const { home, app } = await hangingApp(t);
  const first = await savedThenCountedOnce(home);
  assert.deepEqual(await app.exit(90000), { code: 3, signal: null });
  // The next periodic save would come a minute after the first; the hang lasted at least 30 s, all counted.
  const last = await home.day();
  assert.ok(last.apps.xterm.secs >= first.apps.xterm.secs + 20, JSON.stringify({ first, last }));
  // The replacement the watchdog started is ended with the case.
  const replacement = await waitFor("the replacement's start line", async () => {
    const starts = (await home.log()).map((line) => /^start v\S+ pid (\d+) /.exec(line)).filter(Boolean);
    return starts.length > 1 && Number(starts[1][1]);
  }, { timeout: 60000 });
  process.kill(replacement, "SIGKILL");
});
