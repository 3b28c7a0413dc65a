// A stop and corrections made without a connection: kept, shown, and sent
// once the service answers again, after a look at its status.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { applyStatus, entryOperations, refreshStatus, signOut } from "../../src/controller";
import { createEntryActions } from "../../src/features/entries";
import { keptStopText, PENDING_KEY } from "../../src/features/pending";
import { els, state } from "../../src/core/state";
import { lastCall, recentEntry, sent, settle, signedInPage, statusBody } from "./pageFixture";

vi.mock("../../src/core/host", async () => (await import("./pageFixture")).hostMock);
vi.mock("../../src/features/agent/panel", async () => (await import("./pageFixture")).agentMock);
vi.mock("../../src/features/update", async (original) =>
  (await import("./pageFixture")).updateMock(await original<typeof import("../../src/features/update")>()),
);

const { stopEntry, saveEntryEdit } = createEntryActions(entryOperations);

const entry = (id: number, elapsed = 600) => ({
  active_entry: { id, company_name: "Alfa Kft.", task_name: "Könyvelés", elapsed_seconds: elapsed },
});
const endpoints = () => sent.map((call) => call.endpoint).filter((e) => e !== "status.php");
const kept = () => JSON.parse(localStorage.getItem(PENDING_KEY) ?? "[]");
let monotonic = 0;

// Calls get no answer at all: the stop and the status check after it fail.
async function stopWithoutConnection(): Promise<void> {
  const stop = stopEntry();
  lastCall("stop.php").fail("Load failed");
  await settle();
  lastCall("status.php").fail("Load failed");
  await stop;
  sent.length = 0;
}

// The next refresh gets an answer: the page asks for the status, then sends.
async function connectionBack(status: Record<string, unknown>): Promise<void> {
  const refresh = refreshStatus(false);
  lastCall("status.php").answer(200, statusBody(status));
  await refresh;
  await settle();
  lastCall("status.php").answer(200, statusBody(status));
  await settle();
}

beforeEach(async () => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date(2024, 2, 5, 14, 22, 0));
  monotonic = 1_000_000;
  vi.spyOn(performance, "now").mockImplementation(() => monotonic);
  await signedInPage();
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

