// One self-update in the real program: an older build, installed in the
// sandbox's ~/.local/bin, checks the local service over TLS, downloads the
// testing build's installer signed now with the throw-away key, the installer
// replaces the program and starts the new version.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { chmodSync, copyFileSync, existsSync, mkdirSync, readFileSync, readdirSync, readlinkSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { makeSandbox, startProgram, waitFor, x11 } from "./lib/program.mjs";
import { openProgram } from "./lib/webdriver.mjs";
import { buildDir, cacheValue, serviceBinary, startService } from "./lib/service.mjs";
import { makeUpdateFolder, packedProgram } from "../fixtures/e2e/update-package.mjs";

const oldBuild = process.env.TARUSS_OLD_BUILD_DIR || buildDir + "-old";
const oldProgram = join(oldBuild, "src", "taruss-idomero");
const version = cacheValue(buildDir, "TARUSS_VERSION");
const kind = cacheValue(buildDir, "TARUSS_INSTALLER_KIND");
const appId = cacheValue(buildDir, "TARUSS_APP_ID");
const pkg = join(buildDir, `taruss-idomero-${version}-linux-x86_64.${kind}`);
const keyDir = join(buildDir, "update-key");
const caDir = join(buildDir, "test-ca");
const tls = { cert: join(caDir, "server.pem"), key: join(caDir, "server.key"), ca: join(caDir, "ca.pem") };

const semver = (v) => (v ?? "").split(".").map(Number);
const older = (a, b) => {
  const [x, y] = [semver(a), semver(b)];
  const i = x.findIndex((n, k) => n !== y[k]);
  return i >= 0 && x[i] < y[i];
};

function skipReason() {
  const needed = [oldProgram, pkg, serviceBinary, join(keyDir, "key.sec"), join(keyDir, "key.pub"), tls.cert, tls.key, tls.ca];
  const missing = [...needed, "/usr/bin/minisign"].find((p) => !existsSync(p));
  if (missing === oldProgram) return `no older build: ${oldProgram} (tests/fixtures/e2e/build-old.sh ${buildDir} makes it)`;
  if (missing) return "not available: " + missing;
  const pub = readFileSync(join(keyDir, "key.pub")).toString("base64");
  for (const build of [buildDir, oldBuild])
    if (cacheValue(build, "TARUSS_UPDATE_PUBKEY") !== pub) return `${build} does not trust ${keyDir}/key.pub; configure it as scripts/test.sh does`;
  if (!older(cacheValue(oldBuild, "TARUSS_VERSION"), version)) return `${oldBuild} is not older than ${version}`;
  return false;
}
const skip = skipReason();

// Processes whose executable lies in `folder` (an installed, replaced or
// installer program), as {pid, exe}.
function processesIn(folder) {
  const found = [];
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const exe = readlinkSync(`/proc/${name}/exe`);
      if (exe.startsWith(folder + "/")) found.push({ pid: Number(name), exe });
    } catch {
      // Gone meanwhile, or a kernel thread.
    }
  }
  return found;
}

const runningFrom = (file) => processesIn(dirname(file)).filter((p) => p.exe === file).map((p) => p.pid);

test("an older program installs the signed newer package and the new version comes up", { skip, timeout: 180000 }, async (t) => {
  const sandbox = makeSandbox();
  const updates = join(sandbox.root, "updates");
  const tmp = join(sandbox.root, "tmp");
  mkdirSync(updates);
  mkdirSync(tmp);
  const updateUrl = new URL(cacheValue(oldBuild, "TARUSS_UPDATE_URL"));
  const file = makeUpdateFolder(updates, {
    pkg,
    secretKey: join(keyDir, "key.sec"),
    version,
    kind,
    origin: updateUrl.origin,
  });
  let service = null;
  t.after(async () => {
    // The old program, the installer and the new version all run from inside
    // the sandbox; an installer may still start the new version meanwhile.
    await waitFor(
      () => {
        const left = processesIn(sandbox.root);
        for (const { pid } of left) {
          try {
            process.kill(pid, "SIGTERM");
          } catch {
            // Ended by itself since the scan.
          }
        }
        return left.length === 0;
      },
      { what: "the sandbox's programs to end" },
    );
    await service?.stop();
    sandbox.cleanup();
  });
  service = await startService({ port: Number(updateUrl.port), tls, updates });

  const installed = join(sandbox.paths.home, ".local", "bin", "taruss-idomero");
  mkdirSync(dirname(installed), { recursive: true });
  copyFileSync(oldProgram, installed);
  chmodSync(installed, 0o755);
  const newProgram = packedProgram(pkg);
  assert.ok(!newProgram.equals(readFileSync(installed)), "the package carries the same program as the older build");

  // Signed out and never tried: the page installs at start-up without a click,
  // and the facility ends the program with 0 once the installer runs.
  const old = startProgram(sandbox, { program: installed, env: { TMPDIR: tmp } });
  let ended = null;
  old.exited.then((status) => (ended = status));
  const diagnostics = async () => {
    const requests = (await service.requests()).map((r) => `${r.method} ${r.endpoint}`);
    const logs = readdirSync(tmp).map((d) => join(tmp, d, "telepito.log")).filter(existsSync);
    return JSON.stringify({ requests, program: old.output(), installer: logs.map((l) => readFileSync(l, "utf8")) });
  };
  await waitFor(() => ended, { timeout: 60000, what: "the old program to end for the installer" }).catch(async (e) =>
    assert.fail(e.message + ": " + (await diagnostics())),
  );
  assert.deepEqual(ended, { code: 0, signal: null }, await diagnostics());

  const newPid = await waitFor(() => runningFrom(installed)[0], { timeout: 60000, what: "the new version" }).catch(
    async (e) => assert.fail(e.message + ": " + (await diagnostics())),
  );
  assert.ok(readFileSync(installed).equals(newProgram), "the installed program is not the package's");
  const entry = readFileSync(join(sandbox.paths.data, "applications", appId + ".desktop"), "utf8");
  assert.ok(entry.includes(`\nExec="${installed}"\n`), entry);

  const id = await waitFor(() => x11.windowOf(newPid), { what: "the new version's window" });
  assert.equal(await x11.title(id), "Taruss Időmérő");
  // The new version's page checks at start-up too, finds its own version and downloads nothing.
  await waitFor(async () => (await service.requests("latest.json")).length === 2, { what: "the new version's check" }).catch(
    async (e) => assert.fail(e.message + ": " + (await diagnostics())),
  );
  assert.deepEqual(
    (await service.requests()).filter((r) => r.endpoint === "latest.json" || r.endpoint === file).map((r) => r.endpoint),
    ["latest.json", file, "latest.json"],
  );
  assert.deepEqual(runningFrom(installed), [newPid]);
  // The installer took its private folder with it once it had installed.
  await waitFor(() => readdirSync(tmp).length === 0, { what: "the installer's folder to go" }).catch(async (e) =>
    assert.fail(e.message + ": " + JSON.stringify(readdirSync(tmp))),
  );
});

