// Test harness: one headless Chromium per test file, a fresh context per page, the real page files from the
// static server, and a stand-in of the web-view shell's page API whose commands are answered here in Node.
import { mkdir } from "node:fs/promises";
import path from "node:path";
import { chromium } from "playwright-core";
import { REPO, startServer } from "./server.mjs";

export const ARTIFACTS = path.join(REPO, "test-artifacts");
const SHELL = "plugin:kelvra|";

export const LOCALES = [
  "en", "de", "fr", "es", "pt-BR", "it", "ja", "pl", "tr", "id",
  "nl", "ko", "zh-Hans", "zh-Hant", "vi", "th", "ar", "hi", "uk", "sv",
];

export function infoFixture(overrides = {}) {
  return {
    appId: "dayglass",
    appName: "Dayglass",
    version: "0.3.1",
    consentVersion: 2,
    consent: { version: 2, acceptedAt: 1717243200 },
    autostart: true,
    autostartState: "on",
    sdk: { integrated: true, state: "sharing", detail: null, owner: null, deviceId: "d-1", nativeVersion: "1.4.0", running: true },
    termsUrl: "https://dayglass.example/terms/",
    privacyUrl: "https://dayglass.example/privacy/",
    locale: "en",
    languageSetting: "",
    systemLocale: "en",
    systemLanguages: ["en-US"],
    rtl: false,
    locales: [...LOCALES],
    ...overrides,
  };
}

const HOUR = 3600;

export function todayFixture(overrides = {}) {
  const hours = Array(24).fill(0);
  Object.assign(hours, { 8: 1260, 9: 3480, 10: 3600, 11: 2950, 12: 900, 13: 2400, 14: 3100, 15: 1720 });
  const apps = [
    { exe: "firefox.exe", name: "Firefox", secs: 6120 },
    { exe: "code.exe", name: "Visual Studio Code", secs: 5230 },
    { exe: "slack.exe", name: "Slack", secs: 2710 },
    { exe: "thunderbird.exe", name: "Thunderbird", secs: 1980 },
    { exe: "spotify.exe", name: "Spotify", secs: 1440 },
    { exe: "gimp.exe", name: "GNU Image Manipulation Program", secs: 930 },
    { exe: "terminal.exe", name: "Terminal", secs: 610 },
    { exe: "files.exe", name: "Files", secs: 240 },
    { exe: "calc.exe", name: "Calculator", secs: 150 },
  ];
  return {
    date: "2024-06-12",
    totalSecs: hours.reduce((a, b) => a + b, 0),
    hours,
    currentHour: 15,
    apps,
    usualByNow: 14400,
    paused: false,
    ...overrides,
  };
}

export function weekFixture(overrides = {}) {
  const totals = [5.2 * HOUR, 6.8 * HOUR, 0, 4.1 * HOUR, 7.4 * HOUR, 2.2 * HOUR, 5.3 * HOUR].map(Math.round);
  const dates = ["2024-06-06", "2024-06-07", "2024-06-08", "2024-06-09", "2024-06-10", "2024-06-11", "2024-06-12"];
  return {
    days: dates.map((date, i) => ({ date, totalSecs: totals[i] })),
    apps: [
      { exe: "firefox.exe", name: "Firefox", secs: 41230 },
      { exe: "code.exe", name: "Visual Studio Code", secs: 36020 },
      { exe: "slack.exe", name: "Slack", secs: 12910 },
      { exe: "thunderbird.exe", name: "Thunderbird", secs: 8800 },
      { exe: "spotify.exe", name: "Spotify", secs: 5210 },
    ],
    dailyAvg: 20520,
    ...overrides,
  };
}

export const SEEN_APPS = [
  { exe: "calc.exe", name: "Calculator", secs: 150 },
  { exe: "code.exe", name: "Visual Studio Code", secs: 5230 },
  { exe: "firefox.exe", name: "Firefox", secs: 6120 },
  { exe: "slack.exe", name: "Slack", secs: 2710 },
];

