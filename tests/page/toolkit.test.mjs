// The shared script's toolkit: translation, formatting, the DOM helper and the controls.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { startSuite, textOf } from "./support/harness.mjs";

let suite;
let page;
before(async () => {
  suite = await startSuite();
  ({ page } = await suite.openPage({ clock: true }));
  // The shared module as the page loaded it, for the evaluations below.
  await page.evaluate(async () => {
    window.shell = await import("/shared/shell.js");
  });
});
after(() => suite.close());

describe("translation", () => {
  test("texts, placeholders and plural forms", async () => {
    const cases = [
      [["shell.tray.open", { app: "X" }], "Open X"],
      [["shell.sharing.delegated"], "On. Sharing is handled by {owner} on this PC."],
      [["shell.sharing.delegated", {}], "On. Sharing is handled by {owner} on this PC."],
      [["shell.toggle.failed", { label: "Sound" }], 'Couldn\'t change "Sound". {error}'],
      [["app.apps.showAll", { count: 1 }], "Show all 1 app"],
      [["app.apps.showAll", { count: 9 }], "Show all 9 apps"],
      [["app.apps.showAll", { count: 1234 }], "Show all 1,234 apps"],
      [["app.apps.showAll", {}], "Show all {count} apps"],
      [["app.history.pruneTitle", { count: 1 }], "Delete history older than 1 day?"],
      [["no.such.key", { a: 1 }], "no.such.key"],
    ];
    const results = await page.evaluate((list) => list.map(([args]) => shell.t(...args)), cases);
    assert.deepEqual(
      results,
      cases.map(([, expected]) => expected),
    );
    assert.deepEqual(await page.evaluate(() => [shell.hasKey("shell.tray.open"), shell.hasKey("shell.nope")]), [true, false]);
  });

  test("tNodes keeps nodes in place and unknown placeholders as text", async () => {
    const pieces = await page.evaluate(() => {
      const link = document.createElement("a");
      link.textContent = "LINK";
      const out = shell.tNodes("shell.consent.last", { agree: "A", terms: link, privacy: "P" });
      return out.map((piece) => (piece instanceof Node ? `<${piece.textContent}>` : piece));
    });
    assert.deepEqual(pieces, [
      "By selecting A, you consent to the bandwidth sharing and data processing described above and agree to the ",
      "<LINK>",
      " and the P. If you do not agree, select {decline}; the app closes without sharing anything.",
    ]);
    assert.deepEqual(await page.evaluate(() => shell.tNodes("shell.tray.open", { app: document.createElement("b") }).length), 2);
  });

  test("German numbers inside texts and the pseudo-locale formatting like English", async () => {
    const { page: other, close } = await suite.openPage();
    const german = await other.evaluate(async () => {
      const shell = await import("/shared/shell.js");
      await shell.initI18n("de");
      return [shell.locale(), shell.t("app.apps.showAll", { count: 1234 }), shell.fmtNumber(1234.5)];
    });
    assert.equal(german[0], "de");
    assert.match(german[1], /1\.234/);
    assert.equal(german[2], "1.234,5");
    const pseudo = await other.evaluate(async () => {
      const shell = await import("/shared/shell.js");
      await shell.initI18n("en-XA");
      return [shell.intlLocale(), shell.isRtl(), shell.fmtNumber(1234.5), shell.fmtDate(Date.UTC(2024, 5, 12, 12))];
    });
    assert.deepEqual(pseudo, ["en", false, "1,234.5", "Jun 12, 2024"]);
    await close();
  });
});

describe("formatting", () => {
  const durations = [
    [0, {}, "0 sec"],
    [59.4, {}, "59 sec"],
    [59.6, {}, "1 min"],
    [3600, {}, "1 hr"],
    [3660, {}, "1 hr, 1 min"],
    [3660, { short: true }, "1h 1m"],
    [7320, { long: true }, "2 hours, 2 minutes"],
    [-5, {}, "0 sec"],
  ];

  test("fmtDuration, with the locale's duration format and without it", async () => {
    const run = (target) =>
      target.evaluate(async (list) => {
        const shell = await import("/shared/shell.js");
        return list.map(([secs, options]) => shell.fmtDuration(secs, options));
      }, durations);
    const expected = durations.map(([, , text]) => text);
    assert.deepEqual(await run(page), expected);
    const { page: bare, close } = await suite.openPage({
      beforeLoad: (p) => p.addInitScript(() => delete Intl.DurationFormat),
    });
    assert.equal(await bare.evaluate(() => typeof Intl.DurationFormat), "undefined");
    assert.deepEqual(await run(bare), expected);
    await close();
  });

  test("units, lists, dates and the clock", async () => {
    const out = await page.evaluate(() => [
      shell.fmtUnit(3, "minute"),
      shell.fmtUnit(30, "day", "long"),
      shell.fmtList(["a", "b", "c"]),
      shell.fmtDate(new Date(2024, 5, 1)),
      shell.fmtClock(new Date(2024, 5, 1, 15, 4, 9), { hour12: false, seconds: true }),
      shell.pad2(7),
    ]);
    assert.deepEqual(out, ["3 min", "30 days", "a, b, and c", "Jun 1, 2024", "15:04:09", "07"]);
  });
});

