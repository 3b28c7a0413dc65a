// The far side of the stand-in WebView2Loader.dll: one loopback socket from
// the program (line-delimited JSON), and Debian's Chromium driven with
// playwright-core showing the program's page. Requests to the program's
// filters are answered by its WebResourceRequested handler, top-level
// navigations and new windows are asked of it first, window.chrome.webview
// carries web messages both ways.
//
// As a module: startDriver({cdpPort, log}) resolves to
//   {port, browserReady, ended, page(), chromiumProfile(), cdpPort(), stop(),
//    bounds (the view's last bounds), logs (the stand-in's log lines),
//    settings (the view's settings the program set), newWindows}
// From the command line: node driver.mjs [--cdp-port N] prints
//   "driver port P" at once and "DevTools port N" once Chromium runs,
//   and exits when the program's connection ends.
import { createServer } from "node:net";
import { mkdtempSync, readFileSync, rmSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createRequire } from "node:module";

// playwright-core is the page's development dependency.
const require = createRequire(join(import.meta.dirname, "..", "..", "page", "package.json"));
const { chromium } = require("playwright-core");

export const chromiumPath = "/usr/bin/chromium";

const resourceContexts = {
  document: 1, stylesheet: 2, image: 3, media: 4, font: 5, script: 6, xhr: 7, fetch: 8,
  texttrack: 9, eventsource: 10, websocket: 11, manifest: 12, ping: 15, cspreport: 16,
};
const contextOther = 17;
const operationCanceled = 14;

// window.chrome.webview as WebView2 gives it to every document: postMessage
// goes to the view (the top document's only, as the view's own event carries
// them), the view's messages arrive as "message" events with the data parsed.
function webviewScript() {
  const target = new EventTarget();
  window.chrome = window.chrome || {};
  window.chrome.webview = {
    postMessage(message) {
      window.__tarussStandinPost(JSON.stringify(message));
    },
    addEventListener: (type, fn, options) => target.addEventListener(type, fn, options),
    removeEventListener: (type, fn, options) => target.removeEventListener(type, fn, options),
  };
  Object.defineProperty(window, "__tarussStandinDeliver", {
    value: (data) => target.dispatchEvent(new MessageEvent("message", { data })),
  });
  // A new window is the view's to ask about before anything opens.
  const open = window.open.bind(window);
  window.open = (url = "", name, features) => {
    const uri = url === "" ? "about:blank" : new URL(String(url), location.href).href;
    window.__tarussStandinNewWindow(uri, navigator.userActivation?.isActive ?? false).then((handled) => {
      if (!handled) open(url, name, features);
    });
    return null;
  };
}

function headerObject(text) {
  const out = {};
  for (const line of (text ?? "").split(/\r?\n/)) {
    const colon = line.indexOf(":");
    if (colon > 0) out[line.slice(0, colon).trim().toLowerCase()] = line.slice(colon + 1).trim();
  }
  return out;
}

const wildcard = (pattern) =>
  new RegExp("^" + pattern.split("*").map((part) => part.replace(/[.+?^${}()|[\]\\]/g, "\\$&")).join(".*") + "$");

