// In-window analytics: loaded only with a configuration, only from the embedded assets, in memory only,
// recording while the window is shown, and opted out when consent is withdrawn.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { FakeNative, startSuite } from "./support/harness.mjs";

let suite;
before(async () => {
  suite = await startSuite();
});
after(() => suite.close());

const VENDOR = "/shared/vendor/posthog/";

function configured() {
  const native = new FakeNative();
  native.handlers["plugin:kelvra|web_analytics"] = () => ({
    distinctId: "install-7f3a",
    host: suite.server.origin,
    key: "phc_window_test",
    props: { app_version: "0.3.1", ui_language: "en" },
  });
  return native;
}

/** Opens the page and records every request it makes, on or off the test server. */
async function openRecorded(options) {
  const seen = [];
  const opened = await suite.openPage({
    ...options,
    beforeLoad: async (page, context) => {
      context.on("request", (request) => seen.push(request.url()));
      await options.beforeLoad?.(page, context);
    },
  });
  const paths = () => seen.filter((url) => url.startsWith(suite.server.origin)).map((url) => new URL(url).pathname);
  const offServer = () => seen.filter((url) => !url.startsWith(suite.server.origin));
  return { ...opened, paths, offServer };
}

const loaded = (page) => page.waitForFunction(() => window.posthog && window.posthog.__loaded === true);

describe("in-window analytics", () => {
  test("without a configuration no library script is loaded", async () => {
    const { native, paths, close } = await openRecorded({});
    await native.waitFor("web_analytics");
    await native.waitFor("get_today");
    assert.deepEqual(
      paths().filter((p) => p.startsWith(VENDOR)),
      [],
    );
    await close();
  });

  test("with a configuration: the embedded scripts in order, the native identity, memory only", async () => {
    const { page, paths, offServer, problems, close } = await openRecorded({ native: configured() });
    await loaded(page);
    assert.deepEqual(
      paths().filter((p) => p.startsWith(VENDOR)),
      ["lazy-recorder.js", "dead-clicks-autocapture.js", "array.no-external.js"].map((name) => VENDOR + name),
    );
    const state = await page.evaluate(() => {
      const c = window.posthog.config;
      return {
        id: window.posthog.get_distinct_id(),
        props: window.posthog.persistence.props,
        storage: [localStorage.length, sessionStorage.length, document.cookie],
        config: [
          c.api_host, c.ui_host, c.persistence, c.person_profiles, c.capture_pageview, c.capture_pageleave, c.autocapture,
          c.capture_dead_clicks, c.capture_heatmaps, c.rageclick, c.capture_performance, c.capture_exceptions,
          c.mask_all_text, c.mask_all_element_attributes, c.session_recording.maskAllInputs,
          c.session_recording.maskInputOptions.password, c.session_recording.recordCrossOriginIframes,
          c.enable_recording_console_log, c.disable_surveys, c.disable_web_experiments, c.disable_product_tours,
          c.disable_conversations, c.advanced_disable_feature_flags, c.advanced_disable_toolbar_metrics, c.save_referrer,
        ],
      };
    });
    assert.equal(state.id, "install-7f3a");
    assert.equal(state.props.app_version, "0.3.1");
    assert.equal(state.props.ui_language, "en");
    assert.equal(state.props.surface, "window");
    assert.equal(state.props.records_text, true);
    assert.deepEqual(state.storage, [0, 0, ""]);
    assert.deepEqual(state.config, [
      suite.server.origin, "https://eu.posthog.com", "memory", "always", true, true, true,
      true, true, true, false, false,
      false, false, false,
      true, false,
      false, true, true, true,
      true, true, true, false,
    ]);
    assert.deepEqual(offServer(), []);
    assert.deepEqual(
      problems.filter((p) => !p.includes("404")),
      [],
    );
    await close();
  });

  test("recording follows the window's visibility; withdrawn consent opts out until the page reloads", async () => {
    const { page, emit, close } = await openRecorded({ native: configured() });
    await loaded(page);
    await page.evaluate(() => {
      window.recording = [];
      window.posthog.startSessionRecording = () => window.recording.push("start");
      window.posthog.stopSessionRecording = () => window.recording.push("stop");
    });
    await emit("kelvra://visible", true);
    await emit("kelvra://visible", false);
    assert.deepEqual(await page.evaluate(() => window.recording), ["start", "stop"]);

    await emit("kelvra://consent", false);
    await page.getByRole("button", { name: "Agree and continue" }).waitFor();
    assert.equal(await page.evaluate(() => window.posthog.has_opted_out_capturing()), true);
    await emit("kelvra://visible", true);
    assert.deepEqual(await page.evaluate(() => window.recording), ["start", "stop"]);

    await page.reload();
    await loaded(page);
    assert.equal(await page.evaluate(() => window.posthog.has_opted_out_capturing()), false);
    assert.equal(await page.evaluate(() => localStorage.length), 0);
    await close();
  });

  test("a library script that does not load leaves analytics off", async () => {
    const { page, native, paths, close } = await openRecorded({
      native: configured(),
      beforeLoad: async (p) => {
        await p.route(`**${VENDOR}dead-clicks-autocapture.js`, (route) => route.abort());
        await p.addInitScript(() => {
          window.scriptErrors = 0;
          window.addEventListener("error", (e) => e.target instanceof HTMLScriptElement && (window.scriptErrors += 1), true);
        });
      },
    });
    await native.waitFor("web_analytics");
    await page.waitForFunction(() => window.scriptErrors === 1);
    assert.equal(paths().includes(`${VENDOR}array.no-external.js`), false);
    assert.equal(await page.evaluate(() => Array.isArray(window.posthog)), true);
    await close();
  });
});
