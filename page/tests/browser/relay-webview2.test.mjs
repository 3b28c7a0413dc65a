// The host's relay (src/shell/relay.js) over WebView2's transport, in
// Chromium, WebView2's own engine: a stand-in for window.chrome.webview
// carries the messages, the page's origin is http://taruss.localhost as in
// the Windows edition. The page's protocol is the same as over WebKitGTK.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { launchBrowser, skipReason } from "./harness.mjs";

const skip = skipReason();
if (skip) console.log("# skipping the relay's WebView2 tests: " + skip);
const origin = "http://taruss.localhost";
const relay = readFileSync(join(import.meta.dirname, "..", "..", "..", "src", "shell", "relay.js"), "utf8");

// window.chrome.webview as the page sees it: postMessage to the host, the
// host's web messages as "message" events whose data is the parsed JSON.
function webviewStandIn() {
  const target = new EventTarget();
  const deliver = (data) => {
    const event = new Event("message");
    event.data = data;
    target.dispatchEvent(event);
  };
  window.chrome = window.chrome || {};
  window.chrome.webview = {
    postMessage: (text) => window.tarussHost(text).then((answer) => answer && deliver(answer)),
    addEventListener: (type, fn) => target.addEventListener(type, fn),
  };
  window.tarussHostEvent = deliver;
}

// The program's page with the relay at document start over the stand-in; the
// host answers every call with its command and arguments, or with an error
// for the commands in `failing`. `received` collects the calls as the host
// got them, parsed.
async function openRelayPage(browser, failing = ["fails"]) {
  const received = [];
  const page = await browser.newPage();
  await page.exposeFunction("tarussHost", (text) => {
    const call = JSON.parse(text);
    received.push(call);
    if (failing.includes(call.command)) return { taruss: "reply", id: call.id, ok: false, error: "nem sikerült" };
    return { taruss: "reply", id: call.id, ok: true, value: { command: call.command, args: call.args } };
  });
  await page.addInitScript(webviewStandIn);
  await page.addInitScript(`${relay}(${JSON.stringify(origin)});`);
  await page.route(`${origin}/**`, (route) =>
    route.fulfill({ contentType: "text/html; charset=utf-8", body: "<!doctype html><html><body></body></html>" }));
  await page.goto(`${origin}/index.html`);
  return { page, received };
}

// Posts a call as the page's host module does and waits for its reply.
const call = (page, id, command, args) =>
  page.evaluate(
    ([id, command, args]) =>
      new Promise((resolve) => {
        window.addEventListener("message", function listen(event) {
          if (event.data?.taruss === "reply" && event.data.id === id) {
            window.removeEventListener("message", listen);
            resolve(event.data);
          }
        });
        window.postMessage({ taruss: "call", id, command, args }, location.origin);
      }),
    [id, command, args]);

const early = ["load_settings", "needs_install", "autostart.is_enabled"];

describe("the relay over WebView2's web messages", { skip: skip ?? false }, () => {
  let browser, page, received;

  before(async () => {
    browser = await launchBrowser();
    ({ page, received } = await openRelayPage(browser));
  });
  after(async () => {
    await browser?.close();
  });

  it("marks the document and carries calls and replies with their ids", async () => {
    assert.equal(await page.evaluate(() => document.documentElement.dataset.tarussHost), "1");
    assert.deepEqual(await call(page, 1, "set_compact_mode", { compact: true }),
      { taruss: "reply", id: 1, ok: true, value: { command: "set_compact_mode", args: { compact: true } } });
    assert.deepEqual(await call(page, 2, "fails", {}), { taruss: "reply", id: 2, ok: false, error: "nem sikerült" });
    assert.deepEqual(received.find((c) => c.id === 1), { id: 1, command: "set_compact_mode", args: { compact: true } });
  });

  it("answers a call JSON cannot carry without asking the host", async () => {
    const before = received.length;
    const reply = await page.evaluate(
      () =>
        new Promise((resolve) => {
          window.addEventListener("message", (event) => event.data?.taruss === "reply" && resolve(event.data));
          const args = {};
          args.self = args;
          // A cycle survives structured cloning but not JSON.
          window.postMessage({ taruss: "call", id: 3, command: "save_settings", args }, location.origin);
        }));
    assert.equal(reply.ok, false);
    assert.equal(reply.id, 3);
    assert.equal(received.length, before);
  });

  it("passes the host's events on to the page", async () => {
    const event = await page.evaluate(
      () =>
        new Promise((resolve) => {
          window.addEventListener("message", (e) => e.data?.taruss === "event" && resolve(e.data));
          window.tarussHostEvent({ taruss: "event", name: "updater.progress", payload: { downloaded: 5, total: 10 } });
        }));
    assert.deepEqual(event, { taruss: "event", name: "updater.progress", payload: { downloaded: 5, total: 10 } });
  });
});

describe("the relay's answers asked ahead at document start", { skip: skip ?? false }, () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  it("asks start-up's three questions before the page does and answers the page's first call of each", async () => {
    const { page, received } = await openRelayPage(browser);
    assert.deepEqual(received.map((c) => c.command), early);
    for (const [i, command] of early.entries()) {
      assert.deepEqual(await call(page, i + 1, command, {}),
        { taruss: "reply", id: i + 1, ok: true, value: { command, args: {} } });
    }
    assert.equal(received.length, early.length);
    // An answer serves once: the next call of the same command goes to the host.
    await call(page, 10, "load_settings", {});
    assert.deepEqual(received.at(-1), { id: 10, command: "load_settings", args: {} });
  });

  it("asks the host again after a call that may have changed the answer", async () => {
    const { page, received } = await openRelayPage(browser);
    await call(page, 1, "save_settings", { settings: {} });
    await call(page, 2, "autostart.enable", {});
    await call(page, 3, "load_settings", {});
    await call(page, 4, "autostart.is_enabled", {});
    await call(page, 5, "needs_install", {});
    assert.deepEqual(received.slice(early.length).map((c) => c.id), [1, 2, 3, 4]);
  });

  it("passes an early error on as the reply, and a call with arguments to the host", async () => {
    const { page, received } = await openRelayPage(browser, ["needs_install"]);
    assert.deepEqual(await call(page, 1, "needs_install", {}), { taruss: "reply", id: 1, ok: false, error: "nem sikerült" });
    await call(page, 2, "load_settings", { extra: true });
    assert.deepEqual(received.slice(early.length), [{ id: 2, command: "load_settings", args: { extra: true } }]);
  });
});
