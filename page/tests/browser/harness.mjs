// Shared pieces of the page's browser tests: the built page on a loopback
// static server, the local stand-in service, and Debian's Chromium.
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const pageDir = resolve(fileURLToPath(import.meta.url), "../../..");
export const buildDir = process.env.TARUSS_BUILD_DIR || resolve(pageDir, "../build-testing");
export const serviceBinary = join(buildDir, "localservice", "taruss-local-service");
export const chromiumPath = "/usr/bin/chromium";

// Why the browser tests cannot run here, or null when they can.
export function skipReason() {
  if (!existsSync(serviceBinary)) return "local service not built: " + serviceBinary + " (set TARUSS_BUILD_DIR)";
  if (!existsSync(chromiumPath)) return "Chromium missing: " + chromiumPath;
  return null;
}

export function tempDir(prefix) {
  return mkdtempSync(join(tmpdir(), prefix));
}

export function buildPage(outDir) {
  const vite = join(pageDir, "node_modules", ".bin", "vite");
  // Suites build at the same time, each into its own folder, so Vite's one-build lock is not wanted.
  const args = ["build", "--outDir", outDir, "--emptyOutDir", "--logLevel", "error", "--bypass-lock"];
  const result = spawnSync(vite, args, { cwd: pageDir, encoding: "utf8" });
  if (result.status !== 0) throw new Error("page build failed: " + result.stderr);
}

const types = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css" };

export function serveStatic(root) {
  const server = createServer((req, res) => {
    const path = new URL(req.url, "http://x").pathname;
    if (path === "/__blank") {
      res.writeHead(200, { "Content-Type": "text/html" }).end("<!doctype html><title>blank</title>");
      return;
    }
    const file = normalize(join(root, path === "/" ? "index.html" : path));
    if (!file.startsWith(root) || !existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "Content-Type": types[extname(file)] ?? "application/octet-stream" }).end(readFileSync(file));
  });
  return new Promise((done) =>
    server.listen(0, "127.0.0.1", () => done({ origin: "http://127.0.0.1:" + server.address().port, close: () => server.close() })),
  );
}

export async function startService(db, allowOrigin) {
  const child = spawn(serviceBinary, ["serve", "--db", db, "--port", "0", "--allow-origin", allowOrigin, "--test-control"], {
    stdio: ["ignore", "pipe", "ignore"],
  });
  const base = await new Promise((done, fail) => {
    let out = "";
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const match = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(out);
      if (match) done(match[1]);
    });
    child.on("exit", (code) => fail(new Error("local service ended with " + code)));
  });
  async function control(path, body) {
    const res = await fetch(base + "/__control/" + path, body === undefined ? {} : { method: "POST", body: JSON.stringify(body) });
    return res.json();
  }
  return {
    base,
    apiBase: base + "/app/timer/api",
    control,
    requests: async (endpoint) => {
      const list = await control("requests" + (endpoint ? "?endpoint=" + endpoint : ""));
      return Array.isArray(list) ? list : list.result ?? list.requests ?? [];
    },
    stop: () => new Promise((done) => {
      child.once("exit", done);
      child.kill("SIGTERM");
    }),
  };
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: chromiumPath,
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--disable-background-networking", "--disable-component-update", "--no-first-run"],
  });
}

// A fresh page whose settings fallback entry points at the service; the page
// clock is installed so the tests move the page's timers themselves, unless
// `realClock` asks for the page to run in real time.
export async function openPage(browser, staticOrigin, settings, viewport = { width: 410, height: 640 }, { realClock = false } = {}) {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  if (!realClock) await page.clock.install();
  await page.goto(staticOrigin + "/__blank");
  await page.evaluate((value) => localStorage.setItem("taruss-timer-settings", JSON.stringify(value)), settings);
  await page.goto(staticOrigin + "/");
  await page.locator("html[data-page=ready]").waitFor({ state: "attached" });
  return page;
}

export async function signIn(page, email = "demo@taruss.hu", password = "demo1234") {
  await page.fill("#emailInput", email);
  await page.fill("#passwordInput", password);
  await page.click("#loginButton");
  await page.locator("#timerPanel:not(.is-hidden)").waitFor();
}

export async function loginToken(service, email = "demo@taruss.hu", password = "demo1234") {
  const res = await fetch(service.apiBase + "/login.php", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ email, password, device_name: "teszt", device_uuid: "teszt-eszkoz", app_version: "0" }),
  });
  return (await res.json()).token;
}

export function text(page, selector) {
  return page.locator(selector).textContent();
}

export function removeDir(dir) {
  rmSync(dir, { recursive: true, force: true });
}

// The whole set-up of a browser suite: the built page on its static server,
// the service allowing that origin, and the browser; `close` tears it down.
export async function startStack(prefix) {
  const dir = tempDir(prefix);
  buildPage(join(dir, "dist"));
  const site = await serveStatic(join(dir, "dist"));
  const db = join(dir, "service.db");
  const service = await startService(db, site.origin);
  const browser = await launchBrowser();
  return {
    dir,
    db,
    site,
    service,
    browser,
    close: async () => {
      await browser.close();
      await service.stop();
      site.close();
      removeDir(dir);
    },
  };
}

export async function freshUser(service, name, password = "jelszo123") {
  const email = name + "@teszt.hu";
  await service.control("users", { email, password, name: "Teszt " + name });
  return email;
}

// The relay's side of the page protocol, in the page: marks the document,
// hands every call to the test process and posts back its reply; the test
// process can also send host events.
export function relayStandIn() {
  // Init scripts may run before the root element exists.
  const mark = () => document.documentElement && (document.documentElement.dataset.tarussHost = "1");
  if (!mark()) new MutationObserver((_, observer) => mark() && observer.disconnect()).observe(document, { childList: true });
  window.addEventListener("message", async (event) => {
    const data = event.data;
    if (event.source !== window || !data || data.taruss !== "call") return;
    const answer = await window.tarussTestHost(data.command, data.args ?? {});
    window.postMessage({ taruss: "reply", id: data.id, ...answer }, location.origin);
  });
  window.tarussTestEvent = (name, payload) => window.postMessage({ taruss: "event", name, payload }, location.origin);
}

// Opens the page with the given settings record in the stand-in host and
// the given command handlers; every other command answers null.
export async function openPageInHost(browser, staticOrigin, settings, handlers, viewport = { width: 410, height: 640 }) {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  const calls = [];
  let stored = settings;
  const table = {
    load_settings: () => stored,
    save_settings: ({ settings: next }) => ((stored = next), null),
    needs_install: () => false,
    "autostart.is_enabled": () => true,
    ...handlers,
  };
  await page.exposeFunction("tarussTestHost", async (command, args) => {
    calls.push(command);
    try {
      const handler = table[command];
      return { ok: true, value: handler ? await handler(args) : null };
    } catch (error) {
      return { ok: false, error: error.message };
    }
  });
  await page.addInitScript(relayStandIn);
  await page.clock.install();
  await page.goto(staticOrigin + "/");
  return { page, calls, stored: () => stored };
}
