// Starting the real program under the test display, each start in its own
// throw-away home, and reading its X window the way a window manager sees it.
//
// Exports:
//   programPath()                 the built taruss-idomero ($TARUSS_BUILD_DIR, else build-testing)
//   makeSandbox()                 {root, env, paths: {home, config, data, runtime}, cleanup()}:
//                                 HOME and XDG_* pointed into a temp folder; DISPLAY kept
//   startProgram(sandbox, {args, env, program})
//                                 {child, pid, exited: Promise<{code, signal}>, output()};
//                                 program defaults to programPath()
//   which(tool)                   whether a program of that name is on PATH
//   waitFor(probe, {timeout, what})
//                                 polls probe() until it returns a truthy value and returns it;
//                                 throws after the deadline (a wait, not a speed check)
//   x11: {windowOf(pid), title(id), geometry(id), state(id), normalHints(id), activeWindow(),
//         minimize(id), close(id), screenLayout()}
//                                 xdotool/xwininfo/xprop readers and actions on the test display
import { spawn, execFile } from "node:child_process";
import { existsSync, mkdtempSync, mkdirSync, rmSync, chmodSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { promisify } from "node:util";

const run = promisify(execFile);
const repo = resolve(import.meta.dirname, "../../..");

export function programPath() {
  const build = process.env.TARUSS_BUILD_DIR || join(repo, "build-testing");
  return join(build, "src", "taruss-idomero");
}

export function makeSandbox() {
  const root = mkdtempSync(join(tmpdir(), "taruss-e2e-"));
  const paths = {
    home: join(root, "home"),
    config: join(root, "config"),
    data: join(root, "data"),
    cache: join(root, "cache"),
    runtime: join(root, "runtime"),
  };
  for (const p of Object.values(paths)) mkdirSync(p, { recursive: true });
  chmodSync(paths.runtime, 0o700);
  const env = {
    PATH: process.env.PATH,
    DISPLAY: process.env.DISPLAY ?? "",
    HOME: paths.home,
    XDG_CONFIG_HOME: paths.config,
    XDG_DATA_HOME: paths.data,
    XDG_CACHE_HOME: paths.cache,
    XDG_RUNTIME_DIR: paths.runtime,
    // No session bus of the user's: GIO and WebKit keep to themselves.
    DBUS_SESSION_BUS_ADDRESS: "disabled:",
    LANG: "C.UTF-8",
  };
  return { root, env, paths, cleanup: () => rmSync(root, { recursive: true, force: true }) };
}

export function startProgram(sandbox, { args = [], env = {}, program = programPath() } = {}) {
  const child = spawn(program, args, { env: { ...sandbox.env, ...env }, stdio: ["ignore", "pipe", "pipe"] });
  let text = "";
  child.stdout.on("data", (d) => (text += d));
  child.stderr.on("data", (d) => (text += d));
  const exited = new Promise((resolveExit) => child.on("exit", (code, signal) => resolveExit({ code, signal })));
  return { child, pid: child.pid, exited, output: () => text };
}

export function which(tool) {
  return (process.env.PATH ?? "").split(":").some((dir) => dir && existsSync(join(dir, tool)));
}

export async function waitFor(probe, { timeout = 20000, what = "condition" } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`gave up waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

async function tool(cmd, args) {
  try {
    return (await run(cmd, args, { env: { ...process.env } })).stdout;
  } catch {
    return "";
  }
}

export const x11 = {
  // The top-level window of a process, by its _NET_WM_PID.
  async windowOf(pid) {
    const ids = (await tool("xdotool", ["search", "--onlyvisible", "--pid", String(pid)])).split(/\s+/).filter(Boolean);
    for (const id of ids) if ((await tool("xprop", ["-id", id, "WM_NAME"])).includes('"')) return id;
    return null;
  },
  async geometry(id) {
    const out = await tool("xwininfo", ["-id", id]);
    const num = (label) => Number(out.match(new RegExp(`${label}:\\s+(-?\\d+)`))?.[1]);
    return { x: num("Absolute upper-left X"), y: num("Absolute upper-left Y"), width: num("Width"), height: num("Height") };
  },
  async title(id) {
    const out = await tool("xprop", ["-id", id, "_NET_WM_NAME"]);
    return out.match(/= "(.*)"/)?.[1] ?? null;
  },
  // The atoms of _NET_WM_STATE plus the ICCCM state ("Normal", "Iconic").
  async state(id) {
    const out = await tool("xprop", ["-id", id, "_NET_WM_STATE", "WM_STATE"]);
    const atoms = (out.match(/_NET_WM_STATE\(ATOM\) = (.*)/)?.[1].split(/,\s*/) ?? []).filter(Boolean);
    return { atoms, wmState: out.match(/window state: (\w+)/)?.[1] ?? null };
  },
  async normalHints(id) {
    const out = await tool("xprop", ["-id", id, "WM_NORMAL_HINTS"]);
    const pair = (label) => {
      const m = out.match(new RegExp(`${label}: (\\d+) by (\\d+)`));
      return m ? { width: Number(m[1]), height: Number(m[2]) } : null;
    };
    return { min: pair("minimum size"), max: pair("maximum size") };
  },
  async activeWindow() {
    const out = await tool("xprop", ["-root", "_NET_ACTIVE_WINDOW"]);
    const hex = out.match(/# (0x[0-9a-f]+)/)?.[1];
    return hex ? String(parseInt(hex, 16)) : null;
  },
  async minimize(id) {
    await tool("xdotool", ["windowminimize", id]);
  },
  // Closes the window as its close button does: the window manager sends WM_DELETE_WINDOW.
  async close(id) {
    await tool("xdotool", ["windowactivate", id]);
    await waitFor(async () => (await x11.activeWindow()) === id, { timeout: 5000, what: "the window active" });
    await tool("xdotool", ["key", "--clearmodifiers", "alt+F4"]);
  },
  async screenLayout() {
    const out = await tool("xdpyinfo", []);
    const m = out.match(/dimensions:\s+(\d+)x(\d+)/);
    return { width: Number(m?.[1]), height: Number(m?.[2]) };
  },
};
