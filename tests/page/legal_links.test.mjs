// Legal links (terms of use, privacy policy) on the consent screen and in Settings: shown only when the native
// side gives an https address, which every shown link opens; a build without a web site shows the names as
// plain text and no link that would fail.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { FakeNative, infoFixture, startSuite, until } from "./support/harness.mjs";

let suite;
before(async () => {
  suite = await startSuite();
});
after(() => suite.close());

const NAMES = ["Terms of use", "Privacy policy"];

const CASES = [
  { name: "a configured web site", links: { termsUrl: "https://dayglass.example/de/terms/", privacyUrl: "https://dayglass.example/de/privacy/" }, shown: true },
  { name: "no web site in the build", links: { termsUrl: "", privacyUrl: "" }, shown: false },
  { name: "addresses without a site", links: { termsUrl: "/terms/", privacyUrl: "/privacy/" }, shown: false },
  { name: "addresses that are not https", links: { termsUrl: "http://dayglass.example/terms/", privacyUrl: "file:///etc/passwd" }, shown: false },
];

/** Clicks every legal link on the page and answers the addresses they asked open_url for. */
async function openEveryLink(page, native) {
  const opened = [];
  for (const name of NAMES) {
    const buttons = page.getByRole("button", { name, exact: true });
    for (let i = 0; i < (await buttons.count()); i += 1) {
      const before = native.callsOf("open_url").length;
      await buttons.nth(i).click();
      await until(() => native.callsOf("open_url").length === before + 1);
      opened.push(native.callsOf("open_url").at(-1).url);
    }
  }
  return opened;
}

describe("legal links", () => {
  for (const c of CASES) {
    test(`consent screen with ${c.name}`, async () => {
      const native = new FakeNative({ info: infoFixture({ consent: null, ...c.links }) });
      const { page, problems, close } = await suite.openPage({ native });
      await page.locator(".consent-text").waitFor();
      const opened = await openEveryLink(page, native);
      assert.deepEqual(opened, c.shown ? [c.links.termsUrl, c.links.privacyUrl] : []);
      // The last paragraph names both documents either way, so the recorded consent text is the same.
      const last = await page.locator(".consent-text p").last().textContent();
      for (const name of NAMES) assert.ok(last.includes(name), last);
      assert.equal(await page.locator(".toast").count(), 0);
      assert.deepEqual(problems, []);
      await close();
    });

    test(`settings with ${c.name}`, async () => {
      const native = new FakeNative({ info: infoFixture(c.links) });
      const { page, problems, close } = await suite.openPage({ native, hash: "#settings" });
      await until(async () => (await page.locator(".group-title").count()) === 6);
      const opened = await openEveryLink(page, native);
      assert.deepEqual(opened, c.shown ? [c.links.termsUrl, c.links.privacyUrl] : []);
      assert.equal(await page.getByText("How it works").count(), c.shown ? 1 : 0);
      assert.equal(await page.getByText("Dayglass 0.3.1").count(), 1);
      assert.deepEqual(problems, []);
      await close();
    });
  }
});
