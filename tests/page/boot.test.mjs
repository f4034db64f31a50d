// Boot, the fatal screen, the tab fragment, the consent screen and the page-wide events.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { FakeNative, infoFixture, startSuite, textOf, until } from "./support/harness.mjs";
import { localeFile } from "./support/server.mjs";

let suite;
let en;
before(async () => {
  suite = await startSuite();
  en = await localeFile("en");
});
after(() => suite.close());

const selectedTab = (page) => page.locator('[role="tab"][aria-selected="true"]').getAttribute("id");

describe("boot", () => {
  test("draws the first tab in the page's language and reports ready afterwards", async () => {
    const { page, native, problems, close } = await suite.openPage();
    assert.equal(await selectedTab(page), "tab-today");
    assert.equal(await textOf(page, ".app-title"), "Dayglass");
    assert.deepEqual(await page.locator('[role="tab"]').allTextContents(), ["Today", "Week", "Settings"]);
    assert.equal(await page.evaluate(() => [document.documentElement.lang, document.documentElement.dir].join(" ")), "en ltr");
    const order = native.calls.map((c) => c.cmd);
    assert.ok(order.indexOf("plugin:kelvra|info") < order.indexOf("plugin:kelvra|ready"));
    assert.equal(native.callsOf("ready").length, 1);
    assert.deepEqual(problems, []);
    await close();
  });

  for (const [name, answer, error] of [
    ["a failing info", () => Promise.reject("the shell is not running"), "the shell is not running"],
    ["an empty info", () => null, "Please try again."],
  ]) {
    test(`${name} shows the fatal screen in English and still reports ready`, async () => {
      const native = new FakeNative();
      native.handlers["plugin:kelvra|info"] = answer;
      const { page, close } = await suite.openPage({ native });
      const fatal = page.locator('[role="alert"]');
      assert.equal(await fatal.locator(".empty-title").textContent(), "This window couldn't start");
      assert.equal(
        await fatal.locator("p").textContent(),
        `${error} Restart the app from the tray, or reinstall it if this keeps happening.`,
      );
      assert.equal(await page.locator('[role="tab"]').count(), 0);
      assert.equal(native.callsOf("ready").length, 1);
      await close();
    });
  }

  for (const [hash, tab] of [
    ["#settings", "tab-settings"],
    ["#week", "tab-week"],
    ["#nowhere", "tab-today"],
  ]) {
    test(`the fragment ${hash} selects ${tab} and is removed from the address`, async () => {
      const { page, close } = await suite.openPage({ hash });
      assert.equal(await selectedTab(page), tab);
      assert.equal(await page.evaluate(() => location.href.includes("#")), false);
      await close();
    });
  }

  test("a language event for another language reloads the page; one for the same language does not", async () => {
    const { page, native, emit, close } = await suite.openPage();
    await emit("kelvra://language", "en");
    const reloaded = page.waitForEvent("load");
    const before = native.callsOf("info").length;
    await emit("kelvra://language", "de");
    await reloaded;
    await native.waitFor("info", () => true, { after: native.calls.length - 1 });
    await until(() => native.callsOf("info").length > before);
    assert.equal(native.callsOf("info").length, before + 1);
    await close();
  });

  test("Arabic turns the page right to left", async () => {
    const native = new FakeNative({ info: infoFixture({ locale: "ar", rtl: true }) });
    const { page, close } = await suite.openPage({ native, hash: "#settings" });
    assert.equal(await page.evaluate(() => [document.documentElement.lang, document.documentElement.dir].join(" ")), "ar rtl");
    const title = await page.locator(".app-title").boundingBox();
    const tabs = await page.locator(".tabs").boundingBox();
    assert.ok(title.x > tabs.x, "the title starts on the right");
    // The switch knob of an enabled switch sits at the inline end, which is the left in this direction.
    const track = await page.locator(".switch").first().boundingBox();
    const knob = await page.locator(".switch .switch-knob").first().boundingBox();
    assert.equal(await page.locator(".switch").first().getAttribute("aria-checked"), "true");
    assert.ok(knob.x < track.x + track.width / 2);
    await close();
  });
});

