// A fault-injecting proxy between the page and the local stand-in service,
// on loopback only. Each service call can be delayed on its way in or out,
// reset after the service has acted, dropped before it, cut off halfway, or
// stalled; by script (the next call to an endpoint) or at random from a
// seed. Every hold is bounded, so a run always ends.
//
// Exports:
//   startFaultProxy(target)  resolves to {base, apiBase, script(endpoint, fault, times), hold(endpoint),
//                            random({seed, rate, maxMs}), calm(), resume(), outage(on), clear(), idle(),
//                            log, close()}
//   FAULTS                   the kinds a random run draws from
//   seededRandom(seed)       the generator the random mode uses (mulberry32)
import { createServer, request } from "node:http";

// A fault: {kind, ms?}. "late-in": the call waits before it reaches the service;
// "late-out": the service acts at once, its answer waits; "reset": the service
// acts, the connection is closed without an answer; "drop": closed before the
// service hears of it; "cut": the answer's headers and half its body, then
// closed; "stall": nothing for ms, then closed.
export const FAULTS = ["late-in", "late-out", "reset", "drop", "cut", "stall"];
// No hold lasts longer, whatever a script or a seed asks.
export const MAX_HOLD_MS = 30_000;

export function seededRandom(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const LOOPBACK = new Set(["127.0.0.1", "localhost", "[::1]"]);

export async function startFaultProxy(target) {
  const upstream = new URL(target);
  if (!LOOPBACK.has(upstream.hostname)) throw new Error("the fault proxy serves loopback only: " + target);
  const scripted = new Map(); // endpoint → faults, each used by one call
  const holds = new Map(); // endpoint → pending hold handles, each used by one call
  let randomMode = null;
  // While set, every call is closed unanswered: the network is gone.
  let down = false;
  let inFlight = 0;
  const log = [];
  const sockets = new Set();
  const timers = new Set();

  const wait = (ms) =>
    new Promise((done) => {
      const timer = setTimeout(() => {
        timers.delete(timer);
        done();
      }, Math.min(ms, MAX_HOLD_MS));
      timers.add(timer);
    });

  function pickFault(endpoint) {
    const queue = scripted.get(endpoint);
    if (queue?.length) return queue.shift();
    if (!randomMode || randomMode.paused || randomMode.next() >= randomMode.rate) return null;
    const kind = FAULTS[Math.floor(randomMode.next() * FAULTS.length)];
    return { kind, ms: Math.floor(randomMode.next() * randomMode.maxMs) };
  }

  function forward(req, body) {
    return new Promise((done, fail) => {
      const out = request(
        { host: upstream.hostname, port: upstream.port, method: req.method, path: req.url, headers: req.headers },
        (res) => {
          const chunks = [];
          res.on("data", (c) => chunks.push(c));
          res.on("end", () => done({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
          res.on("error", fail);
        },
      );
      out.on("error", fail);
      out.end(body);
    });
  }

  async function handle(req, res, body) {
    const endpoint = new URL(req.url, "http://x").pathname.split("/").pop();
    if (down) {
      log.push({ endpoint, fault: "down" });
      return req.socket.destroy();
    }
    // Preflights pass untouched: the faults are for the calls themselves.
    const hold = req.method === "POST" ? holds.get(endpoint)?.shift() : undefined;
    const fault = req.method === "POST" && !hold ? pickFault(endpoint) : null;
    log.push({ endpoint, fault: hold ? "hold" : fault?.kind ?? null });
    const close = () => req.socket.destroy();
    if (hold) {
      const how = await hold.reached();
      if (how === "drop") return close();
      const answer = await forward(req, body);
      if ((await hold.answered()) === "reset") return close();
      return res.writeHead(answer.status, answer.headers).end(answer.body);
    }
    if (fault?.kind === "drop") return close();
    if (fault?.kind === "stall") {
      await wait(fault.ms);
      return close();
    }
    if (fault?.kind === "late-in") await wait(fault.ms);
    const answer = await forward(req, body);
    if (fault?.kind === "reset") return close();
    if (fault?.kind === "late-out") await wait(fault.ms);
    if (fault?.kind === "cut") {
      res.writeHead(answer.status, answer.headers);
      res.write(answer.body.subarray(0, Math.floor(answer.body.length / 2)));
      return setImmediate(close);
    }
    res.writeHead(answer.status, answer.headers).end(answer.body);
  }

  const server = createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      inFlight++;
      handle(req, res, Buffer.concat(chunks))
        .catch(() => req.socket.destroy())
        .finally(() => inFlight--);
    });
  });
  server.on("connection", (socket) => {
    sockets.add(socket);
    socket.on("close", () => sockets.delete(socket));
  });
  const port = await new Promise((done) => server.listen(0, "127.0.0.1", () => done(server.address().port)));
  const base = "http://127.0.0.1:" + port;

  return {
    base,
    apiBase: base + "/app/timer/api",
    log,
    // The next calls to the endpoint meet this fault. A browser sends a call
    // again by itself when a reused connection closes before any answer, so
    // a lost connection is scripted for both tries.
    script(endpoint, fault, times = 1) {
      if (!scripted.has(endpoint)) scripted.set(endpoint, []);
      for (let i = 0; i < times; i++) scripted.get(endpoint).push(fault);
    },
    // The next call to the endpoint waits at the proxy until the test lets it
    // on ("pass" or "drop"), and its answer waits again ("send" or "reset").
    hold(endpoint) {
      let arrived, reach, answer;
      const arrival = new Promise((done) => (arrived = done));
      const toService = new Promise((done) => (reach = done));
      const toPage = new Promise((done) => (answer = done));
      const handle = {
        arrival,
        reached: () => (arrived(), toService),
        answered: () => toPage,
        pass: () => reach("pass"),
        drop: () => reach("drop"),
        send: () => answer("send"),
        reset: () => answer("reset"),
      };
      if (!holds.has(endpoint)) holds.set(endpoint, []);
      holds.get(endpoint).push(handle);
      return handle;
    },
    random({ seed, rate = 0.3, maxMs = 3000 }) {
      randomMode = { next: seededRandom(seed), rate, maxMs: Math.min(maxMs, MAX_HOLD_MS) };
    },
    // No random faults until resume() (scripts and holds already queued stay).
    calm() {
      if (randomMode) randomMode.paused = true;
    },
    resume() {
      if (randomMode) randomMode.paused = false;
    },
    // The network gone (true) or back (false), for every call and every retry.
    outage(on) {
      down = on;
    },
    // Forgets the scripted faults not yet used.
    clear() {
      scripted.clear();
    },
    // Resolves once no call is under way at the proxy.
    async idle() {
      while (inFlight > 0) await new Promise((r) => setTimeout(r, 20));
    },
    close() {
      for (const timer of timers) clearTimeout(timer);
      for (const socket of sockets) socket.destroy();
      return new Promise((done) => server.close(done));
    },
  };
}
