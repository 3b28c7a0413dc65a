// The programs that the real program starts, under Xvfb and a window manager:
// every way out of the program ends a running assistant with everything it
// started, even when all of it ignores TERM, and removes its capture file;
// and no child inherits the web engine's tuning, which the engine's own
// processes keep.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, readdirSync, readFileSync, readlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { makeSandbox, programPath, waitFor, x11 } from "./lib/program.mjs";
import { buildDir, cacheValue } from "./lib/service.mjs";
import { openProgram } from "./lib/webdriver.mjs";

const appId = cacheValue(buildDir, "TARUSS_APP_ID");
const mcpUrl = cacheValue(buildDir, "TARUSS_AGENT_MCP_URL");
const missing = [programPath(), "/usr/bin/WebKitWebDriver"].find((p) => !existsSync(p));
const skip = missing ? "not available: " + missing : !appId || !mcpUrl ? "no CMake cache in " + buildDir : false;

const tuning = ["JSC_useJIT", "JSC_numberOfGCMarkers", "GLIBC_TUNABLES", "Malloc", "__EGL_VENDOR_LIBRARY_DIRS", "GDK_GL"];

// A stand-in assistant whose run ignores TERM and leaves a worker of its own
// that ignores it too and keeps writing into the capture file.
const standIn = `#!/bin/sh
dir=$HOME/fake-claude
case "$1 $2" in
  "mcp list") printf 'taruss-iroda: %s (HTTP) - Connected\\n' "$(cat "$dir/mcp-url")" ;;
  -p*)
    trap '' TERM
    env > "$dir/run.env"
    (while :; do echo dolgozom; sleep 0.05; done) &
    echo $! > "$dir/worker"
    echo $$ > "$dir/run"
    while :; do sleep 1; done
    ;;
esac
`;

function alive(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2)[0] !== "Z";
  } catch {
    return false;
  }
}

function environOf(pid) {
  return readFileSync(`/proc/${pid}/environ`, "utf8").split("\0").filter(Boolean);
}

const names = (entries) => entries.map((e) => e.slice(0, e.indexOf("=")));

// The programs started from inside a sandbox, found by their environment.
function programsOf(sandbox) {
  return readdirSync("/proc")
    .filter((name) => /^\d+$/.test(name))
    .filter((pid) => {
      try {
        return readlinkSync(`/proc/${pid}/exe`).endsWith("/taruss-idomero") && alive(pid) &&
          readFileSync(`/proc/${pid}/environ`, "latin1").includes(sandbox.root);
      } catch {
        return false;
      }
    })
    .map(Number);
}

function childrenOf(pid) {
  return readdirSync(`/proc/${pid}/task`).flatMap((task) =>
    readFileSync(`/proc/${pid}/task/${task}/children`, "utf8").split(/\s+/).filter(Boolean).map(Number),
  );
}

// A signed-out program whose assistant is ready: the stand-in on PATH, a
// fresh plug-in bundle so that the run downloads nothing.
async function programWithAgent() {
  const sandbox = makeSandbox();
  const bin = join(sandbox.root, "bin");
  mkdirSync(bin);
  writeFileSync(join(bin, "claude"), standIn);
  chmodSync(join(bin, "claude"), 0o755);
  const cliDir = join(sandbox.paths.home, "fake-claude");
  mkdirSync(cliDir);
  writeFileSync(join(cliDir, "mcp-url"), mcpUrl);
  const agentDir = join(sandbox.paths.data, appId, "mi-kollegak");
  mkdirSync(join(agentDir, "bovitmeny", ".claude-plugin"), { recursive: true });
  writeFileSync(join(agentDir, "bovitmeny", ".claude-plugin", "plugin.json"), "{}");
  writeFileSync(join(agentDir, "bovitmeny.zip"), "");
  for (const name of tuning) assert.equal(process.env[name], undefined, `the test's own environment sets ${name}`);
  const session = await openProgram(sandbox, { env: { PATH: bin + ":" + process.env.PATH } });
  const pidIn = (name) => Number(existsSync(join(cliDir, name)) && readFileSync(join(cliDir, name), "utf8"));
  const captures = () => readdirSync(agentDir).filter((n) => n.startsWith("kimenet-"));
  return { sandbox, session, cliDir, pidIn, captures };
}

const waysOut = [
  { name: "closing the window", leave: ({ session }) => waitFor(() => x11.windowOf(session.pid)).then((id) => x11.close(id)) },
  {
    name: "restart_app",
    leave: ({ session }) =>
      session.execute("window.postMessage({taruss: 'call', id: 1, command: 'restart_app', args: {}}, location.origin)"),
  },
  { name: "SIGTERM", leave: ({ session }) => process.kill(session.pid, "SIGTERM") },
];