/** The native side as the page sees it: records every call and answers from handlers. */
export class FakeNative {
  constructor({ info = infoFixture(), settings = {}, handlers = {} } = {}) {
    this.info = info;
    this.settings = { ...settings };
    this.calls = [];
    this.waiters = [];
    this.today = todayFixture();
    this.week = weekFixture();
    this.seen = SEEN_APPS;
    this.handlers = { ...this.defaults(), ...handlers };
  }

  defaults() {
    return {
      [`${SHELL}info`]: () => this.info,
      [`${SHELL}ready`]: () => null,
      [`${SHELL}track`]: () => null,
      [`${SHELL}web_analytics`]: () => null,
      [`${SHELL}get_setting`]: ({ key }) => this.settings[key] ?? null,
      [`${SHELL}set_setting`]: ({ key, value }) => {
        if (key.startsWith("shell.")) throw "reserved key";
        this.settings[key] = value;
        return null;
      },
      [`${SHELL}set_autostart`]: ({ enabled }) => enabled,
      [`${SHELL}set_language`]: ({ lang }) => ({ ...this.info, locale: lang || "en", languageSetting: lang }),
      [`${SHELL}accept_consent`]: () => {
        this.info = { ...this.info, consent: { version: 2, acceptedAt: 1718200000 } };
        return this.info;
      },
      [`${SHELL}decline`]: () => null,
      [`${SHELL}open_url`]: () => null,
      [`${SHELL}open_installed_apps`]: () => null,
      [`${SHELL}uninstall`]: () => null,
      [`${SHELL}quit`]: () => null,
      get_today: () => this.today,
      get_week: () => this.week,
      seen_apps: () => this.seen,
      set_paused: ({ paused }) => {
        this.settings.paused = paused;
        return paused;
      },
      set_retention: ({ days }) => {
        this.settings.retentionDays = Math.min(3650, Math.max(7, days));
        return null;
      },
      clear_history: () => null,
    };
  }

  async answer(cmd, args) {
    const call = { cmd, args };
    this.calls.push(call);
    this.waiters = this.waiters.filter((w) => !(w.match(call) && (w.resolve(call), true)));
    const handler = this.handlers[cmd];
    if (!handler) return { ok: false, error: `command ${cmd} not found` };
    try {
      const value = await handler(args, this);
      return { ok: true, value: value === undefined ? null : value };
    } catch (e) {
      return { ok: false, error: typeof e === "string" ? e : e.message };
    }
  }

  /** Calls of one command (the shell's commands by their short name). */
  callsOf(cmd) {
    return this.calls.filter((c) => c.cmd === cmd || c.cmd === `${SHELL}${cmd}`).map((c) => c.args);
  }

  /**
   * Resolves with the first call of cmd (already made or coming) whose arguments pass the test; rejects, naming
   * the command, when the page has not made it within the time limit.
   */
  waitFor(cmd, test = () => true, { after = 0, timeout = 15000 } = {}) {
    const full = new Set([cmd, `${SHELL}${cmd}`]);
    const match = (c) => full.has(c.cmd) && test(c.args);
    const done = this.calls.slice(after).find(match);
    if (done) return Promise.resolve(done.args);
    return new Promise((resolve, reject) => {
      const waiter = {
        match,
        resolve: (c) => {
          clearTimeout(timer);
          resolve(c.args);
        },
      };
      const timer = setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== waiter);
        reject(new Error(`the page did not call ${cmd} within ${timeout} ms`));
      }, timeout);
      this.waiters.push(waiter);
    });
  }
}

