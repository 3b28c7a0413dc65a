// The program's face on the Linux desktop and its Debian package. The
// launcher entry and the AppStream metainfo of the build pass Debian's own
// validators. The release build's package (cmake --build --preset default
// --target package, in build/: one more build of the program beside the
// testing one) passes lintian, installs into a throw-away root checked
// against this machine's packages, and the program installed there opens its
// window, with its icon and the window class its launcher entry names.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { arch, tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";
import { makeSandbox, startProgram, waitFor, which, x11 } from "./lib/program.mjs";
import { buildDir } from "./lib/service.mjs";

const run = promisify(execFile);
const source = process.env.TARUSS_SOURCE_DIR ?? join(import.meta.dirname, "..", "..");
const appId = "hu.taruss.idomero";
const entryFile = join(buildDir, "share", "applications", appId + ".desktop");
const metainfoFile = join(buildDir, "share", "metainfo", appId + ".metainfo.xml");

const validateSkip =
  !["desktop-file-validate", "appstreamcli"].every(which) ? "desktop-file-validate or appstreamcli is missing (desktop-file-utils, appstream)" :
  !existsSync(entryFile) ? "not built: " + entryFile :
  null;
if (validateSkip) console.log("# skipping the launcher entry's validation: " + validateSkip);
const packageSkip =
  arch() !== "x64" ? "the package is built for amd64" :
  !["lintian", "dpkg", "dpkg-deb", "xprop", "xdotool"].every(which) ? "lintian, dpkg, xprop or xdotool is missing" :
  !process.env.DISPLAY ? "no X display to start the installed program on" :
  null;
if (packageSkip) console.log("# skipping the Debian package's tests: " + packageSkip);

// Runs a command; resolves to { code, out } with its output, whatever its exit.
async function outcome(cmd, args, opts = {}) {
  try {
    const { stdout, stderr } = await run(cmd, args, { maxBuffer: 1 << 26, ...opts });
    return { code: 0, out: stdout + stderr };
  } catch (e) {
    return { code: e.code, out: (e.stdout ?? "") + (e.stderr ?? "") };
  }
}