for (const way of waysOut) {
  test(`${way.name} during a run ends the assistant and all it started, and removes its capture file`, { skip }, async (t) => {
    const p = await programWithAgent();
    const old = p.session.pid;
    t.after(async () => {
      await p.session.close().catch(() => {});
      for (const pid of [...programsOf(p.sandbox), p.pidIn("run"), p.pidIn("worker")]) if (pid && alive(pid)) process.kill(pid, "SIGKILL");
      p.sandbox.cleanup();
    });
    // The run never answers here: it ends with the program.
    p.session.call("agent_run").catch(() => {});
    const run = await waitFor(() => p.pidIn("run"), { what: "the assistant run" });
    const worker = p.pidIn("worker");
    assert.equal(p.captures().length, 1);

    await Promise.resolve().then(() => way.leave(p)).catch(() => {});
    await waitFor(() => !alive(old), { what: "the program's end" });
    await waitFor(() => !alive(run) && !alive(worker), { timeout: 5000, what: "the run and its worker gone" });
    assert.deepEqual(p.captures(), []);

    if (way.name === "restart_app") {
      // The new program starts only after the old one's children are gone, and with the user's environment.
      const fresh = await waitFor(() => programsOf(p.sandbox).find((pid) => pid !== old), { what: "the new process" });
      assert.deepEqual(names(environOf(fresh)).filter((n) => tuning.includes(n)), []);
    }
  });
}

test("no child inherits the engine's tuning: the assistant, the link opener's program; the engine keeps it", { skip }, async (t) => {
  // As on a display no GTK program has opened yet, where GTK would set up GL to choose its visuals.
  execFileSync("xprop", ["-root", "-remove", "GDK_VISUALS"]);
  const p = await programWithAgent();
  t.after(async () => {
    await p.session.close().catch(() => {});
    for (const pid of [p.pidIn("run"), p.pidIn("worker")]) if (pid && alive(pid)) process.kill(pid, "SIGKILL");
    p.sandbox.cleanup();
  });
  // The desktop's default handler for https, which records its environment.
  const opened = join(p.sandbox.root, "opened.env");
  const recorder = join(p.sandbox.root, "record-env");
  writeFileSync(recorder, `#!/bin/sh\nenv > '${opened}.part' && mv '${opened}.part' '${opened}'\n`);
  chmodSync(recorder, 0o755);
  const apps = join(p.sandbox.paths.data, "applications");
  mkdirSync(apps, { recursive: true });
  writeFileSync(
    join(apps, "taruss-test-opener.desktop"),
    `[Desktop Entry]\nType=Application\nName=Recorder\nExec=${recorder} %u\nMimeType=x-scheme-handler/https;\n`,
  );
  writeFileSync(join(p.sandbox.paths.config, "mimeapps.list"), "[Default Applications]\nx-scheme-handler/https=taruss-test-opener.desktop\n");

  assert.deepEqual(await p.session.call("opener.open_url", { url: "https://example.invalid/" }), { ok: true, value: null });
  await waitFor(() => existsSync(opened), { what: "the opened program" });
  const openedEnv = readFileSync(opened, "utf8").split("\n").filter(Boolean);
  assert.deepEqual(names(openedEnv).filter((n) => tuning.includes(n)), []);
  // It still gets the user's own environment.
  assert.ok(openedEnv.includes("HOME=" + p.sandbox.paths.home), openedEnv.join("\n"));

  p.session.call("agent_run").catch(() => {});
  await waitFor(() => p.pidIn("run"), { what: "the assistant run" });
  const runEnv = readFileSync(join(p.cliDir, "run.env"), "utf8").split("\n").filter(Boolean);
  assert.deepEqual(names(runEnv).filter((n) => tuning.includes(n)), []);
  assert.ok(runEnv.includes("HOME=" + p.sandbox.paths.home));

  // The web engine's own processes are the ones the tuning is for.
  const engine = childrenOf(p.session.pid).filter((pid) => {
    try {
      return readlinkSync(`/proc/${pid}/exe`).endsWith("WebKitWebProcess");
    } catch {
      return false;
    }
  });
  assert.ok(engine.length > 0, "no web process found");
  for (const pid of engine) {
    const env = environOf(pid);
    assert.ok(env.includes("JSC_useJIT=false") && env.includes("Malloc=1"), `web process ${pid}`);
    // It draws, so it finds the GL driver; the window's process never loads one.
    assert.ok(!names(env).some((n) => n === "__EGL_VENDOR_LIBRARY_DIRS" || n === "GDK_GL"), `web process ${pid}`);
  }
  const hostMaps = readFileSync(`/proc/${p.session.pid}/maps`, "utf8");
  assert.doesNotMatch(hostMaps, /libEGL_mesa|libGLX_mesa|_dri\.so|libLLVM/);
});
