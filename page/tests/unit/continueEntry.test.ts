// "Folytatás" on a recent row, the tray's choices through the page, and the keyboard.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { applyStatus, wireEvents } from "../../src/controller";
import { focusSignIn } from "../../src/features/keyboard";
import { els, state } from "../../src/core/state";
import { host, installFakeService, lastCall, recentEntry, resetPage, sent, settle, statusBody } from "./pageFixture";

vi.mock("../../src/core/host", async () => (await import("./pageFixture")).hostMock);
vi.mock("../../src/features/agent/panel", async () => (await import("./pageFixture")).agentMock);
vi.mock("../../src/features/update", async (original) =>
  (await import("./pageFixture")).updateMock(await original<typeof import("../../src/features/update")>()),
);

const running = { active_entry: { id: 9, company_name: "Béta Bt.", task_name: "Bérszámfejtés", elapsed_seconds: 75 } };

const occasional = { company_group: "occasional", companies: [{ id: 20, company_name: "Horváth Pékség Bt." }] };

// Answers every status call, in the order sent, with the list of the group it asks for.
async function answerStatusCalls(): Promise<void> {
  for (let answered = 0; ; answered++) {
    await settle();
    const call = sent.filter((c) => c.endpoint === "status.php")[answered];
    if (!call) return;
    call.answer(200, statusBody(call.body.company_group === "occasional" ? occasional : {}));
  }
}

function continueButton(index = 0): HTMLButtonElement {
  return els.recentList.querySelectorAll<HTMLButtonElement>(".recent-continue")[index];
}

