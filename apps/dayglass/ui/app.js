// Dayglass's own views: Today, Week, and the tracking, ignored-apps and history groups of Settings.
// Everything generic (boot, frame, controls, translation, formatting, IPC) comes from the shared script.
import {
  boot,
  h,
  invoke,
  listen,
  row,
  toggle,
  getSetting,
  setSetting,
  toast,
  confirmDialog,
  errText,
  busy,
  t,
  fmtDate,
  fmtDuration,
  fmtUnit,
  fmtList,
} from "./shared/shell.js";

const UPDATE = "dayglass://update";
const TOP_N = 8;
const CAPTION_BAND_SECS = 5 * 60;
const HOUR_BAR_FLOOR = 4;
const WEEK_SCALE_FLOOR_SECS = 3600;
const WEEK_BAR_FLOOR = 2;
const APP_BAR_FLOOR = 1;
const IDLE_CHOICES = [2, 3, 5, 10];
const HISTORY_CHOICES = [30, 90, 365];

// ---------------------------------------------------------------------------------------------------------
// Texts of time

/** A duration in whole minutes (never rounded up), in the locale's words. */
function dur(secs) {
  const s = Math.max(0, Number(secs) || 0);
  const minutes = Math.floor(s / 60);
  if (minutes === 0) return s > 0 ? t("app.duration.underMinute") : fmtUnit(0, "minute");
  return fmtDuration(minutes * 60);
}

/** The compact form of `dur`, for the week's column values. */
function durShort(secs) {
  const s = Math.max(0, Number(secs) || 0);
  const minutes = Math.floor(s / 60);
  if (minutes === 0) {
    return s > 0 ? t("app.duration.underShort", { duration: fmtDuration(60, { short: true }) }) : fmtDuration(0, { short: true });
  }
  return fmtDuration(minutes * 60, { short: true });
}

function hourLabel(hour) {
  return fmtDate(new Date(2000, 0, 1, hour), { hour: "numeric" });
}

/** A "%Y-%m-%d" date from the commands, as a local calendar date. */
function localDate(text) {
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(text));
  if (!match) return null;
  return new Date(Number(match[1]), Number(match[2]) - 1, Number(match[3]));
}

function percent(value) {
  return `${Math.round(value * 100) / 100}%`;
}

function secsOf(value) {
  const n = Number(value);
  return Number.isFinite(n) && n > 0 ? n : 0;
}

// ---------------------------------------------------------------------------------------------------------
// Pieces shared by the views

function group(title, ...content) {
  return h("section", { class: "group" }, h("h2", { class: "group-title" }, title), content);
}

function hero(figure, caption, action) {
  return h("div", { class: "hero" }, h("div", { class: "hero-figure" }, figure), h("p", { class: "hero-caption" }, caption), action);
}

function emptyState(title, text) {
  return h("div", { class: "empty" }, h("div", { class: "empty-title" }, title), h("p", {}, text));
}

/**
 * An application's name as shown: a window that named no application (on Wayland, one without an application id)
 * is charged under the empty name, which reads as a label.
 */
function shownName(name) {
  return name !== "" ? name : t("app.apps.unnamed");
}

function errorNotice(text, retry) {
  const button = h("button", { type: "button", class: "btn" }, t("app.common.tryAgain"));
  button.addEventListener("click", () => busy(button, retry));
  return h("div", { class: "notice error", role: "alert" }, h("p", {}, text), button);
}

/** The application list with its Show all / Show top switch; `state.expanded` survives reloads of the view. */
function appList(apps, state) {
  const rows = Array.isArray(apps) ? apps : [];
  const scale = secsOf(rows[0]?.secs) || 1;
  const list = h("ul", { class: "app-list" });
  const more = rows.length > TOP_N ? h("button", { type: "button", class: "btn ghost show-all" }) : null;

  function draw() {
    const shown = state.expanded ? rows : rows.slice(0, TOP_N);
    list.replaceChildren(
      ...shown.map((app) => {
        const secs = secsOf(app.secs);
        const name = shownName(String(app.name ?? app.exe ?? ""));
        return h(
          "li",
          { class: "app-row" },
          h("div", { class: "spread" }, h("span", { class: "app-name", title: name }, name), h("span", { class: "num muted" }, dur(secs))),
          h("div", { class: "bar", "aria-hidden": "true", style: `width:${percent(Math.min(100, Math.max(APP_BAR_FLOOR, (secs / scale) * 100)))}` }),
        );
      }),
    );
    if (more) {
      more.textContent = state.expanded ? t("app.apps.showTop", { count: TOP_N }) : t("app.apps.showAll", { count: rows.length });
      more.setAttribute("aria-expanded", String(state.expanded));
    }
  }
  more?.addEventListener("click", () => {
    state.expanded = !state.expanded;
    draw();
  });
  draw();
  return h("div", { class: "card" }, list, more);
}

