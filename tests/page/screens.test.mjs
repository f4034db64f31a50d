// Screenshots of every screen in a 420-pixel window, light, dark and Arabic, kept under test-artifacts/screens.
// Each screen is also checked for what a person would notice first: untranslated keys and sideways overflow.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { FakeNative, infoFixture, screenshot, startSuite, until } from "./support/harness.mjs";

let suite;
before(async () => {
  suite = await startSuite();
});
after(() => suite.close());

const VARIANTS = [
  { name: "light", colorScheme: "light", locale: "en" },
  { name: "dark", colorScheme: "dark", locale: "en" },
  { name: "ar", colorScheme: "light", locale: "ar" },
];

const SCREENS = [
  { name: "consent", consent: false, hash: "", ready: ".consent-text" },
  { name: "today", hash: "", ready: ".hero-figure" },
  { name: "week", hash: "#week", ready: ".week" },
  { name: "settings", hash: "#settings", ready: ".status-text" },
];

async function settle(page) {
  await page.evaluate(() => document.fonts.ready);
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
}

async function checkLayout(page) {
  const found = await page.evaluate(() => {
    const keys = document.body.innerText.match(/\b(?:app|shell)\.[a-z]+\.[A-Za-z.]+/g) ?? [];
    const scroller = document.querySelector(".app-main") ?? document.querySelector(".consent-text");
    return { keys, overflow: scroller.scrollWidth - scroller.clientWidth, page: document.documentElement.scrollWidth };
  });
  assert.deepEqual(found.keys, [], "every text is translated");
  assert.ok(found.overflow <= 0, `no sideways overflow (${found.overflow} px)`);
  assert.ok(found.page <= 420, "the page fits the window");
}

const STATES = [
  { name: "today-paused", today: { paused: true }, ready: ".hero .btn" },
  { name: "today-empty", today: { hours: Array(24).fill(0), totalSecs: 0, apps: [], usualByNow: null }, ready: ".empty" },
  { name: "fatal", failInfo: true, ready: ".fatal" },
];

describe("screens", () => {
  for (const state of STATES) {
    test(`${state.name} (light)`, async () => {
      const native = new FakeNative();
      Object.assign(native.today, state.today);
      if (state.failInfo) {
        native.handlers["plugin:kelvra|info"] = () => {
          throw "The settings file is locked by another program.";
        };
      }
      const { page, close } = await suite.openPage({ native });
      await page.locator(state.ready).waitFor();
      await settle(page);
      await screenshot(page, state.name);
      await close();
    });
  }

  for (const variant of VARIANTS) {
    for (const screen of SCREENS) {
      test(`${screen.name} (${variant.name})`, async () => {
        const info = infoFixture({ locale: variant.locale, rtl: variant.locale === "ar" });
        if (screen.consent === false) info.consent = null;
        const native = new FakeNative({ info, settings: { ignoredApps: [{ exe: "spotify.exe", name: "Spotify" }] } });
        const { page, problems, close } = await suite.openPage({ native, colorScheme: variant.colorScheme, hash: screen.hash });
        await page.locator(screen.ready).waitFor();
        if (screen.name === "settings") await until(async () => (await page.locator(".group-title").count()) === 6);
        await settle(page);
        await checkLayout(page);
        await screenshot(page, `${screen.name}-${variant.name}`);
        if (screen.name === "settings") {
          await page.locator(".app-main").evaluate((el) => el.scrollTo(0, el.scrollHeight));
          await settle(page);
          await screenshot(page, `settings-${variant.name}-end`);
          // The sharing group's one button opens the stop-sharing dialog.
          await page.locator(".group").nth(4).locator(".btn").click();
          await page.locator(".dialog").waitFor();
          await settle(page);
          await screenshot(page, `stop-dialog-${variant.name}`);
        }
        assert.deepEqual(problems, []);
        await close();
      });
    }
  }
});
