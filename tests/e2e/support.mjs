// Drives the built program inside the private desktop the test runs in (tests/support/with-desktop): a fresh
// home per test, the program's log and files, its windows through xdotool, and its tray icon through a
// stand-in tray host on the session bus. Every wait is for a condition, bounded by a timeout.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { once } from "node:events";
import { mkdir, mkdtemp, readFile, readdir, readlink, rm, writeFile } from "node:fs/promises";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { delay, run, waitFor, within } from "./waits.mjs";

export { delay, run, waitFor, within };

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set; run the end-to-end tests through ctest`);
  return value;
}

export const DAYGLASS = required("DAYGLASS");
const TRAY_HOST = required("DAYGLASS_TRAY_HOST");
const ARTIFACTS = required("DAYGLASS_ARTIFACTS");
export const TITLE = "Dayglass";
export const TICK_MS = 2000;

// Local calendar date as the day files name it.
export function today() {
  const d = new Date();
  const pad = (n) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

export const dayTotal = (day) => day.hours.reduce((sum, secs) => sum + secs, 0);

// A private home: config, data, cache, runtime and temporary folders of its own, English texts.
export class Home {
  static async create(prefix = "dayglass-e2e-") {
    const root = await mkdtemp(path.join(os.tmpdir(), prefix));
    const home = new Home(root);
    for (const dir of [home.config, home.data, home.cache, home.tmp]) await mkdir(dir, { recursive: true });
    await mkdir(home.runtime, { recursive: true, mode: 0o700 });
    return home;
  }

  constructor(root) {
    this.root = root;
    this.config = path.join(root, "config");
    this.data = path.join(root, "data");
    this.cache = path.join(root, "cache");
    this.runtime = path.join(root, "runtime");
    this.tmp = path.join(root, "tmp");
    this.dataDir = path.join(this.config, "app.kelvra.dayglass");
    const env = { ...process.env };
    for (const name of ["LC_ALL", "LC_MESSAGES", "KELVRA_NO_AUTOHIDE"]) delete env[name];
    this.env = {
      ...env,
      HOME: root,
      XDG_CONFIG_HOME: this.config,
      XDG_DATA_HOME: this.data,
      XDG_CACHE_HOME: this.cache,
      XDG_RUNTIME_DIR: this.runtime,
      TMPDIR: this.tmp,
      // The tests' program keeps its machine-wide sharing owner lock here instead of /tmp.
      DAYGLASS_SHARING_LOCK_FOLDER: this.tmp,
      LANG: "C.UTF-8",
      LANGUAGE: "en",
      NO_AT_BRIDGE: "1",
    };
  }

  // The messages of app.log in order, without their time stamps.
  async log() {
    const text = await readFile(path.join(this.dataDir, "app.log"), "utf8").catch(() => "");
    return text.split("\n").filter(Boolean).map((line) => line.replace(/^\d+ /, ""));
  }

  // Waits until app.log holds `lines` in this order (other lines may come between); gives the whole log.
  async waitForLog(lines, timeout = 60000) {
    return waitFor(`app.log lines ${JSON.stringify(lines)}`, async () => {
      const log = await this.log();
      let at = 0;
      for (const line of log) if (at < lines.length && matches(lines[at], line)) at++;
      return at === lines.length && log;
    }, { timeout, describe: async () => `app.log:\n${(await this.log()).join("\n")}` });
  }

  async json(name) {
    const text = await readFile(path.join(this.dataDir, name), "utf8").catch(() => null);
    return text === null ? null : JSON.parse(text);
  }

  consent() {
    return this.json("consent.json");
  }

  day(date = today()) {
    return this.json(path.join("days", `${date}.json`));
  }

  async writeSettings(settings) {
    await mkdir(this.dataDir, { recursive: true });
    await writeFile(path.join(this.dataDir, "settings.json"), JSON.stringify(settings, null, 2));
  }

  // A consent record as the consent screen leaves it, for runs that start after the user agreed.
  async writeConsent() {
    await mkdir(this.dataDir, { recursive: true });
    const record = { version: 2, acceptedAt: Math.floor(Date.now() / 1000), text: "I agree.", locale: "en" };
    await writeFile(path.join(this.dataDir, "consent.json"), JSON.stringify(record, null, 2));
  }

  async remove() {
    // The web view's helper processes may still be leaving their caches for a moment after the program ended.
    await rm(this.root, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
  }
}

function matches(expected, line) {
  return expected instanceof RegExp ? expected.test(line) : expected === line;
}

// A started process with its output kept in the home folder for the failure report.
export class Process {
  constructor(program, args, env, stdio = ["ignore", "pipe", "pipe"]) {
    this.child = spawn(program, args, { env, stdio });
    this.output = "";
    for (const stream of [this.child.stdout, this.child.stderr]) {
      stream.setEncoding("utf8");
      stream.on("data", (chunk) => (this.output += chunk));
    }
    this.exited = once(this.child, "exit").then(([code, signal]) => ({ code, signal }));
    this.running = true;
    this.exited.then(() => (this.running = false));
  }

  get pid() {
    return this.child.pid;
  }

  // The exit, or an error naming the program when it does not come in time.
  exit(timeout = 15000) {
    return within(`the end of ${this.child.spawnfile}`, this.exited, { timeout, describe: () => this.output });
  }

  // Ends the process, asking first and forcing it when it does not end within 5 s.
  async stop() {
    if (!this.running) return;
    this.child.kill("SIGTERM");
    const timer = setTimeout(() => this.child.kill("SIGKILL"), 5000);
    await this.exited;
    clearTimeout(timer);
  }
}

export function launch(home, args = []) {
  return new Process(DAYGLASS, args, home.env);
}

// The stand-in tray host; `item()` gives the bus name of the first item that registered. With `xembed` it is an
// XEmbed system tray instead, and `icon()` gives the X window of the first icon it docked.
export class TrayHost {
  static async start({ xembed = false } = {}) {
    const host = new TrayHost(xembed);
    await waitFor("the tray host to own its name", () => host.lines.includes("watching"));
    return host;
  }

  constructor(xembed) {
    this.process = new Process(TRAY_HOST, xembed ? ["--xembed"] : [], process.env);
    this.lines = [];
    readline.createInterface({ input: this.process.child.stdout }).on("line", (line) => this.lines.push(line));
  }

  item(timeout = 20000) {
    return waitFor("a tray item to register", () => {
      const line = this.lines.find((l) => l.startsWith("registered "));
      return line && line.slice("registered ".length);
    }, { timeout, describe: () => this.lines.join("\n") });
  }

  icon(timeout = 20000) {
    return waitFor("a tray icon to dock", () => {
      const line = this.lines.find((l) => l.startsWith("docked "));
      return line && line.slice("docked ".length);
    }, { timeout, describe: () => this.lines.join("\n") });
  }

  // A click with the pointer on a docked icon.
  async click(icon, button = 1) {
    await xdotool("mousemove", "--window", icon, "12", "12", "click", String(button));
  }

  async tooltip(item) {
    const { stdout } = await run("busctl", ["--user", "--json=short", "get-property", item, "/StatusNotifierItem",
      "org.kde.StatusNotifierItem", "ToolTip"]);
    return JSON.parse(stdout).data[2];
  }

  // What a host does on a left click on the icon.
  async activate(item) {
    await run("busctl", ["--user", "call", item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
      "ii", "0", "0"]);
  }

  stop() {
    return this.process.stop();
  }
}

// A fresh home and a tray host for one case; everything started through `start` is stopped at its end.
export async function setUp(t, { xembed = false } = {}) {
  const home = await Home.create();
  const host = await TrayHost.start({ xembed });
  const processes = [host.process];
  t.after(async () => {
    for (const p of processes) await p.stop();
    await home.remove();
  });
  const start = (process) => (processes.push(process), process);
  return { home, host, start };
}

// A click on the tray icon, as the host sends it. The program drops a click that reached it 2 s late or more,
// which a loaded machine can cause, so the click is repeated as a user would.
export async function openFromTray(host, item) {
  for (let attempt = 1; ; attempt++) {
    await host.activate(item);
    try {
      return await waitForWindow({ title: TITLE }, 15000);
    } catch (error) {
      if (attempt === 3) throw error;
    }
  }
}

// X windows through xdotool; a search that finds nothing gives an empty list.
async function xdotool(...args) {
  try {
    const { stdout } = await run("xdotool", args);
    return stdout.trim();
  } catch (error) {
    if (error.code === 1) return "";
    throw error;
  }
}

// Windows by exact title or by the process that owns them.
export async function windows({ title, pid, visible = false }) {
  const args = ["search"];
  if (visible) args.push("--onlyvisible");
  args.push(...(title ? ["--name", `^${title}$`] : ["--pid", String(pid)]));
  const out = await xdotool(...args);
  const found = out ? out.split("\n") : [];
  if (!title) return found;
  // xdotool matches names without regard to case, and GTK's hidden leader window is named after the program.
  const named = await Promise.all(found.map(async (id) => (await xdotool("getwindowname", id)) === title && id));
  return named.filter(Boolean);
}

export async function waitForWindow(query, timeout = 60000) {
  const [id] = await waitFor(`a visible window ${JSON.stringify(query)}`, async () => {
    const found = await windows({ ...query, visible: true });
    return found.length > 0 && found;
  }, { timeout });
  return id;
}

export async function activate(id) {
  await xdotool("windowactivate", "--sync", id);
  await waitFor(`window ${id} to be active`, async () => (await xdotool("getactivewindow")) === id);
}

export async function pressKey(key) {
  await xdotool("key", "--clearmodifiers", key);
}

// A screenshot of the whole screen in the test artefacts folder; gives its path.
export async function screenshot(name) {
  await mkdir(ARTIFACTS, { recursive: true });
  const file = path.join(ARTIFACTS, `e2e-${name}.png`);
  await run("import", ["-window", "root", file]);
  return file;
}

// Waits until the window shows a drawn page (more than a few colours) and two captures a moment apart are the
// same, so that a screenshot or a key press meets the page as the user would see it.
export async function waitForDrawn(id, timeout = 60000) {
  let last = null;
  await waitFor(`window ${id} to show its page`, async () => {
    const { stdout } = await run("import", ["-window", id, "-depth", "8", "rgb:-"],
      { encoding: "buffer", maxBuffer: 64 << 20 });
    const still = last !== null && last.equals(stdout);
    last = stdout;
    return still && colours(stdout) > 8;
  }, { timeout, interval: 500 });
}

function colours(rgb) {
  const seen = new Set();
  for (let i = 0; i + 2 < rgb.length && seen.size <= 8; i += 3) {
    seen.add((rgb[i] << 16) | (rgb[i + 1] << 8) | rgb[i + 2]);
  }
  return seen.size;
}

// Processes that run `program` (a replaced executable included), found through /proc.
export async function running(program) {
  const pids = [];
  for (const entry of await readdir("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    const exe = await readlink(`/proc/${entry}/exe`).catch(() => null);
    if (exe === program || exe === `${program} (deleted)`) pids.push(Number(entry));
  }
  return pids;
}

export const ANALYTICS_KEY = "phc_e2eTestKey0123456789abcdefghijklmnopqrstuvwxyzAB";

// The analytics service: takes every batch, answers 200, keeps the events in arrival order. A batch for which
// `holdIf` (given its events) is true is kept but never answered.
export class IngestStandIn {
  static async start({ holdIf = () => false } = {}) {
    const ingest = new IngestStandIn(holdIf);
    ingest.server.listen(0, "127.0.0.1");
    await once(ingest.server, "listening");
    return ingest;
  }

  constructor(holdIf) {
    this.events = [];
    this.requests = [];
    this.server = http.createServer((request, response) => {
      let body = "";
      request.setEncoding("utf8");
      request.on("data", (chunk) => (body += chunk));
      request.on("end", () => {
        this.requests.push({ url: request.url, agent: request.headers["user-agent"] });
        const parsed = JSON.parse(body);
        assert.equal(parsed.api_key, ANALYTICS_KEY);
        this.events.push(...parsed.batch);
        if (holdIf(parsed.batch)) return;
        response.writeHead(200, { "Content-Type": "application/json" }).end('{"status":1}');
      });
    });
  }

  get url() {
    return `http://127.0.0.1:${this.server.address().port}`;
  }

  named(name) {
    return this.events.filter((event) => event.event === name);
  }

  // Waits for the first event of that name that satisfies `where`. An event that is not sent at once rides with
  // the next upload, which may come a minute after the one before it, and later still on a busy machine.
  event(name, where = () => true, timeout = 180000) {
    return waitFor(`the event ${name}`, () => this.named(name).find(where), {
      timeout, describe: () => `received: ${this.events.map((e) => e.event).join(", ")}`,
    });
  }

  close() {
    this.server.closeAllConnections();
    this.server.close();
  }
}
