// The real Windows program (the windows build's taruss-idomero.exe) under
// wine, in a prefix of its own, with the stand-in WebView2 runtime
// (tests/webview2-standin): its page runs in Debian's Chromium and is used as
// a user would, against the local stand-in service. The program's own window
// stays a Win32 window under wine, on the test display.
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { arch, tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { promisify } from "node:util";
import { createServer } from "node:http";
import { startService, serviceBinary } from "./lib/service.mjs";
import { waitFor, which } from "./lib/program.mjs";
import { chromiumPath, startDriver } from "../webview2-standin/driver.mjs";

const run = promisify(execFile);
const source = process.env.TARUSS_SOURCE_DIR ?? join(import.meta.dirname, "..", "..");
const windowsBuild = process.env.TARUSS_WINDOWS_BUILD_DIR ?? join(source, "build-windows");
const standin = join(windowsBuild, "webview2-standin");
const exe = join(standin, "taruss-idomero.exe");
const appId = "hu.taruss.idomero";
const origin = "http://taruss.localhost";

const skip =
  arch() !== "x64" ? "wine runs x86-64 Windows programs only on an x86-64 machine" :
  !["wine", "wineserver", "xdotool", "xprop"].every(which) ? "wine, wineserver, xdotool or xprop is missing" :
  !existsSync(exe) || !existsSync(join(standin, "WebView2Loader.dll")) ? "the windows build has no stand-in runtime (cmake --build --preset windows makes it)" :
  !existsSync(serviceBinary) ? "the local service is not built: " + serviceBinary :
  !existsSync(chromiumPath) ? "Debian's chromium is missing" :
  !process.env.DISPLAY ? "no X display" :
  null;
if (skip) console.log("# skipping the Windows program tests: " + skip);

describe("the Windows program under wine through the stand-in WebView2 runtime", { skip: skip ?? false }, () => {
  let work, env, server, service, driver, program, exited, page, users;
  let token = null;
  let foreign;
  const foreignRequests = [];
  const foreignOrigin = () => `http://elsewhere.localhost:${foreign.address().port}`;

  const wine = (args) => run("wine", args, { env, timeout: 120000 });
  const text = (selector) => page.locator(selector).innerText();
  const waitText = (selector, wanted) =>
    page.locator(selector, { hasText: wanted }).first().waitFor({ timeout: 20000 }).catch(async (e) => {
      throw new Error(`${selector} never read "${wanted}"; the message box: "${await text("#messageBox")}"`, { cause: e });
    });
  const roaming = () => join(users, "AppData", "Roaming", appId);
  // Controls inside the folded settings panel are used by their click handlers.
  const press = (selector) => page.$eval(selector, (el) => el.click());
  const runKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  const runValue = async () => (await wine(["reg", "query", runKey]).catch(() => ({ stdout: "" }))).stdout;
  // A host call as the page's own module posts it to the relay.
  const hostCall = (command, args = {}) =>
    page.evaluate(([command, args]) => new Promise((resolve) => {
      const id = "test:" + Math.random();
      window.addEventListener("message", function listen(event) {
        if (event.data?.taruss === "reply" && event.data.id === id) {
          window.removeEventListener("message", listen);
          resolve(event.data);
        }
      });
      window.postMessage({ taruss: "call", id, command, args }, location.origin);
    }), [command, args]);

  // The program's Win32 window as the X server sees it.
  async function win32Window() {
    return waitFor(async () => {
      const out = await run("xdotool", ["search", "--all", "--onlyvisible", "--pid", String(program.pid), "--classname", "taruss-idomero.exe"])
        .catch(() => ({ stdout: "" }));
      return out.stdout.trim().split("\n").filter(Boolean)[0] ?? null;
    }, { what: "the program's Win32 window" });
  }
  const netState = async (id) => (await run("xprop", ["-id", id, "_NET_WM_STATE"])).stdout;

  async function startProgram() {
    driver = await startDriver({ log: () => {} });
    program = spawn("wine", [exe], { env: { ...env, TARUSS_WEBVIEW2_STANDIN: String(driver.port) }, stdio: ["ignore", "ignore", "pipe"] });
    let stderr = "";
    program.stderr.on("data", (d) => (stderr += d));
    exited = new Promise((r) => program.on("exit", (code) => r({ code, stderr })));
    await Promise.race([driver.browserReady, exited.then((e) => assert.fail("the program ended: " + JSON.stringify(e)))]);
    page = driver.page();
    page.on("response", async (response) => {
      if (response.url().endsWith("/login.php")) token = (await response.json().catch(() => ({}))).token ?? token;
    });
    await page.locator("html[data-page=ready]").waitFor({ state: "attached", timeout: 60000 });
  }

  before(async () => {
    work = mkdtempSync(join(tmpdir(), "taruss-windows-program-"));
    env = {
      ...process.env,
      WINEPREFIX: join(work, "prefix"),
      WINEARCH: "win64",
      WINEDEBUG: "-all",
      WINEDLLOVERRIDES: "winedbg.exe=d;mscoree=d;mshtml=d",
    };
    await run("wineboot", ["--init"], { env, timeout: 180000 });
    server = spawn("wineserver", ["-p", "-f"], { env, stdio: "ignore" });
    const drive = join(env.WINEPREFIX, "drive_c", "users");
    users = join(drive, readdirSync(drive).find((u) => existsSync(join(drive, u, "AppData", "Roaming"))));
    service = await startService({ origins: [origin] });
    await service.control("offer", { email: "demo@taruss.hu", on: true });
    foreign = createServer((req, res) => {
      foreignRequests.push(req.url);
      res.end("<!doctype html><script>window.chrome?.webview?.postMessage('{}')</script>");
    });
    await new Promise((r) => foreign.listen(0, "127.0.0.1", r));
    await startProgram();
  });

  after(async () => {
    program?.kill();
    await driver?.stop();
    if (env) await run("wineserver", ["-k"], { env }).catch(() => {});
    server?.kill();
    await service?.stop();
    foreign?.close();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  it("first start with no settings shows the sign-in form, the page served from the program", async () => {
    assert.ok(page.url().startsWith(origin + "/"), page.url());
    assert.equal(await text("#statusBadge"), "Kijelentkezve");
    assert.ok(await page.locator("#loginPanel").isVisible());
    assert.ok(await page.locator("#timerPanel").isHidden());
    // The page's first start stores a device id, and no sign-in yet.
    await waitFor(() => existsSync(join(roaming(), "settings.json")), { what: "settings.json" });
    assert.equal(JSON.parse(readFileSync(join(roaming(), "settings.json"), "utf8")).token ?? null, null);
  });

  it("signs in through the page, the settings stored by the program", async () => {
    await page.evaluate((base) => (document.querySelector("#apiBaseInput").value = base), service.base + "/app/timer/api");
    await page.fill("#emailInput", "demo@taruss.hu");
    await page.fill("#passwordInput", "demo1234");
    await page.click("#loginButton");
    await waitText("#statusBadge", "Készenlét");
    assert.notEqual(await text("#userLabel"), "Nincs bejelentkezve");
    await waitFor(() => existsSync(join(roaming(), "settings.json")), { what: "settings.json" });
  });

  it("starts a measurement with company, task and note, the clock advances, and stops it", async () => {
    const company = await page.$eval("#companySelect", (el) => el.options[el.options.length - 1].value);
    await page.selectOption("#companySelect", company);
    const task = await page.$eval("#taskSelect", (el) => el.options[el.options.length - 1].value);
    await page.selectOption("#taskSelect", task);
    await page.fill("#noteInput", "wine alatt");
    await page.click("#startButton");
    await waitText("#statusBadge", "REC");
    const [start] = await service.requests("start.php");
    assert.deepEqual([String(start.fields.company_id), String(start.fields.task_type_id), start.fields.note],
      [company, task, "wine alatt"]);
    await waitFor(async () => (await text("#timerClock")) !== "0:00:00", { what: "the clock advancing" });
    await page.click("#stopButton");
    await waitText("#messageBox", "Az időmérés leállt.");
    assert.equal(await text("#statusBadge"), "Készenlét");
  });

  it("corrects the stopped entry and continues it from its recent row", async () => {
    const id = await page.inputValue("#editEntryId");
    assert.ok(Number(id) > 0);
    await page.fill("#editDurationInput", "42");
    await page.fill("#editNoteInput", "javítva");
    await page.click("#editSubmitButton");
    await waitText("#editMessage", "Módosítás mentve.");
    assert.equal(await text(`[data-entry-id="${id}"] b`), "0:42");
    const [edit] = (await service.requests("update_entry.php")).slice(-1);
    assert.deepEqual([edit.fields.entry_id, edit.fields.duration_minutes, edit.fields.note], [Number(id), 42, "javítva"]);

    const before = (await service.requests("start.php")).length;
    await page.click(`[data-entry-id="${id}"] + .recent-continue`);
    await waitText("#statusBadge", "REC");
    const starts = await service.requests("start.php");
    assert.equal(starts.length, before + 1);
    assert.equal(starts.at(-1).fields.company_id, starts[0].fields.company_id);
    await page.click("#stopButton");
    await waitText("#messageBox", "Az időmérés leállt.");
  });

  it("the Mini view and back: the Win32 window's client area follows", async () => {
    const client = (width, height) =>
      waitFor(() => driver.bounds?.width === width && driver.bounds?.height === height, { what: `a ${width} × ${height} client area` });
    await client(410, 640);
    await page.click("#compactToggleButton");
    await client(260, 150);
    assert.ok(await page.evaluate(() => document.body.classList.contains("is-compact")));
    await page.click("#expandButton");
    await client(410, 640);
  });

  it("always on top off and on: the Win32 window's keep-above state", async () => {
    const id = await win32Window();
    const above = async () => (await netState(id)).includes("_NET_WM_STATE_ABOVE");
    await waitFor(above, { what: "keep-above at start" });
    await press("#alwaysOnTopInput");
    await waitFor(async () => !(await above()), { what: "keep-above cleared" });
    await press("#alwaysOnTopInput");
    await waitFor(above, { what: "keep-above set again" });
  });

  it("start at log-on off and on: the Run value in the prefix's registry", async () => {
    await waitFor(async () => /Taruss Id/.test(await runValue()), { what: "the Run value made at start-up" });
    await press("#autostartInput");
    await waitFor(async () => !/Taruss Id/.test(await runValue()), { what: "the Run value removed" });
    await waitText("#messageBox", "Automatikus indítás kikapcsolva.");
    await press("#autostartInput");
    await waitFor(async () => /Taruss Id/.test(await runValue()), { what: "the Run value made again" });
    assert.match(await runValue(), /REG_SZ\s+"?[A-Z]:\\.*taruss-idomero\.exe/i);
  });

  it("the settings file holds the token DPAPI-protected, never in the clear", async () => {
    assert.ok(token, "the sign-in's token");
    const file = readFileSync(join(roaming(), "settings.json"), "utf8");
    assert.ok(!file.includes(token));
    assert.match(JSON.parse(file).token, /^taruss-dpapi:v1:[A-Za-z0-9+/=]+$/);
  });

  it("a second start hands its command line over and exits 0", async () => {
    const second = spawn("wine", [exe, "--masodik"], { env: { ...env, TARUSS_WEBVIEW2_STANDIN: String(driver.port) }, stdio: "ignore" });
    const code = await new Promise((r) => second.on("exit", r));
    assert.equal(code, 0);
    assert.equal(program.exitCode, null);
    assert.deepEqual(driver.page().context().pages(), [page]);
    assert.equal((await hostCall("load_settings")).ok, true);
  });

  it("a foreign origin gets no frame, no new window and no navigation", async () => {
    // A frame: the page's own policy allows none.
    const blocked = await page.evaluate((src) => new Promise((resolve) => {
      document.addEventListener("securitypolicyviolation", (e) => resolve(e.violatedDirective), { once: true });
      const frame = document.createElement("iframe");
      frame.src = src;
      document.body.append(frame);
    }), foreignOrigin() + "/frame");
    assert.equal(blocked, "frame-src");
    await page.evaluate(() => document.querySelector("iframe").remove());

    // A new window: the program takes it, none opens.
    const asked = driver.newWindows.length;
    await page.evaluate((url) => window.open(url), foreignOrigin() + "/window");
    await waitFor(() => driver.newWindows.length > asked, { what: "the program asked about the new window" });
    assert.deepEqual(driver.newWindows.at(-1), { uri: foreignOrigin() + "/window", handled: true });
    assert.deepEqual(page.context().pages(), [page]);

    // A top-level navigation off the own origin: cancelled by the program.
    const failed = page.waitForEvent("requestfailed", (r) => r.url().startsWith(foreignOrigin()));
    await page.evaluate((url) => (location.href = url), foreignOrigin() + "/navigation");
    await failed;
    assert.ok(page.url().startsWith(origin + "/"), page.url());
    assert.deepEqual(foreignRequests, []);
    assert.equal((await hostCall("load_settings")).ok, true);
  });

  it("the assistant panel's check finds no assistant on the machine", async () => {
    await page.locator("#agentPanel").waitFor({ state: "visible", timeout: 20000 });
    await press("#agentToggleButton");
    await waitText("#agentText", "Ezen a gépen még nincs Claude.");
    assert.equal(await text("#agentFixButton"), "Claude telepítése");
  });

  it("the update check stops at the build's missing signing key, before WinHTTP", async () => {
    const reply = await hostCall("updater.check");
    assert.deepEqual([reply.ok, reply.error], [false, "Ebben a változatban nincs beállítva a frissítések aláíró kulcsa."]);
  });

  it("closing the window sends shutdown.php and ends the process and every child", async () => {
    const id = await win32Window();
    await run("xdotool", ["windowactivate", "--sync", id]);
    await run("xdotool", ["key", "--clearmodifiers", "alt+F4"]);
    const { code } = await exited;
    assert.equal(code, 0);
    await driver.ended;
    await waitFor(async () => (await service.requests("shutdown.php")).length === 1, { what: "the close-down notice" });
    // No process of this program or of its Chromium is left.
    const windowsExe = "Z:" + exe.replaceAll("/", "\\");
    const left = readdirSync("/proc").filter((pid) => /^\d+$/.test(pid)).filter((pid) => {
      try {
        const cmd = readFileSync(join("/proc", pid, "cmdline"), "utf8");
        return cmd.includes(exe) || cmd.includes(windowsExe) || cmd.includes(driver.chromiumProfile());
      } catch {
        return false;
      }
    });
    assert.deepEqual(left, []);
    // The whole run called nothing of the runtime that the stand-in does not model.
    assert.deepEqual(driver.logs.filter((line) => line.startsWith("not modelled")), []);
  });
});