const progressSkip = [serviceBinary, tls.cert, tls.key, tls.ca, "/usr/bin/minisign"].find((p) => !existsSync(p));

test("the page shows the download's progress from the host; a package signed by a stranger installs nothing", {
  skip: progressSkip ? "not available: " + progressSkip : false,
  timeout: 120000,
}, async (t) => {
  const sandbox = makeSandbox();
  const updates = join(sandbox.root, "updates");
  const tmp = join(sandbox.root, "tmp");
  mkdirSync(updates);
  mkdirSync(tmp);
  // Big enough to arrive in several pieces.
  const size = 3 * 1024 * 1024;
  const pkgFile = join(updates, "idegen.run");
  writeFileSync(pkgFile, randomBytes(size));
  const stranger = join(sandbox.root, "stranger");
  execFileSync("minisign", ["-G", "-W", "-p", stranger + ".pub", "-s", stranger + ".key"], { stdio: "ignore" });
  execFileSync("minisign", ["-S", "-s", stranger + ".key", "-m", pkgFile, "-x", pkgFile + ".minisig"], { stdio: "ignore" });
  // Offered where the build looks for updates, so the page finds it itself.
  const updateUrl = new URL(cacheValue(buildDir, "TARUSS_UPDATE_URL"));
  const manifest = {
    version: "99.0.0",
    notes: "Idegen csomag",
    pub_date: new Date().toISOString(),
    platforms: {
      ["linux-x86_64-" + kind]: {
        url: updateUrl.origin + "/app/timer_desktop/update/idegen.run",
        signature: readFileSync(pkgFile + ".minisig").toString("base64"),
      },
    },
  };
  writeFileSync(join(updates, "latest.json"), JSON.stringify(manifest));

  const service = await startService({ port: Number(updateUrl.port), tls, updates });
  let session = null;
  t.after(async () => {
    await session?.close();
    await service.stop();
    sandbox.cleanup();
  });
  session = await openProgram(sandbox, { env: { TMPDIR: tmp } });
  const updateText = () => session.execute(() => document.querySelector("#updateText").textContent);
  const failed = "A frissítés nem sikerült. Próbáld újra.";
  // Signed out and never tried: the page installs at start-up by itself, and the signature stops it.
  await waitFor(async () => (await updateText()) === failed, { what: "the page's failed update" });
  assert.equal(await session.execute(() => document.querySelector("#updateButton").disabled), false);

  // Again by the bar's button, watching what the page shows meanwhile.
  await session.execute(() => {
    window.seenTexts = [];
    window.seenEvents = [];
    const text = document.querySelector("#updateText");
    new MutationObserver(() => window.seenTexts.push(text.textContent)).observe(text, { childList: true, characterData: true, subtree: true });
    window.addEventListener("message", (event) => {
      const d = event.data;
      if (event.source === window && d && d.taruss === "event") window.seenEvents.push({ name: d.name, payload: d.payload });
    });
    document.querySelector("#updateButton").click();
  });
  await waitFor(async () => (await session.execute(() => window.seenTexts.at(-1))) === failed, { what: "the retry to fail" });
  const events = await session.execute(() => window.seenEvents);
  assert.ok(events.length >= 1, JSON.stringify(events));
  assert.ok(events.every((e) => e.name === "updater.progress" && e.payload.total === size), JSON.stringify(events));
  assert.deepEqual(events.at(-1).payload, { downloaded: size, total: size });
  const texts = await session.execute(() => window.seenTexts);
  assert.equal(texts[0], "Frissítés folyamatban, az app mindjárt újraindul…", JSON.stringify(texts));
  assert.ok(texts.includes("Frissítés folyamatban, az app mindjárt újraindul… 100%"), JSON.stringify(texts));
  assert.equal(texts.at(-1), failed);
  assert.deepEqual(readdirSync(tmp), [], "nothing may be written or run");
  assert.equal((await service.requests("idegen.run")).length, 2);
});
