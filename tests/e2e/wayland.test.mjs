// Wayland sessions: the program's windows stay on the private X server while WAYLAND_DISPLAY names a headless
// compositor of the test's own. Under sway (wlroots) two Wayland applications of ours take the front in turn and
// are charged under the keys their desktop entries give, and the full-screen one keeps counting while the
// session is idle; under weston, which tells no client which window is in front, nothing is counted and
// app.log says why. Run one case per desktop through ctest (tests/e2e/CMakeLists.txt).
import assert from "node:assert/strict";
import { chmod, chown, copyFile, mkdir, mkdtemp, readdir, rm, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";
import {
  DAYGLASS, Process, TICK_MS, activate, dayTotal, delay, run, setUp, waitFor, waitForWindow,
} from "./support.mjs";

const CLIENT = process.env.DAYGLASS_WAYLAND_CLIENT;
if (!CLIENT) throw new Error("DAYGLASS_WAYLAND_CLIENT is not set; run the end-to-end tests through ctest");

const WRITER = "org.dayglass.TestWriter";
const VIEWER = "org.dayglass.TestViewer";

// sway refuses to run as root, and CI runs as root: the compositor then runs as "nobody", in a runtime folder
// of its own that it owns. The tests' own clients (root) reach its socket all the same.
const asRoot = process.getuid() === 0;
const NOBODY = 65534;

async function compositor(t, start, program, args, env = {}) {
  const runtime = await mkdtemp(path.join(os.tmpdir(), "dayglass-wayland-"));
  await chmod(runtime, 0o700);
  if (asRoot) await chown(runtime, NOBODY, NOBODY);
  t.after(() => rm(runtime, { recursive: true, force: true }));
  const config = path.join(runtime, "config");
  await writeFile(config, env.config ?? "");
  const prefix = asRoot ? ["setpriv", `--reuid=${NOBODY}`, `--regid=${NOBODY}`, "--clear-groups"] : [];
  const command = [...prefix, program, ...args(config)];
  const compositorEnv = { PATH: process.env.PATH, HOME: runtime, XDG_RUNTIME_DIR: runtime, ...env.vars };
  const proc = start(new Process(command[0], command.slice(1), compositorEnv));
  const socket = await waitFor(`${program}'s Wayland socket`, async () => {
    const name = (await readdir(runtime)).find((f) => /^wayland-[\w-]+$/.test(f));
    return name && path.join(runtime, name);
  }, { timeout: 30000, describe: () => proc.output });
  return { runtime, socket, proc };
}

async function sway(t, start) {
  const session = await compositor(t, start, "sway", (config) => ["-c", config], {
    // The viewer opens on a workspace of its own, so that either window can be brought to the front.
    config: `xwayland disable\nassign [app_id="${VIEWER}"] workspace 2\n`,
    vars: { WLR_BACKENDS: "headless", WLR_RENDERER: "pixman", WLR_LIBINPUT_NO_DEVICES: "1" },
  });
  const ipc = await waitFor("sway's IPC socket", async () => {
    const name = (await readdir(session.runtime)).find((f) => f.startsWith("sway-ipc."));
    return name && path.join(session.runtime, name);
  });
  const focus = async (appId) => {
    await run("swaymsg", ["-s", ipc, `[app_id="${appId}"] focus`]);
    await waitFor(`${appId} to have the focus`, async () => {
      const { stdout } = await run("swaymsg", ["-s", ipc, "-t", "get_tree", "-r"]);
      return findFocused(JSON.parse(stdout))?.app_id === appId;
    });
  };
  return { ...session, focus };
}

function findFocused(node) {
  if (node.focused) return node;
  for (const child of [...(node.nodes ?? []), ...(node.floating_nodes ?? [])]) {
    const found = findFocused(child);
    if (found) return found;
  }
  return null;
}

// The two applications as installed programs with their desktop entries, in folders of the test's own: the
// writer found by its entry's id, the viewer by its entry's StartupWMClass.
async function installApps(home) {
  const bin = path.join(home.root, "bin");
  const applications = path.join(home.root, "share", "applications");
  await mkdir(bin, { recursive: true });
  await mkdir(path.join(applications, "vendor"), { recursive: true });
  for (const name of ["dg-writer", "dg-viewer"]) await copyFile(CLIENT, path.join(bin, name));
  await writeFile(path.join(applications, `${WRITER}.desktop`),
    "[Desktop Entry]\nType=Application\nName=Test Writer\nExec=env LANG=C dg-writer %U\n");
  await writeFile(path.join(applications, "vendor", "viewer.desktop"),
    `[Desktop Entry]\nType=Application\nName=Test Viewer\nStartupWMClass=${VIEWER}\nExec="${bin}/dg-viewer" %f\n`);
  return { bin, share: path.dirname(applications) };
}

async function waylandApp(start, program, args, socket) {
  const client = start(new Process(program, args, { ...process.env, WAYLAND_DISPLAY: socket }));
  await waitFor(`${args[0]} to show its window`, () => client.output.includes("mapped"), {
    describe: () => client.output,
  });
  return client;
}

// The program in a Wayland session; its own windows stay on the X server.
function launchIn(home, socket, extra = {}) {
  return new Process(DAYGLASS, ["--autostart"], { ...home.env, WAYLAND_DISPLAY: socket, GDK_BACKEND: "x11", ...extra });
}

async function stopAndRead(home, app) {
  app.child.kill("SIGTERM");
  assert.deepEqual(await app.exit(), { code: 0, signal: null });
  return (await home.day()) ?? { apps: {}, hours: Array(24).fill(0) };
}

const secsOf = (day, key) => day.apps[key]?.secs ?? 0;

test("wayland_wlroots: sway's activated toplevel is charged under its desktop entry's program and name", async (t) => {
  const { home, start } = await setUp(t);
  await home.writeConsent();
  await home.writeSettings({ idleMin: 0 });
  const session = await sway(t, start);
  const apps = await installApps(home);
  await waylandApp(start, path.join(apps.bin, "dg-writer"), [WRITER], session.socket);
  await waylandApp(start, path.join(apps.bin, "dg-viewer"), [VIEWER, "--fullscreen"], session.socket);
  const env = { XDG_DATA_DIRS: apps.share, PATH: `${apps.bin}:${process.env.PATH}` };

  // Each application in front in turn: keys from the entries' programs, names from their Name.
  await session.focus(WRITER);
  const first = start(launchIn(home, session.socket, env));
  await home.waitForLog(["desktop: foreground source wlroots"]);
  await waitFor("the writer in today's file", async () => (await home.day())?.apps?.["dg-writer"], { timeout: 60000 });
  await session.focus(VIEWER);
  await delay(3 * TICK_MS + 500);
  const turns = await stopAndRead(home, first);
  assert.deepEqual(Object.keys(turns.apps).sort(), ["dg-viewer", "dg-writer"], JSON.stringify(turns));
  assert.equal(turns.apps["dg-writer"].name, "Test Writer");
  assert.equal(turns.apps["dg-viewer"].name, "Test Viewer");
  assert.ok(secsOf(turns, "dg-viewer") > 0, JSON.stringify(turns));
  assert.equal((await home.log()).filter((line) => line.startsWith("desktop: ")).length, 1);

  // Nothing here sends input, so the session is idle from the program's start on: the writer stops counting
  // once the 60 s threshold has passed, and the full-screen viewer keeps counting.
  await session.focus(WRITER);
  const began = Date.now();
  const second = start(launchIn(home, session.socket, env));
  await home.waitForLog(["main window deferred until opened"]);
  await delay(Math.max(0, began + 75000 - Date.now()));
  await session.focus(VIEWER);
  await delay(3 * TICK_MS + 500);
  const idle = await stopAndRead(home, second);
  const writerGain = secsOf(idle, "dg-writer") - secsOf(turns, "dg-writer");
  assert.ok(writerGain > 0 && writerGain <= 64, JSON.stringify({ turns, idle }));
  assert.ok(secsOf(idle, "dg-viewer") > secsOf(turns, "dg-viewer"), JSON.stringify({ turns, idle }));
});

test("wayland_no_source: under a compositor that names no window in front nothing is counted and app.log says why", async (t) => {
  const { home, start } = await setUp(t);
  await home.writeConsent();
  const session = await compositor(t, start, "weston", () =>
    ["--backend=headless-backend.so", "--socket=wayland-dayglass", "--idle-time=0", "--no-config"]);
  // An X client in front, which an X11 session would count.
  const xterm = start(new Process("xterm", [], home.env));
  await activate(await waitForWindow({ pid: xterm.pid }));

  const app = start(launchIn(home, session.socket));
  await home.waitForLog([
    "desktop: foreground source none, nothing is counted: the Wayland compositor offers neither " +
      "zwlr_foreign_toplevel_manager_v1 nor org_kde_plasma_window_management, so no program can tell which " +
      "window is in front",
    "main window deferred until opened",
  ]);
  await delay(3 * TICK_MS + 500);
  const day = await stopAndRead(home, app);
  assert.equal(dayTotal(day), 0, JSON.stringify(day));
  assert.deepEqual(day.apps, {});
  assert.equal((await home.log()).filter((line) => line.startsWith("desktop: ")).length, 1);
});
