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

describe("the relay over WebView2's web messages", { skip: skip ?? false }, () => {
  let browser, page;
  const received = [];

  before(async () => {
    browser = await launchBrowser();
    page = await browser.newPage();
    await page.exposeFunction("tarussHost", (text) => {
      received.push(text);
      const call = JSON.parse(text);
      if (call.command === "fails") return { taruss: "reply", id: call.id, ok: false, error: "nem sikerült" };
      return { taruss: "reply", id: call.id, ok: true, value: { command: call.command, args: call.args } };
    });
    await page.addInitScript(webviewStandIn);
    await page.addInitScript(`${relay}(${JSON.stringify(origin)});`);
    await page.route(`${origin}/**`, (route) =>
      route.fulfill({ contentType: "text/html; charset=utf-8", body: "<!doctype html><html><body></body></html>" }));
    await page.goto(`${origin}/index.html`);
  });
  after(async () => {
    await browser?.close();
  });

  // Posts a call as the page's host module does and waits for its reply.
  const call = (id, command, args) =>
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

  it("marks the document and carries calls and replies with their ids", async () => {
    assert.equal(await page.evaluate(() => document.documentElement.dataset.tarussHost), "1");
    assert.deepEqual(await call(1, "set_compact_mode", { compact: true }),
      { taruss: "reply", id: 1, ok: true, value: { command: "set_compact_mode", args: { compact: true } } });
    assert.deepEqual(await call(2, "fails", {}), { taruss: "reply", id: 2, ok: false, error: "nem sikerült" });
    assert.deepEqual(JSON.parse(received[0]), { id: 1, command: "set_compact_mode", args: { compact: true } });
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