describe("controls", () => {
  test("h: attributes, listeners, properties after children, skipped values", async () => {
    const out = await page.evaluate(() => {
      let clicks = 0;
      const select = shell.h(
        "select",
        { class: "select", value: "b", disabled: false, "data-x": 1, hidden: true, onclick: () => (clicks += 1) },
        [shell.h("option", { value: "a" }, "A"), [shell.h("option", { value: "b" }, "B")]],
        null,
        false,
        undefined,
        "text",
      );
      select.click();
      return [select.className, select.value, select.hasAttribute("disabled"), select.getAttribute("data-x"), select.getAttribute("hidden"), clicks, select.childNodes.length];
    });
    assert.deepEqual(out, ["select", "b", false, "1", "", 1, 3]);
  });

  test("a switch whose change fails returns to its place and says why", async () => {
    await page.evaluate(() => {
      const el = shell.toggle({ checked: true, label: "Sound", onChange: () => Promise.reject("no device") });
      el.id = "sw-fail";
      document.body.append(el);
      const ok = shell.toggle({ checked: false, label: "Light", onChange: () => false });
      ok.id = "sw-native";
      document.body.append(ok);
    });
    await page.locator("#sw-fail").click();
    assert.equal(await textOf(page, ".toast"), 'Couldn\'t change "Sound". no device');
    assert.equal(await page.locator("#sw-fail").getAttribute("aria-checked"), "true");
    assert.equal(await page.locator("#sw-fail").getAttribute("role"), "switch");
    await page.locator("#sw-native").click();
    // The native answer wins over the flip.
    await page.waitForFunction(() => document.querySelector("#sw-native").getAttribute("aria-checked") === "false");
  });

  test("busy marks the button while the work runs and restores it after a failure", async () => {
    const seen = await page.evaluate(async () => {
      const button = shell.h("button", {}, "Go");
      document.body.append(button);
      let during;
      await shell
        .busy(button, async () => {
          during = [button.getAttribute("aria-busy"), button.disabled];
          throw new Error("x");
        })
        .catch(() => {});
      return [during, button.hasAttribute("aria-busy"), button.disabled];
    });
    assert.deepEqual(seen, [["true", true], false, false]);
  });

  test("errText prefers the text, then the message, then the generic text", async () => {
    assert.deepEqual(await page.evaluate(() => [shell.errText("boom"), shell.errText(new Error("bad")), shell.errText({}), shell.errText("  ")]), [
      "boom",
      "bad",
      "Please try again.",
      "Please try again.",
    ]);
  });

  test("toasts: one at a time, 4 s by default, at least 6 s with an action", async () => {
    await page.evaluate(() => {
      shell.toast("first");
      shell.toast("second");
    });
    assert.deepEqual(await page.locator(".toast").allTextContents(), ["second"]);
    assert.equal(await page.locator(".toast-host").getAttribute("role"), "status");
    await page.clock.runFor(3999);
    assert.equal(await page.locator(".toast").count(), 1);
    await page.clock.runFor(1);
    assert.equal(await page.locator(".toast").count(), 0);

    await page.evaluate(() => {
      window.undone = 0;
      shell.toast("kept", { action: "Undo", onAction: () => (window.undone += 1), duration: 1000 });
    });
    await page.clock.runFor(5999);
    assert.equal(await page.locator(".toast").count(), 1);
    await page.locator(".toast-action").click();
    assert.equal(await page.locator(".toast").count(), 0);
    assert.equal(await page.evaluate(() => window.undone), 1);
  });

  test("confirmDialog: cancel has the focus; Escape and the scrim decline", async () => {
    const open = () =>
      page.evaluate(async () => {
        const shell = await import("/shared/shell.js");
        window.answer = shell.confirmDialog({ title: "Delete?", body: "Gone for good.", confirmLabel: "Delete", danger: true });
      });
    await open();
    const dialog = page.getByRole("alertdialog", { name: "Delete?" });
    assert.equal(await dialog.getAttribute("aria-modal"), "true");
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "Cancel");
    assert.equal(await dialog.getByRole("button", { name: "Delete" }).getAttribute("class"), "btn danger");
    assert.equal(await page.evaluate(() => document.getElementById("app").inert), true);
    await page.keyboard.press("Escape");
    assert.equal(await page.evaluate(() => window.answer), false);
    assert.equal(await page.evaluate(() => document.getElementById("app").inert), false);

    await open();
    await page.mouse.click(5, 5);
    assert.equal(await page.evaluate(() => window.answer), false);
    await open();
    await page.getByRole("button", { name: "Delete" }).click();
    assert.equal(await page.evaluate(() => window.answer), true);
    assert.equal(await page.locator(".scrim").count(), 0);
  });

  test("choiceDialog: actions in order, the first focused, Escape gives null", async () => {
    await page.evaluate(async () => {
      const shell = await import("/shared/shell.js");
      window.answer = shell.choiceDialog({
        title: "Pick",
        body: ["One line", shell.h("ol", {}, shell.h("li", {}, "step"))],
        actions: [{ label: "Keep", value: null }, { label: "Open", value: "open" }, { label: "Remove", value: "remove", danger: true }],
      });
    });
    assert.deepEqual(await page.locator(".dialog-actions button").allTextContents(), ["Keep", "Open", "Remove"]);
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "Keep");
    await page.keyboard.press("Escape");
    assert.equal(await page.evaluate(() => window.answer), null);
  });
});
