// How long a message lasts: it retires when what it reports is over, a
// repeated error stays instead of coming and going, errors are alerts and
// the rest statuses, and what the signed-out page says about itself.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { apiRequest, UNREACHABLE_TEXT } from "../../src/core/api";
import { applyStatus, entryOperations, refreshStatus, sendHeartbeat, signOut, wireEvents } from "../../src/controller";
import { createEntryActions } from "../../src/features/entries";
import { setCompactView } from "../../src/features/settings";
import { els, state } from "../../src/core/state";
import { showMessage } from "../../src/core/ui";
import { host, installFakeService, lastCall, resetPage, settle, statusBody } from "./pageFixture";

vi.mock("../../src/core/host", async () => (await import("./pageFixture")).hostMock);
vi.mock("../../src/features/agent/panel", async () => (await import("./pageFixture")).agentMock);
vi.mock("../../src/features/update", async (original) =>
  (await import("./pageFixture")).updateMock(await original<typeof import("../../src/features/update")>()),
);

const { startEntry, stopEntry } = createEntryActions(entryOperations);
const running = { active_entry: { id: 5, company_name: "Alfa Kft.", task_name: "Könyvelés", elapsed_seconds: 10 } };

function signedIn(extra: Record<string, unknown> = {}): void {
  state.settings.token = "tok";
  applyStatus(statusBody(extra));
}

const shown = () => (els.messageBox.classList.contains("is-hidden") ? null : els.messageBox.textContent);

async function failStart(how: "offline" | "refused"): Promise<void> {
  const start = startEntry();
  if (how === "offline") {
    lastCall("start.php").fail("Failed to fetch");
    // The page asks the service whether the start happened; still no answer.
    await settle();
    lastCall("status.php").fail("Failed to fetch");
  } else lastCall("start.php").answer(422, { success: false, message: "Nincs ilyen cég." });
  await start;
}

async function successfulRefresh(extra: Record<string, unknown> = {}): Promise<void> {
  const refresh = refreshStatus(false);
  lastCall("status.php").answer(200, statusBody(extra));
  await refresh;
}

