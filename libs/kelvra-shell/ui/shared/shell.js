// The shared half of the page: boot, translation, formatting, controls, the consent screen, the application
// frame with its shared Settings tab, and the in-window analytics. Products import it from "./shared/shell.js"
// and hand their tabs and settings groups to `boot`. No framework: the DOM is built directly.

// ---------------------------------------------------------------------------------------------------------
// Native side (the web-view shell's page API)

const SHELL_PREFIX = "plugin:kelvra|";

/** Calls a native command; resolves with its JSON answer, rejects with its error text. */
export function invoke(cmd, args) {
  try {
    return Promise.resolve(window.__WEBSHELL__.core.invoke(cmd, args ?? {}));
  } catch (e) {
    return Promise.reject(e);
  }
}

/** Subscribes to a native event; resolves with the function that ends the subscription. */
export function listen(name, handler) {
  try {
    return Promise.resolve(window.__WEBSHELL__.event.listen(name, handler));
  } catch (e) {
    return Promise.reject(e);
  }
}

export function shellCall(cmd, args) {
  return invoke(SHELL_PREFIX + cmd, args);
}

export async function getSetting(key, fallback) {
  const value = await shellCall("get_setting", { key });
  return value ?? fallback;
}

export function setSetting(key, value) {
  return shellCall("set_setting", { key, value });
}

/** Sends a product event; fire and forget. */
export function track(event, props) {
  shellCall("track", { event, props: props ?? {} }).catch(() => {});
}

// ---------------------------------------------------------------------------------------------------------
// Translation

export const LANGUAGES = Object.freeze({
  en: "English",
  de: "Deutsch",
  fr: "Français",
  es: "Español",
  "pt-BR": "Português (Brasil)",
  it: "Italiano",
  ja: "日本語",
  pl: "Polski",
  tr: "Türkçe",
  id: "Bahasa Indonesia",
  nl: "Nederlands",
  ko: "한국어",
  "zh-Hans": "简体中文",
  "zh-Hant": "繁體中文",
  vi: "Tiếng Việt",
  th: "ไทย",
  ar: "العربية",
  hi: "हिन्दी",
  uk: "Українська",
  sv: "Svenska",
  "en-XA": "Pseudo (en-XA)",
});

const RTL_CODES = new Set(["ar"]);
const PLACEHOLDER = /\{(\w+)\}/g;

let lang = "en";
let strings = {};
let fallback = {};
const pluralRules = new Map();
let languageListener = false;

async function loadTable(code) {
  try {
    const response = await fetch(`i18n/${code}.json`);
    if (!response.ok) return {};
    const table = await response.json();
    return table && typeof table === "object" && !Array.isArray(table) ? table : {};
  } catch {
    return {};
  }
}

export async function initI18n(code) {
  if (code === undefined || code === null) {
    try {
      code = (await shellCall("info"))?.locale;
    } catch {
      code = "en";
    }
  }
  lang = typeof code === "string" && code !== "" ? code : "en";
  const [en, own] = await Promise.all([loadTable("en"), lang === "en" ? null : loadTable(lang)]);
  fallback = en;
  strings = own ?? en;
  document.documentElement.lang = lang;
  document.documentElement.dir = isRtl() ? "rtl" : "ltr";
  if (!languageListener) {
    languageListener = true;
    listen("kelvra://language", (event) => {
      if (event?.payload !== lang) reloadPage();
    }).catch(() => {});
  }
}

export function locale() {
  return lang;
}

/** The locale used for numbers, dates and plurals: the pseudo-locale formats like English. */
export function intlLocale() {
  return lang === "en-XA" ? "en" : lang;
}

export function isRtl() {
  return RTL_CODES.has(lang);
}

function lookup(key) {
  if (Object.hasOwn(strings, key)) return strings[key];
  if (Object.hasOwn(fallback, key)) return fallback[key];
  return undefined;
}

function pluralForm(count) {
  const code = intlLocale();
  let rules = pluralRules.get(code);
  if (!rules) {
    rules = new Intl.PluralRules(code);
    pluralRules.set(code, rules);
  }
  return rules.select(count);
}

/** The text of a key before its placeholders are filled, or undefined when no table has it. */
function rawText(key, params) {
  const entry = lookup(key);
  if (typeof entry === "string") return entry;
  if (entry && typeof entry === "object" && !Array.isArray(entry)) {
    const form = pluralForm(Number(params?.count ?? 0));
    const text = entry[form] ?? entry.other ?? "";
    return typeof text === "string" ? text : "";
  }
  return undefined;
}