describe("a stop without a connection", () => {
  it("is kept with the press's moment, shown as stopped with its clock frozen, and says so", async () => {
    applyStatus(statusBody(entry(7)));
    await stopWithoutConnection();
    expect(kept()).toEqual([{ kind: "stop", entryId: 7, at: Date.now(), seconds: 600 }]);
    expect(els.messageBox.textContent).toBe(keptStopText(Date.now()));
    expect(els.messageBox.textContent).toBe("Leállítva 14:22-kor — elküldjük, amint újra van kapcsolat.");
    expect(els.stopButton.classList.contains("is-hidden")).toBe(true);
    monotonic += 120_000;
    vi.advanceTimersByTime(1000);
    expect(els.timerClock.textContent).toBe("0:10:00");
    // A later status that still shows it running keeps it shown as stopped.
    applyStatus(statusBody(entry(7, 900)));
    expect(els.timerClock.textContent).toBe("0:10:00");
    expect(els.miniTimerClock.textContent).toBe("0:10:00");
    expect(els.activeMeta.textContent).toContain("leállítva 14:22-kor");
  });

  it("with the badge already saying \"Nincs kapcsolat\" it is kept without a try", async () => {
    applyStatus(statusBody(entry(7)));
    const refresh = refreshStatus(false);
    lastCall("status.php").fail("Load failed");
    await refresh;
    expect(els.statusBadge.textContent).toBe("Nincs kapcsolat");
    await stopEntry();
    expect(endpoints()).toEqual([]);
    expect(kept()).toHaveLength(1);
  });

  it("once the connection is back, the same entry still running is stopped and corrected to the press", async () => {
    applyStatus(statusBody(entry(7)));
    await stopWithoutConnection();
    vi.setSystemTime(new Date(2024, 2, 5, 14, 40, 0));
    await connectionBack(entry(7, 1680));
    expect(lastCall("stop.php").body.entry_id).toBe(7);
    lastCall("stop.php").answer(200, statusBody({ recent_entries: [recentEntry(7, { full_time: 28, note: "jegyzet" })] }));
    await settle();
    expect(lastCall("update_entry.php").body).toMatchObject({ entry_id: 7, duration_minutes: 10, note: "jegyzet" });
    lastCall("update_entry.php").answer(200, statusBody({ recent_entries: [recentEntry(7, { full_time: 10 })] }));
    await settle();
    expect(els.messageBox.textContent).toBe("Elküldtük a 14:22-kor kapcsolat nélkül leállított mérést (10 perc).");
    expect(kept()).toEqual([]);
    expect(state.mutationInFlight).toBe(false);
    // Another return of the connection sends nothing more.
    const refresh = refreshStatus(false);
    lastCall("status.php").answer(200, statusBody({ recent_entries: [recentEntry(7, { full_time: 10 })] }));
    await refresh;
    await settle();
    expect(endpoints()).toEqual(["stop.php", "update_entry.php"]);
  });

  it.each([
    { name: "another entry runs", now: entry(8), text: "A 14:22-kor kapcsolat nélkül leállított mérés közben lezárult, és most egy másik mérés fut; egyiken sem változtattunk." },
    { name: "nothing runs", now: {}, text: "A 14:22-kor kapcsolat nélkül leállított mérés közben máshol lezárult; nem változtattunk rajta." },
  ])("once back, when $name, nothing is changed and the page says what it found", async ({ now, text }) => {
    applyStatus(statusBody(entry(7)));
    await stopWithoutConnection();
    await connectionBack(now);
    expect(endpoints()).toEqual([]);
    expect(els.messageBox.textContent).toBe(text);
    expect(kept()).toEqual([]);
  });

  it("a stop sent on the return whose answer is lost is corrected once the entry shows closed", async () => {
    applyStatus(statusBody(entry(7)));
    await stopWithoutConnection();
    await connectionBack(entry(7, 1680));
    lastCall("stop.php").fail("Load failed");
    await settle();
    expect(kept()[0]).toMatchObject({ kind: "stop", sending: true });
    await connectionBack({ recent_entries: [recentEntry(7, { full_time: 28, note: "" })] });
    expect(endpoints()).toEqual(["stop.php", "update_entry.php"]);
    expect(lastCall("update_entry.php").body.duration_minutes).toBe(10);
    lastCall("update_entry.php").answer(200, statusBody({ recent_entries: [recentEntry(7, { full_time: 10 })] }));
    await settle();
    expect(kept()).toEqual([]);
  });

  it("over a day at the press, it is stopped but not cut to 24 hours, and the page says so", async () => {
    applyStatus(statusBody(entry(7, 25 * 3600)));
    await stopWithoutConnection();
    await connectionBack(entry(7, 25 * 3600 + 600));
    lastCall("stop.php").answer(200, statusBody({ recent_entries: [recentEntry(7, { full_time: 1510 })] }));
    await settle();
    expect(endpoints()).toEqual(["stop.php"]);
    expect(els.messageBox.textContent).toContain("24 óránál tovább futott");
    expect(kept()).toEqual([]);
  });

  it("is read back from the storage after a restart", () => {
    localStorage.setItem(PENDING_KEY, JSON.stringify([{ kind: "stop", entryId: 7, at: Date.now(), seconds: 300 }]));
    applyStatus(statusBody(entry(7, 900)));
    expect(els.stopButton.classList.contains("is-hidden")).toBe(true);
    expect(els.timerClock.textContent).toBe("0:05:00");
  });
});

