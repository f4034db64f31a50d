// The Week view: columns, scale and floors, the accessible summary, average and total rows.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { FakeNative, startSuite, textOf, until, weekFixture } from "./support/harness.mjs";

const UPDATE = "dayglass://update";
let suite;
let view;
before(async () => {
  suite = await startSuite();
  view = await suite.openPage({ hash: "#week" });
  await view.page.locator(".week").waitFor();
});
after(() => suite.close());

function week(totals, rest = {}) {
  const dates = ["2024-06-06", "2024-06-07", "2024-06-08", "2024-06-09", "2024-06-10", "2024-06-11", "2024-06-12"];
  return weekFixture({ days: dates.map((date, i) => ({ date, totalSecs: totals[i] })), ...rest });
}

async function show(data, check) {
  view.native.week = data;
  const before = view.native.calls.length;
  await view.emit(UPDATE);
  await view.native.waitFor("get_week", () => true, { after: before });
  return until(check);
}

const columns = () =>
  view.page.locator(".week .day").evaluateAll((els) =>
    els.map((el) => ({
      live: el.classList.contains("live"),
      value: el.querySelector(".day-value").textContent,
      height: el.querySelector(".bar").style.height,
      label: el.querySelector(".day-label").textContent,
      title: el.title,
    })),
  );

describe("week", () => {
  test("seven columns, today last; a short week is scaled against one hour", async () => {
    await show(week([1800, 0, 30, 900, 0, 0, 60]), async () => (await columns())[0]?.height === "50%");
    const cols = await columns();
    assert.deepEqual(
      cols.map((c) => c.label),
      ["Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Today"],
    );
    assert.deepEqual(
      cols.map((c) => c.height),
      ["50%", "0%", "2%", "25%", "0%", "0%", "2%"],
    );
    assert.deepEqual(
      cols.map((c) => c.value),
      ["30m", "", "<1m", "15m", "", "", "1m"],
    );
    assert.deepEqual(
      cols.map((c) => c.live),
      [false, false, false, false, false, false, true],
    );
    assert.equal(cols[0].title, "Thursday, Jun 6: 30 min");
    assert.equal(cols[2].title, "Saturday, Jun 8: Under 1 min");
  });

  test("a long week is scaled against its largest day, and the strip reads as a list", async () => {
    await show(week([7200, 14400, 0, 3600, 0, 0, 10800]), async () => (await columns())[1]?.height === "100%");
    const cols = await columns();
    assert.deepEqual(
      cols.map((c) => c.height),
      ["50%", "100%", "0%", "25%", "0%", "0%", "75%"],
    );
    assert.equal(cols[6].value, "3h");
    const strip = view.page.locator(".week");
    assert.equal(await strip.getAttribute("role"), "img");
    assert.equal(
      await strip.getAttribute("aria-label"),
      "Thursday 2 hr, Friday 4 hr, Saturday 0 min, Sunday 1 hr, Monday 0 min, Tuesday 0 min, and Wednesday 3 hr",
    );
    assert.equal(await textOf(view.page, ".group-title"), "Last 7 days");
  });

  test("average and total rows", async () => {
    const rows = () => view.page.locator(".card .row").evaluateAll((els) => els.map((el) => el.textContent));
    await show(week([0, 3600, 0, 7200, 0, 0, 100], { dailyAvg: 5400 }), async () => (await rows())[0]?.includes("1 hr, 30 min"));
    assert.deepEqual(await rows(), [
      "Daily averageDays you used your PC, not counting today1 hr, 30 min",
      "Total this week3 hr, 1 min",
    ]);
    for (const dailyAvg of [null, 0]) {
      await show(week([0, 0, 0, 0, 0, 0, 4000 + (dailyAvg ?? 1)], { dailyAvg }), async () => (await rows())[0]?.includes("Not enough"));
      assert.equal((await rows())[0], "Daily averageShows after your first full dayNot enough days yet");
    }
    assert.equal(await view.page.locator(".group-title").nth(1).textContent(), "Top apps this week");
    assert.equal(await view.page.locator(".app-row").count(), 5);
  });

  test("the week's row without a name reads as an unnamed app", async () => {
    const apps = [
      { exe: "", name: "", secs: 7200 },
      { exe: "code.exe", name: "Visual Studio Code", secs: 3600 },
    ];
    await show(week([0, 0, 0, 0, 0, 0, 10800], { apps }), async () => (await view.page.locator(".app-row").count()) === 2);
    const names = await view.page.locator(".app-name").evaluateAll((els) => els.map((el) => [el.textContent, el.title]));
    assert.deepEqual(names, [
      ["Unnamed app", "Unnamed app"],
      ["Visual Studio Code", "Visual Studio Code"],
    ]);
  });

  test("an empty week shows only its empty state", async () => {
    await show(week([0, 0, 0, 0, 0, 0, 0], { apps: [] }), async () => (await view.page.locator(".empty").count()) === 1);
    assert.equal(await textOf(view.page, ".empty-title"), "No dayglass this week yet");
    assert.equal(await textOf(view.page, ".empty p"), "Each day you use your PC adds a column here.");
    assert.equal(await view.page.locator(".week, .group").count(), 0);
  });

  test("a failed load shows the week's notice", async () => {
    const native = new FakeNative();
    native.handlers.get_week = () => {
      throw "no";
    };
    const { page, close } = await suite.openPage({ native, hash: "#week" });
    await page.getByRole("alert").waitFor();
    assert.equal(await textOf(page, '[role="alert"] p'), "Couldn't load this week's dayglass. Your history is still on this PC.");
    await close();
  });
});