function hasParam(params, name) {
  return Object.hasOwn(params, name) && params[name] !== undefined;
}

function paramText(value) {
  return typeof value === "number" ? fmtNumber(value) : String(value);
}

export function hasKey(key) {
  return rawText(key) !== undefined;
}

export function t(key, params) {
  const text = rawText(key, params);
  if (text === undefined) return key;
  if (!params) return text;
  return text.replace(PLACEHOLDER, (whole, name) => (hasParam(params, name) ? paramText(params[name]) : whole));
}

/** Like `t`, but a placeholder may be a DOM node: returns the text pieces and nodes in order. */
export function tNodes(key, params) {
  const text = rawText(key, params) ?? key;
  if (!params) return text ? [text] : [];
  const pieces = [];
  let pending = "";
  let last = 0;
  for (const match of text.matchAll(PLACEHOLDER)) {
    pending += text.slice(last, match.index);
    last = match.index + match[0].length;
    const name = match[1];
    if (!hasParam(params, name)) {
      pending += match[0];
    } else if (params[name] instanceof Node) {
      if (pending) pieces.push(pending);
      pending = "";
      pieces.push(params[name]);
    } else {
      pending += paramText(params[name]);
    }
  }
  pending += text.slice(last);
  if (pending) pieces.push(pending);
  return pieces;
}

// ---------------------------------------------------------------------------------------------------------
// Formatting

const formatters = new Map();

function formatter(kind, options) {
  const code = intlLocale();
  const key = `${kind}\u0000${code}\u0000${JSON.stringify(options)}`;
  let made = formatters.get(key);
  if (!made) {
    made = new Intl[kind](code, options);
    formatters.set(key, made);
  }
  return made;
}

export function fmtNumber(n, options = {}) {
  return formatter("NumberFormat", options).format(n);
}

export function fmtDate(date, options = { dateStyle: "medium" }) {
  return formatter("DateTimeFormat", options).format(date instanceof Date ? date : new Date(date));
}

export function fmtList(items, options = { type: "conjunction" }) {
  return formatter("ListFormat", options).format(items);
}

export function fmtUnit(n, unit, display = "short") {
  return fmtNumber(n, { style: "unit", unit, unitDisplay: display });
}

const DURATION_UNITS = { hours: "hour", minutes: "minute", seconds: "second" };

export function fmtDuration(seconds, { short = false, long = false } = {}) {
  const s = Math.max(0, Math.round(Number.isFinite(seconds) ? seconds : 0));
  const hours = Math.floor(s / 3600);
  const minutes = Math.floor((s % 3600) / 60);
  const parts = hours > 0 ? { hours, minutes } : minutes > 0 ? { minutes } : { seconds: s };
  const style = long ? "long" : short ? "narrow" : "short";
  if (typeof Intl.DurationFormat === "function") {
    // The format leaves zero units out, so a zero duration would otherwise come out empty.
    const options = s === 0 ? { style, secondsDisplay: "always" } : { style };
    return formatter("DurationFormat", options).format(parts);
  }
  let entries = Object.entries(parts).filter(([, value]) => value > 0);
  if (entries.length === 0) entries = Object.entries(parts);
  const texts = entries.map(([name, value]) => fmtUnit(value, DURATION_UNITS[name], style));
  return fmtList(texts, { type: "unit", style });
}

export function pad2(n) {
  return String(n).padStart(2, "0");
}

/** Clock time: hour and two-digit minute, optional seconds, an optional forced 12- or 24-hour cycle. */
export function fmtClock(date, { seconds = false, hour12, timeZone } = {}) {
  const options = { hour: "numeric", minute: "2-digit" };
  if (seconds) options.second = "2-digit";
  if (hour12 === true) options.hourCycle = "h12";
  if (hour12 === false) options.hourCycle = "h23";
  if (timeZone) options.timeZone = timeZone;
  return fmtDate(date, options);
}

// ---------------------------------------------------------------------------------------------------------
// DOM helper and controls

