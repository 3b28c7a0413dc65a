// Away time: the host's idle report while a measurement runs, the absence
// remembered after the chosen minutes, and the prompt's two choices.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AWAY_KEY } from "../../src/away";
import { applyStatus, startTimers, wireEvents } from "../../src/controller";
import { els, state } from "../../src/state";
import { host, installFakeService, lastCall, resetPage, sent, settle, statusBody, stopPageTimers } from "./pageFixture";

vi.mock("../../src/host", async () => (await import("./pageFixture")).hostMock);
vi.mock("../../src/assistantPanel", async () => (await import("./pageFixture")).assistantMock);
vi.mock("../../src/update", async (original) =>
  (await import("./pageFixture")).updateMock(await original<typeof import("../../src/update")>()),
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
  // At work 9:00–9:10, away 9:10–9:40, back at 9:40.
  async function awayHalfAnHour(): Promise<void> {
    await pass(10 * MIN);
    input();
    await pass(30 * MIN);
    input();
    await pass(3000);
    expect(promptShown()).toBe(true);
    expect(els.awayText.textContent).toBe("Távol voltál 09:10 és 09:40 között (30 perc).");
  }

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

  it("stop never corrects below zero minutes", async () => {
    await awayHalfAnHour();
    els.awayStopButton.click();
    await settle();
    lastCall("stop.php").answer(200, statusBody({ recent_entries: [{ id: 5, full_time: 12, note: "" }] }));
    await settle();
    expect(lastCall("update_entry.php").body.duration_minutes).toBe(0);
  });

  it("a stop that fails corrects nothing and leaves the choice open", async () => {
    await awayHalfAnHour();
    els.awayStopButton.click();
    await settle();
    lastCall("stop.php").answer(500, { success: false, message: "Hiba a leállításkor." });
    await settle();
    expect(serviceCalls()).toEqual(["stop.php"]);
    expect(els.messageBox.textContent).toBe("Hiba a leállításkor.");
    expect(promptShown()).toBe(true);
  });

  it("keep: the prompt goes and nothing is sent", async () => {
    await awayHalfAnHour();
    els.awayKeepButton.click();
    await pass(5 * MIN);
    expect(promptShown()).toBe(false);
    expect(serviceCalls()).toEqual([]);
    expect(els.statusBadge.textContent).toBe("REC");
  });

  it("ignored: it stays, sends nothing, and the measurement runs on", async () => {
    await awayHalfAnHour();
    await pass(20 * MIN);
    expect(promptShown()).toBe(true);
    expect(serviceCalls()).toEqual([]);
    expect(els.statusBadge.textContent).toBe("REC");
  });
});
