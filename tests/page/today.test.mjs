// The Today view: every state, the captions' band, the hour strip, the application list and live refresh.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { FakeNative, infoFixture, startSuite, textOf, todayFixture, until } from "./support/harness.mjs";

const UPDATE = "dayglass://update";
let suite;
let view;
before(async () => {
  suite = await startSuite();
  view = await suite.openPage();
});
after(() => suite.close());

function day({ hours = {}, ...rest } = {}) {
  const all = Array(24).fill(0);
  Object.assign(all, hours);
  return todayFixture({ hours: all, totalSecs: all.reduce((a, b) => a + b, 0), ...rest });
}

/** Hands the view new data through an update event and waits until check() holds. */
async function show(data, check) {
  view.native.today = data;
  const before = view.native.calls.length;
  await view.emit(UPDATE);
  await view.native.waitFor("get_today", () => true, { after: before });
  return until(check);
}

const hero = () => textOf(view.page, ".hero-figure").catch(() => null);
const caption = () => textOf(view.page, ".hero-caption").catch(() => null);

describe("today", () => {
  test("figures truncate to whole minutes", async () => {
    for (const [secs, figure] of [
      [59, "Under 1 min"],
      [119, "1 min"],
      [3659, "1 hr"],
      [5430, "1 hr, 30 min"],
    ]) {
      await show(day({ hours: { 9: secs }, currentHour: 9 }), async () => (await hero()) === figure);
    }
  });

  test("the caption compares with the usual amount within a five-minute band", async () => {
    const cases = [
      [1299, "today, about your usual for this time of day"],
      [1300, "today, 5 min less than usual by this time of day"],
      [null, "today so far. Tomorrow you'll see how today compares."],
      [701, "today, about your usual for this time of day"],
      [700, "today, 5 min more than usual by this time of day"],
      [0, "today, 16 min more than usual by this time of day"],
    ];
    for (const [usualByNow, expected] of cases) {
      await show(day({ hours: { 9: 1000 }, usualByNow }), async () => (await caption()) === expected);
    }
  });

  test("empty and paused states", async () => {
    const empty = async (title) => (await textOf(view.page, ".empty-title").catch(() => null)) === title;
    await show(day({ usualByNow: null }), () => empty("Tracking started"));
    assert.equal(await textOf(view.page, ".empty p"), "Use your PC as usual and your time shows up here.");
    await show(day({ usualByNow: 300 }), () => empty("No dayglass yet today"));
    assert.equal(await view.page.locator(".strip, .app-list").count(), 0);

    await show(day({ paused: true }), async () => (await hero()) === "Paused");
    assert.equal(await caption(), "Tracking is paused, so no time is counted.");
    assert.equal(await view.page.locator(".strip").count(), 0);
    assert.equal(await view.page.getByRole("button", { name: "Resume tracking" }).count(), 1);

    await show(day({ paused: true, hours: { 8: 4000, 9: 200 }, currentHour: 9 }), async () => (await hero()) === "1 hr, 10 min");
    assert.equal(await caption(), "today. Tracking is paused, so new time isn't counted.");
    assert.equal(await view.page.locator(".strip .hour").count(), 24);
    assert.equal(await view.page.locator(".strip .hour.live").count(), 0);
  });

  test("a desktop that tells nobody which window is in front says so, and why", async () => {
    const title = "Time isn't counted on this desktop";
    const why =
      "This desktop doesn't tell other apps which window is in front, so there is nothing to count. " +
      "Dayglass counts on X11 sessions and on Wayland desktops such as Sway, Hyprland and KDE Plasma.";
    await show(day({ countingUnavailable: true, usualByNow: 300 }), async () =>
      (await textOf(view.page, ".empty-title").catch(() => null)) === title,
    );
    assert.equal(await textOf(view.page, ".empty p"), why);
    assert.equal(await view.page.locator(".strip, .app-list").count(), 0);

    // Time counted earlier today (in another session) stays on view under the notice.
    await show(day({ countingUnavailable: true, hours: { 9: 600 }, currentHour: 9 }), async () => (await hero()) === "10 min");
    const notice = view.page.getByRole("status").filter({ hasText: title });
    assert.equal(await notice.count(), 1);
    assert.match(await notice.innerText(), /nothing to count/);
    assert.equal(await view.page.locator(".strip .hour").count(), 24);

    await show(day({ countingUnavailable: false, hours: { 9: 600 }, currentHour: 9 }), async () => (await hero()) === "10 min");
    assert.equal(await view.page.getByRole("status").filter({ hasText: title }).count(), 0);
  });

  test("a Plasma session that keeps its window list from the program says that the installed entry must ask for it", async () => {
    const title = "Time isn't counted on this desktop";
    const why =
      "KDE Plasma shows its window list only to apps whose installed desktop entry asks for it, and this copy of " +
      "Dayglass has no such entry, so there is nothing to count. Start the Dayglass that its installer or package put on this PC.";
    const cause = "plasmaEntry";
    await show(day({ countingUnavailable: true, countingUnavailableCause: cause }), async () =>
      (await textOf(view.page, ".empty p").catch(() => null)) === why,
    );
    assert.equal(await textOf(view.page, ".empty-title"), title);

    await show(day({ countingUnavailable: true, countingUnavailableCause: cause, hours: { 9: 600 }, currentHour: 9 }), async () =>
      (await hero()) === "10 min",
    );
    assert.equal(await view.page.getByRole("status").filter({ hasText: title }).locator("p").innerText(), why);

    // Any other cause keeps the general reason.
    await show(day({ countingUnavailable: true, countingUnavailableCause: null }), async () =>
      (await textOf(view.page, ".empty p").catch(() => null))?.startsWith("This desktop doesn't tell other apps"),
    );
  });

  test("Resume calls set_paused and reports a failure in a toast", async () => {
    const { native } = view;
    const original = native.handlers.set_paused;
    await show(day({ paused: true, usualByNow: 1 }), async () => (await hero()) === "Paused");
    await view.page.getByRole("button", { name: "Resume tracking" }).click();
    assert.deepEqual(await native.waitFor("set_paused"), { paused: false });
    native.handlers.set_paused = () => {
      throw "settings are read-only";
    };
    await view.page.getByRole("button", { name: "Resume tracking" }).click();
    await until(async () => (await textOf(view.page, ".toast")) === "Couldn't resume. settings are read-only");
    native.handlers.set_paused = original;
  });

  test("the hour strip: floors, caps, live and future marks, and its accessible name", async () => {
    const data = day({ hours: { 0: 1, 1: 3600, 2: 7200, 3: 1800, 9: 7200 }, currentHour: 10 });
    await show(data, async () => (await view.page.locator(".strip").count()) === 1 && (await hero()) === "5 hr, 30 min");
    const columns = await view.page.locator(".strip .hour").evaluateAll((els) =>
      els.map((el) => ({ cls: el.className, height: el.firstChild.style.height, title: el.title })),
    );
    assert.deepEqual(
      columns.slice(0, 4).map((c) => c.height),
      ["4%", "100%", "100%", "50%"],
    );
    assert.equal(columns[4].height, "0%");
    assert.equal(columns[0].title, "12 AM: Under 1 min");
    assert.equal(columns[4].title, "4 AM: 0 min");
    assert.equal(columns[10].cls, "hour live");
    assert.equal(columns[9].cls, "hour");
    assert.ok(columns.slice(11).every((c) => c.cls === "hour future"));
    // Hours 2 and 9 tie for the most: the earlier one is named.
    assert.equal(await view.page.locator(".strip").getAttribute("role"), "img");
    assert.equal(await view.page.locator(".strip").getAttribute("aria-label"), "Most active around 2 AM");
    assert.deepEqual(await view.page.locator(".strip-axis span").allTextContents(), ["12 AM", "6 AM", "12 PM", "6 PM"]);
    assert.equal(await view.page.locator(".strip-axis").getAttribute("aria-hidden"), "true");
  });

  test("the application list shows eight, then all, and keeps that choice across updates", async () => {
    const apps = (n) => Array.from({ length: n }, (_, i) => ({ exe: `a${i}.exe`, name: `App ${i}`, secs: i === n - 1 ? 5 : 3600 - i * 300 }));
    await show(day({ hours: { 9: 3000 }, apps: apps(8) }), async () => (await view.page.locator(".app-row").count()) === 8);
    assert.equal(await view.page.locator(".show-all").count(), 0);

    await show(day({ hours: { 9: 3001 }, apps: apps(9) }), async () => (await view.page.locator(".show-all").count()) === 1);
    const more = view.page.locator(".show-all");
    assert.equal(await more.textContent(), "Show all 9 apps");
    assert.equal(await view.page.locator(".app-row").count(), 8);
    await more.click();
    assert.equal(await view.page.locator(".app-row").count(), 9);
    assert.equal(await more.textContent(), "Show top 8");
    assert.equal(await more.getAttribute("aria-expanded"), "true");

    await show(day({ hours: { 9: 3002 }, apps: apps(9) }), async () => (await view.page.locator(".app-row").count()) === 9);
    const rows = await view.page.locator(".app-row").evaluateAll((els) =>
      els.map((el) => [el.querySelector(".app-name").title, el.querySelector(".bar").style.width, el.querySelector(".bar").getAttribute("aria-hidden")]),
    );
    assert.deepEqual(rows[0], ["App 0", "100%", "true"]);
    assert.deepEqual(rows[8], ["App 8", "1%", "true"]);
    assert.equal(rows[1][1], "91.67%");
  });

  test("a row without a name reads as an unnamed app in the page's language", async () => {
    const apps = [
      { exe: "firefox.exe", name: "Firefox", secs: 1200 },
      { exe: "", name: "", secs: 600 },
    ];
    for (const [locale, label] of [
      ["en", "Unnamed app"],
      ["de", "Unbenannte App"],
    ]) {
      const native = new FakeNative({ info: infoFixture({ locale }) });
      native.today = day({ hours: { 9: 1800 }, currentHour: 9, apps });
      const { page, problems, close } = await suite.openPage({ native });
      await until(async () => (await page.locator(".app-row").count()) === 2);
      const names = await page.locator(".app-name").evaluateAll((els) => els.map((el) => [el.textContent, el.title]));
      assert.deepEqual(names, [["Firefox", "Firefox"], [label, label]], locale);
      assert.deepEqual(problems, []);
      await close();
    }
  });

  test("a hidden window marks the view stale and loads it once when shown", async () => {
    const { page, native, emit, setVisible, close } = await suite.openPage();
    await native.waitFor("get_today");
    await setVisible(false);
    const before = native.callsOf("get_today").length;
    for (let i = 0; i < 3; i++) await emit(UPDATE);
    await setVisible(true);
    await until(() => native.callsOf("get_today").length === before + 1);
    await emit(UPDATE);
    await until(() => native.callsOf("get_today").length === before + 2);

    // Leaving the tab ends the subscription.
    assert.equal(await page.evaluate((name) => window.__standin.listenerCount(name), UPDATE), 1);
    await page.getByRole("tab", { name: "Settings" }).click();
    assert.equal(await page.evaluate((name) => window.__standin.listenerCount(name), UPDATE), 0);
    await native.waitFor("track", (a) => a.event === "tab_viewed" && a.props.tab === "settings");
    await close();
  });

  test("a failed load shows the notice, and Try again loads again", async () => {
    const native = new FakeNative();
    let fail = true;
    native.handlers.get_today = () => {
      if (fail) throw "disk unreadable";
      return todayFixture();
    };
    const { page, close } = await suite.openPage({ native });
    const notice = page.getByRole("alert");
    await notice.waitFor();
    assert.equal(await notice.locator("p").textContent(), "Couldn't load today's dayglass. Your history is still on this PC.");
    assert.equal(await page.locator(".toast").count(), 0);
    fail = false;
    await notice.getByRole("button", { name: "Try again" }).click();
    await page.locator(".hero-figure").waitFor();
    assert.equal(await page.getByRole("alert").count(), 0);
    await close();
  });
});
