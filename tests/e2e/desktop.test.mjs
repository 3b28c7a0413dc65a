// The program window with the desktop around it on a private D-Bus: a
// stand-in logind whose resume signal makes the page refresh, a test
// status-notifier watcher on which the tray item appears and whose menu
// stops a measurement, and the idle time read from the X server.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { existsSync, readFileSync, realpathSync } from "node:fs";
import { join } from "node:path";
import { promisify } from "node:util";
import { startPrivateBus, startStandIn } from "./lib/bus.mjs";
import { makeSandbox, programPath, waitFor } from "./lib/program.mjs";
import { buildDir, serviceBinary, startService } from "./lib/service.mjs";
import { openProgram, signInDemo } from "./lib/webdriver.mjs";

const run = promisify(execFile);
const busHelper = join(buildDir, "tests", "taruss-test-desktop-bus");
const missing = [programPath(), serviceBinary, busHelper, "/usr/bin/dbus-daemon"].find((path) => !existsSync(path));
if (missing) console.log("# skipping the desktop test: not built or installed: " + missing);

let bus, desktop, service, sandbox, session;
const ask = (command, answer) => desktop.ask(command, answer);

const read = (selector) => session.text(selector);
const waitText = (selector, text) => session.waitText(selector, text);

before(async () => {
  if (missing) return;
  // One private bus stands in for both the system bus (logind) and the session bus (the tray).
  bus = await startPrivateBus();
  const address = bus.address;
  desktop = await startStandIn(busHelper, address);
  service = await startService();
  sandbox = makeSandbox();
  session = await openProgram(sandbox, {
    env: { DBUS_SESSION_BUS_ADDRESS: address, DBUS_SYSTEM_BUS_ADDRESS: address, NO_AT_BRIDGE: "1" },
  });
  await signInDemo(session, service.base);
});

after(async () => {
  await session?.close();
  sandbox?.cleanup();
  await service?.stop();
  desktop?.stop();
  bus?.stop();
});

test("logind's resume signal makes the page ask for the status within a second", { skip: Boolean(missing) }, async () => {
  const before = (await service.requests("status.php")).length;
  await ask("resume", "resumed");
  // The minute's own refresh is far off: the sign-in was just now.
  await waitFor(async () => (await service.requests("status.php")).length > before, {
    timeout: 1000,
    what: "status.php after the resume signal",
  });
});

test("the tray item appears on the watcher, shows the measurement and its Stop stops it", { skip: Boolean(missing) }, async () => {
  const registered = await waitFor(() => /registered (\S+) (\S+)/.exec(desktop.output()), { what: "the tray item's registration" });
  assert.match(registered[2], /^\//);
  assert.equal(await ask("items", "items"), "items Megnyitás|Kilépés");

  await session.execute(() => document.querySelector("#startButton").click());
  await waitText("#statusBadge", "REC");
  const company = await session.execute(() => document.querySelector("#activeMeta").firstChild.textContent);
  await waitFor(async () => (await ask("icon", "icon")) === "icon hu.taruss.idomero-running", { what: "the running icon" });
  const items = await ask("items", "items");
  assert.match(items, new RegExp(`^items ${company.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")} · 0:0\\d:\\d\\d\\|Leállítás\\|Megnyitás\\|Kilépés$`));

  await ask("click Leállítás", "clicked");
  await waitText("#messageBox", "Az időmérés leállt.");
  const stops = await service.requests("stop.php");
  assert.equal(stops.length, 1);
  assert.equal(await read("#statusBadge"), "Készenlét");
  await waitFor(async () => (await ask("items", "items")) === "items Megnyitás|Kilépés", { what: "the menu without Stop" });
  assert.equal(await ask("icon", "icon"), "icon hu.taruss.idomero");
});

test("the tray item's icons are the program's own, in the theme folder beside it", { skip: Boolean(missing) }, async () => {
  await waitFor(() => /registered /.test(desktop.output()), { what: "the tray item's registration" });
  const theme = (await ask("theme", "theme")).slice("theme ".length);
  // The build's share/ beside src/, as /usr/share stands beside /usr/bin.
  assert.equal(theme, join(realpathSync(buildDir), "share", "icons"));
  for (const name of ["hu.taruss.idomero", "hu.taruss.idomero-running"]) {
    for (const size of ["16x16", "24x24", "48x48"]) {
      const png = readFileSync(join(theme, "hicolor", size, "apps", name + ".png"));
      assert.equal(png.subarray(1, 4).toString(), "PNG", `${size} ${name}`);
    }
  }
});

test("the idle report answers from the X server", { skip: Boolean(missing) }, async () => {
  const idle = async () => {
    const reply = await session.call("get_idle_time");
    assert.equal(reply.ok, true, reply.error);
    assert.equal(typeof reply.value, "number");
    return reply.value;
  };
  await run("xdotool", ["mousemove", "--sync", "200", "200"]);
  await new Promise((r) => setTimeout(r, 1500));
  assert.ok((await idle()) >= 1000, "no input for a second and a half");
  await run("xdotool", ["mousemove", "--sync", "300", "300"]);
  assert.ok((await idle()) < 1000, "input just now");
});

test("a company's name in the tray menu is one line, cut with an ellipsis, its underscore no mnemonic", { skip: Boolean(missing) }, async () => {
  const name = "Iroda_1\n" + "x".repeat(60);
  const { stdout } = await run("sqlite3", [
    service.db,
    `INSERT INTO companies (company_name, company_group, sort_order) VALUES ('${name}', 'regular', 0); SELECT last_insert_rowid();`,
  ]);
  const id = stdout.trim();
  // The page hears of the new company with the status that a group switch asks for.
  await session.execute(() => document.querySelector('[data-company-group="occasional"]').click());
  await waitFor(() => session.execute(() => document.querySelector("#companySelect").textContent.includes("Horváth")), {
    what: "the occasional list",
  });
  await session.execute(() => document.querySelector('[data-company-group="regular"]').click());
  await waitFor(() => session.execute((value) => Boolean(document.querySelector(`#companySelect option[value="${value}"]`)), id), {
    what: "the new company in the list",
  });
  await session.execute((value) => {
    document.querySelector("#companySelect").value = value;
    document.querySelector("#startButton").click();
  }, id);
  await waitText("#statusBadge", "REC");
  // "__" is how the exported menu writes one underscore that marks nothing;
  // 39 characters of the name and the ellipsis make the 40.
  const label = "Iroda__1 " + "x".repeat(31) + "…";
  await waitFor(async () => (await ask("items", "items")).startsWith("items " + label + " · "), { what: "the cut label" });
  await ask("click Leállítás", "clicked");
  await waitText("#statusBadge", "Készenlét");
});

test("the tray's Kilépés closes the program as its close button does", { skip: Boolean(missing) }, async () => {
  const pid = session.pid;
  await ask("click Kilépés", "clicked");
  await waitFor(async () => (await service.requests("shutdown.php")).length === 1, { what: "the close-down notice" });
  await waitFor(() => {
    try {
      process.kill(pid, 0);
      return false;
    } catch {
      return true;
    }
  }, { what: "the program's end" });
});