beforeEach(() => {
  vi.useFakeTimers();
  resetPage();
  installFakeService();
  host.reset();
  host.on("set_compact_mode", () => null);
  host.on("save_settings", () => null);
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("a message retires when what it reports is over", () => {
  it("a connection error stays past five seconds and retires at the next successful call", async () => {
    signedIn();
    await failStart("offline");
    vi.advanceTimersByTime(120_000);
    expect(shown()).toBe(UNREACHABLE_TEXT);
    await successfulRefresh();
    expect(shown()).toBeNull();
  });

  it.each([
    { name: "a user's sign-out", end: "signOut" },
    { name: "a 401 on the minute refresh", end: "401" },
    { name: "switching to the Mini view", end: "mini" },
  ])("a failed start's sticky error retires at $name", async ({ end }) => {
    signedIn();
    await failStart("refused");
    vi.advanceTimersByTime(10_000);
    expect(shown()).toBe("Nincs ilyen cég.");
    if (end === "signOut") {
      const out = signOut();
      await settle();
      lastCall("logout.php").answer(200, { success: true });
      await out;
    } else if (end === "401") {
      const refresh = refreshStatus(false);
      lastCall("status.php").answer(401, { success: false, message: "Lejárt." });
      await refresh;
    } else {
      await setCompactView(true, true);
    }
    expect(shown()).toBeNull();
  });

  it("what still holds outlives a change of view: a connection error, a stop that did not happen", async () => {
    signedIn(running);
    const stop = stopEntry();
    lastCall("stop.php").answer(500, { success: false, message: "Hiba a leállításkor." });
    await stop;
    await setCompactView(true, true);
    expect(shown()).toBe("Hiba a leállításkor.");
    await setCompactView(false, true);
    expect(shown()).toBe("Hiba a leállításkor.");
    vi.advanceTimersByTime(60_000);
    expect(shown()).toBe("Hiba a leállításkor.");
    await successfulRefresh(running);
    expect(shown()).toBeNull();

    await failStart("offline");
    await setCompactView(true, true);
    expect(shown()).toBe(UNREACHABLE_TEXT);
  });

  it("a stop the service refused keeps its error past a successful call that applies no status", async () => {
    signedIn(running);
    // The connection is there: an earlier case may have left the page offline.
    await successfulRefresh(running);
    const stop = stopEntry();
    lastCall("stop.php").answer(500, { success: false, message: "Hiba a leállításkor." });
    await stop;
    const other = apiRequest("agent_poll.php");
    lastCall("agent_poll.php").answer(200, { success: true });
    await other;
    expect(shown()).toBe("Hiba a leállításkor.");
    await successfulRefresh(running);
    expect(shown()).toBeNull();
  });

  it("a failed sign-out's own error is shown on the sign-in screen", async () => {
    signedIn();
    await failStart("refused");
    const out = signOut();
    await settle();
    lastCall("logout.php").answer(500, { success: false, message: "Nem sikerült kilépni." });
    await out;
    expect(shown()).toBe("Nem sikerült kilépni.");
  });
});

describe("a repeated error", () => {
  it.each([
    { name: "offline", fail: (call: ReturnType<typeof lastCall>) => call.fail("Failed to fetch"), text: UNREACHABLE_TEXT },
    {
      name: "a service error",
      fail: (call: ReturnType<typeof lastCall>) => call.answer(500, { success: false, message: "Belső hiba." }),
      text: "Belső hiba.",
    },
  ])("from the heartbeat ($name) stays, counted, and never leaves the box empty between", async ({ fail, text }) => {
    signedIn(running);
    const seen: (string | null)[] = [];
    for (let beat = 0; beat < 3; beat++) {
      const heartbeat = sendHeartbeat();
      fail(lastCall("heartbeat.php"));
      await heartbeat;
      if (beat > 0) seen.push(shown());
      for (let second = 0; second < 30 && beat > 0; second++) {
        vi.advanceTimersByTime(1_000);
        seen.push(shown());
      }
      if (beat === 0) vi.advanceTimersByTime(30_000);
    }
    expect(new Set(seen)).toEqual(new Set([text]));
    expect(els.messageBox.dataset.count).toBe("3");
    await successfulRefresh(running);
    expect(shown()).toBeNull();
    // After a success the same error is news again, not a repeat.
    const heartbeat = sendHeartbeat();
    fail(lastCall("heartbeat.php"));
    await heartbeat;
    expect(els.messageBox.dataset.count).toBeUndefined();
  });

  it("a different message between two identical errors makes the second one new", () => {
    showMessage("Hiba A.", "error");
    showMessage("Kész.", "success");
    showMessage("Hiba A.", "error");
    expect(els.messageBox.dataset.count).toBeUndefined();
    vi.advanceTimersByTime(5_000);
    expect(shown()).toBeNull();
  });
});

describe("roles and the signed-out look", () => {
  it.each([
    { kind: "error", role: "alert" },
    { kind: "success", role: "status" },
    { kind: "info", role: "status" },
  ] as const)("a message of kind $kind is a live region of role $role", ({ kind, role }) => {
    showMessage("Szöveg", kind);
    expect(els.messageBox.getAttribute("role")).toBe(role);
    expect(els.messageBox.title).toBe("Szöveg");
  });

  it("signed out the badge says Kijelentkezve and Kijelentkezés is hidden; signed in it shows", async () => {
    expect(els.statusBadge.textContent).toBe("Kijelentkezve");
    expect(els.logoutButton.classList.contains("is-hidden")).toBe(true);
    signedIn();
    expect(els.logoutButton.classList.contains("is-hidden")).toBe(false);
    const out = signOut();
    await settle();
    lastCall("logout.php").answer(200, { success: true });
    await out;
    expect(els.statusBadge.textContent).toBe("Kijelentkezve");
    expect(els.miniStatusText.textContent).toBe("Kijelentkezve");
    expect(els.logoutButton.classList.contains("is-hidden")).toBe(true);
  });

  it("the running measurement's note is shown, escaped", () => {
    signedIn({ active_entry: { ...running.active_entry, note: "<i>ügyfélhívás</i>" } });
    const note = els.activeMeta.querySelector(".active-note");
    expect(note?.textContent).toBe("<i>ügyfélhívás</i>");
    expect(els.activeMeta.querySelector("i")).toBeNull();
  });

  it("the connection's loss and return are announced", async () => {
    signedIn(running);
    const heartbeat = sendHeartbeat();
    lastCall("heartbeat.php").fail("Failed to fetch");
    await heartbeat;
    expect(els.announcer.textContent).toBe("Nincs kapcsolat a Taruss szerverrel.");
    await successfulRefresh(running);
    expect(els.announcer.textContent).toBe("Újra van kapcsolat a Taruss szerverrel.");
  });

  it.each([
    { value: "5", said: "Távollét jelzése mentve: 5 perc tétlenség után." },
    { value: "0", said: "Távollét jelzése mentve: kikapcsolva." },
  ])("choosing the away time $value says that it was saved", ({ value, said }) => {
    wireEvents();
    els.awayMinutesSelect.value = value;
    els.awayMinutesSelect.dispatchEvent(new Event("change"));
    expect([shown(), els.messageBox.className]).toEqual([said, "message success"]);
    expect(localStorage.getItem("taruss-away-minutes")).toBe(value);
  });

  it("a measurement started or stopped elsewhere is announced; the page's own start is told by its message", async () => {
    signedIn();
    await successfulRefresh(running);
    expect(els.announcer.textContent).toBe("Mérés fut.");
    await successfulRefresh();
    expect(els.announcer.textContent).toBe("Nincs futó mérés.");
    els.announcer.textContent = "";
    const start = startEntry();
    lastCall("start.php").answer(200, statusBody(running));
    await start;
    expect(els.announcer.textContent).toBe("");
    expect(shown()).toBe("Az időmérés elindult.");
  });
});
