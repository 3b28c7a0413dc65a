// The Windows installer (installer/windows/taruss-idomero.nsi, built with
// makensis) under wine in a fresh prefix. The windows build's own setup.exe
// installs the real program and loader; the program, with no WebView2
// runtime under wine, ends in its start-up failure (message box, exit 101).
// Update mode needs a program that runs and holds the single-instance mutex
// as the real one does, so there a stand-in takes the program's place: the
// silent installation, update mode over a running older version, the uninstaller.
// The built program's resources (version information, icons) are read back
// through the system's own calls by a small reader program.
import assert from "node:assert/strict";
import { execFile, execFileSync, spawn } from "node:child_process";
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync, mkdirSync } from "node:fs";
import { tmpdir, arch } from "node:os";
import { join, relative } from "node:path";
import { after, before, describe, it } from "node:test";
import { promisify } from "node:util";
import { which } from "./lib/program.mjs";

const run = promisify(execFile);
const source = process.env.TARUSS_SOURCE_DIR ?? join(import.meta.dirname, "..", "..");
const appId = "hu.taruss.idomero";
const product = "Taruss Időmérő";

const skip =
  arch() !== "x64" ? "wine runs x86-64 Windows programs only on an x86-64 machine" :
  !["wine", "wineserver", "makensis", "x86_64-w64-mingw32-gcc"].every(which) ? "wine, makensis or mingw-w64 is missing" :
  null;
if (skip) console.log("# skipping the Windows installer tests: " + skip);

// The windows build's installer, when there is one (scripts/test.sh builds it first).
const windowsBuild = process.env.TARUSS_WINDOWS_BUILD_DIR ?? join(source, "build-windows");
const builtSetup = existsSync(windowsBuild)
  ? readdirSync(windowsBuild).find((f) => /^taruss-idomero-.+-windows-x86_64-setup\.exe$/.test(f))
  : undefined;
const realSkip =
  !builtSetup ? "the windows build has no setup.exe (cmake --build --preset windows makes it)" :
  !process.env.DISPLAY || !which("xdotool") ? "the start-up failure's message box needs an X display and xdotool" :
  null;
if (!skip && realSkip) console.log("# skipping the real program's installation: " + realSkip);

// Every file below `dir`, as paths relative to it.
function listFiles(dir, base = dir, out = []) {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) listFiles(path, base, out);
    else out.push(relative(base, path));
  }
  return out;
}

async function waitFor(check, what, ms = 60000) {
  const end = Date.now() + ms;
  while (!check()) {
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 200));
  }
}