/**
 * Loads a view at once and again on every update event while the document is visible; a hidden document
 * only marks the view stale and loads it once when it becomes visible. Returns the view's clean-up.
 */
function liveView(load) {
  let closed = false;
  let stale = false;
  let unlisten = null;
  const onVisibility = () => {
    if (document.visibilityState === "visible" && stale) {
      stale = false;
      load();
    }
  };
  listen(UPDATE, () => {
    if (closed) return;
    if (document.visibilityState === "visible") load();
    else stale = true;
  }).then(
    (stop) => {
      if (closed) stop();
      else unlisten = stop;
    },
    () => {},
  );
  document.addEventListener("visibilitychange", onVisibility);
  load();
  return () => {
    closed = true;
    unlisten?.();
    document.removeEventListener("visibilitychange", onVisibility);
  };
}

/** Fetches and draws a view's data; only the newest answer is drawn, and a failure shows the notice. */
function viewLoader(container, command, failureKey, render) {
  let latest = 0;
  const load = async () => {
    latest += 1;
    const ticket = latest;
    try {
      const data = await invoke(command);
      if (ticket !== latest) return;
      container.replaceChildren(...render(data));
    } catch {
      if (ticket !== latest) return;
      container.replaceChildren(errorNotice(t(failureKey), load));
    }
  };
  return load;
}

// ---------------------------------------------------------------------------------------------------------
// Today

function todayCaption(total, usual) {
  if (usual === null || usual === undefined) return t("app.today.caption.first");
  const d = total - usual;
  if (Math.abs(d) < CAPTION_BAND_SECS) return t("app.today.caption.usual");
  return d > 0 ? t("app.today.caption.more", { duration: dur(Math.abs(d)) }) : t("app.today.caption.less", { duration: dur(Math.abs(d)) });
}

function resumeButton() {
  const button = h("button", { type: "button", class: "btn primary" }, t("app.today.resume"));
  button.addEventListener("click", () =>
    busy(button, () => invoke("set_paused", { paused: false })).catch((e) => toast(t("app.today.resumeFailed", { error: errText(e) }))),
  );
  return button;
}

function hourStrip(hours, currentHour, paused) {
  const labels = hours.map((_, hour) => hourLabel(hour));
  let busiest = 0;
  hours.forEach((secs, hour) => {
    if (secs > hours[busiest]) busiest = hour;
  });
  const columns = hours.map((secs, hour) => {
    const classes = ["hour"];
    if (hour === currentHour && !paused) classes.push("live");
    if (hour > currentHour) classes.push("future");
    const height = secs === 0 ? 0 : Math.max(HOUR_BAR_FLOOR, Math.min(100, (secs / 3600) * 100));
    return h(
      "div",
      { class: classes.join(" "), title: t("app.chart.barTitle", { label: labels[hour], duration: dur(secs) }) },
      h("div", { class: "bar", style: `height:${percent(height)}` }),
    );
  });
  return group(
    t("app.today.throughTheDay"),
    h(
      "div",
      { class: "card pad" },
      h("div", { class: "strip", role: "img", "aria-label": t("app.today.mostActive", { hour: labels[busiest] }) }, columns),
      h("div", { class: "strip-axis meta muted", "aria-hidden": "true" }, [0, 6, 12, 18].map((hour) => h("span", {}, labels[hour]))),
    ),
  );
}

