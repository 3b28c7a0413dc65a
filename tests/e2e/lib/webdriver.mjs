// A small W3C WebDriver client over fetch, for Debian's WebKitWebDriver
// driving the real program (testing builds accept --automation).
//
// Exports:
//   openProgram(sandbox, {env})   starts WebKitWebDriver on a free loopback port and a session whose
//                                 browser is the program; resolves to a Session once the page has
//                                 loaded and the host's relay has marked the document
//   Session: execute(fn|source, ...args), executeAsync(source, ...args) (the last argument of the
//            script is the callback), call(command, args) (the page's bridge protocol; resolves to
//            {ok, value} or {ok: false, error}), navigate(url), url(), screenshot() (PNG Buffer),
//            pid (the program's process id), close() (ends the session and the driver),
//            text(selector) (the element's textContent, null without one),
//            waitText(selector, text) (waits until text(selector) reads text),
//            waitReady() (waits until the page's start-up is over)
//   signInDemo(session, serviceBase)  once the page's start-up is over, signs the local service's demo
//                                 user in through the sign-in form; resolves when the timer view is ready
import { spawn } from "node:child_process";
import { readFileSync, readdirSync } from "node:fs";
import { createServer } from "node:net";
import { programPath, waitFor } from "./program.mjs";

export function freePort() {
  return new Promise((resolvePort, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolvePort(port));
    });
  });
}

async function request(base, method, path, body) {
  const res = await fetch(base + path, {
    method,
    headers: body ? { "content-type": "application/json" } : {},
    body: body ? JSON.stringify(body) : undefined,
  });
  const json = await res.json().catch(() => ({}));
  if (!res.ok) throw new Error(`WebDriver ${method} ${path}: ${json?.value?.error} ${json?.value?.message}`);
  return json.value;
}

// The page side of the bridge, as page/src/core/host.ts speaks it.
const bridgeCall = `
  const [command, args, done] = arguments;
  const id = 1000000 + Math.floor(Math.random() * 1000000);
  const onMessage = (event) => {
    const d = event.data;
    if (event.source !== window || !d || d.taruss !== "reply" || d.id !== id) return;
    window.removeEventListener("message", onMessage);
    done(d.ok ? { ok: true, value: d.value ?? null } : { ok: false, error: d.error });
  };
  window.addEventListener("message", onMessage);
  window.postMessage({ taruss: "call", id, command, args }, window.location.origin);
`;

class Session {
  constructor(base, id, driver) {
    this.base = base;
    this.id = id;
    this.driver = driver;
    this.pid = null;
  }
  cmd(method, path, body) {
    return request(this.base, method, `/session/${this.id}${path}`, body);
  }
  execute(script, ...args) {
    const source = typeof script === "function" ? `return (${script}).apply(null, arguments);` : script;
    return this.cmd("POST", "/execute/sync", { script: source, args });
  }
  executeAsync(source, ...args) {
    return this.cmd("POST", "/execute/async", { script: source, args });
  }
  call(command, args = {}) {
    return this.executeAsync(bridgeCall, command, args);
  }
  navigate(url) {
    return this.cmd("POST", "/url", { url });
  }
  url() {
    return this.cmd("GET", "/url");
  }
  text(selector) {
    return this.execute((s) => document.querySelector(s)?.textContent ?? null, selector);
  }
  waitReady() {
    return waitFor(() => this.execute("return document.documentElement.dataset.page === 'ready'"), {
      what: "page start-up",
    });
  }
  waitText(selector, text) {
    return waitFor(async () => (await this.text(selector)) === text, { what: `${selector} reading "${text}"` });
  }
  async screenshot() {
    return Buffer.from(await this.cmd("GET", "/screenshot"), "base64");
  }
  async close() {
    try {
      await this.cmd("DELETE", "");
    } finally {
      this.driver.kill();
      await this.driver.exited;
    }
  }
}

// The program is the driver's child process.
function programChild(driverPid) {
  for (const task of readdirSync(`/proc/${driverPid}/task`)) {
    for (const pid of readFileSync(`/proc/${driverPid}/task/${task}/children`, "utf8").split(/\s+/).filter(Boolean)) {
      if (readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0")[0] === programPath()) return Number(pid);
    }
  }
  return null;
}

export async function openProgram(sandbox, { env = {} } = {}) {
  const port = await freePort();
  const child = spawn("WebKitWebDriver", [`--port=${port}`, "--host=local"], {
    env: { ...sandbox.env, ...env },
    stdio: ["ignore", "ignore", "pipe"],
  });
  const exited = new Promise((r) => child.on("exit", r));
  const driver = { kill: () => child.kill(), exited };
  const base = `http://127.0.0.1:${port}`;
  await waitFor(() => fetch(base + "/status").then((r) => r.ok, () => false), { what: "WebKitWebDriver" });
  const created = await request(base, "POST", "/session", {
    capabilities: {
      alwaysMatch: {
        "webkitgtk:browserOptions": { binary: programPath(), args: ["--automation"] },
        timeouts: { script: 30000 },
      },
    },
  });
  const session = new Session(base, created.sessionId, driver);
  session.pid = programChild(child.pid);
  await waitFor(
    () => session.execute("return document.readyState === 'complete' && document.documentElement.dataset.tarussHost === '1'").catch(() => false),
    { what: "the page and the host relay" },
  );
  return session;
}

export async function signInDemo(session, serviceBase) {
  await session.waitReady();
  await session.execute((base) => {
    document.querySelector("#apiBaseInput").value = base;
    document.querySelector("#emailInput").value = "demo@taruss.hu";
    document.querySelector("#passwordInput").value = "demo1234";
    document.querySelector("#loginForm").requestSubmit();
  }, serviceBase + "/app/timer/api");
  await waitFor(async () => (await session.execute(() => document.querySelector("#statusBadge").textContent)) === "Készenlét", {
    what: "the timer view after sign-in",
  });
}
