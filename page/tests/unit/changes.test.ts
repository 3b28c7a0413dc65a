// Changes whose answers come cut, late or not at all: the page asks the
// service before it acts, and a late answer cannot land after a newer change.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CHANGE_TIME_LIMIT_MS, SERVICE_TIME_LIMIT_MS, SLOW_CHANGE_TEXT, TIMED_OUT_TEXT, UNREACHABLE_TEXT } from "../../src/core/api";
import { applyStatus, entryOperations, sendHeartbeat } from "../../src/controller";
import { createEntryActions } from "../../src/features/entries";
import { els, state } from "../../src/core/state";
import { MUTATION_BUSY_TEXT } from "../../src/core/ui";
import { lastCall, recentEntry, sent, settle, signedInPage, statusBody } from "./pageFixture";

vi.mock("../../src/core/host", async () => (await import("./pageFixture")).hostMock);
vi.mock("../../src/features/agent/panel", async () => (await import("./pageFixture")).agentMock);
vi.mock("../../src/features/update", async (original) =>
  (await import("./pageFixture")).updateMock(await original<typeof import("../../src/features/update")>()),
);

const { startEntry, stopEntry, saveEntryEdit } = createEntryActions(entryOperations);

const running = (id = 7) => ({ active_entry: { id, company_name: "Alfa Kft.", task_name: "Könyvelés", elapsed_seconds: 60 } });
const endpoints = () => sent.map((call) => call.endpoint);
const companiesShown = () => Array.from(els.companySelect.options).map((o) => o.textContent);

