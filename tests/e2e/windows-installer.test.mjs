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
// Wine makes the windows of a program only on a display; the installer finds
// the running program by its window.
const runningSkip = process.env.DISPLAY ? null : "a running program's window needs an X display";
const interactiveSkip = runningSkip ?? (which("xdotool") ? null : "the installer's pages are driven with xdotool");
if (!skip && runningSkip) console.log("# skipping the installations over a running program: " + runningSkip);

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
  // An installer run that may start the program: nothing holds its output
  // pipes open (the started program would), and the answer is its exit code.
  const install = (args, extra = {}) =>
    new Promise((resolve) =>
      spawn("wine", args, { env: { ...env, ...extra }, stdio: "ignore" }).on("exit", (code) => resolve(code)));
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

  // A setup.exe around the stand-in program; `defines` are more -D values.
  async function buildSetup(version, defines = []) {
    const program = join(work, `program-${version}.exe`);
    await run("x86_64-w64-mingw32-gcc", ["-static", "-O1", `-DFAKE_APP_ID=L"${appId}"`, `-DFAKE_VERSION="${version}"`,
      join(source, "tests/fixtures/windows/fake-program.c"), "-o", program]);
    const loader = join(work, "WebView2Loader.dll");
    writeFileSync(loader, "loader stand-in");
    const setup = join(work, `taruss-idomero-${version}${defines.join("")}-windows-x86_64-setup.exe`);
    const art = await installerArt();
    await run("makensis", ["-V2", `-DVERSION=${version}`, `-DAPP_ID=${appId}`, `-DPROGRAM=${program}`,
      `-DLOADER=${loader}`, `-DICON=${art.icon}`, `-DWIZARD=${art.wizard}`, `-DOUTFILE=${setup}`,
      ...defines.map((d) => `-D${d}`),
      join(source, "installer/windows/taruss-idomero.nsi")]);
    return { setup, program };
  }

  // The installed stand-in, running on the display: `extra` is its own
  // environment (see tests/fixtures/windows/fake-program.c). Answers once it
  // runs, with the promise of its end.
  async function startInstalled(version, extra = {}, folder = installed()) {
    // The stop file is for this one only, not for the version an installer starts.
    const own = { ...env, DISPLAY: process.env.DISPLAY, TARUSS_TEST_STOP: toWin(stopFile), ...extra };
    const child = spawn("wine", [join(folder, "taruss-idomero.exe")], { env: own, stdio: "ignore" });
    const ended = new Promise((r) => child.on("exit", r));
    await waitFor(() => log().endsWith(`${version}\n`), `version ${version} to start`);
    return { ended };
  }
  const log = () => (existsSync(logFile) ? readFileSync(logFile, "utf8") : "");
  const runKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  // The log-on value's text, null when there is none (reg prints the value's
  // name in the console's code page, so it is asked for by name).
  const runValue = async () => {
    const out = await wine(["reg", "query", runKey, "/v", product]).then((r) => r.stdout, () => null);
    return out?.match(/REG_SZ\s+(.*)/)?.[1].trim() ?? null;
  };
  // The program's path as the installer names it (on wine's C: drive).
  const installedExe = () => "C:\\" + relative(drive, join(installed(), "taruss-idomero.exe")).replaceAll("/", "\\");
  const setRunValue = (command) => wine(["reg", "add", runKey, "/v", product, "/t", "REG_SZ", "/d", command, "/f"]);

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
    // The runtime is missing, and the text says where to get it.
    assert.match(stderr, /hiba történt a Taruss időmérő indításakor: a Microsoft Edge WebView2 futtatókörnyezet nincs telepítve ezen a gépen\. Letölthető innen: https:\/\/developer\.microsoft\.com\/microsoft-edge\/webview2\//);

    await wine([join(installed(), "uninstall.exe"), "/S"]);
    await waitFor(() => !existsSync(installed()), "the installation folder to go");
    assert.equal(await regQuery(key), null);
  });

  it("installs, updates a running older version in place, and uninstalls exactly what it installed",
    { skip: runningSkip ?? false }, async () => {
    const older = await buildSetup("0.1.0");
    const newer = await buildSetup("0.2.0");
    // Sharp on a scaled display: the installer declares itself DPI-aware.
    assert.match(readFileSync(older.setup, "latin1"), /<dpiAware[^>]*>true<\/dpiAware>/);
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

    // Update mode while the older version runs: the installer asks it to
    // close and replaces nothing while it runs. This one takes its time: once
    // told to stop it gives up its mutex, and its process (whose exe stays
    // locked) ends two seconds later; only then is it replaced.
    const { ended: runningEnded } = await startInstalled("0.1.0", { TARUSS_TEST_STUBBORN: "1", TARUSS_TEST_LINGER_MS: "2000" });
    // The new version it starts is on the display too.
    const update = install([newer.setup, "/S", "/passive", "/update"], { DISPLAY: process.env.DISPLAY });
    await waitFor(() => log().includes("0.1.0\nclose 0.1.0\n"), "the installer to ask the older version to close");
    assert.deepEqual(readFileSync(join(installed(), "taruss-idomero.exe")), readFileSync(older.program),
      "nothing replaced while the older version runs");
    writeFileSync(stopFile, "");
    assert.equal(await update, 0);
    await runningEnded;
    rmSync(stopFile);
    await waitFor(() => log().endsWith("0.2.0\n"), "the new version to start");
    assert.deepEqual(readFileSync(join(installed(), "taruss-idomero.exe")), readFileSync(newer.program));
    assert.match(await regQuery(key), /DisplayVersion\s+REG_SZ\s+0\.2\.0/);

    // The uninstaller (it runs from a copy of itself and returns at once),
    // while the new version runs: that is asked to close first. The start
    // at log-on that names this installation goes too.
    await setRunValue(`"${installedExe()}"`);
    assert.match(await runValue(), /^"C:\\users\\.*\\taruss-idomero\.exe"$/);
    await wine([join(installed(), "uninstall.exe"), "/S"]);
    await waitFor(() => !existsSync(installed()), "the installation folder to go");
    assert.ok(log().endsWith("0.2.0\nclose 0.2.0\n"), log());
    assert.equal(await runValue(), null);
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

  it("closes a running program before a silent install writes over it, and fails with exit 2, changing nothing, when it does not end",
    { skip: runningSkip ?? false }, async () => {
    const older = await buildSetup("0.3.0");
    // A short wait for the program that does not end.
    const newer = await buildSetup("0.4.0", ["END_WAIT=3"]);
    const key = `HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\${appId}`;
    // A folder of the user's choice (/D=), without spaces, so that the
    // uninstaller can be run in place (_?=, which takes no quotes).
    const folder = join(drive, "taruss-proba");
    const at = "C:\\taruss-proba";
    const exe = join(folder, "taruss-idomero.exe");
    await wine([older.setup, "/S", `/D=${at}`]);

    // A plain silent installation over the running version closes it first.
    let { ended } = await startInstalled("0.3.0", { TARUSS_TEST_LINGER_MS: "1500" }, folder);
    await wine([newer.setup, "/S", `/D=${at}`]);
    await ended;
    assert.ok(log().endsWith("0.3.0\nclose 0.3.0\n"), log());
    assert.deepEqual(readFileSync(exe), readFileSync(newer.program));
    assert.match(await regQuery(key), /DisplayVersion\s+REG_SZ\s+0\.4\.0/);

    // A program that ignores the close: install, update and uninstall all
    // say so with exit code 2, and the installation and its entry stay.
    await wine([older.setup, "/S", `/D=${at}`]);
    ({ ended } = await startInstalled("0.3.0", { TARUSS_TEST_STUBBORN: "1" }, folder));
    for (const args of [["/S"], ["/S", "/passive", "/update"]]) {
      assert.equal(await install([newer.setup, ...args, `/D=${at}`]), 2, args.join(" "));
      assert.deepEqual(readFileSync(exe), readFileSync(older.program), args.join(" "));
      assert.match(await regQuery(key), /DisplayVersion\s+REG_SZ\s+0\.3\.0/, args.join(" "));
    }
    // Run in place, the uninstaller's exit code is its own.
    const shortcut = join(users, "AppData", "Roaming", "Microsoft", "Windows", "Start Menu", "Programs", `${product}.lnk`);
    const uninstall = () => install([join(folder, "uninstall.exe"), "/S", `_?=${at}`]);
    assert.equal(await uninstall(), 2);
    assert.deepEqual(readdirSync(folder).sort(), ["WebView2Loader.dll", "taruss-idomero.exe", "uninstall.exe"]);
    assert.ok(existsSync(shortcut));
    assert.ok(await regQuery(key));
    writeFileSync(stopFile, "");
    await ended;
    rmSync(stopFile);

    // A start at log-on that names another copy of the program is not ours.
    const foreign = '"C:\\Tools\\taruss-idomero.exe"';
    await setRunValue(foreign);
    assert.equal(await uninstall(), 0);
    assert.ok(!existsSync(exe));
    assert.equal(await regQuery(key), null);
    assert.equal(await runValue(), foreign);
  });

  it("interactively asks to close the running program, with a retry, and a cancel changes nothing",
    { skip: interactiveSkip ?? false }, async () => {
    const older = await buildSetup("0.5.0");
    const newer = await buildSetup("0.6.0");
    const exe = join(installed(), "taruss-idomero.exe");
    const shown = { DISPLAY: process.env.DISPLAY };
    const title = `^${product} Telepítő$`;
    const windows = () => {
      try {
        return execFileSync("xdotool", ["search", "--onlyvisible", "--name", title], { env: { ...env, ...shown } })
          .toString().trim().split("\n").filter(Boolean);
      } catch {
        return [];
      }
    };
    // Not --sync: a message box over its page may never be reported active.
    const press = (id, key) =>
      execFileSync("xdotool", ["windowactivate", id, "sleep", "0.3", "key", key], { env: { ...env, ...shown }, timeout: 10000 });
    // The installer's page, then the question over it (a second window of the same title).
    let page;
    const question = async () => {
      let id;
      await waitFor(() => (id = windows().find((w) => w !== page)), "the question to close the program");
      return id;
    };
    const settle = () => new Promise((r) => setTimeout(r, 1000));
    const startInteractive = async (setup) => {
      const done = install([setup], shown);
      await waitFor(() => (page = windows()[0]), "the installer's first page");
      press(page, "Return");  // "Telepítés"
      return { done };
    };
    await wine([older.setup, "/S"]);

    // Asked while it runs, and asked again after a retry while it still runs;
    // once the user has ended it, the retry goes on with the installation.
    let { ended } = await startInstalled("0.5.0");
    let { done } = await startInteractive(newer.setup);
    let asked = await question();
    press(asked, "Return");  // retry, still running
    await settle();
    asked = await question();
    assert.deepEqual(readFileSync(exe), readFileSync(older.program));
    writeFileSync(stopFile, "");
    await ended;
    press(asked, "Return");  // retry
    await waitFor(() => existsSync(exe) && readFileSync(exe).equals(readFileSync(newer.program)), "the new version in place");
    // The note that wine has no WebView2 runtime, then the last page
    // ("Befejezés"); the new version it starts ends at the stop file.
    press(await question(), "Return");
    await settle();
    press(page, "Return");
    assert.equal(await done, 0);
    assert.ok(!log().includes("close 0.5.0"), "the interactive installer does not close the program itself");

    // A cancel ends the installation with exit 2, nothing replaced.
    await waitFor(() => !windows().length, "the installer to go");
    rmSync(stopFile);
    ({ ended } = await startInstalled("0.6.0"));
    ({ done } = await startInteractive(older.setup));
    press(await question(), "Escape");  // "Mégse"
    await settle();
    press(await question(), "Return");  // the notice that nothing changed
    assert.equal(await done, 2);
    assert.deepEqual(readFileSync(exe), readFileSync(newer.program));
    writeFileSync(stopFile, "");
    await ended;
    rmSync(stopFile);
  });
});
