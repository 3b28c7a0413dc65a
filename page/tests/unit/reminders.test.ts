// The reminders under fake time: the running one after the chosen hours, at
// most once an hour and snoozed by "Fut tovább", the not-measuring one on
// working days within the working hours while the user is at the machine,
// their buttons, the settings, and the withdrawal when the condition ends.
// Each test gets fresh modules, so the reminders start as at a program start.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../../src/core/host", async () => (await import("./pageFixture")).hostMock);
vi.mock("../../src/features/agent/panel", async () => (await import("./pageFixture")).agentMock);
vi.mock("../../src/features/update", async (original) =>
  (await import("./pageFixture")).updateMock(await original<typeof import("../../src/features/update")>()),
);

type Fixture = typeof import("./pageFixture");
type Controller = typeof import("../../src/controller");
type StateModule = typeof import("../../src/core/state");
type RemindersModule = typeof import("../../src/features/reminders");

const MIN = 60_000;
const HOUR = 60 * MIN;
let fx: Fixture;
let controller: Controller;
let page: StateModule;
let rem: RemindersModule;
let idleMs = 0;

const running = (elapsedSeconds: number) => ({
  active_entry: { id: 5, company_name: "Alfa Kft.", task_name: "Könyvelés", elapsed_seconds: elapsedSeconds },
});

async function pass(ms: number): Promise<void> {
  await vi.advanceTimersByTimeAsync(ms);
}

// The notification calls so far, in the form "show <tag> <text> [labels]" / "withdraw <tag>".
function notices(): string[] {
  return fx.host.calls
    .filter((c) => c.command === "show_notification" || c.command === "withdraw_notification")
    .map((c) =>
      c.command === "withdraw_notification"
        ? "withdraw " + c.args.tag
        : "show " + c.args.tag + " " + c.args.text + " [" +
          (c.args.actions as { id: string; label: string }[]).map((a) => a.id + ":" + a.label).join(",") + "]",
    );
}

function clearNotices(): void {
  fx.host.calls.length = 0;
}

function choose(element: HTMLSelectElement | HTMLInputElement, value: string): void {
  element.value = value;
  element.dispatchEvent(new Event("change"));
}

// Starts the page at `at` (a Tuesday unless said otherwise), signed in.
async function startAt(at: Date, stored?: Record<string, unknown>): Promise<void> {
  vi.setSystemTime(at);
  vi.resetModules();
  fx = await import("./pageFixture");
  fx.host.restart();
  controller = await import("../../src/controller");
  page = await import("../../src/core/state");
  rem = await import("../../src/features/reminders");
  fx.resetPage();
  if (stored) localStorage.setItem(rem.REMINDERS_KEY, JSON.stringify(stored));
  fx.installFakeService();
  fx.host.reset();
  fx.host.on("get_idle_time", () => idleMs);
  fx.host.on("show_notification", () => null);
  fx.host.on("withdraw_notification", () => null);
  fx.host.on("show_main_window", () => null);
  fx.host.on("set_compact_mode", () => null);
  controller.wireEvents();
  page.state.settings.token = "tok";
  controller.startTimers();
}