beforeEach(() => {
  vi.useFakeTimers();
  resetPage();
  installFakeService();
  host.reset();
  // Only this test's page hears the tray.
  for (const name of ["tray.stop", "tray.open"]) host.listeners.delete(name);
  wireEvents();
  state.settings.token = "tok";
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("Folytatás", () => {
  it("with both names found starts at once with the row's company, task type and note", async () => {
    applyStatus(statusBody({ recent_entries: [recentEntry(1, { company_name: "Gamma Zrt.", task_name: "Bérszámfejtés", note: "tovább" })] }));
    expect(continueButton().textContent).toBe("Folytatás");
    continueButton().click();
    await settle();
    const { company_id, task_type_id, note } = lastCall("start.php").body;
    expect({ company_id, task_type_id, note }).toEqual({ company_id: 3, task_type_id: 11, note: "tovább" });
    lastCall("start.php").answer(200, statusBody({ ...running, recent_entries: [recentEntry(1)] }));
    await settle();
    expect(els.messageBox.textContent).toBe("Az időmérés elindult.");
    // While one runs, no row can start another.
    expect(continueButton().disabled).toBe(true);
  });

  it.each([
    {
      name: "the company missing",
      row: { company_name: "Régi Kft.", task_name: "Bérszámfejtés" },
      filled: { task: "11" },
      text: "Nem indult el: a(z) „Régi Kft.” cég nincs a mostani listában. Válaszd ki, majd indítsd.",
    },
    {
      name: "the task type missing",
      row: { company_name: "Béta Bt.", task_name: "Tanácsadás" },
      filled: { company: "2" },
      text: "Nem indult el: a(z) „Tanácsadás” feladattípus nincs a mostani listában. Válaszd ki, majd indítsd.",
    },
    {
      name: "both missing",
      row: { company_name: "Régi Kft.", task_name: "Tanácsadás" },
      filled: {},
      text: "Nem indult el: a(z) „Régi Kft.” cég és a(z) „Tanácsadás” feladattípus nincsenek a mostani listában. Válaszd ki, majd indítsd.",
    },
  ])("with $name fills in what was found, says so and sends nothing", async ({ row, filled, text }) => {
    applyStatus(statusBody({ recent_entries: [recentEntry(1, { ...row, note: "jegyzet" })] }));
    // What the form showed before stays where nothing was found.
    els.companySelect.value = "1";
    els.taskSelect.value = "10";
    continueButton().click();
    await answerStatusCalls();
    expect(sent.map((c) => c.endpoint)).not.toContain("start.php");
    expect(els.companySelect.value).toBe(filled.company ?? "1");
    expect(els.taskSelect.value).toBe(filled.task ?? "10");
    expect(els.noteInput.value).toBe("jegyzet");
    expect(els.messageBox.textContent).toBe(text);
  });

  it.each([
    { name: "the row names its group", extra: { company_group: "occasional" } },
    { name: "only the name is known", extra: {} },
  ])("an \"Eseti\" row while \"Normál\" is chosen switches the group and starts: $name", async ({ extra }) => {
    applyStatus(statusBody({ recent_entries: [recentEntry(1, { company_name: "Horváth Pékség Bt.", ...extra })] }));
    continueButton().click();
    await answerStatusCalls();
    expect(state.companyGroup).toBe("occasional");
    expect(lastCall("start.php").body).toMatchObject({ company_id: 20, task_type_id: 10, company_group: "occasional" });
  });

  it("matches the company by id where the row gives it, even beside a namesake", async () => {
    const twins = { companies: [{ id: 1, company_name: "Alfa Kft." }, { id: 4, company_name: "Alfa Kft." }] };
    applyStatus(statusBody({ ...twins, recent_entries: [recentEntry(1, { company_id: 4, task_type_id: 11 })] }));
    continueButton().click();
    await settle();
    expect(lastCall("start.php").body).toMatchObject({ company_id: 4, task_type_id: 11 });
  });

  it("with only a name that fits two companies, fills the form and lets the user choose", async () => {
    const twins = { companies: [{ id: 1, company_name: "Alfa Kft." }, { id: 4, company_name: "Alfa Kft." }] };
    applyStatus(statusBody({ ...twins, recent_entries: [recentEntry(1)] }));
    continueButton().click();
    await settle();
    expect(sent.map((c) => c.endpoint)).not.toContain("start.php");
    expect(els.taskSelect.value).toBe("10");
    expect(els.noteInput.value).toBe("jegyzet 1");
    expect(els.messageBox.textContent).toBe("Nem indult el: több „Alfa Kft.” nevű cég is van. Válaszd ki, melyiket, majd indítsd.");
    expect(document.activeElement).toBe(els.companySelect);
  });

  it("keeps a note the user has just typed", async () => {
    applyStatus(statusBody({ recent_entries: [recentEntry(1)] }));
    els.noteInput.value = "új jegyzet";
    continueButton().click();
    await settle();
    expect(lastCall("start.php").body.note).toBe("új jegyzet");
  });

  it("a redraw of the same rows keeps one button per row, and a click on it does not select the row", () => {
    const body = statusBody({ recent_entries: [recentEntry(1), recentEntry(2)] });
    applyStatus(body);
    applyStatus(body);
    expect(els.recentList.querySelectorAll(".recent-continue").length).toBe(2);
    continueButton(1).click();
    expect(els.editEntryId.value).toBe("");
  });
});

describe("the tray", () => {
  it("is told the state, and only when it changes", () => {
    host.on("set_tray_state", () => null);
    applyStatus(statusBody(running));
    applyStatus(statusBody(running));
    applyStatus(statusBody());
    const told = host.calls.filter((c) => c.command === "set_tray_state").map((c) => c.args);
    expect(told).toEqual([
      { running: true, company: "Béta Bt.", elapsedSeconds: 75 },
      { running: false, company: "", elapsedSeconds: 0 },
    ]);
  });

  it("a state the host did not take is sent again with the next report", async () => {
    let fails = true;
    host.on("set_tray_state", () => {
      if (fails) throw new Error("nincs tálca");
      return null;
    });
    applyStatus(statusBody(running));
    await settle();
    fails = false;
    applyStatus(statusBody(running));
    await settle();
    applyStatus(statusBody(running));
    await settle();
    expect(host.calls.filter((c) => c.command === "set_tray_state")).toHaveLength(2);
  });

  it("its Stop runs the page's stop, and a second one meanwhile is refused by the lock", async () => {
    applyStatus(statusBody(running));
    host.emit("tray.stop");
    host.emit("tray.stop");
    await settle();
    expect(sent.filter((c) => c.endpoint === "stop.php").length).toBe(1);
    expect(els.messageBox.textContent).toBe("Egy másik időmérő művelet még folyamatban van.");
    lastCall("stop.php").answer(200, statusBody());
    await settle();
    expect(els.messageBox.textContent).toBe("Az időmérés leállt.");
  });

  it("its Open shows the window as the page does", async () => {
    host.on("show_main_window", () => null);
    host.emit("tray.open");
    await settle();
    expect(host.calls.find((c) => c.command === "show_main_window")?.args).toEqual({ alwaysOnTop: state.settings.always_on_top });
  });
});

describe("the keyboard", () => {
  it("Ctrl+Enter in the note starts; Enter alone is a new line", async () => {
    applyStatus(statusBody());
    els.noteInput.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }));
    await settle();
    expect(sent.map((c) => c.endpoint)).not.toContain("start.php");
    els.noteInput.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", ctrlKey: true, bubbles: true, cancelable: true }));
    await settle();
    expect(lastCall("start.php").body.company_id).toBe(2);
  });

  it("Escape leaves the Mini view, and does nothing in the full view", async () => {
    host.on("set_compact_mode", () => null);
    state.compactMode = true;
    document.body.classList.add("is-compact");
    document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    await settle();
    expect(state.compactMode).toBe(false);
    expect(host.calls.find((c) => c.command === "set_compact_mode")?.args.compact).toBe(false);
    host.calls.length = 0;
    document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    await settle();
    expect(host.commands()).not.toContain("set_compact_mode");
  });

  it("signed out, the e-mail field has the focus", () => {
    focusSignIn();
    expect(document.activeElement).toBe(els.emailInput);
  });
});
