// The page ↔ host bridge in the real window: calls reach the dispatcher and
// their replies the page; malformed calls are rejected; content of any other
// origin, and frames, cannot reach the host.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { makeSandbox, waitFor, x11 } from "./lib/program.mjs";
import { openProgram } from "./lib/webdriver.mjs";

let sandbox, session, windowId;
// A loopback page that would switch always-on-top off if it could reach the host.
let server, serverHits = 0, serverUrl;

before(async () => {
  server = createServer((req, res) => {
    serverHits++;
    res.setHeader("content-type", "text/html");
    res.end(`<script>window.postMessage({taruss: "call", id: 1, command: "set_always_on_top", args: {enabled: false}}, "*");
      parent.postMessage({taruss: "call", id: 2, command: "set_always_on_top", args: {enabled: false}}, "*");</script>`);
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  serverUrl = `http://127.0.0.1:${server.address().port}/`;
  sandbox = makeSandbox();
  session = await openProgram(sandbox);
  windowId = await waitFor(() => x11.windowOf(session.pid), { what: "the window" });
});

after(async () => {
  await session?.close();
  sandbox?.cleanup();
  server?.close();
});

const onTop = async () => (await x11.state(windowId)).atoms.includes("_NET_WM_STATE_ABOVE");

// Posts a message built in the page by `expression` and waits for the reply to `id` 7.
const rawCall = `
  const [expression, done] = arguments;
  const message = new Function("return " + expression)();
  const onMessage = (event) => {
    const d = event.data;
    if (event.source !== window || !d || d.taruss !== "reply" || d.id !== 7) return;
    window.removeEventListener("message", onMessage);
    done({ ok: d.ok, value: d.value, error: d.error });
  };
  window.addEventListener("message", onMessage);
  window.postMessage(message, window.location.origin);
`;

test("a call reaches the dispatcher and its reply reaches the page", async () => {
  assert.deepEqual(await session.call("needs_install"), { ok: true, value: false });
  const loaded = await session.call("load_settings");
  assert.equal(loaded.ok, true, loaded.error);
  assert.equal(typeof loaded.value.api_base_url, "string");

  assert.deepEqual(await session.call("set_always_on_top", { enabled: false }), { ok: true, value: null });
  await waitFor(async () => !(await onTop()), { what: "keep-above cleared" });
  assert.deepEqual(await session.call("set_always_on_top", { enabled: true }), { ok: true, value: null });
  await waitFor(onTop, { what: "keep-above set" });
});

test("names outside the grant are refused and change nothing", async () => {
  const before = await x11.geometry(windowId);
  for (const [command, args] of [
    ["set_size", { width: 100, height: 100 }],
    ["window.set_size", { width: 100, height: 100 }],
    ["plugin:window|set_size", { width: 100, height: 100 }],
    ["opener.reveal_item_in_dir", { path: "/" }],
  ]) {
    assert.deepEqual(await session.call(command, args), { ok: false, error: `command \`${command}\` is not allowed` });
  }
  assert.deepEqual(await x11.geometry(windowId), before);
});

test("malformed calls get a clear rejection and the host keeps answering", async () => {
  const rows = [
    { message: `({taruss: "call", id: 7, command: 5, args: {}})`, error: /no command name/ },
    { message: `({taruss: "call", id: 7, command: "", args: {}})`, error: /no command name/ },
    { message: `({taruss: "call", id: 7, args: {}})`, error: /no command name/ },
    { message: `({taruss: "call", id: 7, command: "needs_install", args: "x"})`, error: /args of `needs_install` is not an object/ },
    { message: `({taruss: "call", id: 7, command: "needs_install", args: [1]})`, error: /is not an object/ },
    { message: `({taruss: "call", id: 7, command: "needs_install"})`, error: /is not an object/ },
    { message: `({taruss: "call", id: 7, command: "needs_install", args: {big: "x".repeat(2 * 1024 * 1024)}})`, error: /too large/ },
    {
      message: `(() => { let a = {}; for (let i = 0; i < 200; i++) a = {a}; return {taruss: "call", id: 7, command: "needs_install", args: a}; })()`,
      error: /nested too deeply/,
    },
    { message: `(() => { const a = {}; a.self = a; return {taruss: "call", id: 7, command: "needs_install", args: a}; })()`, error: /./ },
  ];
  for (const row of rows) {
    const reply = await session.executeAsync(rawCall, row.message);
    assert.equal(reply.ok, false, row.message.slice(0, 80));
    assert.match(reply.error, row.error, row.message.slice(0, 80));
  }
  assert.deepEqual(await session.call("needs_install"), { ok: true, value: false });
});

test("page scripts cannot reach the host's handler: it lives in the relay's own script world", async () => {
  assert.equal(await session.execute("return typeof window.webkit"), "undefined");
});

test("content of another origin is never loaded, neither as the page nor in a frame", async () => {
  // A refused navigation never finishes loading, so it is started from the
  // page rather than through WebDriver (which would wait for the load).
  await session.execute(`location.assign(${JSON.stringify(serverUrl)})`);

  const frames = await session.executeAsync(
    `const [url, done] = arguments;
     const sources = [{src: url}, {src: "data:text/html,<p>x</p>"}, {srcdoc: "<script>parent.postMessage({taruss: 'call', id: 3, command: 'set_always_on_top', args: {enabled: false}}, '*')</script>"}];
     const frames = sources.map((attrs) => { const f = document.createElement("iframe"); Object.assign(f, attrs); document.body.append(f); return f; });
     setTimeout(() => { const seen = frames.map((f) => { try { return f.contentDocument?.body?.innerHTML ?? null; } catch (e) { return "blocked"; } }); frames.forEach((f) => f.remove()); done(seen); }, 1000);`,
    serverUrl,
  );
  for (const content of frames) assert.ok(!content || !content.includes("x</p>"), JSON.stringify(frames));
  assert.equal(await session.execute(`return window.open(${JSON.stringify(serverUrl)}) === null`), true);
  assert.equal(serverHits, 0);
  assert.equal(await onTop(), true);
  assert.equal(await session.url(), "taruss://localhost/index.html");
});