beforeEach(async () => {
  vi.useFakeTimers();
  await signedInPage();
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("an answer cut off on the way", () => {
  it.each([
    { name: "a cut start", before: { active_entry: null }, act: startEntry, endpoint: "start.php", after: running(), text: "Az időmérés elindult.", badge: "REC" },
    { name: "a cut stop", before: running(), act: stopEntry, endpoint: "stop.php", after: { active_entry: null }, text: "Az időmérés leállt.", badge: "Készenlét" },
  ])("$name is not applied: the service is asked at once, before the lock is let go", async ({ before, act, endpoint, after, text, badge }) => {
    applyStatus(statusBody(before));
    const change = act();
    lastCall(endpoint).answerText(200, '{"success":true,"active_entry":{"id":7,"comp');
    await settle();
    // The view is the one from before, not an empty status.
    expect(companiesShown()).toEqual(["Alfa Kft.", "Béta Bt.", "Gamma Zrt."]);
    expect(els.startButton.disabled).toBe(endpoint === "start.php" || Boolean(before.active_entry));
    expect(endpoints()).toEqual([endpoint, "status.php"]);
    expect(state.mutationInFlight).toBe(true);
    lastCall("status.php").answer(200, statusBody(after));
    await change;
    expect(els.statusBadge.textContent).toBe(badge);
    expect(els.messageBox.textContent).toBe(text);
    expect(state.mutationInFlight).toBe(false);
  });

  it("a cut start whose status shows nothing running says the transport failed", async () => {
    applyStatus(statusBody());
    const change = startEntry();
    lastCall("start.php").answerText(200, "");
    await settle();
    lastCall("status.php").answer(200, statusBody());
    await change;
    expect([els.messageBox.textContent, els.messageBox.className]).toEqual([UNREACHABLE_TEXT, "message error"]);
    expect(els.startButton.disabled).toBe(false);
  });

  it("a cut heartbeat leaves the view as it was", async () => {
    applyStatus(statusBody(running()));
    const beat = sendHeartbeat();
    lastCall("heartbeat.php").answerText(200, '{"success":true,"companies":[');
    await beat;
    expect(els.statusBadge.textContent).not.toBe("Készenlét");
    expect(els.activeMeta.textContent).toContain("Alfa Kft.");
    expect(companiesShown()).toEqual(["Alfa Kft.", "Béta Bt.", "Gamma Zrt."]);
  });
});

describe("a change held past the time limit", () => {
  it("a start held 24 s keeps the lock: no second start goes out, and the late answer is shown", async () => {
    applyStatus(statusBody());
    const first = startEntry();
    await vi.advanceTimersByTimeAsync(SERVICE_TIME_LIMIT_MS);
    expect(els.messageBox.textContent).toBe(SLOW_CHANGE_TEXT);
    expect(state.mutationInFlight).toBe(true);
    await startEntry();
    expect(els.messageBox.textContent).toBe(MUTATION_BUSY_TEXT);
    expect(endpoints()).toEqual(["start.php"]);
    await vi.advanceTimersByTimeAsync(4000);
    lastCall("start.php").answer(200, statusBody(running()));
    await first;
    expect(els.statusBadge.textContent).toBe("REC");
    expect(state.mutationInFlight).toBe(false);
  });

  it("an edit held 24 s keeps the lock, so a later edit cannot be overwritten by it", async () => {
    applyStatus(statusBody({ recent_entries: [recentEntry(3)] }));
    els.recentList.querySelector<HTMLElement>(".recent-row")?.click();
    els.editDurationInput.value = "40";
    const first = saveEntryEdit();
    await vi.advanceTimersByTimeAsync(SERVICE_TIME_LIMIT_MS + 4000);
    els.editDurationInput.value = "45";
    await saveEntryEdit();
    expect(endpoints()).toEqual(["update_entry.php"]);
    lastCall("update_entry.php").answer(200, statusBody({ recent_entries: [recentEntry(3, { full_time: 40 })] }));
    await first;
    expect(els.messageBox.textContent).toBe("A mérés módosítva.");
  });

  it("at the hard limit the page asks the service before it unlocks, and shows a start that did land", async () => {
    applyStatus(statusBody());
    const first = startEntry();
    await vi.advanceTimersByTimeAsync(CHANGE_TIME_LIMIT_MS);
    expect(endpoints()).toEqual(["start.php", "status.php"]);
    expect(state.mutationInFlight).toBe(true);
    lastCall("status.php").answer(200, statusBody(running()));
    await first;
    expect(els.statusBadge.textContent).toBe("REC");
    expect(els.messageBox.textContent).toBe("Az időmérés elindult.");
    expect(state.mutationInFlight).toBe(false);
  });

  it("at the hard limit with the service still silent the lock goes with the time-out text", async () => {
    applyStatus(statusBody());
    const first = startEntry();
    await vi.advanceTimersByTimeAsync(CHANGE_TIME_LIMIT_MS);
    await vi.advanceTimersByTimeAsync(SERVICE_TIME_LIMIT_MS);
    await first;
    expect(els.messageBox.textContent).toBe(TIMED_OUT_TEXT);
    expect(state.mutationInFlight).toBe(false);
  });
});

describe("a slow stop and the edit form", () => {
  const typeMinutes = (value: string) => {
    els.editDurationInput.value = value;
    els.editDurationInput.dispatchEvent(new Event("input"));
  };
  const row = (id: number) => els.recentList.querySelector<HTMLElement>('[data-entry-id="' + id + '"]');

  it.each([
    { name: "a row chosen while the stop is pending", before: false },
    { name: "a row typed into before the stop", before: true },
  ])("$name stays chosen, and the save goes to it", async ({ before }) => {
    applyStatus(statusBody({ ...running(), recent_entries: [recentEntry(3), recentEntry(4)] }));
    if (before) {
      row(3)?.click();
      typeMinutes("30");
    }
    const stop = stopEntry();
    if (!before) {
      row(3)?.click();
      typeMinutes("30");
    }
    lastCall("stop.php").answer(200, statusBody({ recent_entries: [recentEntry(7), recentEntry(3), recentEntry(4)], stopped_entry_id: 7 }));
    await stop;
    expect(els.editEntryId.value).toBe("3");
    expect(els.editDurationInput.value).toBe("30");
    expect(row(3)?.classList.contains("is-selected")).toBe(true);
    const save = saveEntryEdit();
    expect(lastCall("update_entry.php").body).toMatchObject({ entry_id: 3, duration_minutes: 30 });
    lastCall("update_entry.php").answer(200, statusBody({ recent_entries: [recentEntry(7), recentEntry(3, { full_time: 30 })] }));
    await save;
  });
});
