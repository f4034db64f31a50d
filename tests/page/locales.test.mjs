// Every language and the pseudo-locale: each view draws without untranslated keys and fits the window.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { FakeNative, LOCALES, infoFixture, startSuite, until } from "./support/harness.mjs";
import { REPO } from "./support/server.mjs";

let suite;
before(async () => {
  suite = await startSuite();
});
after(() => suite.close());

async function layoutProblems(page) {
  return page.evaluate(() => {
    const problems = [];
    const keys = document.body.innerText.match(/\b(?:app|shell)\.[a-z]+\.[A-Za-z.]+/g);
    if (keys) problems.push(`untranslated: ${keys.join(", ")}`);
    const main = document.querySelector(".app-main");
    if (main.scrollWidth > main.clientWidth) problems.push(`main overflows by ${main.scrollWidth - main.clientWidth} px`);
    for (const el of document.querySelectorAll("#app *")) {
      if (el.closest(".tabs")) continue;
      const box = el.getBoundingClientRect();
      if (box.width > 0 && (box.left < -0.5 || box.right > innerWidth + 0.5)) problems.push(`<${el.tagName} class="${el.className}"> leaves the window`);
    }
    return problems;
  });
}

describe("every language", () => {
  for (const locale of [...LOCALES, "en-XA"]) {
    test(locale, async () => {
      const info = infoFixture({ locale, rtl: locale === "ar", locales: [...LOCALES, "en-XA"] });
      const native = new FakeNative({ info, settings: { ignoredApps: [{ exe: "spotify.exe", name: "Spotify" }] } });
      const { page, problems, close } = await suite.openPage({ native });
      await page.locator(".hero-figure").waitFor();
      const found = { today: await layoutProblems(page) };
      await page.locator("#tab-week").click();
      await page.locator(".week").waitFor();
      found.week = await layoutProblems(page);
      await page.locator("#tab-settings").click();
      await until(async () => (await page.locator(".group-title").count()) === 6);
      found.settings = await layoutProblems(page);
      assert.deepEqual(found, { today: [], week: [], settings: [] });
      assert.deepEqual(problems, []);
      await close();
    });
  }
});

// This build runs on the Linux desktop: no text may send the user to Windows or its settings. Key names
// (such as "shell.settings.autostart.disabledInWindows", a stored state) are not texts.
describe("texts for the Linux desktop", () => {
  const folders = ["libs/kelvra-shell/ui/shared/i18n", "apps/dayglass/ui/i18n"];
  for (const locale of [...LOCALES, "en-XA"]) {
    test(locale, async () => {
      const naming = [];
      for (const folder of folders) {
        const texts = JSON.parse(await readFile(path.join(REPO, folder, `${locale}.json`), "utf8"));
        for (const [key, value] of Object.entries(texts)) {
          const forms = typeof value === "string" ? [value] : Object.values(value);
          if (forms.some((text) => /Windows|Ŵíñđóŵš/.test(text))) naming.push(key);
        }
      }
      assert.deepEqual(naming, []);
    });
  }
});
