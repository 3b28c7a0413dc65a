// Closing the real window of a signed-in program under Xvfb and a window
// manager: the page's close-down notice reaches the service before the
// process ends.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { makeSandbox, startProgram, waitFor, x11 } from "./lib/program.mjs";
import { startService } from "./lib/service.mjs";

const appId = "hu.taruss.idomero";
const credentials = { email: "demo@taruss.hu", password: "demo1234" };

async function signIn(apiBase) {
  const response = await fetch(apiBase + "/login.php", { method: "POST", body: JSON.stringify(credentials) });
  const data = await response.json();
  assert.equal(typeof data.token, "string", "login.php gave no token");
  return data.token;
}

test("closing the window of a signed-in program sends one shutdown notice and exits 0", async () => {
  const service = await startService();
  const sandbox = makeSandbox();
  let program;
  try {
    const apiBase = service.base + "/app/timer/api";
    const token = await signIn(apiBase);
    const configDir = join(sandbox.paths.config, appId);
    mkdirSync(configDir, { recursive: true });
    writeFileSync(join(configDir, "settings.json"), JSON.stringify({ api_base_url: apiBase, token, autostart: false }));

    program = startProgram(sandbox);
    const id = await waitFor(() => x11.windowOf(program.pid), { what: "the window" });
    // The page has read the settings once it talks to the service from its own origin.
    await waitFor(async () => (await service.requests()).some((r) => r.origin === "taruss://localhost"), {
      what: "the page talking to the service",
    });
    await x11.close(id);
    const { code, signal } = await program.exited;
    assert.deepEqual({ code, signal }, { code: 0, signal: null }, program.output());

    const notices = await service.requests("shutdown.php");
    assert.equal(notices.length, 1, JSON.stringify(notices));
    assert.equal(notices[0].method, "POST");
    assert.equal(notices[0].token_in_body, true);
    assert.equal(notices[0].token_valid, true);
  } finally {
    if (program && program.child.exitCode === null && program.child.signalCode === null) {
      program.child.kill();
      await program.exited;
    }
    sandbox.cleanup();
    await service.stop();
  }
});
