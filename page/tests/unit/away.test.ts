// Away time: the host's idle report while a measurement runs, the absence
// remembered after the chosen minutes, and the prompt's two choices.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  AWAY_KEY,
  CORRECTION_FAILED_TEXT,
  minutesAtAwayStart,
  NOT_RUNNING_TEXT,
  OVER_A_DAY_TEXT,
  STOPPED_AT_AWAY_TEXT,
} from "../../src/features/away";
import { applyStatus, startTimers, wireEvents } from "../../src/controller";
import { els, state } from "../../src/core/state";
import {
  host,
  installFakeService,
  lastCall,
  resetPage,
  sent,
  settle,
  statusBody,
  stopPageTimers,
  type SentCall,
} from "./pageFixture";

vi.mock("../../src/core/host", async () => (await import("./pageFixture")).hostMock);
vi.mock("../../src/features/agent/panel", async () => (await import("./pageFixture")).agentMock);
vi.mock("../../src/features/update", async (original) =>
  (await import("./pageFixture")).updateMock(await original<typeof import("../../src/features/update")>()),
);

const MIN = 60_000;
let lastInput = 0;

const running = { active_entry: { id: 5, company_name: "Alfa Kft.", task_name: "Könyvelés", elapsed_seconds: 0 } };

async function pass(ms: number): Promise<void> {
  await vi.advanceTimersByTimeAsync(ms);
}

// The user touches the mouse now.
function input(): void {
  lastInput = Date.now();
}

const promptShown = () => !els.awayPanel.classList.contains("is-hidden");
const serviceCalls = () => sent.map((c) => c.endpoint).filter((e) => e !== "heartbeat.php" && e !== "status.php");

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date(2024, 2, 5, 9, 0, 0));
  // Awake all along: the monotonic clock keeps pace with the wall clock.
  vi.spyOn(performance, "now").mockImplementation(() => Date.now());
  resetPage();
  installFakeService();
  host.reset();
  host.on("get_idle_time", () => Date.now() - lastInput);
  wireEvents();
  state.settings.token = "tok";
  input();
  startTimers();
});