describe("a correction without a connection", () => {
  it("is kept and sent on the return, in the order made", async () => {
    applyStatus(statusBody({ recent_entries: [recentEntry(3), recentEntry(4)] }));
    for (const [id, minutes] of [[3, "20"], [4, "30"]] as const) {
      els.recentList.querySelector<HTMLElement>('[data-entry-id="' + id + '"]')?.click();
      els.editDurationInput.value = minutes;
      const save = saveEntryEdit();
      lastCall("update_entry.php").fail("Load failed");
      await settle();
      if (id === 3) lastCall("status.php").fail("Load failed");
      await save;
    }
    expect(els.editMessage.textContent).toBe("A javítást megőriztük — elküldjük, amint újra van kapcsolat.");
    expect(kept().map((c: { entryId: number }) => c.entryId)).toEqual([3, 4]);
    sent.length = 0;
    await connectionBack({ recent_entries: [recentEntry(3), recentEntry(4)] });
    expect(lastCall("update_entry.php").body).toMatchObject({ entry_id: 3, duration_minutes: 20 });
    lastCall("update_entry.php").answer(200, statusBody());
    await settle();
    expect(lastCall("update_entry.php").body).toMatchObject({ entry_id: 4, duration_minutes: 30 });
    lastCall("update_entry.php").answer(200, statusBody());
    await settle();
    expect(kept()).toEqual([]);
  });

  it("a kept correction goes out before a newer one made once the connection is back", async () => {
    localStorage.setItem(PENDING_KEY, JSON.stringify([{ kind: "edit", entryId: 3, minutes: 20, note: "" }]));
    applyStatus(statusBody({ recent_entries: [recentEntry(3)] }));
    els.recentList.querySelector<HTMLElement>('[data-entry-id="3"]')?.click();
    els.editDurationInput.value = "45";
    const save = saveEntryEdit();
    await settle();
    lastCall("status.php").answer(200, statusBody({ recent_entries: [recentEntry(3)] }));
    await settle();
    expect(lastCall("update_entry.php").body.duration_minutes).toBe(20);
    lastCall("update_entry.php").answer(200, statusBody({ recent_entries: [recentEntry(3, { full_time: 20 })] }));
    await settle();
    expect(lastCall("update_entry.php").body.duration_minutes).toBe(45);
    lastCall("update_entry.php").answer(200, statusBody({ recent_entries: [recentEntry(3, { full_time: 45 })] }));
    await save;
    expect(els.messageBox.textContent).toBe("A mérés módosítva.");
    expect(kept()).toEqual([]);
  });
});

describe("signing out with something kept", () => {
  beforeEach(() => {
    localStorage.setItem(PENDING_KEY, JSON.stringify([{ kind: "stop", entryId: 7, at: Date.now(), seconds: 300 }]));
  });

  it("asks, and the user may stay signed in", async () => {
    const confirm = vi.fn((_text: string) => false);
    vi.stubGlobal("confirm", confirm);
    await signOut();
    expect(confirm.mock.calls.map((c) => c[0])).toEqual([
      "Még nem küldtük el: a 14:22-kor leállított mérés. Elküldjük most, a kijelentkezés előtt?",
      "Ha most kijelentkezel, elveszik: a 14:22-kor leállított mérés. Kijelentkezel mégis?",
    ]);
    expect(endpoints()).not.toContain("logout.php");
    expect(state.settings.token).toBe("tok");
  });

  it("signing out anyway drops what was kept", async () => {
    vi.stubGlobal("confirm", vi.fn().mockReturnValueOnce(false).mockReturnValueOnce(true));
    const out = signOut();
    await settle();
    lastCall("logout.php").answer(200, { success: true });
    await out;
    expect(kept()).toEqual([]);
    expect(state.settings.token).toBe(null);
  });

  it("sending first signs out only once it went out", async () => {
    vi.stubGlobal("confirm", vi.fn(() => true));
    const out = signOut();
    await settle();
    lastCall("status.php").fail("Load failed");
    await out;
    expect(endpoints()).not.toContain("logout.php");
    expect(els.messageBox.textContent).toContain("Nem sikerült elküldeni");
  });
});