function renderToday(data, listState) {
  const total = secsOf(data.totalSecs);
  const hours = Array.from({ length: 24 }, (_, hour) => secsOf(data.hours?.[hour]));
  const usual = typeof data.usualByNow === "number" ? data.usualByNow : null;
  const paused = data.paused === true;
  const parts = [];
  // This desktop tells no program which window is in front: say so, and why, above whatever was counted before.
  // KDE Plasma does tell, but only programs whose installed desktop entry asks for it.
  const unavailable = data.countingUnavailable === true;
  const why =
    data.countingUnavailableCause === "plasmaEntry" ? t("app.today.unavailablePlasmaHint") : t("app.today.unavailableHint");
  if (unavailable && total > 0) {
    parts.push(
      h("div", { class: "notice unavailable", role: "status" }, h("strong", {}, t("app.today.unavailable")), h("p", {}, why)),
    );
  }
  if (unavailable && total === 0) {
    parts.push(emptyState(t("app.today.unavailable"), why));
  } else if (paused) {
    parts.push(
      hero(
        total > 0 ? dur(total) : t("app.today.paused"),
        total > 0 ? t("app.today.pausedCaption") : t("app.today.pausedEmpty"),
        resumeButton(),
      ),
    );
  } else if (total === 0) {
    parts.push(emptyState(usual === null ? t("app.today.started") : t("app.today.noneYet"), t("app.today.emptyHint")));
  } else {
    parts.push(hero(dur(total), todayCaption(total, usual)));
  }
  if (total > 0) {
    parts.push(hourStrip(hours, Number(data.currentHour), paused), group(t("app.today.apps"), appList(data.apps, listState)));
  }
  return parts;
}

function todayView(container) {
  const listState = { expanded: false };
  const body = h("div", { class: "view-body" });
  container.append(body);
  return liveView(viewLoader(body, "get_today", "app.error.loadToday", (data) => renderToday(data, listState)));
}

// ---------------------------------------------------------------------------------------------------------
// Week

function renderWeek(data, listState) {
  const days = (Array.isArray(data.days) ? data.days : []).map((day) => ({ date: localDate(day.date), secs: secsOf(day.totalSecs) }));
  const total = days.reduce((sum, day) => sum + day.secs, 0);
  if (total === 0) return [emptyState(t("app.week.empty"), t("app.week.emptyHint"))];

  const scale = Math.max(WEEK_SCALE_FLOOR_SECS, ...days.map((day) => day.secs));
  const longDay = (day) => (day.date ? fmtDate(day.date, { weekday: "long" }) : "");
  const columns = days.map((day, i) => {
    const isToday = i === days.length - 1;
    const label = isToday ? t("app.week.today") : day.date ? fmtDate(day.date, { weekday: "short" }) : "";
    const title = day.date ? fmtDate(day.date, { weekday: "long", month: "short", day: "numeric" }) : label;
    const height = day.secs === 0 ? 0 : Math.max(WEEK_BAR_FLOOR, (day.secs / scale) * 100);
    return h(
      "div",
      { class: isToday ? "day live" : "day", title: t("app.chart.barTitle", { label: title, duration: dur(day.secs) }) },
      h("div", { class: "day-value meta num" }, day.secs > 0 ? durShort(day.secs) : ""),
      h("div", { class: "day-track" }, h("div", { class: "bar", style: `height:${percent(height)}` })),
      h("div", { class: "day-label meta" }, label),
    );
  });
  const name = fmtList(
    days.map((day) => t("app.week.dayAria", { day: longDay(day), duration: dur(day.secs) })),
    { type: "conjunction" },
  );
  const average = typeof data.dailyAvg === "number" && data.dailyAvg > 0 ? data.dailyAvg : null;
  return [
    group(
      t("app.week.last7"),
      h(
        "div",
        { class: "card" },
        h("div", { class: "week", role: "img", "aria-label": name }, columns),
        average === null
          ? row(t("app.week.dailyAverage"), h("span", { class: "muted" }, t("app.week.notEnoughDays")), t("app.week.averageLaterHint"))
          : row(t("app.week.dailyAverage"), h("span", { class: "num" }, dur(average)), t("app.week.averageHint")),
        row(t("app.week.total"), h("span", { class: "num" }, dur(total))),
      ),
    ),
    group(t("app.week.topApps"), appList(data.apps, listState)),
  ];
}

