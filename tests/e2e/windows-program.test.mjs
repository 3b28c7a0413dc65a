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
import { startService, serviceBinary } from "./lib/service.mjs";
import { waitFor } from "./lib/program.mjs";
import { chromiumPath, startDriver } from "../webview2-standin/driver.mjs";

const run = promisify(execFile);
const source = process.env.TARUSS_SOURCE_DIR ?? join(import.meta.dirname, "..", "..");
const windowsBuild = process.env.TARUSS_WINDOWS_BUILD_DIR ?? join(source, "build-windows");
const standin = join(windowsBuild, "webview2-standin");
const exe = join(standin, "taruss-idomero.exe");
const appId = "hu.taruss.idomero";
const origin = "http://taruss.localhost";

function which(tool) {
  return (process.env.PATH ?? "").split(":").some((dir) => dir && existsSync(join(dir, tool)));
}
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

  const wine = (args) => run("wine", args, { env, timeout: 120000 });
  const text = (selector) => page.locator(selector).innerText();
  const waitText = (selector, wanted) =>
    page.locator(selector, { hasText: wanted }).first().waitFor({ timeout: 20000 }).catch(async (e) => {
      throw new Error(`${selector} never read "${wanted}"; the message box: "${await text("#messageBox")}"`, { cause: e });
    });
  const roaming = () => join(users, "AppData", "Roaming", appId);

  // The program's Win32 window as the X server sees it.
  async function win32Window() {
    return waitFor(async () => {
      const out = await run("xdotool", ["search", "--onlyvisible", "--classname", "taruss-idomero.exe"]).catch(() => ({ stdout: "" }));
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
    await startProgram();
  });

  after(async () => {
    program?.kill();
    await driver?.stop();
    if (env) await run("wineserver", ["-k"], { env }).catch(() => {});
    server?.kill();
    await service?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  it("first start with no settings shows the sign-in form, the page served from the program", async () => {
    assert.ok(page.url().startsWith(origin + "/"), page.url());
    assert.equal(await text("#statusBadge"), "Offline");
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
});
