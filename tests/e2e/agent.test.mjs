// The assistant in the real program window: the local service offers it and
// queues a task, a stand-in `claude` on PATH answers the readiness check and
// the run, and the service hears the run's reports in order.
import { test } from "node:test";
import assert from "node:assert/strict";
import { copyFileSync, existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { makeSandbox, programPath, waitFor } from "./lib/program.mjs";
import { buildDir, cacheValue, serviceBinary, startService } from "./lib/service.mjs";
import { openProgram } from "./lib/webdriver.mjs";

const fakeClaude = join(import.meta.dirname, "../fixtures/e2e/fake-claude.sh");
const appId = cacheValue(buildDir, "TARUSS_APP_ID");
const mcpUrl = cacheValue(buildDir, "TARUSS_AGENT_MCP_URL");
const missing = [programPath(), serviceBinary, "/usr/bin/WebKitWebDriver", "/usr/bin/curl"].find((p) => !existsSync(p));
const skip = missing ? "not available: " + missing : !appId || !mcpUrl ? "no CMake cache in " + buildDir : false;

const email = "demo@taruss.hu";
const item = "feladat:teszt 1";
const runText = "Elvégeztem: feladat:teszt 1.\nA részleteket az Iroda oldalon találod.";

// One line of the stand-in's call log: its folder, the two variables a run sets, its arguments.
function readCalls(home) {
  const file = join(home, "fake-claude", "calls.log");
  if (!existsSync(file)) return [];
  return readFileSync(file, "utf8")
    .split("\n")
    .filter(Boolean)
    .map((line) => {
      const [cwd, nonblocking, noBackground, ...args] = line.split("\x1f").slice(0, -1);
      return { cwd, nonblocking, noBackground, args };
    });
}

function flagValue(args, flag) {
  const at = args.indexOf(flag);
  return at < 0 ? undefined : args[at + 1];
}

test("a queued task runs through the stand-in CLI, is reported in order and shown in the panel", { skip }, async (t) => {
  const service = await startService();
  const sandbox = makeSandbox();
  let session = null;
  t.after(async () => {
    await session?.close();
    await service.stop();
    sandbox.cleanup();
  });

  await service.control("offer", { email, on: true });
  await service.control("queue", { email, action: "add", item });

  // The stand-in CLI on PATH, told where the service is and what a run prints.
  const bin = join(sandbox.root, "bin");
  mkdirSync(bin);
  copyFileSync(fakeClaude, join(bin, "claude"));
  const cliDir = join(sandbox.paths.home, "fake-claude");
  mkdirSync(cliDir);
  writeFileSync(join(cliDir, "mcp-url"), mcpUrl);
  writeFileSync(join(cliDir, "service"), service.base);
  writeFileSync(join(cliDir, "take"), JSON.stringify({ email, action: "remove", item }));
  writeFileSync(join(cliDir, "run.out"), "\n" + runText + "\n\n");

  // A fresh plug-in bundle, so the run downloads nothing.
  const agentDir = join(sandbox.paths.data, appId, "mi-kollegak");
  const bundle = join(agentDir, "bovitmeny");
  mkdirSync(join(bundle, ".claude-plugin"), { recursive: true });
  writeFileSync(join(bundle, ".claude-plugin", "plugin.json"), JSON.stringify({ name: "taruss-konyvelo" }));
  writeFileSync(join(agentDir, "bovitmeny.zip"), "");

  // Switched on before the sign-in, which then wakes the assistant at once.
  const apiBase = service.base + "/app/timer/api";
  const configDir = join(sandbox.paths.config, appId);
  mkdirSync(configDir, { mode: 0o700 });
  writeFileSync(join(configDir, "settings.json"), JSON.stringify({ api_base_url: apiBase, agent_enabled: true, autostart: false }));

  session = await openProgram(sandbox, { env: { PATH: bin + ":" + process.env.PATH } });
  await session.waitReady();
  await session.execute(
    (base, user, password) => {
      document.querySelector("#apiBaseInput").value = base;
      document.querySelector("#emailInput").value = user;
      document.querySelector("#passwordInput").value = password;
      document.querySelector("#loginForm").requestSubmit();
    },
    apiBase,
    email,
    "demo1234",
  );

  // The run's end report is the one after the running one.
  const reports = await waitFor(
    async () => {
      const list = await service.reports();
      const running = list.findIndex((r) => r.running);
      return running >= 0 && list.length > running + 1 && list;
    },
    { timeout: 60000, what: "the end report of a run" },
  );
  // The stand-in took the task, so a successful run leaves nothing behind: no "maradt".
  assert.deepEqual(
    reports.map(({ email, action, error, running, detail }) => ({ email, action, error, running, detail })),
    [
      { email, action: "info", error: "", running: false, detail: undefined },
      { email, action: "poll", error: "", running: false, detail: undefined },
      { email, action: "poll", error: "", running: true, detail: undefined },
      { email, action: "poll", error: "", running: false, detail: undefined },
    ],
  );
  assert.equal(new Set(reports.map((r) => r.device_uuid)).size, 1);
  assert.deepEqual(await service.control("queue?email=" + encodeURIComponent(email)), []);

  const panel = await waitFor(
    () =>
      session.execute(() => {
        const el = (id) => document.getElementById(id);
        if (el("agentLast").classList.contains("is-hidden")) return null;
        return {
          badge: el("agentBadge").textContent,
          title: el("agentLastTitle").textContent,
          text: el("agentLastText").textContent,
          hidden: el("agentPanel").classList.contains("is-hidden"),
        };
      }),
    { what: "the last run in the panel" },
  );
  assert.equal(panel.text, runText);
  assert.match(panel.title, /^Legutóbbi futás: \S/);
  assert.deepEqual([panel.badge, panel.hidden], ["Bekapcsolva", false]);

  // The sign-in's readiness check, the tick's check, the run's server list, then the run itself.
  const calls = readCalls(sandbox.paths.home);
  assert.deepEqual(
    calls.map((c) => (c.args[0] === "-p" ? "-p" : c.args.slice(0, 2).join(" "))),
    ["auth status", "mcp list", "auth status", "mcp list", "mcp list", "-p"],
  );
  const run = calls.at(-1);
  assert.equal(run.cwd, join(agentDir, "munka"));
  assert.deepEqual([run.nonblocking, run.noBackground], ["0", "1"]);
  assert.equal(flagValue(run.args, "--permission-mode"), "dontAsk");
  assert.equal(flagValue(run.args, "--tools"), "Agent,Skill,ToolSearch,Read");
  assert.equal(flagValue(run.args, "--plugin-dir"), bundle);
  assert.ok(flagValue(run.args, "--allowedTools").split(",").includes("mcp__taruss-iroda"), run.args.join(" "));
  assert.ok(
    flagValue(run.args, "--disallowedTools").split(",").includes("mcp__taruss-iroda__taruss_queue_email_draft"),
    run.args.join(" "),
  );
});