function weekView(container) {
  const listState = { expanded: false };
  const body = h("div", { class: "view-body" });
  container.append(body);
  return liveView(viewLoader(body, "get_week", "app.error.loadWeek", (data) => renderWeek(data, listState)));
}

// ---------------------------------------------------------------------------------------------------------
// Settings groups

/** A select of numbers; a stored value outside the choices is kept as an extra entry so it shows truthfully. */
function numberSelect(choices, current, labelOf, props = {}) {
  const values = choices.includes(current) ? choices : [...choices, current].sort((a, b) => a - b);
  return h(
    "select",
    { class: "select", value: String(current), ...props },
    values.map((value) => h("option", { value: String(value) }, labelOf(value))),
  );
}

function wholeNumber(value, fallback) {
  return Number.isInteger(value) && value >= 0 ? value : fallback;
}

async function fillTracking(section) {
  const [paused, idleMin] = await Promise.all([
    getSetting("paused", false).catch(() => false),
    getSetting("idleMin", 3).catch(() => 3),
  ]);
  const track = toggle({
    checked: paused !== true,
    label: t("app.settings.track"),
    onChange: async (on) => !(await invoke("set_paused", { paused: !on })),
  });
  let idle = wholeNumber(idleMin, 3);
  const idleSelect = numberSelect(IDLE_CHOICES, idle, (minutes) => fmtUnit(minutes, "minute"));
  idleSelect.addEventListener("change", async () => {
    const value = Number(idleSelect.value);
    try {
      await setSetting("idleMin", value);
      idle = value;
      toast(t("shell.common.saved"));
    } catch (e) {
      idleSelect.value = String(idle);
      toast(t("app.common.changeFailed", { error: errText(e) }));
    }
  });
  section.replaceChildren(
    h("h2", { class: "group-title" }, t("app.settings.tracking")),
    h(
      "div",
      { class: "card" },
      row(t("app.settings.track"), track, t("app.settings.trackHint")),
      row(t("app.settings.idle"), idleSelect, t("app.settings.idleHint")),
    ),
  );
}

/**
 * One stored ignore-list entry in a form the tracker reads, {exe, name} or the pair [exe, name] (both texts), as
 * {exe, name, stored} with the entry exactly as stored; null for anything else. The tracker ignores nothing while
 * the list holds an entry it cannot read, so such entries are neither shown nor written back.
 */
function ignoredEntry(value) {
  if (Array.isArray(value)) {
    const [exe, name] = value;
    return value.length === 2 && typeof exe === "string" && typeof name === "string" ? { exe, name, stored: value } : null;
  }
  if (value === null || typeof value !== "object") return null;
  const { exe, name } = value;
  return typeof exe === "string" && typeof name === "string" ? { exe, name, stored: value } : null;
}

function ignoredList(value) {
  return Array.isArray(value) ? value.map(ignoredEntry).filter((entry) => entry !== null) : [];
}

