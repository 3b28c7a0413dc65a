// Sleep, network loss and return: the one-second tick noticing a resume, the
// host's resume and network events, the window's online event, and the
// badge while the service cannot be reached.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { applyStatus, startTimers } from "../../src/controller";
import { els, state } from "../../src/core/state";
import { host, installFakeService, lastCall, resetPage, sent, settle, statusBody, stopPageTimers } from "./pageFixture";

vi.mock("../../src/core/host", async () => (await import("./pageFixture")).hostMock);
vi.mock("../../src/features/agent/panel", async () => (await import("./pageFixture")).agentMock);
vi.mock("../../src/features/update", async (original) =>
  (await import("./pageFixture")).updateMock(await original<typeof import("../../src/features/update")>()),
);

let monotonic = 0;

const running = (elapsed: number) => ({
  active_entry: { id: 5, company_name: "Alfa Kft.", task_name: "Könyvelés", elapsed_seconds: elapsed },
});

// Both clocks move on, as they do while the machine is awake.
async function awake(ms: number): Promise<void> {
  for (let done = 0; done < ms; done += 1000) {
    monotonic += 1000;
    await vi.advanceTimersByTimeAsync(1000);
  }
}

// The machine sleeps: the wall clock moves, the monotonic clock and the timers do not.
function sleep(ms: number): void {
  vi.setSystemTime(Date.now() + ms);
}

const calls = (endpoint: string) => sent.filter((c) => c.endpoint === endpoint).length;

beforeEach(() => {
  vi.useFakeTimers();
  // The monotonic clock runs on between tests, as it does in the program.
  monotonic += 3_600_000;
  vi.spyOn(performance, "now").mockImplementation(() => monotonic);
  resetPage();
  installFakeService();
  host.reset();
  state.settings.token = "tok";
  applyStatus(statusBody(running(10)));
  startTimers();
});
afterEach(() => {
  stopPageTimers();
  vi.useRealTimers();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

describe("after a sleep", () => {
  it("an hour's suspend seen by the tick refreshes at once and puts the service's time on the clock", async () => {
    await awake(5000);
    expect(els.timerClock.textContent).toBe("0:00:15");
    sleep(3_600_000);
    await awake(1000);
    // The monotonic clock slept too: without the service the clock is an hour short.
    expect(calls("status.php")).toBe(1);
    lastCall("status.php").answer(200, statusBody(running(3616)));
    await settle();
    expect(els.timerClock.textContent).toBe("1:00:16");
    await awake(1000);
    expect(els.timerClock.textContent).toBe("1:00:17");
  });

  it("restarts the heartbeat from the resume, so no call comes sooner than its interval", async () => {
    await awake(20_000);
    sleep(3_600_000);
    await awake(1000);
    lastCall("status.php").answer(200, statusBody(running(3621)));
    await settle();
    // The old interval would beat 9 s after the resume; the new one beats 30 s after it.
    await awake(29_000);
    expect(calls("heartbeat.php")).toBe(0);
    await awake(1000);
    expect(calls("heartbeat.php")).toBe(1);
  });

  it("a resume told by the host and seen by the tick, and the network's return told twice, refresh once each", async () => {
    await awake(3000);
    sleep(3_600_000);
    host.emit("power.resumed");
    await awake(1000);
    expect(calls("status.php")).toBe(1);
    await awake(10_000);
    host.emit("network.available");
    window.dispatchEvent(new Event("online"));
    await settle();
    expect(calls("status.php")).toBe(2);
  });

  it("signed out, a resume or the network's return asks nothing", async () => {
    state.settings.token = null;
    host.emit("power.resumed");
    await awake(10_000);
    window.dispatchEvent(new Event("online"));
    await settle();
    expect(sent).toEqual([]);
  });

  it("ticks that come late for an ordinary reason are no resume", async () => {
    await awake(3000);
    sleep(5000);
    await awake(1000);
    expect(calls("status.php")).toBe(0);
  });

  it.each([
    { name: "the host's resume signal", fire: () => host.emit("power.resumed") },
    { name: "the host's network return", fire: () => host.emit("network.available") },
    { name: "the window's online event", fire: () => window.dispatchEvent(new Event("online")) },
  ])("$name refreshes at once", async ({ fire }) => {
    fire();
    await settle();
    expect(calls("status.php")).toBe(1);
    lastCall("status.php").answer(200, statusBody(running(100)));
    await settle();
    expect(els.timerClock.textContent).toBe("0:01:40");
  });
});

describe("the badge without a connection", () => {
  it("says \"Nincs kapcsolat\" while calls get no answer, and the state it had after the next success", async () => {
    expect(els.statusBadge.textContent).toBe("REC");
    await awake(30_000);
    lastCall("heartbeat.php").fail("Failed to fetch");
    await settle();
    expect([els.statusBadge.textContent, els.statusBadge.className]).toEqual(["Nincs kapcsolat", "status-pill warning"]);
    // An answer with an HTTP status is a connection, but not yet a success.
    await awake(30_000);
    for (const call of sent.filter((c) => c.endpoint === "status.php" || c.endpoint === "heartbeat.php").slice(1))
      call.answer(500, { success: false, message: "Szerverhiba." });
    await settle();
    expect(els.statusBadge.textContent).toBe("Nincs kapcsolat");
    // Still only the usual timers: a heartbeat each 30 s, a refresh each minute.
    expect([calls("heartbeat.php"), calls("status.php")]).toEqual([2, 1]);
    await awake(30_000);
    lastCall("heartbeat.php").answer(200, statusBody());
    await settle();
    expect([els.statusBadge.textContent, els.statusBadge.className]).toEqual(["Készenlét", "status-pill ready"]);
  });

  it("a success that draws nothing brings back the badge it replaced", async () => {
    const { apiRequest } = await import("../../src/core/api");
    const failed = apiRequest("status.php").catch(() => undefined);
    lastCall("status.php").fail("Failed to fetch");
    await failed;
    expect(els.statusBadge.textContent).toBe("Nincs kapcsolat");
    const ok = apiRequest("agent_poll.php");
    lastCall("agent_poll.php").answer(200, { success: true });
    await ok;
    expect([els.statusBadge.textContent, els.statusBadge.className]).toEqual(["REC", "status-pill recording"]);
  });
});
