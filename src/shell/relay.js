// The bridge's relay. The host runs it at document start in the top frame of
// its own page, as `(<this function>)(origin)`: it takes the page's calls,
// posted to the window as {taruss: "call", id, command, args}, hands them to
// the host and posts the host's replies ({taruss: "reply", id, ok, value |
// error}) and events ({taruss: "event", name, payload}) back to the window.
// The page never sees which web engine carries them.
(function relay(origin) {
  "use strict";
  const post = (message) => window.postMessage(message, origin);
  const text = (e) => String(e && e.message !== undefined ? e.message : e);

  // WebKitGTK: a message handler whose promise is the host's JSON reply; the
  // host's events come as window messages straight from the relay's world.
  const webkit = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.taruss;
  // WebView2: web messages both ways, the reply found again by its id.
  const webview = !webkit && window.chrome && window.chrome.webview;
  if (!webkit && !webview) return;

  // Hands one call to the host; resolves with its reply, {ok, value | error}.
  let ask;
  if (webkit) {
    ask = (id, body) => webkit.postMessage(body).then(JSON.parse).catch((e) => ({ ok: false, error: text(e) }));
  } else {
    const waiting = new Map();
    ask = (id, body) =>
      new Promise((resolve) => {
        waiting.set(id, resolve);
        webview.postMessage(body);
      });
    webview.addEventListener("message", (event) => {
      const data = event.data;
      if (!data || typeof data !== "object") return;
      if (data.taruss === "reply") {
        const done = waiting.get(data.id);
        waiting.delete(data.id);
        if (done) done(data);
      } else if (data.taruss === "event") {
        post({ taruss: "event", name: data.name, payload: data.payload });
      }
    });
  }
  const reply = (id, r) =>
    post(r.ok ? { taruss: "reply", id, ok: true, value: r.value } : { taruss: "reply", id, ok: false, error: r.error });

  // The page's start-up reads these answers, one after the other, before its
  // first service call. Asked here, the host gives them while the document is
  // still being parsed and laid out; the page's first call of each (without
  // arguments) is answered with what came, unless a call named beside it was
  // sent first, which may have changed it.
  const early = new Map();
  for (const [command, changedBy] of [
    ["load_settings", ["save_settings", "clear_settings"]],
    ["needs_install", []],
    ["autostart.is_enabled", ["autostart.enable", "autostart.disable"]],
  ]) {
    const id = "early:" + command;
    early.set(command, { changedBy, answer: ask(id, JSON.stringify({ id, command, args: {} })) });
  }

  // At document start the root element may not exist yet (WebView2 runs the
  // script as soon as the document is created): marked once it does.
  const mark = () => document.documentElement && (document.documentElement.dataset.tarussHost = "1");
  if (!mark()) new MutationObserver((_, observer) => mark() && observer.disconnect()).observe(document, { childList: true });
  window.addEventListener("message", (event) => {
    if (event.source !== window || event.origin !== origin) return;
    const data = event.data;
    if (!data || typeof data !== "object" || data.taruss !== "call") return;
    const id = data.id;
    const kept = early.get(data.command);
    early.delete(data.command);
    for (const [command, entry] of early) if (entry.changedBy.includes(data.command)) early.delete(command);
    if (kept && data.args && typeof data.args === "object" && Object.keys(data.args).length === 0) {
      kept.answer.then((r) => reply(id, r));
      return;
    }
    let body;
    try {
      body = JSON.stringify({ id, command: data.command, args: data.args });
    } catch (e) {
      reply(id, { ok: false, error: text(e) });
      return;
    }
    ask(id, body).then((r) => reply(id, r));
  });
})