test("the launcher entry and the metainfo pass Debian's validators", { skip: validateSkip ?? false }, async () => {
  const entry = await outcome("desktop-file-validate", [entryFile]);
  assert.equal(entry.code, 0, entry.out);
  assert.doesNotMatch(entry.out, /error:/, entry.out);
  const metainfo = await outcome("appstreamcli", ["validate", "--no-net", "--explain", metainfoFile]);
  assert.equal(metainfo.code, 0, metainfo.out);
  const text = readFileSync(entryFile, "utf8");
  for (const line of [`Icon=${appId}`, `StartupWMClass=${appId}`, "StartupNotify=true", "Categories=Office;Utility;"])
    assert.ok(text.split("\n").includes(line), line + " in\n" + text);
  const xml = readFileSync(metainfoFile, "utf8");
  const version = readFileSync(join(source, "CMakeLists.txt"), "utf8").match(/project\(\S+ VERSION (\S+)/)[1];
  assert.match(xml, new RegExp(`<release version="${version.replaceAll(".", "\\.")}" date="\\d{4}-\\d\\d-\\d\\d"/>`));
  assert.match(xml, new RegExp(`<launchable type="desktop-id">${appId}\\.desktop</launchable>`));
});

let work, deb, root;

before(async () => {
  if (packageSkip) return;
  work = mkdtempSync(join(tmpdir(), "taruss-deb-"));
  // The road the README gives; an up-to-date build/ only packs again.
  for (const args of [["--preset", "default"], ["--build", "--preset", "default", "--target", "package"]]) {
    const step = await outcome("cmake", args, { cwd: source });
    assert.equal(step.code, 0, step.out);
  }
  const name = readdirSync(join(source, "build")).find((f) => /^taruss-idomero_.+_amd64\.deb$/.test(f));
  assert.ok(name, "no taruss-idomero_<version>_amd64.deb in build/");
  deb = join(source, "build", name);
});

after(() => {
  if (work) rmSync(work, { recursive: true, force: true });
});

test("the Debian package holds the program, its desktop files, copyright and computed Depends, and passes lintian",
  { skip: packageSkip ?? false }, async () => {
  const version = readFileSync(join(source, "CMakeLists.txt"), "utf8").match(/project\(\S+ VERSION (\S+)/)[1];
  assert.equal(deb.split("/").at(-1), `taruss-idomero_${version}_amd64.deb`);
  const files = (await run("dpkg-deb", ["--contents", deb])).stdout;
  for (const path of [
    "./usr/bin/taruss-idomero",
    `./usr/share/applications/${appId}.desktop`,
    `./usr/share/metainfo/${appId}.metainfo.xml`,
    `./usr/share/icons/hicolor/16x16/apps/${appId}.png`,
    `./usr/share/icons/hicolor/512x512/apps/${appId}-running.png`,
    `./usr/share/icons/hicolor/scalable/apps/${appId}.svg`,
    "./usr/share/doc/taruss-idomero/copyright",
    "./usr/share/doc/taruss-idomero/changelog.gz",
  ]) assert.match(files, new RegExp(` ${path.replaceAll(".", "\\.")}\\n`), path);
  // dpkg-shlibdeps' answer: the libraries the program links, with versions.
  const depends = (await run("dpkg-deb", ["--field", deb, "Depends"])).stdout;
  for (const lib of ["libgtk-3-0", "libwebkit2gtk-4.1-0", "libayatana-appindicator3-1", "libsodium23", "libc6"])
    assert.match(depends, new RegExp(`(^|, )${lib} \\(>= [^)]+\\)`), depends);

  // Each warning kept is explained in installer/deb.cmake.
  const lint = await outcome("lintian", ["--fail-on", "error", "--tag-display-limit", "0", deb]);
  assert.equal(lint.code, 0, lint.out);
  assert.doesNotMatch(lint.out, /^E: /m, lint.out);
});

test("the package installs into a throw-away root, and the program there opens its window with its icon",
  { skip: packageSkip ?? false }, async (t) => {
  // dpkg's database of that root starts as this machine's, so the package's
  // Depends are checked against what is installed here.
  root = join(work, "root");
  const admin = join(root, "var", "lib", "dpkg");
  for (const dir of ["info", "updates", "triggers"]) mkdirSync(join(admin, dir), { recursive: true });
  copyFileSync("/var/lib/dpkg/status", join(admin, "status"));
  writeFileSync(join(admin, "available"), "");
  const dpkg = (args) => outcome("dpkg", [`--root=${root}`, `--admindir=${admin}`, "--log=/dev/null", ...args]);
  // The icon cache's and menu's triggers belong to this machine's packages, not the root's.
  const install = await dpkg(["--no-triggers", "--install", deb]);
  assert.equal(install.code, 0, install.out);
  assert.match((await dpkg(["--status", "taruss-idomero"])).out, /^Status: install ok (installed|triggers-pending)$/m);
  const program = join(root, "usr", "bin", "taruss-idomero");
  assert.ok(existsSync(program));

  const sandbox = makeSandbox();
  t.after(() => sandbox.cleanup());
  const started = startProgram(sandbox, { program });
  t.after(() => started.child.kill("SIGKILL"));
  const id = await waitFor(() => x11.windowOf(started.pid), { timeout: 30000, what: "the installed program's window" })
    .catch((e) => assert.fail(e.message + ": " + started.output()));
  assert.equal(await x11.title(id), "Taruss Időmérő");
  // The window groups with its launcher entry, and wears the program's icon,
  // found in the root's /usr/share/icons beside the program's own folder: its
  // accent colour (opaque #6571ff), which GTK's missing-icon stand-in lacks.
  const wmClass = (await run("xprop", ["-id", id, "WM_CLASS"])).stdout.match(/= "([^"]*)", "([^"]*)"/);
  const entry = readFileSync(join(root, "usr", "share", "applications", appId + ".desktop"), "utf8");
  assert.equal(wmClass?.[1], entry.match(/^StartupWMClass=(.*)$/m)?.[1]);
  const icon = (await run("xprop", ["-id", id, "-notype", "-f", "_NET_WM_ICON", "32c", " = $0+\n", "_NET_WM_ICON"],
    { maxBuffer: 1 << 26 })).stdout;
  const accent = icon.split(/[=,]/).filter((v) => Number(v) === 0xff6571ff).length;
  assert.ok(accent > 0, "no pixel of the accent colour in the window's icon: " + icon.slice(0, 200));

  // The page never offers an update: this program has no update manifest
  // address at all, where the release build's own program has one.
  const updateUrl = "/app/timer_desktop/update/latest.json";
  const release = join(source, "build", "src", "taruss-idomero");
  assert.ok(readFileSync(release).includes(updateUrl), "the release build's program names its update manifest");
  assert.ok(!readFileSync(program).includes(updateUrl), "the packaged program names an update manifest");

  started.child.kill("SIGTERM");
  await started.exited;
  const remove = await dpkg(["--no-triggers", "--purge", "taruss-idomero"]);
  assert.equal(remove.code, 0, remove.out);
  assert.ok(!existsSync(program));
});
