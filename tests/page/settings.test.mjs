// The Settings tab: the shared groups (autostart, language, sharing status with polling, stop-sharing dialog,
// about and quit) and the product's groups (tracking, ignored apps with undo, history with confirmations).
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { FakeNative, LOCALES, infoFixture, startSuite, textOf, until } from "./support/harness.mjs";

let suite;
before(async () => {
  suite = await startSuite();
});
after(() => suite.close());

const openSettings = async (options = {}) => {
  const opened = await suite.openPage({ hash: "#settings", ...options });
  await until(async () => (await opened.page.locator(".group-title").count()) === 6);
  return opened;
};
/** Waits until the toast on screen says text. */
const toastSays = (page, text) => until(async () => (await page.locator(".toast").allTextContents()).includes(text));

describe("shared settings", () => {
  test("groups in order after the product's own; about, links and quit", async () => {
    const { page, native, problems, close } = await openSettings();
    assert.deepEqual(await page.locator(".group-title").allTextContents(), [
      "Tracking",
      "Ignored apps",
      "History",
      "General",
      "Bandwidth sharing",
      "About",
    ]);
    assert.equal(await page.getByText("Agreed on Jun 1, 2024").count(), 1);
    assert.equal(await page.getByText("Dayglass 0.3.1").count(), 1);
    assert.equal(await page.getByText("Uninstall Dayglass to stop").count(), 1);
    await page.getByRole("button", { name: "Privacy policy" }).click();
    assert.deepEqual(await native.waitFor("open_url"), { url: "https://dayglass.example/privacy/" });
    await page.getByRole("button", { name: "Terms of use" }).click();
    await native.waitFor("open_url", (a) => a.url === "https://dayglass.example/terms/");
    await page.getByRole("button", { name: "Quit Dayglass" }).click();
    await native.waitFor("quit");
    assert.deepEqual(problems, []);
    await close();
  });

  test("the autostart switch shows what the native side answers, with the hint for a switch-off in the system", async () => {
    const native = new FakeNative({ info: infoFixture({ autostart: false, autostartState: "disabledInWindows" }) });
    native.handlers["plugin:kelvra|set_autostart"] = () => false;
    const { page, close } = await openSettings({ native });
    const sw = page.getByRole("switch", { name: "Start at sign-in" });
    assert.equal(await sw.getAttribute("aria-checked"), "false");
    assert.equal(
      await page.getByText("Off. It was turned off in your desktop's startup settings. Turn it on here to start at sign-in again").count(),
      1,
    );
    await sw.click();
    assert.deepEqual(await native.waitFor("set_autostart"), { enabled: true });
    await until(async () => (await sw.getAttribute("aria-checked")) === "false");
    await close();
  });

  test("an autostart change from elsewhere is kept for the next drawing of Settings", async () => {
    const { page, emit, close } = await suite.openPage();
    await emit("kelvra://autostart", false);
    await page.getByRole("tab", { name: "Settings" }).click();
    assert.equal(await page.getByRole("switch", { name: "Start at sign-in" }).getAttribute("aria-checked"), "false");
    await close();
  });

  test("sharing status: every state's text, polled every 5 s while the tab is shown", async () => {
    const { page, native, close } = await openSettings({ clock: true });
    const status = page.locator(".status-text");
    assert.equal(await status.getAttribute("aria-live"), "polite");
    const sdk = (state, extra = {}) => ({ integrated: true, state, detail: null, owner: null, deviceId: null, nativeVersion: null, running: true, ...extra });
    const cases = [
      [sdk("starting"), "Connecting…"],
      [sdk("waiting"), "On, waiting for the network. It reconnects by itself."],
      [sdk("delegated", { owner: "Tessaly" }), "On. Sharing is handled by Tessaly on this PC."],
      [sdk("delegated"), "On. Sharing is handled by another app on this PC."],
      [sdk("error", { detail: "Proxy refused the connection" }), "Proxy refused the connection"],
      [sdk("error"), "Couldn't start yet. Retrying automatically."],
      [sdk("off"), "Off"],
      [sdk("paused"), "Connecting…"],
      [sdk("sharing", { integrated: false }), "Not connected in this build"],
      [sdk("sharing"), "On. Thanks for keeping Dayglass free."],
    ];
    for (const [state, text] of cases) {
      native.info = { ...native.info, sdk: state };
      const before = native.callsOf("info").length;
      await page.clock.runFor(5000);
      await until(() => native.callsOf("info").length === before + 1);
      await until(async () => (await status.textContent()) === text);
    }

    // A failed poll keeps the last text.
    native.handlers["plugin:kelvra|info"] = () => {
      throw "busy";
    };
    const failures = native.callsOf("info").length;
    await page.clock.runFor(5000);
    await until(() => native.callsOf("info").length === failures + 1);
    assert.equal(await status.textContent(), "On. Thanks for keeping Dayglass free.");

    // Leaving the tab stops the polling.
    await page.getByRole("tab", { name: "Today" }).click();
    const left = native.callsOf("info").length;
    await page.clock.runFor(15000);
    await page.locator(".hero-figure").waitFor();
    assert.equal(native.callsOf("info").length, left);
    await close();
  });

  test("the language menu: entries in their own language, the saved choice selected, a change reloads into Settings", async () => {
    const native = new FakeNative({ info: infoFixture({ languageSetting: "sv", systemLocale: "de" }) });
    const { page, close } = await openSettings({ native });
    const menu = page.getByRole("combobox", { name: "Language" });
    const entries = await menu.locator("option").evaluateAll((els) => els.map((el) => [el.value, el.textContent, el.lang]));
    assert.equal(entries.length, 1 + LOCALES.length);
    assert.deepEqual(entries[0], ["", "System default (Deutsch)", ""]);
    assert.deepEqual(entries[1], ["en", "English", "en"]);
    assert.deepEqual(entries[17], ["ar", "العربية", "ar"]);
    assert.equal(await menu.inputValue(), "sv");

    const reloaded = page.waitForEvent("load");
    const infos = native.callsOf("info").length;
    await menu.selectOption("de");
    assert.deepEqual(await native.waitFor("set_language"), { lang: "de" });
    await reloaded;
    await until(() => native.callsOf("info").length > infos);
    await page.locator('#tab-settings[aria-selected="true"]').waitFor();
    assert.equal(await page.evaluate(() => location.hash), "");
    await close();
  });

  test("a refused language keeps the menu as it was and says why", async () => {
    const native = new FakeNative();
    native.handlers["plugin:kelvra|set_language"] = () => {
      throw "unsupported language";
    };
    const { page, close } = await openSettings({ native });
    const menu = page.getByRole("combobox", { name: "Language" });
    await menu.selectOption("fr");
    await toastSays(page, 'Couldn\'t change "Language". unsupported language');
    assert.equal(await menu.inputValue(), "");
    assert.equal(await menu.isEnabled(), true);
    assert.equal(await page.evaluate(() => location.hash), "");
    await close();
  });

  test("the stop-sharing dialog: its choices, what each does, and a failure shown for 8 s", async () => {
    const native = new FakeNative();
    native.handlers["plugin:kelvra|uninstall"] = () => {
      throw "no uninstaller here";
    };
    const { page, close } = await openSettings({ native, clock: true });
    const open = async () => {
      await page.getByRole("button", { name: "Stop sharing" }).click();
      return page.getByRole("alertdialog", { name: "Stop sharing by uninstalling" });
    };
    let dialog = await open();
    assert.deepEqual(await dialog.locator("li").allTextContents(), [
      "Open your desktop's settings for installed apps, or use the uninstaller in the app's install folder.",
      "Find Dayglass and choose Uninstall.",
    ]);
    assert.deepEqual(await dialog.locator(".dialog-actions button").allTextContents(), ["Keep using it", "Open Installed apps", "Uninstall Dayglass"]);
    await page.keyboard.press("Escape");
    assert.deepEqual(await native.waitFor("track", (a) => a.event === "stop_sharing_dialog"), { event: "stop_sharing_dialog", props: { action: "keep" } });

    dialog = await open();
    await dialog.getByRole("button", { name: "Open Installed apps" }).click();
    await native.waitFor("open_installed_apps");
    await native.waitFor("track", (a) => a.props?.action === "settings");

    dialog = await open();
    await dialog.getByRole("button", { name: "Uninstall Dayglass" }).click();
    await toastSays(page, "Couldn't open that. no uninstaller here");
    await native.waitFor("track", (a) => a.props?.action === "uninstall");
    await page.clock.runFor(7999);
    assert.equal(await page.locator(".toast").count(), 1);
    await page.clock.runFor(1);
    assert.equal(await page.locator(".toast").count(), 0);
    await close();
  });
});