async function fillIgnored(section) {
  let list;
  let seen;
  try {
    const [stored, apps] = await Promise.all([getSetting("ignoredApps", []), invoke("seen_apps")]);
    list = ignoredList(stored);
    seen = Array.isArray(apps) ? apps : [];
  } catch (e) {
    section.replaceChildren(
      h("h2", { class: "group-title" }, t("app.ignored.title")),
      errorNotice(t("app.ignored.loadFailed", { error: errText(e) }), () => fillIgnored(section)),
    );
    return;
  }

  const store = async (next) => {
    await setSetting("ignoredApps", next.map((entry) => entry.stored));
    list = next;
  };

  function draw() {
    const ignored = new Set(list.map((entry) => entry.exe));
    const candidates = seen.filter((app) => !ignored.has(app.exe));
    const rows = list.map((entry, index) => {
      const name = shownName(entry.name !== "" ? entry.name : entry.exe);
      const button = h("button", { type: "button", class: "btn" }, t("app.ignored.countAgain"));
      button.addEventListener("click", () =>
        busy(button, async () => {
          try {
            await store(list.filter((_, i) => i !== index));
            draw();
          } catch (e) {
            toast(t("app.common.changeFailed", { error: errText(e) }));
          }
        }),
      );
      return row(h("span", { class: "app-name", title: name }, name), button);
    });
    if (rows.length === 0) rows.push(row(t("app.ignored.none"), null, t("app.ignored.noneHint")));

    const picker = h(
      "select",
      { class: "select", "aria-label": t("app.ignored.pickerLabel"), disabled: candidates.length === 0 },
      h("option", { value: "" }, candidates.length === 0 ? t("app.ignored.noOthers") : t("app.ignored.choose")),
      candidates.map((app, i) => h("option", { value: String(i) }, shownName(String(app.name ?? app.exe)))),
    );
    picker.addEventListener("change", async () => {
      const app = candidates[Number(picker.value)];
      if (picker.value === "" || !app) return;
      picker.disabled = true;
      const before = list;
      const name = String(app.name ?? app.exe);
      try {
        const added = { exe: app.exe, name };
        await store([...before, { ...added, stored: added }]);
        draw();
        toast(t("app.ignored.ignoredToast", { app: shownName(name) }), {
          action: t("app.ignored.undo"),
          onAction: () =>
            store(before).then(
              () => draw(),
              () => {},
            ),
        });
      } catch (e) {
        toast(t("app.ignored.failed", { app: shownName(name), error: errText(e) }));
        draw();
      }
    });

    section.replaceChildren(
      h("h2", { class: "group-title" }, t("app.ignored.title")),
      h("div", { class: "card" }, rows, row(t("app.ignored.pickerLabel"), picker, t("app.ignored.hint"))),
    );
  }
  draw();
}

function retentionLabel(days) {
  return days === 365 ? fmtUnit(1, "year", "long") : fmtUnit(days, "day", "long");
}

async function fillHistory(section) {
  let current = wholeNumber(await getSetting("retentionDays", 90).catch(() => 90), 90);
  const keep = numberSelect(HISTORY_CHOICES, current, retentionLabel);
  keep.addEventListener("change", async () => {
    const days = Number(keep.value);
    keep.disabled = true;
    try {
      if (days < current) {
        const confirmed = await confirmDialog({
          title: t("app.history.pruneTitle", { count: days }),
          body: t("app.history.pruneBody"),
          confirmLabel: t("app.history.pruneConfirm"),
          danger: true,
        });
        if (!confirmed) {
          keep.value = String(current);
          return;
        }
      }
      await invoke("set_retention", { days });
      current = days;
      toast(t("shell.common.saved"));
    } catch (e) {
      keep.value = String(current);
      toast(t("app.common.changeFailed", { error: errText(e) }));
    } finally {
      keep.disabled = false;
    }
  });

  const remove = h("button", { type: "button", class: "btn danger-ghost" }, t("app.history.delete"));
  remove.addEventListener("click", async () => {
    const confirmed = await confirmDialog({
      title: t("app.history.deleteTitle"),
      body: t("app.history.deleteBody"),
      confirmLabel: t("app.history.delete"),
      danger: true,
    });
    if (!confirmed) return;
    await busy(remove, async () => {
      try {
        await invoke("clear_history");
        toast(t("app.history.deleted"));
      } catch (e) {
        toast(t("app.history.deleteFailed", { error: errText(e) }));
      }
    });
  });

  section.replaceChildren(
    h("h2", { class: "group-title" }, t("app.history.title")),
    h("div", { class: "card" }, row(t("app.history.keep"), keep, t("app.history.keepHint")), row(t("app.history.deleteAll"), remove)),
    h("p", { class: "privacy meta muted" }, t("app.history.privacy")),
  );
}

function settingsGroups(container) {
  const tracking = h("section", { class: "group" });
  const ignored = h("section", { class: "group" });
  const history = h("section", { class: "group" });
  container.append(tracking, ignored, history);
  fillTracking(tracking);
  fillIgnored(ignored);
  fillHistory(history);
}

// ---------------------------------------------------------------------------------------------------------

boot({
  tabs: [
    {
      id: "today",
      get label() {
        return t("app.tabs.today");
      },
      render: todayView,
    },
    {
      id: "week",
      get label() {
        return t("app.tabs.week");
      },
      render: weekView,
    },
  ],
  settings: settingsGroups,
});