const STANDIN = () => {
  const listeners = new Map();
  let nextId = 0;
  let visible = "visible";
  Object.defineProperty(document, "visibilityState", { configurable: true, get: () => visible });
  Object.defineProperty(document, "hidden", { configurable: true, get: () => visible !== "visible" });
  window.__WEBSHELL__ = {
    core: {
      invoke: (cmd, args) =>
        window.__standinInvoke(cmd, JSON.parse(JSON.stringify(args ?? {}))).then((r) => (r.ok ? r.value : Promise.reject(r.error))),
    },
    event: {
      listen: (name, handler) => {
        nextId += 1;
        const id = nextId;
        if (!listeners.has(name)) listeners.set(name, new Map());
        listeners.get(name).set(id, handler);
        return Promise.resolve(() => listeners.get(name)?.delete(id));
      },
    },
  };
  window.__standin = {
    emit(name, payload) {
      for (const handler of [...(listeners.get(name)?.values() ?? [])]) handler({ event: name, id: 0, payload });
    },
    listenerCount: (name) => listeners.get(name)?.size ?? 0,
    setVisible(on) {
      visible = on ? "visible" : "hidden";
      document.dispatchEvent(new Event("visibilitychange"));
    },
  };
};

const LAUNCH_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
];

/** Starts the server and the browser for one test file; `close` ends both. */
export async function startSuite() {
  const server = await startServer();
  const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args: LAUNCH_ARGS });
  const open = new Set();

  async function openPage({
    native = new FakeNative(),
    colorScheme = "light",
    hash = "",
    clock = false,
    beforeLoad,
    waitReady = true,
  } = {}) {
    const context = await browser.newContext({
      viewport: { width: 420, height: 620 },
      deviceScaleFactor: 1,
      colorScheme,
      reducedMotion: "reduce",
      locale: "en-US",
      timezoneId: "Europe/Berlin",
    });
    open.add(context);
    // Nothing leaves the machine: every request off the test server fails.
    await context.route((url) => !url.href.startsWith(server.origin), (route) => route.abort());
    const page = await context.newPage();
    const problems = [];
    page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
    page.on("console", (m) => {
      if (m.type() === "error") problems.push(`console: ${m.text()}`);
    });
    await page.exposeFunction("__standinInvoke", (cmd, args) => native.answer(cmd, args));
    await page.addInitScript(STANDIN);
    if (clock) await page.clock.install({ time: new Date("2024-06-12T15:20:00") });
    await beforeLoad?.(page, context);
    await page.goto(`${server.origin}/index.html${hash}`);
    if (waitReady) await native.waitFor("ready");
    // From here on the page's timers run only when a test moves the clock.
    if (clock) await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    const emit = (name, payload) => page.evaluate(([n, p]) => window.__standin.emit(n, p), [name, payload]);
    const setVisible = (on) => page.evaluate((v) => window.__standin.setVisible(v), on);
    const close = async () => {
      open.delete(context);
      await context.close();
    };
    return { page, context, native, problems, emit, setVisible, close };
  }

  async function close() {
    for (const context of open) await context.close().catch(() => {});
    await browser.close();
    await server.close();
  }

  return { server, browser, openPage, close };
}

/** Waits until fn() returns a truthy value (or its assertion stops throwing) within the time limit. */
export async function until(fn, { timeout = 15000, interval = 20 } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    try {
      const value = await fn();
      if (value) return value;
      if (Date.now() > deadline) throw new Error(`condition not met within ${timeout} ms`);
    } catch (e) {
      if (Date.now() > deadline) throw e;
    }
    await new Promise((resolve) => setTimeout(resolve, interval));
  }
}

export async function screenshot(page, name) {
  const dir = path.join(ARTIFACTS, "screens");
  await mkdir(dir, { recursive: true });
  const file = path.join(dir, `${name}.png`);
  await page.screenshot({ path: file });
  return file;
}

/** Visible text of the first element matching the selector, whitespace collapsed. */
export async function textOf(page, selector) {
  const text = await page.locator(selector).first().textContent();
  return text.replace(/\s+/g, " ").trim();
}
