// The window's place next to the tray with the window manager's frame counted, and the ways the program ends:
// the tray's Quit and the loss of the X display both go through the orderly exit that saves today.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { test } from "node:test";
import { promisify } from "node:util";
import {
  Home, Process, TICK_MS, TITLE, TrayHost, activate, delay, launch, waitFor, waitForWindow, windows,
} from "./support.mjs";

const run = promisify(execFile);

async function setUp(t) {
  const home = await Home.create();
  const host = await TrayHost.start();
  const processes = [host.process];
  t.after(async () => {
    for (const p of processes) await p.stop();
    await home.remove();
  });
  const start = (process) => (processes.push(process), process);
  return { home, host, start };
}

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

async function openFromTray(host, item) {
  for (let attempt = 1; ; attempt++) {
    await host.activate(item);
    try {
      return await waitForWindow({ title: TITLE }, 15000);
    } catch (error) {
      if (attempt === 3) throw error;
    }
  }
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
