// The settings panel and the window modes in the real program window, driven
// through the page's own controls: the Mini and "Teljes" buttons, "Mindig
// legfelül" (kept across a restart) and "Indítás a gép bekapcsolásakor".
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { makeSandbox, waitFor, x11 } from "./lib/program.mjs";
import { openProgram } from "./lib/webdriver.mjs";

const appId = "hu.taruss.idomero";

async function openReady(sandbox) {
  const session = await openProgram(sandbox);
  await session.waitReady();
  const id = await waitFor(() => x11.windowOf(session.pid), { what: "the window" });
  return { session, id };
}

const click = (session, selector) => session.execute((s) => document.querySelector(s).click(), selector);
const size = (id, width, height) =>
  waitFor(async () => {
    const g = await x11.geometry(id);
    return g.width === width && g.height === height && g;
  }, { what: `${width} × ${height}` });
const onTop = async (id) => (await x11.state(id)).atoms.includes("_NET_WM_STATE_ABOVE");

test("the Mini button shrinks the window to 260 × 150 and 'Teljes' brings back a centred 410 × 640", async () => {
  const sandbox = makeSandbox();
  const { session, id } = await openReady(sandbox);
  try {
    await click(session, "#compactToggleButton");
    await size(id, 260, 150);
    assert.ok(await session.execute(() => document.body.classList.contains("is-compact")));
    assert.equal(await session.execute(() => document.querySelector("#miniPanel").classList.contains("is-hidden")), false);

    await click(session, "#expandButton");
    const g = await size(id, 410, 640);
    const screen = await x11.screenLayout();
    await waitFor(async () => Math.abs((await x11.geometry(id)).x - (screen.width - g.width) / 2) <= 1, {
      what: "the full window centred",
    });
  } finally {
    await session.close();
    sandbox.cleanup();
  }
});

test("unticking 'Mindig legfelül' clears keep-above, and the choice survives a restart", async () => {
  const sandbox = makeSandbox();
  try {
    let { session, id } = await openReady(sandbox);
    try {
      assert.ok(await onTop(id));
      await click(session, "#alwaysOnTopInput");
      await waitFor(async () => !(await onTop(id)), { what: "keep-above cleared" });
    } finally {
      await session.close();
    }

    // The window always starts pinned; the page then applies the stored choice.
    ({ session, id } = await openReady(sandbox));
    try {
      assert.equal(await session.execute(() => document.querySelector("#alwaysOnTopInput").checked), false);
      await waitFor(async () => !(await onTop(id)), { what: "keep-above cleared after the restart" });
    } finally {
      await session.close();
    }
  } finally {
    sandbox.cleanup();
  }
});

test("the start-at-log-on box creates and removes the autostart entry", async () => {
  const sandbox = makeSandbox();
  const entry = join(sandbox.paths.config, "autostart", appId + ".desktop");
  const { session } = await openReady(sandbox);
  try {
    // Start-up brings the system in line with the setting, which is on by default.
    await waitFor(() => existsSync(entry), { what: "the entry made at start-up" });
    assert.equal(await session.execute(() => document.querySelector("#autostartInput").checked), true);

    await click(session, "#autostartInput");
    await waitFor(() => !existsSync(entry), { what: "the entry removed" });
    await waitFor(async () => (await session.execute(() => document.querySelector("#messageBox").textContent)) ===
      "Automatikus indítás kikapcsolva.", { what: "the off message" });

    await click(session, "#autostartInput");
    await waitFor(() => existsSync(entry), { what: "the entry made again" });
    assert.match(readFileSync(entry, "utf8"), /^Exec=/m);
  } finally {
    await session.close();
    sandbox.cleanup();
  }
});