describe("product settings", () => {
  test("tracking: the switch shows the opposite of the paused flag; the idle limit is stored", async () => {
    const native = new FakeNative({ settings: { paused: true, idleMin: 5 } });
    const { page, close } = await openSettings({ native });
    const track = page.getByRole("switch", { name: "Track dayglass" });
    assert.equal(await track.getAttribute("aria-checked"), "false");
    await track.click();
    assert.deepEqual(await native.waitFor("set_paused"), { paused: false });
    await until(async () => (await track.getAttribute("aria-checked")) === "true");

    const idle = page.getByRole("combobox", { name: "Stop counting after" });
    assert.deepEqual(await idle.locator("option").allTextContents(), ["2 min", "3 min", "5 min", "10 min"]);
    assert.equal(await idle.inputValue(), "5");
    await idle.selectOption("10");
    assert.deepEqual(await native.waitFor("set_setting", (a) => a.key === "idleMin"), { key: "idleMin", value: 10 });
    await toastSays(page, "Saved");
    await close();
  });

  test("ignored apps: ignore with undo, count again, and a failed store", async () => {
    const stored = [{ exe: "slack.exe", name: "Slack" }];
    const native = new FakeNative({ settings: { ignoredApps: stored } });
    const { page, close } = await openSettings({ native });
    const picker = page.getByRole("combobox", { name: "Ignore an app" });
    assert.deepEqual(await picker.locator("option").allTextContents(), ["Choose an app", "Calculator", "Visual Studio Code", "Firefox"]);
    assert.equal(await page.getByText("Time already recorded stays in your history").count(), 1);

    await picker.selectOption({ label: "Firefox" });
    assert.deepEqual(native.settings.ignoredApps, [...stored, { exe: "firefox.exe", name: "Firefox" }]);
    await toastSays(page, "Firefox won't be counted from now onUndo");
    await until(async () => (await page.getByRole("button", { name: "Count again" }).count()) === 2);
    await page.locator(".toast-action").click();
    await until(async () => (await page.getByRole("button", { name: "Count again" }).count()) === 1);
    assert.deepEqual(native.settings.ignoredApps, stored);
    assert.deepEqual(await picker.locator("option").allTextContents(), ["Choose an app", "Calculator", "Visual Studio Code", "Firefox"]);

    await page.getByRole("button", { name: "Count again" }).click();
    await page.getByText("No ignored apps").waitFor();
    assert.deepEqual(native.settings.ignoredApps, []);
    assert.equal(await page.getByText("Every app you use is counted").count(), 1);

    native.handlers["plugin:kelvra|set_setting"] = () => {
      throw "settings are read-only";
    };
    await picker.selectOption({ label: "Calculator" });
    await toastSays(page, "Couldn't ignore Calculator. settings are read-only");
    await until(async () => (await picker.inputValue()) === "");
    assert.deepEqual(native.settings.ignoredApps, []);
    await close();
  });

  test("ignored apps: entries in either form the tracker reads are kept as stored; unreadable ones are dropped", async () => {
    const stored = [
      ["slack.exe", "Slack"],
      { exe: "nameless.exe" },
      { exe: "code.exe", name: "Visual Studio Code" },
      ["lonely.exe"],
      { exe: "numbered.exe", name: 7 },
      "calc.exe",
      null,
    ];
    const native = new FakeNative({ settings: { ignoredApps: stored } });
    const { page, close } = await openSettings({ native });
    const picker = page.getByRole("combobox", { name: "Ignore an app" });
    await picker.waitFor();
    const shown = await page.locator(".group").nth(1).locator(".row-label").allTextContents();
    assert.deepEqual(shown, ["Slack", "Visual Studio Code", "Ignore an app"]);
    assert.deepEqual(await picker.locator("option").allTextContents(), ["Choose an app", "Calculator", "Firefox"]);

    await picker.selectOption({ label: "Firefox" });
    assert.deepEqual(native.settings.ignoredApps, [
      ["slack.exe", "Slack"],
      { exe: "code.exe", name: "Visual Studio Code" },
      { exe: "firefox.exe", name: "Firefox" },
    ]);
    await until(async () => (await page.getByRole("button", { name: "Count again" }).count()) === 3);
    await page.getByRole("button", { name: "Count again" }).nth(1).click();
    await until(async () => (await page.getByRole("button", { name: "Count again" }).count()) === 2);
    assert.deepEqual(native.settings.ignoredApps, [["slack.exe", "Slack"], { exe: "firefox.exe", name: "Firefox" }]);
    await close();
  });

  test("ignored apps: the application without a name reads as an unnamed app and is stored with its empty name", async () => {
    const native = new FakeNative({ settings: { ignoredApps: [] } });
    native.seen = [{ exe: "", name: "", secs: 60 }, ...native.seen];
    const { page, close } = await openSettings({ native });
    const picker = page.getByRole("combobox", { name: "Ignore an app" });
    assert.deepEqual(await picker.locator("option").allTextContents(), [
      "Choose an app",
      "Unnamed app",
      "Calculator",
      "Visual Studio Code",
      "Firefox",
      "Slack",
    ]);
    const names = () => page.locator(".group").nth(1).locator(".app-name").evaluateAll((els) => els.map((el) => [el.textContent, el.title]));

    const store = native.handlers["plugin:kelvra|set_setting"];
    native.handlers["plugin:kelvra|set_setting"] = () => {
      throw "settings are read-only";
    };
    await picker.selectOption({ label: "Unnamed app" });
    await toastSays(page, "Couldn't ignore Unnamed app. settings are read-only");
    await until(async () => (await picker.inputValue()) === "");
    native.handlers["plugin:kelvra|set_setting"] = store;

    await picker.selectOption({ label: "Unnamed app" });
    await toastSays(page, "Unnamed app won't be counted from now onUndo");
    assert.deepEqual(native.settings.ignoredApps, [{ exe: "", name: "" }]);
    await until(async () => (await names()).length === 1);
    assert.deepEqual(await names(), [["Unnamed app", "Unnamed app"]]);
    assert.equal((await picker.locator("option").allTextContents()).includes("Unnamed app"), false);
    await close();

    // A stored entry of the empty name reads the same when the group is drawn from the stored list.
    const again = await openSettings({ native: new FakeNative({ settings: { ignoredApps: [{ exe: "", name: "" }] } }) });
    await again.page.getByRole("button", { name: "Count again" }).waitFor();
    assert.equal(await textOf(again.page.locator(".group").nth(1), ".app-name"), "Unnamed app");
    await again.close();
  });

  test("ignored apps: no candidates left, and a failed load with its retry", async () => {
    const native = new FakeNative({ settings: { ignoredApps: [{ exe: "calc.exe", name: "Calculator" }] } });
    native.seen = [{ exe: "calc.exe", name: "Calculator", secs: 4 }];
    const { page, close } = await openSettings({ native });
    const picker = page.getByRole("combobox", { name: "Ignore an app" });
    assert.equal(await picker.isDisabled(), true);
    assert.deepEqual(await picker.locator("option").allTextContents(), ["No other apps yet"]);
    await close();

    const failing = new FakeNative();
    let fail = true;
    failing.handlers.seen_apps = () => {
      if (fail) throw "index damaged";
      return failing.seen;
    };
    const second = await suite.openPage({ native: failing, hash: "#settings" });
    const notice = second.page.getByRole("alert");
    await notice.waitFor();
    assert.equal(await textOf(second.page, '[role="alert"] p'), "Couldn't load your apps. index damaged");
    fail = false;
    await notice.getByRole("button", { name: "Try again" }).click();
    await second.page.getByRole("combobox", { name: "Ignore an app" }).waitFor();
    await second.close();
  });

  test("history: a shorter retention asks first, a longer one does not; deleting everything asks too", async () => {
    const { page, native, close } = await openSettings();
    const keep = page.getByRole("combobox", { name: "Keep history for" });
    assert.deepEqual(await keep.locator("option").allTextContents(), ["30 days", "90 days", "1 year"]);
    assert.equal(await keep.inputValue(), "90");

    await keep.selectOption("30");
    let dialog = page.getByRole("alertdialog", { name: "Delete history older than 30 days?" });
    assert.equal(await dialog.getByRole("button", { name: "Delete older days" }).getAttribute("class"), "btn danger");
    await dialog.getByRole("button", { name: "Cancel" }).click();
    await until(async () => (await keep.inputValue()) === "90");
    assert.equal(native.callsOf("set_retention").length, 0);

    await keep.selectOption("30");
    await page.getByRole("button", { name: "Delete older days" }).click();
    assert.deepEqual(await native.waitFor("set_retention"), { days: 30 });
    await toastSays(page, "Saved");

    await keep.selectOption("365");
    assert.deepEqual(await native.waitFor("set_retention", (a) => a.days === 365), { days: 365 });
    assert.equal(await page.locator(".scrim").count(), 0);

    native.handlers.set_retention = () => {
      throw "no";
    };
    await keep.selectOption("90");
    await page.getByRole("alertdialog", { name: "Delete history older than 90 days?" }).getByRole("button", { name: "Delete older days" }).click();
    await toastSays(page, "Couldn't change that. no");
    assert.equal(await keep.inputValue(), "365");

    await page.getByRole("button", { name: "Delete history" }).click();
    dialog = page.getByRole("alertdialog", { name: "Delete all dayglass history?" });
    assert.equal(await textOf(page, ".dialog-body"), "Every recorded day on this PC is deleted, including today. This can't be undone.");
    await dialog.getByRole("button", { name: "Delete history" }).click();
    await native.waitFor("clear_history");
    await toastSays(page, "History deleted");

    native.handlers.clear_history = () => {
      throw "Some files couldn't be deleted. Close other programs using them and try again.";
    };
    await page.getByRole("button", { name: "Delete history" }).click();
    await page.locator(".dialog").getByRole("button", { name: "Delete history" }).click();
    await toastSays(page, "Couldn't delete all of it. Some files couldn't be deleted. Close other programs using them and try again.");
    assert.equal(await page.getByText("Your dayglass is saved on this PC. Window titles are never recorded.").count(), 1);
    await close();
  });
});
