// A small static server for the page tests: serves the real page files at the paths of the embedded asset
// table, with the page's content security policy, on 127.0.0.1 only.
import http from "node:http";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../..");
const APP_UI = path.join(REPO, "apps/dayglass/ui");
const SHARED_UI = path.join(REPO, "libs/kelvra-shell/ui/shared");
const POSTHOG = path.join(REPO, "node_modules/posthog-js");

/** The page's policy, with our web-view shell's origin as the IPC origin. */
export const CSP =
  "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; " +
  "connect-src 'self' ipc: webshell://localhost https://eu.i.posthog.com https://eu-assets.i.posthog.com";

const FILES = new Map([
  ["/index.html", path.join(APP_UI, "index.html")],
  ["/app.js", path.join(APP_UI, "app.js")],
  ["/app.css", path.join(APP_UI, "app.css")],
  ["/icon.svg", path.join(APP_UI, "icon.svg")],
  ["/shared/shell.js", path.join(SHARED_UI, "shell.js")],
  ["/shared/shell.css", path.join(SHARED_UI, "shell.css")],
  ["/shared/vendor/posthog/array.no-external.js", path.join(POSTHOG, "dist/array.no-external.js")],
  ["/shared/vendor/posthog/lazy-recorder.js", path.join(POSTHOG, "dist/lazy-recorder.js")],
  ["/shared/vendor/posthog/dead-clicks-autocapture.js", path.join(POSTHOG, "dist/dead-clicks-autocapture.js")],
  ["/shared/vendor/posthog/LICENSE", path.join(POSTHOG, "LICENSE")],
]);

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".json": "application/json; charset=utf-8",
};

async function readJson(file) {
  try {
    return JSON.parse(await readFile(file, "utf8"));
  } catch (e) {
    if (e.code === "ENOENT") return null;
    throw e;
  }
}

/** The served locale file is the union of the shell's and the product's texts of that language. */
export async function localeFile(code) {
  if (!/^[A-Za-z]{2,3}(-[A-Za-z0-9]{2,8})*$/.test(code)) return null;
  const shell = await readJson(path.join(SHARED_UI, "i18n", `${code}.json`));
  const app = await readJson(path.join(APP_UI, "i18n", `${code}.json`));
  if (!shell && !app) return null;
  return { ...shell, ...app };
}

export async function startServer() {
  const requests = [];
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    requests.push({ method: req.method, path: url.pathname });
    const headers = { "Content-Security-Policy": CSP, "Cache-Control": "no-store" };
    try {
      if (req.method === "POST") {
        // Analytics uploads when a test points the service's host here.
        req.resume();
        res.writeHead(200, { ...headers, "Content-Type": "application/json" }).end("{}");
        return;
      }
      const locale = /^\/i18n\/([^/]+)\.json$/.exec(url.pathname);
      if (locale) {
        const table = await localeFile(locale[1]);
        if (!table) throw Object.assign(new Error("missing"), { code: "ENOENT" });
        res.writeHead(200, { ...headers, "Content-Type": TYPES[".json"] }).end(JSON.stringify(table));
        return;
      }
      const file = FILES.get(url.pathname === "/" ? "/index.html" : url.pathname);
      if (!file) throw Object.assign(new Error("missing"), { code: "ENOENT" });
      const body = await readFile(file);
      res.writeHead(200, { ...headers, "Content-Type": TYPES[path.extname(file)] ?? "text/plain; charset=utf-8" }).end(body);
    } catch (e) {
      res.writeHead(e.code === "ENOENT" ? 404 : 500, headers).end();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    origin,
    requests,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