export async function startDriver({ cdpPort = 0, log = (text) => process.stderr.write(text + "\n") } = {}) {
  const filters = [];
  const logs = [];
  const settings = {};
  const pending = new Map();
  let nextId = 1;
  let socket = null;
  let context = null;
  let mainPage = null;
  let userDataDir = null;
  let closed = false;
  let devtoolsPort = null;
  // The program's answers to new windows, as {uri, handled}.
  const newWindows = [];
  const driver = { bounds: null, logs, settings, newWindows };

  // TARUSS_WEBVIEW2_STANDIN_TRACE=1 shows every line both ways.
  const trace = process.env.TARUSS_WEBVIEW2_STANDIN_TRACE ? (dir, text) => log(dir + " " + text.slice(0, 300)) : () => {};
  const send = (message) => {
    trace(">", JSON.stringify(message));
    if (socket && !socket.destroyed) socket.write(JSON.stringify(message) + "\n");
  };
  const ask = (ev, fields) => {
    const id = nextId++;
    return new Promise((resolve) => {
      pending.set(id, resolve);
      send({ ev, id, ...fields });
    });
  };
  // What the stand-in does not model, on either side of the socket, is logged and kept.
  const unmodelled = (what) => {
    logs.push("not modelled: " + what);
    log("webview2-standin: not modelled: " + what);
  };
  const answer = (m) => {
    const done = pending.get(m.id);
    pending.delete(m.id);
    done?.(m);
  };

  // Navigations the program started itself were asked of it already.
  const asked = new Set();
  let navigationId = 0;
  // New windows: each asked once, by its page.
  const windowDecisions = new Map();
  const decideWindow = (page, uri) => {
    if (!windowDecisions.has(page)) {
      windowDecisions.set(page, ask("newWindow", { uri, userInitiated: false }).then((m) => {
        newWindows.push({ uri, handled: m.handled });
        if (!m.handled) unmodelled("a new window the program left to the runtime");
        page.close().catch(() => {});
        return m;
      }));
    }
    return windowDecisions.get(page);
  };

  async function route(route) {
    const request = route.request();
    let frame = null;
    try {
      frame = request.frame();
    } catch {
      // A navigation with no frame yet is a window opened without window.open.
      if (!request.isNavigationRequest()) return route.continue().catch(() => {});
      unmodelled("a new window opened by a link");
      return route.abort("aborted").catch(() => {});
    }
    const page = frame.page();
    if (page !== mainPage) {
      await decideWindow(page, request.url());
      return route.abort("aborted").catch(() => {});
    }
    const uri = request.url();
    if (request.isNavigationRequest() && frame === page.mainFrame()) {
      if (!asked.delete(uri)) {
        const decision = await ask("navigationStarting", {
          uri, userInitiated: false, redirected: request.redirectedFrom() !== null, navigationId: ++navigationId,
        });
        if (decision.cancel) {
          send({ ev: "navigationCompleted", success: false, status: operationCanceled, navigationId });
          return route.abort("aborted").catch(() => {});
        }
      }
    }
    if (!filters.some((f) => f.test(uri))) return route.continue().catch(() => {});
    const reply = await ask("request", {
      uri, method: request.method(), context: resourceContexts[request.resourceType()] ?? contextOther,
    });
    if (reply.status === undefined) return route.continue().catch(() => {});
    await route.fulfill({
      status: reply.status, headers: headerObject(reply.headers), body: Buffer.from(reply.body ?? "", "base64"),
    }).catch(() => {});
  }

  async function launch(hello) {
    userDataDir = mkdtempSync(join(tmpdir(), "taruss-standin-chromium-"));
    const programArgs = (hello.browserArguments ?? "").split(/\s+/).filter(Boolean);
    context = await chromium.launchPersistentContext(userDataDir, {
      executablePath: chromiumPath,
      headless: false,
      viewport: null,
      // The page's origin is served by interception, so Chromium counts it as
      // public and would hold its calls to a service on loopback for the
      // user's permission.
      permissions: ["local-network-access"],
      args: [`--remote-debugging-port=${cdpPort}`, "--no-sandbox", "--no-first-run", "--disable-gpu",
        "--disable-dev-shm-usage", "--disable-component-update", "--disable-background-networking", ...programArgs],
    });
    mainPage = context.pages()[0] ?? (await context.newPage());
    context.on("page", (page) => {
      if (page !== mainPage) decideWindow(page, page.url());
    });
    await context.exposeBinding("__tarussStandinPost", ({ frame }, text) => {
      if (closed || frame.page() !== mainPage) return;
      // A frame's web messages go to the frame's own event, which the program does not take.
      if (frame !== mainPage.mainFrame()) return log("webview2-standin: a frame's web message, not the view's: dropped");
      send({ ev: "message", source: frame.url(), json: text });
    });
    await context.exposeBinding("__tarussStandinNewWindow", async ({ frame }, uri, userInitiated) => {
      if (closed || frame.page() !== mainPage) return true;
      const decision = await ask("newWindow", { uri, userInitiated });
      newWindows.push({ uri, handled: decision.handled });
      if (!decision.handled) unmodelled("a new window the program left to the runtime");
      return decision.handled;
    });
    await context.addInitScript(webviewScript);
    await context.route("**/*", route);
    mainPage.on("framenavigated", (frame) => {
      if (frame === mainPage.mainFrame()) send({ ev: "sourceChanged", uri: frame.url() });
    });
    mainPage.on("load", () => send({ ev: "navigationCompleted", success: true, status: 0, navigationId }));
    // A port of Chromium's own choosing is written to its profile.
    const file = join(userDataDir, "DevToolsActivePort");
    for (let i = 0; cdpPort === 0 && i < 300 && !existsSync(file); i++) await new Promise((r) => setTimeout(r, 100));
    devtoolsPort = cdpPort || Number(readFileSync(file, "utf8").split("\n")[0]);
  }

  let browserReadyResolve;
  const browserReady = new Promise((r) => (browserReadyResolve = r));
  // The program's calls in their order, each after Chromium is up.
  let chain = Promise.resolve();
  const later = (fn) => (chain = chain.then(fn).catch((e) => log("webview2-standin driver: " + e.message)));

  async function navigate(uri) {
    const decision = await ask("navigationStarting", { uri, userInitiated: false, redirected: false, navigationId: ++navigationId });
    if (decision.cancel) return send({ ev: "navigationCompleted", success: false, status: operationCanceled, navigationId });
    if (!uri.startsWith("about:")) asked.add(uri);
    mainPage.goto(uri).catch(() => {});
  }

  function onLine(line) {
    trace("<", line);
    const m = JSON.parse(line);
    switch (m.op) {
      case "response":
      case "navigationDecision":
      case "newWindowDecision":
        return answer(m);
      case "log":
        logs.push(m.text);
        return log("webview2-standin: " + m.text);
      case "setting":
        settings[m.name] = m.value;
        return;
      case "hello":
        return later(async () => {
          try {
            await launch(m);
            browserReadyResolve(devtoolsPort);
          } catch (e) {
            log("webview2-standin driver: Chromium did not start: " + e.message);
            socket.destroy();
          }
        });
      case "filter":
        filters.push(wildcard(m.uri));
        return;
      case "script":
        return later(() => context.addInitScript(m.source));
      case "navigate":
        return later(() => navigate(m.uri));
      case "post":
        return later(() => {
          const data = m.json !== undefined ? JSON.parse(m.json) : m.string;
          return mainPage.mainFrame().evaluate((d) => window.__tarussStandinDeliver?.(d), data).catch(() => {});
        });
      case "bounds":
        driver.bounds = { width: m.width, height: m.height };
        if (m.width > 0 && m.height > 0)
          return later(() => mainPage.setViewportSize({ width: m.width, height: m.height }));
        return;
      case "controller":
      case "visible":
        return;
      case "close":
        closed = true;
        return later(() => context.close());
      default:
        logs.push("unknown op " + m.op);
        log("webview2-standin driver: unknown op " + m.op);
    }
  }

  let endedResolve;
  const ended = new Promise((r) => (endedResolve = r));
  const server = createServer((s) => {
    if (socket) return s.destroy();
    socket = s;
    let buffer = "";
    s.setEncoding("utf8");
    s.on("data", (chunk) => {
      buffer += chunk;
      for (let end; (end = buffer.indexOf("\n")) >= 0; ) {
        const line = buffer.slice(0, end);
        buffer = buffer.slice(end + 1);
        if (line) onLine(line);
      }
    });
    s.on("close", () => {
      server.close();
      later(async () => {
        await context?.close().catch(() => {});
        if (userDataDir) rmSync(userDataDir, { recursive: true, force: true });
        endedResolve();
      });
    });
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));

  return Object.assign(driver, {
    port: server.address().port,
    browserReady,
    ended,
    page: () => mainPage,
    chromiumProfile: () => userDataDir,
    cdpPort: () => devtoolsPort,
    async stop() {
      socket?.destroy();
      server.close();
      if (!socket) endedResolve();
      await ended;
    },
  });
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const at = process.argv.indexOf("--cdp-port");
  const driver = await startDriver({ cdpPort: at > 0 ? Number(process.argv[at + 1]) : 0 });
  console.log("driver port " + driver.port);
  driver.browserReady.then((port) => console.log("DevTools port " + port));
  for (const signal of ["SIGINT", "SIGTERM"]) process.on(signal, () => driver.stop().then(() => process.exit(0)));
  await driver.ended;
  process.exit(0);
}
