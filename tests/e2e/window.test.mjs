// The real window under Xvfb and a window manager: how it opens, the two
// window modes, single instance, closing, and a start-up that cannot open a display.
import { test } from "node:test";
import { readdirSync, readFileSync, readlinkSync } from "node:fs";
import assert from "node:assert/strict";
import { makeSandbox, startProgram, waitFor, x11 } from "./lib/program.mjs";
import { openProgram } from "./lib/webdriver.mjs";

// Openbox's frame adds a title bar; centring is checked on the horizontal
// axis within a pixel and on the vertical one within the frame's height. The
// window manager moves the window a little after it was asked to.
async function assertCentred(id) {
  const screen = await x11.screenLayout();
  const centred = (g) =>
    Math.abs(g.x - (screen.width - g.width) / 2) <= 1 && Math.abs(g.y - (screen.height - g.height) / 2) <= 40;
  await waitFor(async () => centred(await x11.geometry(id)), { timeout: 5000, what: "the window centred" }).catch(
    async () => assert.fail(`not centred: ${JSON.stringify(await x11.geometry(id))} on ${JSON.stringify(screen)}`),
  );
}

// Starts the program in a fresh sandbox, hands its window to `body`, and
// ends it afterwards whatever happened.
async function withWindow(body) {
  const sandbox = makeSandbox();
  const program = startProgram(sandbox);
  try {
    const id = await waitFor(() => x11.windowOf(program.pid), { what: "the window" });
    await body({ sandbox, program, id });
  } finally {
    program.child.kill();
    await program.exited;
    sandbox.cleanup();
  }
}

test("the window opens titled, 410 × 640, centred, on top and not resizable", () =>
  withWindow(async ({ id }) => {
    assert.equal(await x11.title(id), "Taruss Időmérő");
    const g = await waitFor(async () => {
      const g = await x11.geometry(id);
      return g.width === 410 && g.height === 640 && g;
    }, { what: "410 × 640" });
    assert.deepEqual([g.width, g.height], [410, 640]);
    await assertCentred(id);
    assert.ok((await x11.state(id)).atoms.includes("_NET_WM_STATE_ABOVE"));
    // Minimum and maximum size hints equal: the window manager offers no resize.
    assert.deepEqual(await x11.normalHints(id), { min: { width: 410, height: 640 }, max: { width: 410, height: 640 } });
  }));

test("a second start exits 0, opens nothing and brings the minimised window back to the front", () =>
  withWindow(async ({ sandbox, id }) => {
    // The page shows the window again 1.5 s and 5 s after its start-up: a
    // minimise before the second of those would be undone by it.
    await new Promise((r) => setTimeout(r, 6000));
    await x11.minimize(id);
    await waitFor(async () => (await x11.state(id)).wmState === "Iconic", { what: "the window minimised" });

    const second = startProgram(sandbox);
    const { code } = await second.exited;
    assert.equal(code, 0, second.output());
    assert.equal(await x11.windowOf(second.pid), null);

    await waitFor(async () => (await x11.state(id)).wmState === "Normal", { what: "the window restored" });
    await waitFor(async () => (await x11.activeWindow()) === id, { what: "the window focused" });
    assert.ok((await x11.state(id)).atoms.includes("_NET_WM_STATE_ABOVE"));
    await assertCentred(id);
  }));

test("closing the window ends the process with status 0", () =>
  withWindow(async ({ program, id }) => {
    await x11.close(id);
    const { code, signal } = await program.exited;
    assert.deepEqual({ code, signal }, { code: 0, signal: null });
  }));

test("a start-up without a display exits 101 with the message", async () => {
  const sandbox = makeSandbox();
  try {
    const program = startProgram(sandbox, { env: { DISPLAY: "", WAYLAND_DISPLAY: "" } });
    const { code } = await program.exited;
    assert.equal(code, 101);
    assert.match(program.output(), /^hiba történt a Taruss időmérő indításakor: \S/m);
  } finally {
    sandbox.cleanup();
  }
});

test("set_compact_mode switches between 260 × 150 and a centred 410 × 640", async (t) => {
  const sandbox = makeSandbox();
  const session = await openProgram(sandbox);
  t.after(async () => {
    await session.close();
    sandbox.cleanup();
  });
  const id = await waitFor(() => x11.windowOf(session.pid), { what: "the window" });
  // The page shows the window twice more, 1.5 s and 5 s after its start-up,
  // with its own always-on-top setting; the rows begin once those are over.
  await waitFor(() => session.execute("return performance.now() > 7000"), {
    what: "the page's start-up showings to pass",
  });
  const rows = [
    { args: { compact: true, alwaysOnTop: false }, size: [260, 150], above: false },
    { args: { compact: false, alwaysOnTop: true }, size: [410, 640], above: true },
    { args: { compact: true, alwaysOnTop: true }, size: [260, 150], above: true },
  ];
  for (const row of rows) {
    assert.deepEqual(await session.call("set_compact_mode", row.args), { ok: true, value: null });
    const [width, height] = row.size;
    await waitFor(async () => {
      const g = await x11.geometry(id);
      return g.width === width && g.height === height;
    }, { what: `${width} × ${height}` });
    assert.equal((await x11.state(id)).atoms.includes("_NET_WM_STATE_ABOVE"), row.above, JSON.stringify(row.args));
    assert.deepEqual(await x11.normalHints(id), { min: { width, height }, max: { width, height } });
    if (!row.args.compact) await assertCentred(id);
  }
  // The page sees the new inner size in CSS pixels.
  await waitFor(() => session.execute("return window.innerWidth === 260 && window.innerHeight === 150"), {
    what: "the page at 260 × 150",
  });
});

// The programs started from inside a sandbox, found by their environment.
function programsOf(sandbox) {
  return readdirSync("/proc")
    .filter((name) => /^\d+$/.test(name))
    .filter((pid) => {
      try {
        return readlinkSync(`/proc/${pid}/exe`).endsWith("/taruss-idomero") &&
          readFileSync(`/proc/${pid}/environ`, "latin1").includes(sandbox.root);
      } catch {
        return false;
      }
    })
    .map(Number);
}

test("restart_app ends the process and starts the program anew, which opens its window", async (t) => {
  const sandbox = makeSandbox();
  const session = await openProgram(sandbox);
  const old = session.pid;
  t.after(async () => {
    await session.close().catch(() => {});
    for (const pid of programsOf(sandbox)) process.kill(pid, "SIGKILL");
    sandbox.cleanup();
  });
  // The call never replies: the session loses its browser with it.
  session.execute("window.postMessage({taruss: 'call', id: 1, command: 'restart_app', args: {}}, location.origin)")
    .catch(() => {});
  const fresh = await waitFor(() => programsOf(sandbox).find((pid) => pid !== old), { what: "the new process" });
  await waitFor(() => !programsOf(sandbox).includes(old), { what: "the old process gone" });
  const id = await waitFor(() => x11.windowOf(fresh), { what: "the new window" });
  assert.equal(await x11.title(id), "Taruss Időmérő");
});
