// Staying in step with the service across sleep and network loss: a resume
// noticed by the one-second tick or told by the host, the network's return,
// and the badge "Nincs kapcsolat" while calls get no answer at all.
import { onServiceReach } from "../core/reach";
import { onHostEvent } from "../core/host";
import { els } from "../core/state";
import { announce } from "../core/ui";

export interface ConnectionOperations {
  // A status refresh now, without an error message of its own, where someone is signed in.
  refreshNow(): Promise<void>;
  // The heartbeat's interval begun anew, so that it beats in step after a sleep.
  restartHeartbeat(): void;
}

export interface ConnectionWatch {
  // Called by the one-second tick.
  tick(): void;
  // Takes the clocks' readings afresh, when the tick starts.
  restart(): void;
  offline(): boolean;
}

// The monotonic clock stops while the machine sleeps and the wall clock does
// not: a tick that sees the wall clock run this much ahead was a sleep.
// A changed system clock looks the same and costs only one early refresh.
export const RESUME_GAP_MS = 15_000;
export const NO_CONNECTION_TEXT = "Nincs kapcsolat";
const CONNECTION_LOST_TEXT = "Nincs kapcsolat a Taruss szerverrel.";
const CONNECTION_BACK_TEXT = "Újra van kapcsolat a Taruss szerverrel.";
// One wake-up or network return is often told twice (the host and the tick,
// the host and the window's online event): the second within this long is the same news.
export const SAME_NEWS_MS = 5_000;

export function createConnectionWatch(ops: ConnectionOperations): ConnectionWatch {
  let lastWall = Date.now();
  let lastMono = performance.now();
  let offline = false;
  let saved = { text: "", className: "" };
  let lastNews = -Infinity;

  function refreshOnce(): void {
    const now = performance.now();
    if (now - lastNews < SAME_NEWS_MS) return;
    lastNews = now;
    void ops.refreshNow();
  }

  function resumed(): void {
    ops.restartHeartbeat();
    refreshOnce();
  }

  function tick(): void {
    const wall = Date.now();
    const mono = performance.now();
    const slept = wall - lastWall - (mono - lastMono) > RESUME_GAP_MS;
    lastWall = wall;
    lastMono = mono;
    if (slept) resumed();
  }

  function reached(ok: boolean): void {
    if (!ok && !offline) {
      offline = true;
      saved = { text: els.statusBadge.textContent ?? "", className: els.statusBadge.className };
      els.statusBadge.textContent = NO_CONNECTION_TEXT;
      els.statusBadge.className = "status-pill warning";
      announce(CONNECTION_LOST_TEXT);
    } else if (ok && offline) {
      offline = false;
      announce(CONNECTION_BACK_TEXT);
      // Whatever drew the badge meanwhile (a sign-out) stands; else the state it had returns.
      if (els.statusBadge.textContent === NO_CONNECTION_TEXT) {
        els.statusBadge.textContent = saved.text;
        els.statusBadge.className = saved.className;
      }
    }
  }

  function restart(): void {
    lastWall = Date.now();
    lastMono = performance.now();
  }

  onServiceReach(reached);
  window.addEventListener("online", refreshOnce);
  onHostEvent("network.available", refreshOnce);
  onHostEvent("power.resumed", resumed);
  return { tick, restart, offline: () => offline };
}