beforeEach(() => {
  vi.useFakeTimers();
  // Awake all along: the monotonic clock keeps pace with the wall clock.
  vi.spyOn(performance, "now").mockImplementation(() => Date.now());
  idleMs = 0;
});
afterEach(() => {
  fx.stopPageTimers();
  vi.useRealTimers();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

const TUESDAY_9 = new Date(2024, 2, 5, 9, 0, 0);
const runningText = (hours: number) => `show running A mérés ${hours} órája fut: Alfa Kft. – Könyvelés. [stop:Leállítás,snooze:Fut tovább]`;
const idleText = "show idle Nincs futó mérés. [start:Indítás]";

describe("the running reminder", () => {
  it.each([
    { stored: undefined, hours: 8 },
    { stored: 4, hours: 4 },
    { stored: 6, hours: 6 },
    { stored: 8, hours: 8 },
    { stored: 10, hours: 10 },
  ])("with the setting $stored it comes once the measurement has run $hours hours", async ({ stored, hours }) => {
    await startAt(TUESDAY_9, stored === undefined ? undefined : { runningHours: stored });
    controller.applyStatus(fx.statusBody(running(hours * 3600 - 5)));
    await pass(3000);
    expect(notices()).toEqual([]);
    await pass(3000);
    expect(notices()).toEqual([runningText(hours)]);
  });

  it("switched off, it never comes", async () => {
    await startAt(TUESDAY_9, { runningHours: 0 });
    controller.applyStatus(fx.statusBody(running(20 * 3600)));
    await pass(3 * HOUR);
    expect(notices()).toEqual([]);
  });

  it("comes at most once an hour, with the hours it has run by then", async () => {
    await startAt(TUESDAY_9);
    controller.applyStatus(fx.statusBody(running(8 * 3600)));
    await pass(1000);
    expect(notices()).toEqual([runningText(8)]);
    await pass(HOUR - 5000);
    expect(notices()).toEqual([runningText(8)]);
    await pass(5000);
    expect(notices()).toEqual([runningText(8), runningText(9)]);
  });

  it("Fut tovább asks again an hour after the choice", async () => {
    await startAt(TUESDAY_9);
    controller.applyStatus(fx.statusBody(running(8 * 3600)));
    await pass(1000);
    await pass(30 * MIN);
    fx.host.emit("notification.action", { tag: "running", action: "snooze" });
    clearNotices();
    await pass(HOUR - 5000);
    expect(notices()).toEqual([]);
    await pass(5000);
    expect(notices()).toEqual([runningText(9)]);
    expect(fx.sent.map((c) => c.endpoint)).not.toContain("stop.php");
  });

  it("Leállítás runs the page's stop, and the stopped measurement takes the reminder away", async () => {
    await startAt(TUESDAY_9);
    controller.applyStatus(fx.statusBody(running(8 * 3600)));
    await pass(1000);
    fx.host.emit("notification.action", { tag: "running", action: "stop" });
    await fx.settle();
    expect(page.state.mutationInFlight).toBe(true);
    fx.lastCall("stop.php").answer(200, fx.statusBody());
    await fx.settle();
    expect(fx.lastCall("stop.php").body.entry_id).toBe(5);
    expect(page.els.messageBox.textContent).toBe("Az időmérés leállt.");
    await pass(1000);
    // Acted on, the notification is gone already: nothing to withdraw.
    expect(notices()).toEqual([runningText(8)]);
  });

  it.each([
    { how: "stopped from the window", next: () => fx.statusBody() },
    { how: "signed out", next: () => null },
  ])("is withdrawn when the measurement is $how", async ({ next }) => {
    await startAt(TUESDAY_9);
    controller.applyStatus(fx.statusBody(running(8 * 3600)));
    await pass(1000);
    const status = next();
    if (status) controller.applyStatus(status);
    else controller.showSignedOut();
    await pass(1000);
    expect(notices()).toEqual([runningText(8), "withdraw running"]);
    await pass(2 * HOUR);
    expect(notices()).toEqual([runningText(8), "withdraw running"]);
  });

  it("is withdrawn when the setting is raised above the time run", async () => {
    await startAt(TUESDAY_9, { runningHours: 4 });
    controller.applyStatus(fx.statusBody(running(5 * 3600)));
    await pass(1000);
    choose(page.els.runningReminderSelect, "6");
    await pass(1000);
    expect(notices()).toEqual([runningText(5), "withdraw running"]);
  });
});

describe("the not-measuring reminder", () => {
  it("is off by default", async () => {
    await startAt(TUESDAY_9);
    controller.applyStatus(fx.statusBody());
    await pass(3 * HOUR);
    expect(notices()).toEqual([]);
    expect(fx.host.commands()).not.toContain("get_idle_time");
  });

  it.each([15, 30, 60])("set to %i minutes, it comes after that long without a measurement", async (minutes) => {
    await startAt(TUESDAY_9, { idleMinutes: minutes });
    controller.applyStatus(fx.statusBody());
    await pass(minutes * MIN - 20_000);
    expect(notices()).toEqual([]);
    await pass(20_000 + 1000);
    expect(notices()).toEqual([idleText]);
  });

  it("counts from the last running measurement, and comes at most once an hour", async () => {
    await startAt(TUESDAY_9, { idleMinutes: 15 });
    controller.applyStatus(fx.statusBody(running(60)));
    await pass(40 * MIN);
    controller.applyStatus(fx.statusBody());
    await pass(14 * MIN);
    expect(notices()).toEqual([]);
    await pass(MIN + 1000);
    expect(notices()).toEqual([idleText]);
    await pass(HOUR - 5000);
    expect(notices()).toEqual([idleText]);
    await pass(20_000);
    expect(notices()).toEqual([idleText, idleText]);
  });

  it.each([
    { what: "away from the machine", at: TUESDAY_9, idle: 5 * MIN, hours: {} },
    { what: "on a Saturday", at: new Date(2024, 2, 9, 10, 0, 0), idle: 0, hours: {} },
    { what: "on a Sunday", at: new Date(2024, 2, 10, 10, 0, 0), idle: 0, hours: {} },
    { what: "before the working hours", at: new Date(2024, 2, 5, 6, 0, 0), idle: 0, hours: {} },
    { what: "after the working hours", at: new Date(2024, 2, 5, 17, 0, 0), idle: 0, hours: {} },
    { what: "outside hours the user set", at: TUESDAY_9, idle: 0, hours: { workFrom: "12:00", workTo: "20:00" } },
  ])("does not come $what", async ({ at, idle, hours }) => {
    idleMs = idle;
    await startAt(at, { idleMinutes: 15, ...hours });
    controller.applyStatus(fx.statusBody());
    await pass(HOUR + 30 * MIN);
    expect(notices()).toEqual([]);
  });

  it("counts from the start of the working hours, which the user may set", async () => {
    await startAt(new Date(2024, 2, 5, 6, 0, 0), { idleMinutes: 30, workFrom: "07:00", workTo: "15:30" });
    controller.applyStatus(fx.statusBody());
    await pass(HOUR + 29 * MIN);
    expect(notices()).toEqual([]);
    await pass(MIN + 1000);
    expect(notices()).toEqual([idleText]);
    // At the end of the working hours it goes.
    clearNotices();
    await pass(8 * HOUR);
    expect(notices()).toContain("withdraw idle");
    expect(notices().at(-1)).toBe("withdraw idle");
  });

  it("is withdrawn when a measurement starts", async () => {
    await startAt(TUESDAY_9, { idleMinutes: 15 });
    controller.applyStatus(fx.statusBody());
    await pass(16 * MIN);
    expect(notices()).toEqual([idleText]);
    controller.applyStatus(fx.statusBody(running(0)));
    await pass(1000);
    expect(notices()).toEqual([idleText, "withdraw idle"]);
  });

  it("Indítás brings the window up in full view with the start form focused", async () => {
    await startAt(TUESDAY_9, { idleMinutes: 15 });
    controller.applyStatus(fx.statusBody());
    page.state.compactMode = true;
    await pass(16 * MIN);
    fx.host.calls.length = 0;
    fx.host.emit("notification.action", { tag: "idle", action: "start" });
    await fx.settle();
    expect(fx.host.commands()).toEqual(["set_compact_mode", "show_main_window"]);
    expect(page.state.compactMode).toBe(false);
    expect(document.activeElement).toBe(page.els.companySelect);
  });
});

describe("the settings", () => {
  it("are kept in the browser storage and say so", async () => {
    await startAt(TUESDAY_9);
    choose(page.els.runningReminderSelect, "10");
    expect(page.els.messageBox.textContent).toBe("Az emlékeztető beállítása mentve.");
    choose(page.els.idleReminderSelect, "30");
    choose(page.els.workFromInput, "07:30");
    choose(page.els.workToInput, "16:00");
    expect(JSON.parse(localStorage.getItem(rem.REMINDERS_KEY)!)).toEqual({
      runningHours: 10,
      idleMinutes: 30,
      workFrom: "07:30",
      workTo: "16:00",
    });
    expect(fx.host.commands()).not.toContain("save_settings");
  });

  it("refuse working hours that end before they begin", async () => {
    await startAt(TUESDAY_9, { workFrom: "08:00", workTo: "12:00" });
    choose(page.els.workToInput, "07:00");
    expect(page.els.messageBox.textContent).toBe("A munkaidő vége legyen később, mint a kezdete.");
    expect(page.els.workToInput.value).toBe("12:00");
    expect(JSON.parse(localStorage.getItem(rem.REMINDERS_KEY)!).workTo).toBe("12:00");
  });

  it.each([
    { stored: "nem json", expected: { runningHours: 8, idleMinutes: 0, workFrom: "08:00", workTo: "17:00" } },
    { stored: JSON.stringify({ runningHours: 5, idleMinutes: 45, workFrom: "8:00", workTo: "25:00" }), expected: { runningHours: 8, idleMinutes: 0, workFrom: "08:00", workTo: "17:00" } },
    { stored: JSON.stringify({ runningHours: 4, idleMinutes: 60, workFrom: "18:00", workTo: "09:00" }), expected: { runningHours: 4, idleMinutes: 60, workFrom: "08:00", workTo: "17:00" } },
  ])("read from a stored $stored", async ({ stored, expected }) => {
    await startAt(TUESDAY_9);
    localStorage.setItem(rem.REMINDERS_KEY, stored);
    expect(rem.loadReminderSettings()).toEqual(expected);
  });
});
