// The shell's facilities as the page reaches them: start at log-on (an XDG
// autostart entry) and the link opener (the desktop's default handler, here a
// test handler that records the address it was given).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, realpathSync, rmSync, writeFileSync, chmodSync } from "node:fs";
import { join } from "node:path";
import { makeSandbox, programPath, waitFor } from "./lib/program.mjs";
import { openProgram } from "./lib/webdriver.mjs";

let sandbox, session, entry, opened;

before(async () => {
  sandbox = makeSandbox();
  entry = join(sandbox.paths.config, "autostart", "hu.taruss.idomero.desktop");
  // GIO picks the default handler of x-scheme-handler/<scheme> from
  // $XDG_CONFIG_HOME/mimeapps.list and the desktop files under $XDG_DATA_HOME.
  opened = join(sandbox.root, "opened.txt");
  const recorder = join(sandbox.root, "record-url");
  writeFileSync(recorder, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
  chmodSync(recorder, 0o755);
  const apps = join(sandbox.paths.data, "applications");
  mkdirSync(apps, { recursive: true });
  writeFileSync(
    join(apps, "taruss-test-opener.desktop"),
    `[Desktop Entry]\nType=Application\nName=Recorder\nExec=${recorder} %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;x-scheme-handler/mailto;x-scheme-handler/file;\n`,
  );
  const handlers = ["https", "http", "mailto", "file", "tel"].map((s) => `x-scheme-handler/${s}=taruss-test-opener.desktop`);
  writeFileSync(join(sandbox.paths.config, "mimeapps.list"), `[Default Applications]\n${handlers.join("\n")}\n`);
  session = await openProgram(sandbox);
});

after(async () => {
  await session?.close();
  sandbox?.cleanup();
});

const openedUrls = () => (existsSync(opened) ? readFileSync(opened, "utf8").split("\n").filter(Boolean) : []);

test("start at log-on: enable writes our entry, disable removes it", async () => {
  // The page's start-up may already have switched it on (its default is on).
  assert.deepEqual(await session.call("autostart.disable"), { ok: true, value: null });
  assert.equal(existsSync(entry), false);
  assert.deepEqual(await session.call("autostart.is_enabled"), { ok: true, value: false });
  assert.deepEqual(await session.call("autostart.enable"), { ok: true, value: null });
  const text = readFileSync(entry, "utf8");
  // The installed executable itself, quoted, with no arguments.
  assert.match(text, new RegExp(`^Exec="${realpathSync(programPath()).replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}"$`, "m"));
  assert.match(text, /^Type=Application$/m);
  // The same icon as the launcher entry's.
  assert.match(text, /^Icon=hu\.taruss\.idomero$/m);
  assert.deepEqual(await session.call("autostart.is_enabled"), { ok: true, value: true });

  assert.deepEqual(await session.call("autostart.disable"), { ok: true, value: null });
  assert.equal(existsSync(entry), false);
  assert.deepEqual(await session.call("autostart.is_enabled"), { ok: true, value: false });
});

test("start at log-on: a hidden entry is off, and an entry that is not ours is left alone", async () => {
  assert.deepEqual(await session.call("autostart.enable"), { ok: true, value: null });
  writeFileSync(entry, readFileSync(entry, "utf8") + "Hidden=true\n");
  assert.deepEqual(await session.call("autostart.is_enabled"), { ok: true, value: false });

  const foreign = "[Desktop Entry]\nType=Application\nName=Other\nExec=/bin/true\n";
  writeFileSync(entry, foreign);
  assert.deepEqual(await session.call("autostart.is_enabled"), { ok: true, value: false });
  assert.deepEqual(await session.call("autostart.disable"), { ok: true, value: null });
  assert.equal(readFileSync(entry, "utf8"), foreign);
  rmSync(entry);
});

test("the link opener hands the four schemes to the default handler and refuses the rest", async () => {
  const refused = ["file:///etc/passwd", "javascript:alert(1)", "ftp://127.0.0.1/x", "data:text/html,x", "https://a\nb", ""];
  for (const url of refused) {
    const reply = await session.call("opener.open_url", { url });
    assert.equal(reply.ok, false, url);
  }
  assert.match((await session.call("opener.open_url", {})).error, /invalid args `url` for command `opener.open_url`/);
  assert.deepEqual(await session.call("opener.open_url", { url: "https://example.invalid/a?b=1" }), { ok: true, value: null });
  assert.deepEqual(await session.call("opener.open_url", { url: "mailto:info@example.invalid" }), { ok: true, value: null });
  await waitFor(() => openedUrls().length === 2, { what: "the handler to run twice" });
  assert.deepEqual(openedUrls().sort(), ["https://example.invalid/a?b=1", "mailto:info@example.invalid"]);
  rmSync(opened);
});

test("a click on a link for a new browsing context: https goes to the handler, file: is refused", async () => {
  const click = async (href, target) => {
    await session.execute(
      (href, target) => {
        const a = document.createElement("a");
        a.href = href;
        a.id = "taruss-test-link";
        a.target = target;
        a.textContent = "link";
        a.style = "position:fixed;top:0;left:0;z-index:99999;font-size:40px;background:#fff";
        document.body.append(a);
      },
      href,
      target,
    );
    const found = await session.cmd("POST", "/element", { using: "css selector", value: "#taruss-test-link" });
    await session.cmd("POST", `/element/${Object.values(found)[0]}/click`, {});
    await session.execute(() => document.getElementById("taruss-test-link").remove());
  };
  await click("file:///etc/passwd", "_blank");
  await click("https://example.invalid/clicked", "_blank");
  await waitFor(() => openedUrls().length > 0, { what: "the handler" });
  assert.deepEqual(openedUrls(), ["https://example.invalid/clicked"]);
  // A plain link to another origin is neither followed nor handed on.
  await click("https://example.invalid/same-tab", "");
  assert.equal(await session.url(), "taruss://localhost/index.html");
  await session.call("needs_install");
  assert.deepEqual(openedUrls(), ["https://example.invalid/clicked"]);
});
