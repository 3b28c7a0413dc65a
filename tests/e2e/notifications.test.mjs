// The reminders as desktop notifications in the program window: a stand-in
// notification server on a private session bus receives the "forgot to stop"
// reminder with its text and buttons, its "Leállítás" stops the measurement
// at the local service, and a stop from the window withdraws it. Without a
// server on the bus nothing shows and nothing fails.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { startPrivateBus, startStandIn } from "./lib/bus.mjs";
import { makeSandbox, programPath } from "./lib/program.mjs";
import { buildDir, serviceBinary, startService } from "./lib/service.mjs";
import { openProgram, signInDemo } from "./lib/webdriver.mjs";

const serverHelper = join(buildDir, "tests", "taruss-test-notifications");
const missing = [programPath(), serviceBinary, serverHelper, "/usr/bin/dbus-daemon"].find((path) => !existsSync(path));
if (missing) console.log("# skipping the notification test: not built or installed: " + missing);

let bus, server, service, sandbox, session;

const read = (selector) => session.text(selector);
const waitText = (selector, text) => session.waitText(selector, text);

// Starts a measurement, moves the service's clock on by eight hours and has
// the page refresh (the company-group chip asks for the status); resolves to
// the notification line the server received.
async function measureEightHours() {
  await session.execute(() => document.querySelector("#startButton").click());
  await waitText("#statusBadge", "REC");
  const shown = server.waitLine((line) => line.startsWith("notify\t"), "the reminder at the server");
  await service.control("clock", { advance_seconds: 8 * 3600 + 60 });
  await session.execute(() => document.querySelector("[data-company-group]:not(.is-active)").click());
  const [, id, summary, body, actions] = (await shown).split("\t");
  return { id, summary, body, actions };
}

async function running() {
  return session.execute(() => {
    const meta = document.querySelector("#activeMeta");
    return { company: meta.firstChild.textContent, task: meta.querySelector("small").textContent };
  });
}

before(async () => {
  if (missing) return;
  bus = await startPrivateBus();
  service = await startService();
  sandbox = makeSandbox();
  session = await openProgram(sandbox, { env: { DBUS_SESSION_BUS_ADDRESS: bus.address, NO_AT_BRIDGE: "1" } });
  await signInDemo(session, service.base);
});

after(async () => {
  await session?.close();
  sandbox?.cleanup();
  await service?.stop();
  server?.stop();
  bus?.stop();
});

test("without a notification server, showing and withdrawing succeed and show nothing", { skip: Boolean(missing) }, async () => {
  const shown = await session.call("show_notification", { tag: "running", text: "próba", actions: [] });
  assert.deepEqual(shown, { ok: true, value: null });
  assert.deepEqual(await session.call("withdraw_notification", { tag: "running" }), { ok: true, value: null });
  const refused = await session.call("show_notification", { tag: "running", text: "próba" });
  assert.equal(refused.ok, false);
  assert.equal(refused.error, "invalid args `actions` for command `show_notification`: missing required key actions");
  server = await startStandIn(serverHelper, bus.address);
});

test("the reminder appears with its text and buttons, and a stop from the window withdraws it", { skip: Boolean(missing) }, async () => {
  const notice = await measureEightHours();
  const { company, task } = await running();
  assert.equal(notice.summary, "Taruss Időmérő");
  assert.equal(notice.body, `A mérés 8 órája fut: ${company} – ${task}.`);
  assert.equal(notice.actions, "default=Taruss Időmérő;stop=Leállítás;snooze=Fut tovább;");

  const closed = server.waitLine((line) => line === "closed " + notice.id, "the reminder's withdrawal");
  await session.execute(() => document.querySelector("#stopButton").click());
  await waitText("#statusBadge", "Készenlét");
  await closed;
});

test("the reminder's Leállítás stops the measurement at the service", { skip: Boolean(missing) }, async () => {
  // A fresh page: the hour since the last reminder starts anew.
  await session.navigate(await session.url());
  await session.waitReady();
  await waitText("#statusBadge", "Készenlét");
  const notice = await measureEightHours();
  const stopsBefore = (await service.requests("stop.php")).length;
  await server.ask(`invoke ${notice.id} stop`, "invoked");
  await waitText("#messageBox", "Az időmérés leállt.");
  assert.equal((await service.requests("stop.php")).length, stopsBefore + 1);
  assert.equal(await read("#statusBadge"), "Készenlét");
});