describe("the Windows installer under wine", { skip: skip ?? false }, () => {
  let work, env, server, drive, users, programs, stopFile, logFile;

  const wine = (args, opts = {}) => run("wine", args, { env, timeout: 120000, ...opts });
  const toWin = (path) => "Z:" + path.replaceAll("/", "\\");
  const installed = () => join(programs, product);

  // The installer's icon and welcome picture: the windows build's, else made
  // here as the build makes them.
  async function installerArt() {
    const built = { icon: join(windowsBuild, "icons", `${appId}.ico`), wizard: join(windowsBuild, "icons", "wizard.bmp") };
    if (existsSync(built.icon) && existsSync(built.wizard)) return built;
    const png = (size) => join(work, `icon-${size}.png`);
    for (const size of [16, 32, 48, 128]) {
      const drawing = size <= 24 ? "taruss-idomero-small.svg" : "taruss-idomero.svg";
      await run("rsvg-convert", ["-w", `${size}`, "-h", `${size}`, "-o", png(size), join(source, "installer/icons", drawing)]);
    }
    const art = { icon: join(work, "icon.ico"), wizard: join(work, "wizard.bmp") };
    await run("icotool", ["-c", "-o", art.icon, png(16), png(32), png(48)]);
    await run("convert", ["-size", "164x314", "xc:#eef1f7", png(128), "-gravity", "north", "-composite",
      "-type", "TrueColor", "BMP3:" + art.wizard]);
    return art;
  }

  async function buildSetup(version) {
    const program = join(work, `program-${version}.exe`);
    await run("x86_64-w64-mingw32-gcc", ["-static", "-O1", `-DFAKE_APP_ID=L"${appId}"`, `-DFAKE_VERSION="${version}"`,
      join(source, "tests/fixtures/windows/fake-program.c"), "-o", program]);
    const loader = join(work, "WebView2Loader.dll");
    writeFileSync(loader, "loader stand-in");
    const setup = join(work, `taruss-idomero-${version}-windows-x86_64-setup.exe`);
    const art = await installerArt();
    await run("makensis", ["-V2", `-DVERSION=${version}`, `-DAPP_ID=${appId}`, `-DPROGRAM=${program}`,
      `-DLOADER=${loader}`, `-DICON=${art.icon}`, `-DWIZARD=${art.wizard}`, `-DOUTFILE=${setup}`,
      join(source, "installer/windows/taruss-idomero.nsi")]);
    return { setup, program };
  }

  async function regQuery(key) {
    try {
      return (await wine(["reg", "query", key])).stdout;
    } catch {
      return null;
    }
  }

  // The values of a registry key, by name: { name: [type, data] }. Read from
  // an export (UTF-16), as reg query's output is in the console's code page.
  async function regValues(key) {
    const file = join(work, "export.reg");
    await wine(["reg", "export", key, toWin(file), "/y"]);
    const values = {};
    for (const line of readFileSync(file, "utf16le").split(/\r?\n/)) {
      const m = /^"([^"]+)"=(?:"((?:[^"\\]|\\.)*)"|dword:([0-9a-f]{8}))$/.exec(line);
      if (m) values[m[1]] = m[2] !== undefined ? ["REG_SZ", m[2].replace(/\\(.)/g, "$1")] : ["REG_DWORD", parseInt(m[3], 16)];
    }
    rmSync(file);
    return values;
  }

  before(async () => {
    work = mkdtempSync(join(tmpdir(), "taruss-nsis-"));
    stopFile = join(work, "stop");
    logFile = join(work, "started.log");
    env = {
      ...process.env,
      WINEPREFIX: join(work, "prefix"),
      WINEDEBUG: "-all",
      // No crash dialog that could pass for success; no Mono or Gecko set-up.
      WINEDLLOVERRIDES: "winedbg.exe=d;mscoree=d;mshtml=d",
      TARUSS_TEST_LOG: toWin(logFile),
      TARUSS_TEST_STOP: toWin(stopFile),
    };
    delete env.DISPLAY;
    await run("wineboot", ["--init"], { env, timeout: 180000 });
    server = spawn("wineserver", ["-p", "-f"], { env, stdio: "ignore" });
    // Wine's own services and desktop start with the first program and live
    // as long as the server; started here with no output, they hold no
    // test's output pipe open (which would keep that wine call waiting for
    // its timeout), and on the display, where there is one, so that the real
    // program's message box can be seen.
    const desktop = process.env.DISPLAY ? { ...env, DISPLAY: process.env.DISPLAY } : env;
    await new Promise((r) => spawn("wine", ["cmd", "/c", "exit"], { env: desktop, stdio: "ignore" }).on("exit", r));
    drive = join(env.WINEPREFIX, "drive_c");
    users = join(drive, "users");
    const user = readdirSync(users).find((u) => existsSync(join(users, u, "AppData", "Local")));
    programs = join(users, user, "AppData", "Local", "Programs");
    users = join(users, user);
  });

  after(async () => {
    if (env) await run("wineserver", ["-k"], { env }).catch(() => {});
    server?.kill();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  it("installs the NuGet package's own WebView2Loader.dll, byte for byte, never the test stand-in",
    { skip: builtSetup ? false : "the windows build has no setup.exe (cmake --build --preset windows makes it)" }, async () => {
    await wine([toWin(join(windowsBuild, builtSetup)), "/S"]);
    const loader = readFileSync(join(installed(), "WebView2Loader.dll"));
    assert.deepEqual(loader, readFileSync(join(windowsBuild, "webview2-sdk/x64/WebView2Loader.dll")));
    const standin = join(windowsBuild, "webview2-standin/WebView2Loader.dll");
    if (existsSync(standin)) assert.notDeepEqual(loader, readFileSync(standin));
    await wine([join(installed(), "uninstall.exe"), "/S"]);
    await waitFor(() => !existsSync(installed()), "the installation folder to go");
  });

  it("installs the built program and loader, which start and fail at the missing WebView2 runtime with exit 101",
    { skip: realSkip ?? false }, async (t) => {
    const version = builtSetup.match(/^taruss-idomero-(.+)-windows-x86_64-setup\.exe$/)[1];
    await wine([toWin(join(windowsBuild, builtSetup)), "/S"]);
    assert.deepEqual(readdirSync(installed()).sort(), ["WebView2Loader.dll", "taruss-idomero.exe", "uninstall.exe"]);
    assert.deepEqual(readFileSync(join(installed(), "taruss-idomero.exe")),
      readFileSync(join(windowsBuild, "installer/windows/payload/taruss-idomero.exe")));
    assert.deepEqual(readFileSync(join(installed(), "WebView2Loader.dll")),
      readFileSync(join(windowsBuild, "webview2-sdk/x64/WebView2Loader.dll")));
    const key = `HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\${appId}`;
    assert.match(await regQuery(key), new RegExp(`DisplayVersion\\s+REG_SZ\\s+${version.replaceAll(".", "\\.")}`));

    // What Explorer, the taskbar and Task Manager show of the installed
    // program, read back through the system's calls: its name, maker and
    // version, and its icons, idle and running, each in every size.
    const reader = join(work, "read-resources.exe");
    await run("x86_64-w64-mingw32-gcc", ["-municode", "-static", "-O1", join(source, "tests/fixtures/windows/read-resources.c"),
      "-o", reader, "-lversion"]);
    const lines = (await wine([reader, join(installed(), "taruss-idomero.exe")])).stdout.split(/\r?\n/).filter(Boolean);
    const numbers = version.match(/^(\d+)\.(\d+)\.(\d+)/).slice(1).join(".") + ".0";
    const sizes = " 16x16 24x24 32x32 48x48 64x64 256x256";
    assert.deepEqual(lines, [
      `ProductName=${product}`, `FileDescription=${product}`, "CompanyName=Taruss", `FileVersion=${version}`,
      `ProductVersion=${version}`, "OriginalFilename=taruss-idomero.exe", `FileVersionNumbers=${numbers}`,
      `icon 1:${sizes}`, `icon 2:${sizes}`,
    ]);

    // The installed program, on a display: the loader beside it finds no
    // runtime, the program says so in a message box (closed here as a user
    // would) and on its error stream, and exits 101.
    const shown = { ...env, DISPLAY: process.env.DISPLAY };
    const program = spawn("wine", [join(installed(), "taruss-idomero.exe")], { env: shown, stdio: ["ignore", "ignore", "pipe"] });
    let stderr = "";
    program.stderr.on("data", (d) => (stderr += d));
    const exited = new Promise((r) => program.on("exit", (code) => r(code)));
    let box = "";
    t.after(() => program.kill());
    await waitFor(() => {
      try {
        box = execFileSync("xdotool", ["search", "--onlyvisible", "--name", `^${product}$`], { env: shown }).toString().trim();
      } catch {
        box = "";
      }
      return box !== "";
    }, "the start-up failure's message box");
    execFileSync("xdotool", ["windowactivate", "--sync", box.split("\n")[0], "key", "Return"], { env: shown });
    assert.equal(await exited, 101);
    assert.match(stderr, /hiba történt a Taruss időmérő indításakor: a Microsoft Edge WebView2 futtatókörnyezet nem indítható/);

    await wine([join(installed(), "uninstall.exe"), "/S"]);
    await waitFor(() => !existsSync(installed()), "the installation folder to go");
    assert.equal(await regQuery(key), null);
  });

  it("installs, updates a running older version in place, and uninstalls exactly what it installed", async () => {
    const older = await buildSetup("0.1.0");
    const newer = await buildSetup("0.2.0");
    // The user's own data beside the installation must outlive the uninstaller.
    const settings = join(users, "AppData", "Roaming", appId, "settings.json");
    mkdirSync(join(users, "AppData", "Roaming", appId), { recursive: true });
    writeFileSync(settings, "{}");
    const before = new Set(listFiles(drive));

    // Silent installation: program, loader, uninstaller, shortcut and the uninstall entry.
    await wine([older.setup, "/S"]);
    assert.deepEqual(readdirSync(installed()).sort(), ["WebView2Loader.dll", "taruss-idomero.exe", "uninstall.exe"]);
    assert.deepEqual(readFileSync(join(installed(), "taruss-idomero.exe")), readFileSync(older.program));
    const shortcut = join(users, "AppData", "Roaming", "Microsoft", "Windows", "Start Menu", "Programs", `${product}.lnk`);
    assert.ok(existsSync(shortcut), "Start-menu shortcut");
    // It names its icon, the exe's first: HasIconLocation among the link's flags.
    assert.ok(readFileSync(shortcut).readUInt32LE(0x14) & 0x40, "the shortcut has no icon location");
    const key = `HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\${appId}`;
    const entry = await regQuery(key);
    assert.ok(entry, "uninstall entry registered for the current user");
    assert.match(entry, /DisplayVersion\s+REG_SZ\s+0\.1\.0/);
    assert.match(entry, /UninstallString\s+REG_SZ\s+.*uninstall\.exe/);
    // What Windows' list of installed apps shows and offers.
    const values = await regValues(key);
    const dir = "C:\\users\\" + users.split("/").at(-1) + "\\AppData\\Local\\Programs\\" + product;
    assert.deepEqual(values.DisplayIcon, ["REG_SZ", dir + "\\taruss-idomero.exe,0"]);
    assert.deepEqual(values.DisplayName, ["REG_SZ", product]);
    assert.deepEqual(values.Publisher, ["REG_SZ", "Taruss"]);
    assert.deepEqual(values.NoModify, ["REG_DWORD", 1]);
    assert.deepEqual(values.NoRepair, ["REG_DWORD", 1]);
    // In KiB, of what the folder holds.
    const files = readdirSync(installed()).reduce((sum, f) => sum + statSync(join(installed(), f)).size, 0);
    assert.equal(values.EstimatedSize?.[0], "REG_DWORD");
    assert.ok(Math.abs(values.EstimatedSize[1] - files / 1024) <= 4, `${values.EstimatedSize[1]} KiB for ${files} bytes`);
    assert.equal(await regQuery(`HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\${appId}`), null);

    // Update mode while the older version runs: the installer waits for its
    // mutex, replaces it and starts the new version.
    const running = spawn("wine", [join(installed(), "taruss-idomero.exe")], { env, stdio: "ignore" });
    const runningEnded = new Promise((r) => running.on("exit", r));
    await waitFor(() => existsSync(logFile) && readFileSync(logFile, "utf8") === "0.1.0\n", "the older version to start");
    const update = wine([newer.setup, "/S", "/passive", "/update"]);
    await new Promise((r) => setTimeout(r, 1500));
    assert.deepEqual(readFileSync(join(installed(), "taruss-idomero.exe")), readFileSync(older.program),
      "nothing replaced while the older version runs");
    writeFileSync(stopFile, "");
    await update;
    await runningEnded;
    await waitFor(() => readFileSync(logFile, "utf8") === "0.1.0\n0.2.0\n", "the new version to start");
    assert.deepEqual(readFileSync(join(installed(), "taruss-idomero.exe")), readFileSync(newer.program));
    assert.match(await regQuery(key), /DisplayVersion\s+REG_SZ\s+0\.2\.0/);

    // The uninstaller (it runs from a copy of itself and returns at once).
    await wine([join(installed(), "uninstall.exe"), "/S"]);
    await waitFor(() => !existsSync(installed()), "the installation folder to go");
    assert.equal(await regQuery(key), null);
    assert.ok(!existsSync(shortcut));
    assert.equal(readFileSync(settings, "utf8"), "{}");
    // Wine's own bookkeeping aside, the prefix holds the files it held before.
    const wineOwn = (path) => path.startsWith("windows") || /[\\/]Temp[\\/]/.test(path) || path.includes("AppData/Local/Temp");
    const left = listFiles(drive).filter((p) => !before.has(p) && !wineOwn(p));
    assert.deepEqual(left, []);
    const gone = [...before].filter((p) => !wineOwn(p) && !existsSync(join(drive, p)));
    assert.deepEqual(gone, []);
  });
});
