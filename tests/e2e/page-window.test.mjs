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
  await session.waitReady();
});

after(async () => {
  await session?.close();
  sandbox?.cleanup();
  service?.kill();
  if (serviceDir) rmSync(serviceDir, { recursive: true, force: true });
});

const read = (selector) => session.text(selector);
const click = (selector) => session.execute((s) => document.querySelector(s).click(), selector);
const waitText = (selector, text) => session.waitText(selector, text);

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

// In the real Mini window (260 × 150, sized by the host) a message takes its
// own slot: the state, the clock and both buttons stay in the window, clear
// of it, where they were without it.
test("in the Mini window a message covers and moves nothing", { skip: Boolean(missing) }, async () => {
  const rects = () =>
    session.execute(() => {
      const out = {};
      for (const id of ["messageBox", "miniStatusText", "miniTimerClock", "miniStopButton", "expandButton"]) {
        const r = document.getElementById(id).getBoundingClientRect();
        out[id] = r.width > 0 ? { x: r.x, y: r.y, right: r.right, bottom: r.bottom } : null;
      }
      return { out, width: innerWidth, height: innerHeight };
    });
  await click("#startButton");
  await waitText("#statusBadge", "REC");
  await click("#compactToggleButton");
  await waitFor(async () => (await session.execute(() => innerWidth)) === 260, { what: "the Mini window's width" });
  await waitFor(async () => (await rects()).out.messageBox === null, { timeout: 10_000, what: "the last message gone" });
  const quiet = await rects();
  await click("#miniStopButton");
  await waitText("#messageBox", "Az időmérés leállt.");
  const shown = await rects();
  const { messageBox: message, ...controls } = shown.out;
  const { messageBox: none, ...before } = quiet.out;
  assert.deepEqual(controls, before, "nothing moved");
  assert.ok(message.right <= shown.width && message.bottom <= shown.height, "the message is in the window");
  for (const [id, r] of Object.entries(controls)) {
    assert.ok(r.right <= shown.width && r.bottom <= shown.height, id + " is in the window");
    const clear = r.bottom <= message.y || r.y >= message.bottom || r.right <= message.x || r.x >= message.right;
    assert.ok(clear, id + " is not covered");
  }
  await click("#expandButton");
});
