import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { apiRequest } from "../../src/core/api";
import { applyStatus, entryOperations } from "../../src/controller";
import {
  createEntryActions,
  fillStartSelects,
  formatClock,
  formatEntryRange,
  formatMinutes,
  formatServerDateTime,
  renderClock,
} from "../../src/features/entries";
import { els, state } from "../../src/core/state";
import { host, installFakeService, lastCall, recentEntry, resetPage, sent, statusBody } from "./pageFixture";

vi.mock("../../src/core/host", async () => (await import("./pageFixture")).hostMock);
vi.mock("../../src/features/agent/panel", async () => (await import("./pageFixture")).agentMock);
vi.mock("../../src/features/update", async (original) =>
  (await import("./pageFixture")).updateMock(await original<typeof import("../../src/features/update")>()),
);

const { startEntry, stopEntry, saveEntryEdit, chooseCompanyGroup } = createEntryActions(entryOperations);

let monotonic = 0;

beforeEach(() => {
  vi.useFakeTimers();
  resetPage();
  installFakeService();
  host.reset();
  monotonic = 1_000_000;
  vi.spyOn(performance, "now").mockImplementation(() => monotonic);
  state.settings.token = "tok";
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

function apply(extra: Record<string, unknown> = {}, options: { selectEntryId?: number } = {}): void {
  applyStatus(statusBody(extra), options);
}

const runningFor = (elapsed: unknown) => ({
  active_entry: { id: 7, company_name: "Alfa Kft.", task_name: "Könyvelés", elapsed_seconds: elapsed },
});

describe("running clock", () => {
  it.each([
    { elapsed: 3725, now: "1:02:05", later: "1:02:15" },
    { elapsed: -20, now: "0:00:00", later: "0:00:10" },
    { elapsed: undefined, now: "0:00:00", later: "0:00:10" },
    { elapsed: "sok", now: "0:00:00", later: "0:00:10" },
    { elapsed: 90000, now: "25:00:00", later: "25:00:10" },
    { elapsed: 59.9, now: "0:00:59", later: "0:01:09" },
  ])("elapsed $elapsed shows $now, then $later ten seconds on", ({ elapsed, now, later }) => {
    apply(runningFor(elapsed));
    expect([els.timerClock.textContent, els.miniTimerClock.textContent]).toEqual([now, now]);
    monotonic += 10_000;
    renderClock();
    expect([els.timerClock.textContent, els.miniTimerClock.textContent]).toEqual([later, later]);
  });

  it("follows the monotonic clock, not the wall clock", () => {
    apply(runningFor(3725));
    vi.setSystemTime(Date.now() - 3_600_000);
    renderClock();
    expect(els.timerClock.textContent).toBe("1:02:05");
    vi.setSystemTime(Date.now() + 7_200_000);
    renderClock();
    expect(els.timerClock.textContent).toBe("1:02:05");
  });

  it("stops at 0:00:00 when nothing runs", () => {
    apply(runningFor(100));
    apply();
    monotonic += 5_000;
    renderClock();
    expect(els.timerClock.textContent).toBe("0:00:00");
    expect(state.activeElapsedSyncedAt).toBeNull();
  });
});

describe("formats", () => {
  it.each([
    [0, "0:00:00"], [59, "0:00:59"], [3725, "1:02:05"], [90000, "25:00:00"], [-5, "0:00:00"],
  ])("formatClock(%s) = %s", (input, output) => expect(formatClock(input)).toBe(output));

  it.each([
    [0, "0:00"], [75, "1:15"], [1440, "24:00"], [null, "0:00"], ["abc", "0:00"], [-3, "0:00"], ["90", "1:30"],
  ])("formatMinutes(%s) = %s", (input, output) => expect(formatMinutes(input)).toBe(output));

  it.each([
    ["2024-03-05 08:07:09", "2024.03.05. 08:07:09"],
    ["2024-03-05T08:07:09", "2024.03.05. 08:07:09"],
    ["2024-03-05 08:07", "2024.03.05. 08:07"],
    ["2024-03-05 08:07:09.123+01:00", "2024.03.05. 08:07:09"],
    ["2024-03-05T08:07Z", "2024.03.05. 08:07"],
    ["tegnap", "tegnap"],
    ["2024-3-5 8:07", "2024-3-5 8:07"],
    ["", ""],
    [undefined, ""],
  ])("formatServerDateTime(%s) = %s", (input, output) => expect(formatServerDateTime(input)).toBe(output));

  it.each([
    [{ start_time: "2024-03-05 08:00", end_time: "2024-03-05 09:15" }, "2024.03.05. 08:00 – 2024.03.05. 09:15"],
    [{ start_time: "2024-03-05 08:00", end_time: "" }, "2024.03.05. 08:00"],
    [{ start_time: "2024-03-05 08:00" }, "2024.03.05. 08:00"],
  ])("formatEntryRange(%o)", (entry, output) => expect(formatEntryRange(entry)).toBe(output));
});

describe("selects", () => {
  const selected = () => [els.companySelect.value, els.taskSelect.value];

  it("first fill takes the device's last company and the first task", () => {
    apply();
    expect(selected()).toEqual(["2", "10"]);
  });

  it.each([
    { name: "a still offered choice survives", chosen: ["3", "11"], next: {}, expected: ["3", "11"] },
    { name: "a vanished company falls back to the device's last one", chosen: ["3", "11"], next: { companies: [{ id: 1, company_name: "A" }, { id: 2, company_name: "B" }] }, expected: ["2", "11"] },
    { name: "then to the first company", chosen: ["3", "10"], next: { companies: [{ id: 4, company_name: "D" }, { id: 5, company_name: "E" }] }, expected: ["4", "10"] },
    { name: "ids as text still match", chosen: ["3", "11"], next: { companies: [{ id: "3", company_name: "C" }], task_types: [{ id: "10", task_name: "x" }, { id: "11", task_name: "y" }] }, expected: ["3", "11"] },
    { name: "a vanished task gives way to the first option", chosen: ["1", "11"], next: { task_types: [{ id: 12, task_name: "Új" }] }, expected: ["1", "12"] },
  ])("$name", ({ chosen, next, expected }) => {
    apply();
    els.companySelect.value = chosen[0];
    els.taskSelect.value = chosen[1];
    apply(next);
    expect(selected()).toEqual(expected);
  });

  it("an empty list offers 'Nincs elérhető elem' and disables the start form", () => {
    apply({ companies: [] });
    expect(Array.from(els.companySelect.options).map((o) => [o.value, o.textContent])).toEqual([["", "Nincs elérhető elem"]]);
    for (const control of [els.startButton, els.companySelect, els.taskSelect, els.noteInput]) expect(control.disabled).toBe(true);
  });

  it("shows markup in names as text and copes with a huge list", () => {
    const companies = Array.from({ length: 1000 }, (_, i) => ({ id: i + 1, company_name: i === 0 ? "<b>&\"x'" : "Cég " + i }));
    fillStartSelects({ ...statusBody(), companies });
    expect(els.companySelect.options).toHaveLength(1000);
    expect(els.companySelect.options[0].textContent).toBe("<b>&\"x'");
    expect(els.companySelect.querySelector("b")).toBeNull();
  });
});

describe("recent list and edit selection", () => {
  it("a row click selects it; a refresh keeps the typed values; dropping out clears the form", () => {
    apply({ recent_entries: [recentEntry(1), recentEntry(2)] });
    (els.recentList.querySelector('[data-entry-id="2"]') as HTMLElement).click();
    expect(els.editEntryId.value).toBe("2");
    expect(els.editDurationInput.value).toBe("53");
    expect(els.editDurationInput.disabled).toBe(false);
    els.editDurationInput.value = "99";
    els.editNoteInput.value = "javítva";

    apply({ recent_entries: [recentEntry(1), recentEntry(2, { full_time: 60 })] });
    expect([els.editDurationInput.value, els.editNoteInput.value]).toEqual(["99", "javítva"]);
    const row = els.recentList.querySelector('[data-entry-id="2"]') as HTMLElement;
    expect(row.classList.contains("is-selected")).toBe(true);
    expect(row.getAttribute("aria-pressed")).toBe("true");
    expect(row.querySelector("b")?.textContent).toBe("1:00");

    apply({ recent_entries: [recentEntry(1)] });
    expect(els.editEntryId.value).toBe("");
    expect(els.editDurationInput.disabled).toBe(true);
    expect(els.editTarget.textContent).toBe("Nincs kiválasztott mérésVálassz egyet az utolsó 5 lezárt mérés közül.");
  });

  it.each([
    { name: "full_time 0", entry: recentEntry(3, { full_time: 0 }), field: "0", row: "0:00" },
    { name: "full_time null, 150 s", entry: recentEntry(3, { full_time: null, elapsed_seconds: 150 }), field: "2", row: "0:00" },
    { name: "full_time 75", entry: recentEntry(3, { full_time: 75 }), field: "75", row: "1:15" },
  ])("duration from $name", ({ entry, field, row }) => {
    apply({ recent_entries: [entry] }, { selectEntryId: 3 });
    expect(els.editDurationInput.value).toBe(field);
    expect(els.recentList.querySelector("b")?.textContent).toBe(row);
    expect(document.activeElement).toBe(els.editDurationInput);
  });

  it("rows show service text literally", () => {
    apply({ recent_entries: [recentEntry(4, { task_name: "<i>t</i>", company_name: `<b>&"x'` })] }, { selectEntryId: 4 });
    expect(els.recentList.querySelector("i")).toBeNull();
    // The row's shown texts, without the words that only its spoken name has.
    const shown = [...els.recentList.querySelectorAll(".recent-row strong, .recent-row small")].map((part) =>
      [...part.childNodes].filter((node) => node.nodeType === Node.TEXT_NODE).map((node) => node.textContent).join(""),
    );
    expect(shown.slice(0, 2)).toEqual(["<i>t</i>", `<b>&"x'`]);
    expect(els.editTarget.querySelector("strong")?.textContent).toBe(`<b>&"x' – <i>t</i>`);
  });

  it("an empty list shows the empty state", () => {
    apply({ recent_entries: "nem lista" });
    expect(els.recentList.textContent).toBe("Még nincs lezárt mérés.");
  });
});

describe("start, stop and edit", () => {
  it("a failed start keeps the note and its sticky error", async () => {
    apply();
    els.noteInput.value = "  fontos jegyzet \n";
    const start = startEntry();
    expect([els.startButton.disabled, els.startButton.textContent]).toEqual([true, "Indítás..."]);
    expect(lastCall("start.php").body).toMatchObject({ company_id: 2, task_type_id: 10, note: "fontos jegyzet" });
    lastCall("start.php").answer(500, { success: false, message: "" });
    await start;
    vi.advanceTimersByTime(20_000);
    expect([els.messageBox.textContent, els.messageBox.className]).toEqual(["Szerverhiba (500)", "message error"]);
    expect(els.noteInput.value).toBe("  fontos jegyzet \n");
    expect([els.startButton.disabled, els.startButton.textContent]).toEqual([false, "Indítás"]);
    expect(state.mutationInFlight).toBe(false);
  });

  it.each([
    { name: "the answer's id when it names one", stopped: 6, selected: "6" },
    { name: "the sent id when the answer has none", stopped: undefined, selected: "7" },
  ])("a stop selects the stopped entry: $name", async ({ stopped, selected }) => {
    apply(runningFor(10));
    const stop = stopEntry();
    expect([els.stopButton.textContent, els.miniStopButton.textContent]).toEqual(["Leállítás...", "Leállítás..."]);
    expect(lastCall("stop.php").body.entry_id).toBe(7);
    lastCall("stop.php").answer(
      200,
      statusBody({ recent_entries: [recentEntry(6), recentEntry(7)], stopped_entry_id: stopped }),
    );
    await stop;
    expect(els.editEntryId.value).toBe(selected);
    expect(els.recentList.querySelector(".is-selected")?.getAttribute("data-entry-id")).toBe(selected);
    expect(els.messageBox.textContent).toBe("Az időmérés leállt.");
    expect(els.miniStopButton.disabled).toBe(true);
    expect(els.stopButton.classList.contains("is-hidden")).toBe(true);
  });

  it("a failed stop's error stays until the next status answer is applied, not one sent before", async () => {
    apply(runningFor(10));
    const before = apiRequest("status.php");
    const stop = stopEntry();
    lastCall("stop.php").answer(500, { success: false, message: "A mérés nem állt le." });
    await stop;
    expect(els.statusBadge.textContent).toBe("REC");
    expect([els.stopButton.disabled, els.stopButton.textContent]).toEqual([false, "Stop"]);
    vi.advanceTimersByTime(10_000);
    sent[0].answer(200, statusBody(runningFor(20)));
    applyStatus(await before);
    expect([els.messageBox.textContent, els.messageBox.className]).toEqual(["A mérés nem állt le.", "message error"]);

    const heartbeat = apiRequest("heartbeat.php");
    lastCall("heartbeat.php").answer(200, statusBody(runningFor(21)));
    applyStatus(await heartbeat);
    expect(els.messageBox.className).toBe("message is-hidden");
  });

  it("Save is disabled while a start holds the lock, and enabled again after it with a row chosen", async () => {
    apply({ recent_entries: [recentEntry(3)] });
    const start = startEntry();
    els.recentList.querySelector<HTMLElement>(".recent-row")!.click();
    expect([els.editEntryId.value, els.editSubmitButton.disabled]).toEqual(["3", true]);
    lastCall("start.php").answer(200, statusBody({ recent_entries: [recentEntry(3)] }));
    await start;
    expect([els.editEntryId.value, els.editSubmitButton.disabled]).toEqual(["3", false]);
  });

  it.each([
    { name: "start", second: startEntry },
    { name: "stop", second: stopEntry },
    { name: "edit", second: saveEntryEdit },
  ])("a second $name while a stop runs is refused and sends nothing", async ({ second }) => {
    apply({ ...runningFor(10), recent_entries: [recentEntry(1)] }, { selectEntryId: 1 });
    const stop = stopEntry();
    const before = sent.length;
    await second();
    expect(sent.length).toBe(before);
    expect([els.messageBox.textContent, els.messageBox.className]).toEqual(["Egy másik időmérő művelet még folyamatban van.", "message info"]);
    lastCall("stop.php").answer(200, statusBody());
    await stop;
  });

  it("saving without a selection says so in both places", async () => {
    apply();
    await saveEntryEdit();
    expect(sent.map((c) => c.endpoint)).toEqual([]);
    expect(els.messageBox.textContent).toBe("Válassz egy lezárt mérést a javításhoz.");
    expect([els.editMessage.textContent, els.editMessage.className]).toEqual(["Válassz egy lezárt mérést a javításhoz.", "inline-message error"]);
  });

  it("a failed save keeps the selection and typed values; a good one clears them", async () => {
    apply({ recent_entries: [recentEntry(1)] }, { selectEntryId: 1 });
    els.editDurationInput.value = "";
    els.editNoteInput.value = " új jegyzet ";
    let save = saveEntryEdit();
    expect(els.editSubmitButton.textContent).toBe("Mentés...");
    expect(lastCall("update_entry.php").body).toMatchObject({ entry_id: 1, duration_minutes: 0, note: "új jegyzet" });
    lastCall("update_entry.php").answer(200, { success: false, message: "Túl hosszú." });
    await save;
    expect([els.editEntryId.value, els.editDurationInput.value, els.editNoteInput.value]).toEqual(["1", "", " új jegyzet "]);
    expect(els.editMessage.textContent).toBe("Túl hosszú.");

    els.editDurationInput.value = "45";
    save = saveEntryEdit();
    lastCall("update_entry.php").answer(200, statusBody({ recent_entries: [recentEntry(1, { full_time: 45 })] }));
    await save;
    expect(els.editEntryId.value).toBe("");
    expect([els.editMessage.textContent, els.editMessage.className]).toEqual(["Módosítás mentve.", "inline-message success"]);
    expect(els.messageBox.textContent).toBe("A mérés módosítva.");
    expect([els.editSubmitButton.disabled, els.editSubmitButton.textContent]).toEqual([true, "Módosítás mentése"]);
    vi.advanceTimersByTime(5_000);
    expect(els.editMessage.className).toBe("inline-message is-hidden");
  });

  it("switching the company group refreshes with the new group", async () => {
    apply();
    const refresh = chooseCompanyGroup(els.companyGroupButtons[1]);
    expect(els.companyGroupButtons[1].classList.contains("is-active")).toBe(true);
    expect(lastCall("status.php").body.company_group).toBe("occasional");
    lastCall("status.php").answer(200, statusBody({ company_group: "occasional", companies: [{ id: 9, company_name: "Eseti Kft." }] }));
    await refresh;
    expect(els.companySelect.value).toBe("9");
  });
});

describe("a status answer touches the document only where it changed", () => {
  // Records every change of the view's subtree between two points.
  function mutationsDuring(run: () => void): MutationRecord[] {
    const observer = new MutationObserver(() => undefined);
    observer.observe(els.timerPanel, { childList: true, subtree: true, characterData: true });
    run();
    const records = observer.takeRecords();
    observer.disconnect();
    return records;
  }

  it("the same lists again leave the options and the recent rows in place", () => {
    const recent = { recent_entries: [recentEntry(5), recentEntry(6)] };
    apply(recent);
    const rows = [...els.recentList.children];
    const options = [...els.companySelect.options];
    const changes = mutationsDuring(() => apply(recent));
    const where = changes.filter((m) => m.type === "childList" && m.target !== els.activeMeta).map((m) => (m.target as HTMLElement).id || (m.target as HTMLElement).className || m.target.nodeName);
    expect(where).toEqual([]);
    expect([...els.recentList.children]).toEqual(rows);
    expect([...els.companySelect.options]).toEqual(options);
  });

  it("a changed list is drawn anew, and a selection made meanwhile survives", () => {
    apply({ recent_entries: [recentEntry(5), recentEntry(6)] });
    (els.recentList.querySelector('[data-entry-id="6"]') as HTMLButtonElement).click();
    apply({ recent_entries: [recentEntry(5), recentEntry(6)] });
    expect(els.editEntryId.value).toBe("6");
    apply({ recent_entries: [recentEntry(6, { note: "új" }), recentEntry(7)] });
    expect([...els.recentList.querySelectorAll(".recent-row")].map((row) => row.getAttribute("data-entry-id"))).toEqual(["6", "7"]);
    expect(els.recentList.querySelector(".is-selected")?.getAttribute("data-entry-id")).toBe("6");
    apply({ recent_entries: [recentEntry(7)] });
    expect(els.editEntryId.value).toBe("");
  });

  it("the idle clock is not rewritten every second", () => {
    apply();
    const changes = mutationsDuring(() => renderClock());
    expect(changes).toEqual([]);
  });
});