// Each test begins with a measurement just started (the watch forgets what
// it saw while nothing ran).
beforeEach(async () => {
  applyStatus(statusBody());
  await pass(1000);
  applyStatus(statusBody(running));
  input();
});
afterEach(() => {
  stopPageTimers();
  vi.useRealTimers();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

// At work 9:00–9:10, away 9:10–9:40, back at 9:40.
async function awayHalfAnHour(): Promise<void> {
  await pass(10 * MIN);
  input();
  await pass(30 * MIN);
  input();
  await pass(3000);
  expect(promptShown()).toBe(true);
  expect(els.awayText.textContent).toMatch(/^Távol voltál 09:10 és 09:40 között \(30 perc\)\./);
}

// Stop on the prompt, the stop's answer given by the test.
async function stopAnswered(answer: (call: SentCall) => void): Promise<void> {
  els.awayStopButton.click();
  await settle();
  answer(lastCall("stop.php"));
  await settle();
}

// Stop on the prompt with the service recording `fullTime` minutes: the correction's minutes.
async function correctionAfterStop(fullTime: number): Promise<unknown> {
  await stopAnswered((call) =>
    call.answer(200, statusBody({ recent_entries: [{ id: 5, full_time: fullTime, note: "" }], stopped_entry_id: 5 })),
  );
  return lastCall("update_entry.php").body.duration_minutes;
}

describe("away detection", () => {
  it.each([
    { stored: null, minutes: 10 },
    { stored: 5, minutes: 5 },
    { stored: 10, minutes: 10 },
    { stored: 15, minutes: 15 },
    { stored: 30, minutes: 30 },
  ])("with the setting $stored, an absence counts from $minutes minutes", async ({ stored, minutes }) => {
    if (stored !== null) localStorage.setItem(AWAY_KEY, JSON.stringify(stored));
    // Just short of the limit: back in time, nothing to ask.
    await pass(minutes * MIN - 20_000);
    input();
    await pass(20_000);
    expect(promptShown()).toBe(false);
    // Past it: once back, the prompt tells from when to when and how long.
    const start = lastInput;
    await pass(minutes * MIN + 10_000);
    input();
    await pass(3000);
    expect(promptShown()).toBe(true);
    const time = (ms: number) => new Date(ms).toTimeString().slice(0, 5);
    expect(els.awayText.textContent).toBe(
      "Távol voltál " + time(start) + " és " + time(lastInput) + " között (" + (minutes + 1) + " perc).",
    );
  });

  it("switched off, it never asks the host and never prompts", async () => {
    localStorage.setItem(AWAY_KEY, "0");
    els.awayMinutesSelect.value = "0";
    await pass(40 * MIN);
    input();
    await pass(5000);
    expect(host.commands()).not.toContain("get_idle_time");
    expect(promptShown()).toBe(false);
  });

  it("the settings panel's choice is kept in the browser storage", () => {
    els.awayMinutesSelect.value = "15";
    els.awayMinutesSelect.dispatchEvent(new Event("change"));
    expect(localStorage.getItem(AWAY_KEY)).toBe("15");
    expect(host.commands()).not.toContain("save_settings");
  });

  it("nothing runs, nothing is asked", async () => {
    applyStatus(statusBody());
    await pass(20 * MIN);
    expect(host.commands()).not.toContain("get_idle_time");
  });
});

describe("the prompt", () => {

  it("stop: stops now, then takes the time since the absence began off the stopped entry", async () => {
    await awayHalfAnHour();
    await pass(57_000); // 9:41
    sent.length = 0;
    els.awayStopButton.click();
    await settle();
    expect(els.awayStopButton.textContent).toBe("Leállítás...");
    lastCall("stop.php").answer(200, {
      ...statusBody({ recent_entries: [{ id: 5, company_name: "Alfa Kft.", task_name: "Könyvelés", full_time: 41, note: " jegyzet \n" }] }),
      stopped_entry_id: 5,
    });
    await settle();
    lastCall("update_entry.php").answer(200, statusBody());
    await settle();
    expect(serviceCalls()).toEqual(["stop.php", "update_entry.php"]);
    expect(lastCall("stop.php").body.entry_id).toBe(5);
    const { entry_id, duration_minutes, note } = lastCall("update_entry.php").body;
    expect({ entry_id, duration_minutes, note }).toEqual({ entry_id: 5, duration_minutes: 10, note: "jegyzet" });
    expect(els.messageBox.textContent).toBe("Az időmérés leállt a távollét kezdetén.");
    expect(promptShown()).toBe(false);
    expect(state.mutationInFlight).toBe(false);
  });

  it("a stop that fails corrects nothing and leaves the choice open", async () => {
    await awayHalfAnHour();
    await stopAnswered((call) => call.answer(500, { success: false, message: "Hiba a leállításkor." }));
    // The service is asked whether the entry still runs before anything is said.
    lastCall("status.php").answer(200, statusBody(running));
    await settle();
    expect(serviceCalls()).toEqual(["stop.php"]);
    expect(els.messageBox.textContent).toBe("Hiba a leállításkor.");
    expect(promptShown()).toBe(true);
  });


  const closedEntry = (extra: Record<string, unknown> = {}) =>
    statusBody({ recent_entries: [{ id: 5, company_name: "Alfa Kft.", task_name: "Könyvelés", full_time: 41, note: "" , ...extra }] });

  it.each([
    { name: "the stop's answer is lost", answer: (call: SentCall) => call.fail("Load failed") },
    { name: "the stop's answer is cut off", answer: (call: SentCall) => call.answerText(200, '{"success":true,"recent') },
    { name: "the service says it was closed already", answer: (call: SentCall) => call.answer(409, { success: false, message: "Ez a mérés már le van zárva." }) },
  ])("when $name, a status that shows the entry closed gets it corrected", async ({ answer }) => {
    await awayHalfAnHour();
    await pass(57_000);
    await stopAnswered(answer);
    lastCall("status.php").answer(200, closedEntry());
    await settle();
    expect(lastCall("update_entry.php").body).toMatchObject({ entry_id: 5, duration_minutes: 10 });
    lastCall("update_entry.php").answer(200, closedEntry({ full_time: 10 }));
    await settle();
    expect(els.messageBox.textContent).toBe(STOPPED_AT_AWAY_TEXT);
    expect(promptShown()).toBe(false);
    expect(state.mutationInFlight).toBe(false);
  });

  it("when only the correction fails, the message says so, not the error's own text", async () => {
    await awayHalfAnHour();
    await stopAnswered((call) => call.answer(200, { ...closedEntry(), stopped_entry_id: 5 }));
    lastCall("update_entry.php").answer(500, { success: false, message: "Belső hiba." });
    await settle();
    expect(els.messageBox.textContent).toBe(CORRECTION_FAILED_TEXT);
  });

  it("a lost correction answer is checked against the service before it counts as failed", async () => {
    await awayHalfAnHour();
    await stopAnswered((call) => call.answer(200, { ...closedEntry(), stopped_entry_id: 5 }));
    lastCall("update_entry.php").fail("Load failed");
    await settle();
    lastCall("status.php").answer(200, closedEntry({ full_time: 10 }));
    await settle();
    expect(els.messageBox.textContent).toBe(STOPPED_AT_AWAY_TEXT);
    expect(sent.filter((c) => c.endpoint === "update_entry.php")).toHaveLength(1);
  });

  it("keep: the prompt goes and nothing is sent", async () => {
    await awayHalfAnHour();
    els.awayKeepButton.click();
    await pass(5 * MIN);
    expect(promptShown()).toBe(false);
    expect(serviceCalls()).toEqual([]);
    expect(els.recPill.classList.contains("is-hidden")).toBe(false);
  });

  it("ignored: it stays, sends nothing, and the measurement runs on", async () => {
    await awayHalfAnHour();
    await pass(20 * MIN);
    expect(promptShown()).toBe(true);
    expect(serviceCalls()).toEqual([]);
    expect(els.statusBadge.textContent).toBe("REC");
  });
});

describe("the absence belongs to the entry that ran when it began", () => {
  const other = { active_entry: { id: 6, company_name: "Béta Bt.", task_name: "Bérszámfejtés", elapsed_seconds: 0 } };

  it.each([
    { name: "another entry started after the absence was noticed", switchAt: 30 },
    { name: "another entry started before the absence was noticed", switchAt: 2 },
  ])("$name: the prompt says so and offers nothing", async ({ switchAt }) => {
    // At work 9:00–9:10 on entry 5, away 9:10–10:00; meanwhile 5 is stopped elsewhere and 6 started.
    await pass(10 * MIN);
    input();
    await pass(switchAt * MIN);
    applyStatus(statusBody(other));
    await pass((50 - switchAt) * MIN);
    input();
    await pass(3000);
    expect(promptShown()).toBe(true);
    expect(els.awayText.textContent).toContain(NOT_RUNNING_TEXT);
    expect(els.awayStopButton.classList.contains("is-hidden")).toBe(true);
    els.awayStopButton.click();
    await settle();
    expect(serviceCalls()).toEqual([]);
  });
});

describe("away arithmetic", () => {
  it.each([
    { name: "the clock at the absence's start", seconds: 600, recorded: 41, minutes: 10 },
    { name: "never above what the service recorded", seconds: 600, recorded: 5, minutes: 5 },
    { name: "never below zero", seconds: -60, recorded: 41, minutes: 0 },
    { name: "never above a day", seconds: 90_000, recorded: 1541, minutes: 1440 },
  ])("$name", ({ seconds, recorded, minutes }) => {
    expect(minutesAtAwayStart(seconds, recorded)).toBe(minutes);
  });

  it("a wall clock set back between the prompt and the click changes nothing", async () => {
    await awayHalfAnHour();
    // The monotonic clock runs on; the wall clock jumps back two hours.
    const mono = performance.now();
    const wall = Date.now();
    vi.setSystemTime(wall - 120 * MIN);
    vi.spyOn(performance, "now").mockImplementation(() => mono + (Date.now() - (wall - 120 * MIN)));
    expect(await correctionAfterStop(41)).toBe(10);
  });

  it("an idle time beyond the last input the page saw is not believed", async () => {
    host.on("get_idle_time", () => 2 ** 64 - 1);
    await pass(5 * MIN);
    document.dispatchEvent(new KeyboardEvent("keydown"));
    await pass(20 * MIN);
    host.on("get_idle_time", () => 0);
    await pass(3000);
    expect(els.awayText.textContent).toBe("Távol voltál 09:05 és 09:25 között (20 perc).");
    expect(await correctionAfterStop(25)).toBe(5);
  });

  it("an entry over a day at the absence's start says that it becomes 24:00", async () => {
    applyStatus(statusBody({ active_entry: { ...running.active_entry, elapsed_seconds: 25 * 3600 } }));
    await awayHalfAnHour();
    expect(els.awayText.textContent).toContain(OVER_A_DAY_TEXT);
    expect(await correctionAfterStop(1541)).toBe(1440);
  });
});
