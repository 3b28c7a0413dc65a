// The timer page in the real program window, through the real bridge: sign in
// against the local stand-in service, start and stop a measurement.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { makeSandbox, programPath, waitFor } from "./lib/program.mjs";
import { openProgram } from "./lib/webdriver.mjs";

const build = process.env.TARUSS_BUILD_DIR || join(import.meta.dirname, "../../build-testing");
const serviceBinary = join(build, "localservice", "taruss-local-service");
const missing = [programPath(), serviceBinary].find((path) => !existsSync(path));
if (missing) console.log("# skipping the page-window test: not built: " + missing);

let sandbox, session, service, serviceDir, apiBase;

before(async () => {
  if (missing) return;
  serviceDir = mkdtempSync(join(tmpdir(), "taruss-page-window-"));
  service = spawn(serviceBinary, ["serve", "--db", join(serviceDir, "db"), "--port", "0", "--allow-origin", "taruss://localhost"], {
    stdio: ["ignore", "pipe", "ignore"],
  });
  apiBase = await new Promise((done, fail) => {
    let out = "";
    service.stdout.on("data", (chunk) => {
      out += chunk;
      const match = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(out);
      if (match) done(match[1] + "/app/timer/api");
    });
    service.on("exit", (code) => fail(new Error("local service ended with " + code)));
  });
  sandbox = makeSandbox();
  session = await openProgram(sandbox);
  await waitFor(() => session.execute("return document.documentElement.dataset.page === 'ready'"), { what: "page start-up" });
});

after(async () => {
  await session?.close();
  sandbox?.cleanup();
  service?.kill();
  if (serviceDir) rmSync(serviceDir, { recursive: true, force: true });
});

const read = (selector) => session.execute((s) => document.querySelector(s)?.textContent ?? null, selector);
const click = (selector) => session.execute((s) => document.querySelector(s).click(), selector);
const waitText = (selector, text) =>
  waitFor(async () => (await read(selector)) === text, { what: `${selector} reading "${text}"` });

test("signs in, starts and stops a measurement in the program window", { skip: Boolean(missing) }, async () => {
  assert.equal(await read("#statusBadge"), "Kijelentkezve");
  // The service address is taken from the settings panel at sign-in.
  await session.execute((base) => {
    document.querySelector("#apiBaseInput").value = base;
    document.querySelector("#emailInput").value = "demo@taruss.hu";
    document.querySelector("#passwordInput").value = "demo1234";
    document.querySelector("#loginForm").requestSubmit();
  }, apiBase);
  await waitText("#statusBadge", "Készenlét");
  assert.notEqual(await read("#userLabel"), "Nincs bejelentkezve");

  // The sign-in went through the host: the settings file now holds the address and a token.
  const stored = await session.call("load_settings");
  assert.equal(stored.ok, true, stored.error);
  assert.equal(stored.value.api_base_url, apiBase);
  assert.equal(typeof stored.value.token, "string");

  await click("#startButton");
  await waitText("#statusBadge", "REC");
  await waitFor(async () => (await read("#timerClock")) !== "0:00:00", { what: "the clock running" });
  await click("#stopButton");
  await waitText("#messageBox", "Az időmérés leállt.");
  assert.equal(await read("#statusBadge"), "Készenlét");
  assert.ok(Number(await session.execute(() => document.querySelector("#editEntryId").value)) > 0);
});