describe("consent screen", () => {
  const withoutConsent = () => new FakeNative({ info: infoFixture({ consent: null }) });

  function expectedConsentText() {
    const fill = (text, params) => text.replace(/\{(\w+)\}/g, (whole, name) => params[name] ?? whole);
    const app = "Dayglass";
    const shown = en["shell.consent.shown.dayglass"];
    const paragraphs = [1, 2, 3, 4, 5].map((n) => fill(en[`shell.consent.p${n}`], { app, shown }));
    const last = fill(en["shell.consent.last"], {
      agree: en["shell.consent.agree"],
      decline: en["shell.consent.decline"],
      terms: en["shell.consent.terms"],
      privacy: en["shell.consent.privacy"],
    });
    const collapse = (s) => s.replace(/\s+/g, " ").trim();
    return [en["shell.consent.title"], ...paragraphs, last].map(collapse).join("\n") + "\n[Agree and continue] [Decline and close]";
  }

  test("shows the text, focuses Agree and reports that it was shown", async () => {
    const { page, native, problems, close } = await suite.openPage({ native: withoutConsent() });
    assert.equal(await textOf(page, "h1"), "Before you start");
    const box = page.getByRole("document", { name: "License and consent text" });
    assert.equal(await box.locator("p").count(), 6);
    assert.match(await box.textContent(), /everything it displays and what you type into it, such as app names\./);
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "Agree and continue");
    await native.waitFor("track", (a) => a.event === "consent_shown");
    assert.equal(await page.locator('[role="tab"]').count(), 0);
    assert.deepEqual(problems, []);
    await close();
  });

  test("Agree sends the exact text the user saw and opens the application", async () => {
    const { page, native, close } = await suite.openPage({ native: withoutConsent() });
    await page.getByRole("button", { name: "Agree and continue" }).click();
    const args = await native.waitFor("accept_consent");
    assert.deepEqual(args, { autostart: true, consentText: expectedConsentText(), locale: "en" });
    assert.ok(args.consentText.endsWith("\n[Agree and continue] [Decline and close]"));
    await page.locator("#tab-today").waitFor();
    assert.equal(await selectedTab(page), "tab-today");
    await close();
  });

  test("a failed agreement stays on the screen with a toast", async () => {
    const native = withoutConsent();
    native.handlers["plugin:kelvra|accept_consent"] = () => {
      throw "disk full";
    };
    const { page, close } = await suite.openPage({ native });
    const agree = page.getByRole("button", { name: "Agree and continue" });
    await agree.click();
    assert.equal(await textOf(page, ".toast"), "Couldn't save your choice. disk full");
    assert.equal(await agree.isEnabled(), true);
    assert.equal(await page.getByRole("button", { name: "Decline and close" }).isEnabled(), true);
    assert.equal(await page.locator('[role="tab"]').count(), 0);
    await close();
  });

  test("Decline asks the native side to close; the links open the legal pages", async () => {
    const { page, native, close } = await suite.openPage({ native: withoutConsent() });
    await page.getByRole("button", { name: "Terms of use" }).click();
    assert.deepEqual(await native.waitFor("open_url"), { url: "https://dayglass.example/terms/" });
    await page.getByRole("button", { name: "Privacy policy" }).click();
    await native.waitFor("open_url", (a) => a.url === "https://dayglass.example/privacy/");
    await page.getByRole("button", { name: "Decline and close" }).click();
    await native.waitFor("decline");
    await close();
  });

  test("withdrawn consent brings the consent screen back; given consent changes nothing", async () => {
    const { page, native, emit, close } = await suite.openPage();
    const infos = native.callsOf("info").length;
    await emit("kelvra://consent", true);
    await until(() => native.callsOf("info").length === infos + 1);
    assert.equal(await page.locator('[role="tab"]').count(), 3);
    await emit("kelvra://consent", false);
    await page.getByRole("button", { name: "Agree and continue" }).waitFor();
    assert.equal(await page.locator('[role="tab"]').count(), 0);
    await close();
  });
});
