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

  let send;
  if (webkit) {
    send = (id, body) =>
      webkit.postMessage(body).then((answer) => {
        const r = JSON.parse(answer);
        post(r.ok ? { taruss: "reply", id, ok: true, value: r.value } : { taruss: "reply", id, ok: false, error: r.error });
      }, (e) => post({ taruss: "reply", id, ok: false, error: text(e) }));
  } else {
    send = (id, body) => webview.postMessage(body);
    webview.addEventListener("message", (event) => {
      const data = event.data;
      if (!data || typeof data !== "object") return;
      if (data.taruss === "reply") {
        post(data.ok ? { taruss: "reply", id: data.id, ok: true, value: data.value }
                     : { taruss: "reply", id: data.id, ok: false, error: data.error });
      } else if (data.taruss === "event") {
        post({ taruss: "event", name: data.name, payload: data.payload });
      }
    });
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
    let body;
    try {
      body = JSON.stringify({ id, command: data.command, args: data.args });
    } catch (e) {
      post({ taruss: "reply", id, ok: false, error: text(e) });
      return;
    }
    send(id, body);
  });
})