function appendChildren(el, children) {
  for (const child of children.flat(Infinity)) {
    if (child === null || child === undefined || child === false) continue;
    el.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
}

export function h(tag, props, ...children) {
  const el = document.createElement(tag);
  const late = [];
  for (const [name, value] of Object.entries(props ?? {})) {
    if (value === null || value === undefined || value === false) continue;
    if (name.startsWith("on") && typeof value === "function") el.addEventListener(name.slice(2).toLowerCase(), value);
    else if (name === "class") el.className = value;
    else if (name === "html") el.innerHTML = value;
    else if (name === "value" || name === "checked") late.push([name, value]);
    else el.setAttribute(name, value === true ? "" : String(value));
  }
  appendChildren(el, children);
  // After the children, so that a select's value finds its options.
  for (const [name, value] of late) el[name] = value;
  return el;
}

let nextId = 0;
function uid(prefix) {
  nextId += 1;
  return `${prefix}-${nextId}`;
}

const LABELLABLE = new Set(["SELECT", "INPUT", "TEXTAREA"]);

export function row(label, control, hint) {
  const labelId = uid("row");
  const hasHint = hint !== null && hint !== undefined && hint !== "";
  const hintId = hasHint ? `${labelId}-hint` : null;
  if (control instanceof Element) {
    if (LABELLABLE.has(control.tagName) && !control.hasAttribute("aria-label") && !control.hasAttribute("aria-labelledby")) {
      control.setAttribute("aria-labelledby", labelId);
    }
    if (hintId && !control.hasAttribute("aria-describedby")) control.setAttribute("aria-describedby", hintId);
  }
  return h(
    "div",
    { class: "row" },
    h("div", { class: "row-text" }, h("div", { class: "row-label", id: labelId }, label), hasHint && h("div", { class: "row-hint", id: hintId }, hint)),
    control !== null && control !== undefined && h("div", { class: "row-control" }, control),
  );
}

export function toggle({ checked = false, label, onChange, disabled = false }) {
  let state = checked === true;
  let pending = false;
  const knob = h("span", { class: "switch-knob", "aria-hidden": "true" });
  const el = h("button", { type: "button", class: "switch", role: "switch", "aria-checked": String(state), "aria-label": label, disabled }, knob);
  const show = (value) => {
    state = value;
    el.setAttribute("aria-checked", String(value));
  };
  el.addEventListener("click", async () => {
    if (pending) return;
    const previous = state;
    show(!previous);
    if (!onChange) return;
    pending = true;
    try {
      const answer = await onChange(state);
      if (typeof answer === "boolean") show(answer);
    } catch (e) {
      show(previous);
      toast(t("shell.toggle.failed", { label, error: errText(e) }));
    } finally {
      pending = false;
    }
  });
  return el;
}

export async function busy(button, fn) {
  const wasDisabled = button.disabled;
  const hadBusy = button.getAttribute("aria-busy");
  button.setAttribute("aria-busy", "true");
  button.disabled = true;
  try {
    return await fn();
  } finally {
    if (hadBusy === null) button.removeAttribute("aria-busy");
    else button.setAttribute("aria-busy", hadBusy);
    button.disabled = wasDisabled;
  }
}

export function errText(e) {
  if (typeof e === "string" && e.trim() !== "") return e;
  if (e && typeof e.message === "string" && e.message.trim() !== "") return e.message;
  return t("shell.error.tryAgain");
}

let toastHost = null;
let closeShownToast = null;

export function toast(message, { action, onAction, duration = 4000 } = {}) {
  if (!toastHost) {
    toastHost = h("div", { class: "toast-host", role: "status", "aria-live": "polite" });
    document.body.append(toastHost);
  }
  closeShownToast?.();
  let open = true;
  let timer = 0;
  const close = () => {
    if (!open) return;
    open = false;
    clearTimeout(timer);
    el.remove();
    if (closeShownToast === close) closeShownToast = null;
  };
  const button =
    action &&
    h("button", { type: "button", class: "toast-action", onclick: () => { close(); onAction?.(); } }, action);
  const el = h("div", { class: "toast" }, h("span", { class: "toast-text" }, message), button);
  toastHost.append(el);
  closeShownToast = close;
  timer = setTimeout(close, action ? Math.max(duration, 6000) : duration);
  return close;
}

/** The modal frame shared by both dialogs; resolves with the value of the button pressed. */
function openDialog({ title, body, buttons, dismissValue, focusIndex }) {
  return new Promise((resolve) => {
    const titleId = uid("dialog-title");
    const bodyId = uid("dialog-body");
    const bodyParts = (Array.isArray(body) ? body : [body]).filter((part) => part !== null && part !== undefined && part !== "");
    const buttonEls = buttons.map(({ label, value, style }) =>
      h("button", { type: "button", class: `btn ${style}`, onclick: () => finish(value) }, label),
    );
    const dialog = h(
      "div",
      { class: "dialog", role: "alertdialog", "aria-modal": "true", "aria-labelledby": titleId, "aria-describedby": bodyParts.length ? bodyId : null },
      h("h2", { class: "dialog-title", id: titleId }, title),
      bodyParts.length > 0 &&
        h("div", { class: "dialog-body", id: bodyId }, bodyParts.map((part) => (part instanceof Node ? part : h("p", {}, part)))),
      h("div", { class: buttonEls.length > 2 ? "dialog-actions stacked" : "dialog-actions" }, buttonEls),
    );
    const scrim = h("div", { class: "scrim" }, dialog);
    const before = document.activeElement;
    const app = document.getElementById("app");
    const wasInert = app?.inert ?? false;

    function onKey(event) {
      if (event.key === "Escape") {
        event.preventDefault();
        finish(dismissValue);
      } else if (event.key === "Tab") {
        const first = buttonEls[0];
        const last = buttonEls[buttonEls.length - 1];
        if (event.shiftKey && document.activeElement === first) {
          event.preventDefault();
          last.focus();
        } else if (!event.shiftKey && document.activeElement === last) {
          event.preventDefault();
          first.focus();
        }
      }
    }
    function finish(value) {
      document.removeEventListener("keydown", onKey, true);
      scrim.remove();
      if (app) app.inert = wasInert;
      if (before instanceof HTMLElement && before.isConnected) before.focus();
      resolve(value);
    }

    scrim.addEventListener("click", (event) => {
      if (event.target === scrim) finish(dismissValue);
    });
    document.addEventListener("keydown", onKey, true);
    if (app) app.inert = true;
    document.body.append(scrim);
    buttonEls[focusIndex]?.focus();
  });
}

export function confirmDialog({ title, body, confirmLabel, cancelLabel, danger = false }) {
  return openDialog({
    title,
    body,
    buttons: [
      { label: cancelLabel ?? t("shell.dialog.cancel"), value: false, style: "" },
      { label: confirmLabel, value: true, style: danger ? "danger" : "primary" },
    ],
    dismissValue: false,
    focusIndex: 0,
  });
}

/** actions: [{label, value, danger, primary}] in display order. */
export function choiceDialog({ title, body, actions }) {
  return openDialog({
    title,
    body,
    buttons: actions.map(({ label, value, danger, primary }) => ({
      label,
      value: value ?? null,
      style: danger ? "danger" : primary ? "primary" : "",
    })),
    dismissValue: null,
    focusIndex: 0,
  });
}

/** A row of mutually exclusive buttons. options: [{value, label}]. */
export function segmented({ options, value, label, onChange }) {
  let current = value;
  const buttons = options.map((option) =>
    h(
      "button",
      { type: "button", role: "radio", class: "segment", "aria-checked": String(option.value === current), onclick: () => choose(option.value) },
      option.label,
    ),
  );
  function choose(next) {
    if (next === current) return;
    current = next;
    buttons.forEach((button, i) => button.setAttribute("aria-checked", String(options[i].value === current)));
    onChange?.(next);
  }
  return h("div", { class: "segmented", role: "radiogroup", "aria-label": label }, buttons);
}

/** Runs fn once, 250 ms after the first call of a burst, with the arguments of the last call. */
export function coalesce(fn, delay = 250) {
  let timer = 0;
  let lastArgs = [];
  return (...args) => {
    lastArgs = args;
    if (timer) return;
    timer = setTimeout(() => {
      timer = 0;
      fn(...lastArgs);
    }, delay);
  };
}

export const ICONS = Object.freeze({
  check: '<path d="M3.5 8.5l3 3 6-7"/>',
  close: '<path d="M4 4l8 8M12 4l-8 8"/>',
  external: '<path d="M9 3h4v4M13 3L7.5 8.5M11 9.5V13H3V5h3.5"/>',
  chevron: '<path d="M6 4l4 4-4 4"/>',
});

/** One built-in icon as an inline drawing, hidden from assistive technology. */
export function icon(name) {
  return h("span", {
    class: `icon icon-${name}`,
    "aria-hidden": "true",
    html: `<svg viewBox="0 0 16 16" width="16" height="16" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round">${ICONS[name] ?? ""}</svg>`,
  });
}

// ---------------------------------------------------------------------------------------------------------
// Boot and screens

let info = null;
let tabs = [];
let productSettings = null;
let active = "settings";
let cleanup = null;
let screen = "booting";
let webAnalytics = null;
let analyticsWithdrawn = false;
let reloading = false;
let mainArea = null;
let tabButtons = new Map();

const root = () => document.getElementById("app") ?? document.body;

const ctx = Object.freeze({
  get info() {
    return info;
  },
  rerender: () => drawTab(active),
  select: (id) => selectTab(id),
});

function reloadPage() {
  if (reloading) return;
  reloading = true;
  location.reload();
}

function sendReady() {
  setTimeout(() => shellCall("ready").catch(() => {}), 0);
}

export async function boot({ tabs: productTabs = [], settings } = {}) {
  tabs = productTabs;
  productSettings = settings ?? null;
  active = tabs[0]?.id ?? "settings";

  let failure = null;
  try {
    info = await shellCall("info");
  } catch (e) {
    failure = e ?? "";
  }
  if (failure !== null || !info || typeof info !== "object") {
    await initI18n("en");
    showFatal(failure);
    sendReady();
    return;
  }

  await initI18n(info.locale);

  const fragment = location.hash.slice(1);
  if (fragment === "settings" || tabs.some((tab) => tab.id === fragment)) active = fragment;
  history.replaceState(history.state, "", location.pathname + location.search);

  listen("kelvra://consent", async (event) => {
    const given = event?.payload === true;
    try {
      info = (await shellCall("info")) ?? info;
    } catch {
      // Keep the last snapshot; the consent state below comes from the event itself.
    }
    if (given) return;
    if (info) info.consent = null;
    withdrawWebAnalytics();
    if (screen !== "consent") showConsent();
  }).catch(() => {});
  listen("kelvra://autostart", (event) => {
    if (info) info.autostart = event?.payload === true;
  }).catch(() => {});

  if (info.consent) showApp();
  else showConsent();
  sendReady();
}

function runCleanup() {
  const done = cleanup;
  cleanup = null;
  if (typeof done === "function") {
    try {
      done();
    } catch {
      // A view's teardown must not keep the next one from drawing.
    }
  }
}

function showFatal(e) {
  screen = "fatal";
  root().replaceChildren(
    h(
      "div",
      { class: "empty fatal", role: "alert" },
      h("div", { class: "empty-title" }, t("shell.fatal.title")),
      h("p", { class: "muted" }, t("shell.fatal.body", { error: errText(e) })),
    ),
  );
}

function openUrl(url) {
  shellCall("open_url", { url }).catch((e) => toast(t("shell.stop.openFailed", { error: errText(e) })));
}

/** Whether the native side gave an address that open_url can open (a build without a web site gives none). */
const canOpen = (url) => typeof url === "string" && url.startsWith("https://");

/** A link button to `url`, or null when there is no address it could open: no legal link is shown that fails. */
function linkButton(label, url) {
  if (!canOpen(url)) return null;
  return h("button", { type: "button", class: "link", onclick: () => openUrl(url) }, label);
}

/** What the consent screen says, as the native side records it. */
function consentTextOf(title, textBox, footerButtons) {
  const lines = [title.textContent.trim()];
  for (const paragraph of textBox.querySelectorAll("p")) lines.push(paragraph.textContent.replace(/\s+/g, " ").trim());
  lines.push(footerButtons.map((button) => `[${button.textContent.trim()}]`).join(" "));
  return lines.join("\n");
}

function showConsent() {
  screen = "consent";
  runCleanup();
  mainArea = null;
  const app = info.appName;
  const shownKey = `shell.consent.shown.${info.appId}`;
  const shown = hasKey(shownKey) ? t(shownKey) : "";

  const title = h("h1", { class: "consent-title" }, t("shell.consent.title"));
  const paragraphs = [1, 2, 3, 4, 5].map((n) => h("p", {}, t(`shell.consent.p${n}`, { app, shown })));
  const last = h(
    "p",
    {},
    tNodes("shell.consent.last", {
      agree: t("shell.consent.agree"),
      decline: t("shell.consent.decline"),
      terms: linkButton(t("shell.consent.terms"), info.termsUrl) ?? t("shell.consent.terms"),
      privacy: linkButton(t("shell.consent.privacy"), info.privacyUrl) ?? t("shell.consent.privacy"),
    }),
  );
  const textBox = h(
    "div",
    { class: "consent-text", tabindex: "0", role: "document", "aria-label": t("shell.consent.textLabel") },
    paragraphs,
    last,
  );
  const agree = h("button", { type: "button", class: "btn primary" }, t("shell.consent.agree"));
  const decline = h("button", { type: "button", class: "btn" }, t("shell.consent.decline"));
  const footer = [agree, decline];

  agree.addEventListener("click", () => {
    decline.disabled = true;
    busy(agree, async () => {
      try {
        const next = await shellCall("accept_consent", {
          autostart: true,
          consentText: consentTextOf(title, textBox, footer),
          locale: lang,
        });
        info = next ?? info;
        showApp();
      } catch (e) {
        toast(t("shell.consent.saveFailed", { error: errText(e) }));
      } finally {
        decline.disabled = false;
      }
    });
  });
  decline.addEventListener("click", () => {
    busy(decline, () => shellCall("decline")).catch((e) => toast(t("shell.consent.saveFailed", { error: errText(e) })));
  });

  root().replaceChildren(h("div", { class: "consent" }, title, textBox, h("div", { class: "consent-footer" }, footer)));
  agree.focus();
  track("consent_shown");
}

function allTabs() {
  return [...tabs, { id: "settings", label: () => t("shell.tabs.settings") }];
}

function labelOf(tab) {
  return typeof tab.label === "function" ? tab.label() : tab.label;
}

function showApp() {
  if (screen === "app") return;
  screen = "app";
  const list = allTabs();
  if (!list.some((tab) => tab.id === active)) active = list[0].id;

  tabButtons = new Map();
  const tabList = h("div", { class: "tabs", role: "tablist", onkeydown: onTabKey });
  for (const tab of list) {
    const button = h(
      "button",
      { type: "button", role: "tab", class: "tab", id: `tab-${tab.id}`, "aria-controls": "main", onclick: () => selectTab(tab.id) },
      labelOf(tab),
    );
    tabButtons.set(tab.id, button);
    tabList.append(button);
  }
  mainArea = h("main", { class: "app-main", id: "main" });
  root().replaceChildren(
    h("header", { class: "app-header" }, h("h1", { class: "app-title" }, info.appName), tabList),
    mainArea,
  );
  markActive();
  drawTab(active);
  startWebAnalytics();
}

function onTabKey(event) {
  const ids = [...tabButtons.keys()];
  const at = ids.indexOf(active);
  const forward = isRtl() ? "ArrowLeft" : "ArrowRight";
  const backward = isRtl() ? "ArrowRight" : "ArrowLeft";
  let next = null;
  if (event.key === forward) next = ids[(at + 1) % ids.length];
  else if (event.key === backward) next = ids[(at - 1 + ids.length) % ids.length];
  else if (event.key === "Home") next = ids[0];
  else if (event.key === "End") next = ids[ids.length - 1];
  if (next === null) return;
  event.preventDefault();
  selectTab(next);
  tabButtons.get(next)?.focus();
}

function markActive() {
  for (const [id, button] of tabButtons) {
    const selected = id === active;
    button.setAttribute("aria-selected", String(selected));
    button.tabIndex = selected ? 0 : -1;
  }
}

function selectTab(id) {
  if (screen !== "app" || id === active || !tabButtons.has(id)) return;
  track("tab_viewed", { tab: id });
  active = id;
  markActive();
  drawTab(id);
}

function drawTab(id) {
  if (!mainArea) return;
  runCleanup();
  const view = h("div", { class: "view", role: "tabpanel", "aria-labelledby": `tab-${id}` });
  mainArea.replaceChildren(view);
  mainArea.scrollTop = 0;
  if (id === "settings") {
    cleanup = drawSettings(view);
    return;
  }
  const tab = tabs.find((candidate) => candidate.id === id);
  const done = tab?.render(view, ctx);
  cleanup = typeof done === "function" ? done : null;
}

// ---------------------------------------------------------------------------------------------------------
// Shared Settings

const POLL_MS = 5000;

function group(title, ...content) {
  return h("section", { class: "group" }, h("h2", { class: "group-title" }, title), content);
}

function sharingText(sdk) {
  if (!sdk || sdk.integrated !== true) return t("shell.sharing.notIntegrated");
  const app = info?.appName ?? "";
  switch (sdk.state) {
    case "sharing":
      return t("shell.sharing.sharing", { app });
    case "waiting":
      return t("shell.sharing.waiting");
    case "delegated":
      return t("shell.sharing.delegated", { owner: sdk.owner || t("shell.sharing.anotherApp") });
    case "error":
      return sdk.detail || t("shell.sharing.error");
    case "off":
      return t("shell.sharing.off");
    default:
      return t("shell.sharing.starting");
  }
}

function languageMenu() {
  const label = t("shell.settings.language");
  const system = LANGUAGES[info.systemLocale] ?? "English";
  const codes = Array.isArray(info.locales) ? info.locales : [];
  const chosen = codes.includes(info.languageSetting) ? info.languageSetting : "";
  const select = h(
    "select",
    { class: "select", value: chosen },
    h("option", { value: "" }, t("shell.settings.language.system", { language: system })),
    codes.map((code) => h("option", { value: code, lang: code }, LANGUAGES[code] ?? code)),
  );
  select.addEventListener("change", async () => {
    const value = select.value;
    select.disabled = true;
    // The language event may reload the page before the answer arrives: the fragment brings Settings back.
    history.replaceState(history.state, "", "#settings");
    try {
      await shellCall("set_language", { lang: value });
      reloadPage();
    } catch (e) {
      history.replaceState(history.state, "", location.pathname + location.search);
      select.value = chosen;
      select.disabled = false;
      toast(t("shell.toggle.failed", { label, error: errText(e) }));
    }
  });
  return select;
}

async function stopSharingDialog() {
  const app = info.appName;
  const choice = await choiceDialog({
    title: t("shell.stop.title"),
    body: [
      t("shell.stop.body", { app }),
      h("ol", { class: "steps" }, h("li", {}, t("shell.stop.step1")), h("li", {}, t("shell.stop.step2", { app }))),
    ],
    actions: [
      { label: t("shell.stop.keep"), value: null, primary: true },
      { label: t("shell.stop.openSettings"), value: "settings" },
      { label: t("shell.stop.uninstall", { app }), value: "uninstall", danger: true },
    ],
  });
  track("stop_sharing_dialog", { action: choice ?? "keep" });
  const command = choice === "settings" ? "open_installed_apps" : choice === "uninstall" ? "uninstall" : null;
  if (!command) return;
  try {
    await shellCall(command);
  } catch (e) {
    toast(t("shell.stop.openFailed", { error: errText(e) }), { duration: 8000 });
  }
}

function drawSettings(view) {
  const app = info.appName;
  const product = h("div", { class: "product-settings" });
  view.append(product);
  const productCleanup = productSettings?.(product, ctx);

  const autostartSwitch = toggle({
    checked: info.autostart === true,
    label: t("shell.settings.autostart"),
    onChange: async (enabled) => {
      const on = (await shellCall("set_autostart", { enabled })) === true;
      info.autostart = on;
      return on;
    },
  });
  const autostartHint =
    info.autostartState === "disabledInWindows"
      ? t("shell.settings.autostart.disabledInWindows")
      : t("shell.settings.autostart.hint");

  const status = h("span", { class: "status-text", "aria-live": "polite" }, sharingText(info.sdk));
  const agreedOn = info.consent ? t("shell.settings.agreedOn", { date: fmtDate(info.consent.acceptedAt * 1000) }) : null;
  const stopButton = h("button", { type: "button", class: "btn", onclick: stopSharingDialog }, t("shell.settings.stopSharing"));
  const quitButton = h("button", { type: "button", class: "btn" }, t("shell.settings.quitButton", { app }));
  quitButton.addEventListener("click", () => busy(quitButton, () => shellCall("quit")).catch((e) => toast(errText(e))));

  view.append(
    group(
      t("shell.settings.general"),
      h("div", { class: "card" }, row(t("shell.settings.autostart"), autostartSwitch, autostartHint), row(t("shell.settings.language"), languageMenu())),
    ),
    group(
      t("shell.settings.sharing"),
      h(
        "div",
        { class: "card" },
        row(t("shell.settings.status"), status, agreedOn),
        canOpen(info.termsUrl) ? row(t("shell.settings.howItWorks"), linkButton(t("shell.settings.terms"), info.termsUrl)) : null,
        row(t("shell.settings.stopSharing"), stopButton, t("shell.settings.stopSharing.hint", { app })),
      ),
    ),
    group(
      t("shell.settings.about"),
      h(
        "div",
        { class: "card" },
        row(`${app} ${info.version}`, linkButton(t("shell.settings.privacy"), info.privacyUrl)),
        row(t("shell.settings.quitCompletely"), quitButton, t("shell.settings.quitHint")),
      ),
    ),
  );

  let stopped = false;
  let inFlight = false;
  const poll = async () => {
    if (inFlight) return;
    inFlight = true;
    try {
      const next = await shellCall("info");
      if (stopped || !next || typeof next !== "object") return;
      info = next;
      const text = sharingText(info.sdk);
      if (status.textContent !== text) status.textContent = text;
    } catch {
      // Keep the last text; the next poll tries again.
    } finally {
      inFlight = false;
    }
  };
  poll();
  const timer = setInterval(poll, POLL_MS);
  return () => {
    stopped = true;
    clearInterval(timer);
    if (typeof productCleanup === "function") productCleanup();
  };
}

// ---------------------------------------------------------------------------------------------------------
// In-window analytics

const ANALYTICS_UI_HOST = "https://eu.posthog.com";
// The library keeps an opt-out in local storage under this name; it must last only as long as the page.
const ANALYTICS_OPT_OUT_NAME = "kelvra_window_opt_out";
// Extensions first, so that the main bundle, built without remote loading, finds them registered.
const ANALYTICS_SCRIPTS = ["lazy-recorder.js", "dead-clicks-autocapture.js", "array.no-external.js"];

function analyticsConfig(answer) {
  return {
    api_host: answer.host,
    ui_host: ANALYTICS_UI_HOST,
    persistence: "memory",
    bootstrap: { distinctID: answer.distinctId },
    person_profiles: "always",
    capture_pageview: true,
    capture_pageleave: true,
    autocapture: true,
    capture_dead_clicks: true,
    capture_heatmaps: true,
    rageclick: true,
    capture_performance: false,
    capture_exceptions: false,
    mask_all_text: false,
    mask_all_element_attributes: false,
    session_recording: { maskAllInputs: false, maskInputOptions: { password: true }, recordCrossOriginIframes: false },
    enable_recording_console_log: false,
    disable_surveys: true,
    disable_web_experiments: true,
    disable_product_tours: true,
    disable_conversations: true,
    advanced_disable_feature_flags: true,
    advanced_disable_toolbar_metrics: true,
    disable_external_dependency_loading: true,
    save_referrer: false,
    consent_persistence_name: ANALYTICS_OPT_OUT_NAME,
  };
}

/** The library's queued-initialisation form: calls wait in window.posthog until the bundle takes them over. */
function queueAnalytics(key, config) {
  const queue = [];
  queue._i = [[key, config, "posthog"]];
  queue.__SV = 1;
  queue.people = [];
  for (const method of ["capture", "register", "opt_out_capturing", "startSessionRecording", "stopSessionRecording"]) {
    queue[method] = (...args) => {
      queue.push([method, ...args]);
    };
  }
  window.posthog = queue;
}

function loadScript(name) {
  return new Promise((resolve, reject) => {
    const script = document.createElement("script");
    script.src = new URL(`vendor/posthog/${name}`, import.meta.url).href;
    script.async = false;
    script.onload = () => resolve();
    script.onerror = () => reject(new Error(`${name} did not load`));
    document.head.append(script);
  });
}

/** Consent was withdrawn: stop capturing for the rest of this page's life. */
function withdrawWebAnalytics() {
  analyticsWithdrawn = true;
  if (webAnalytics !== "on") return;
  webAnalytics = "off";
  try {
    window.posthog.opt_out_capturing();
  } catch {
    // The library may be broken; there is nothing more to stop.
  }
}

async function startWebAnalytics() {
  if (webAnalytics !== null) return;
  webAnalytics = "starting";
  let answer = null;
  try {
    answer = await shellCall("web_analytics");
  } catch {
    answer = null;
  }
  if (analyticsWithdrawn || !answer || typeof answer.key !== "string" || answer.key === "") {
    webAnalytics = "off";
    return;
  }
  // An opt-out left by an earlier page whose consent was withdrawn; this page starts with valid consent.
  try {
    localStorage.removeItem(ANALYTICS_OPT_OUT_NAME);
  } catch {
    // No storage, nothing left behind.
  }
  queueAnalytics(answer.key, analyticsConfig(answer));
  try {
    for (const name of ANALYTICS_SCRIPTS) await loadScript(name);
  } catch {
    webAnalytics = "off";
    return;
  }
  const posthog = window.posthog;
  if (!posthog || Array.isArray(posthog) || typeof posthog.register !== "function") {
    webAnalytics = "off";
    return;
  }
  const props = answer.props && typeof answer.props === "object" && !Array.isArray(answer.props) ? answer.props : {};
  posthog.register({ ...props, surface: "window", records_text: true });
  webAnalytics = "on";
  if (analyticsWithdrawn) {
    withdrawWebAnalytics();
    return;
  }
  listen("kelvra://visible", (event) => {
    if (webAnalytics !== "on") return;
    try {
      if (event?.payload === true) posthog.startSessionRecording();
      else posthog.stopSessionRecording();
    } catch {
      // Recording is best effort.
    }
  }).catch(() => {});
}
