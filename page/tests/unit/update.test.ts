import { afterEach, describe, expect, it, vi } from "vitest";
import { deferred, host, loadPage, settleTasks, type Page } from "./pageFixture";

vi.mock("../../src/core/host", async () => (await import("./pageFixture")).hostMock);

const OFFERED = { version: "0.3.0", date: "2026-12-01T10:00:00Z", body: "" };
const AVAILABLE_TEXT = "Elérhető az új verzió (0.3.0).";
const INSTALLING_TEXT = "Frissítés folyamatban, az app mindjárt újraindul…";
const FAILED_TEXT = "A frissítés nem sikerült. Próbáld újra.";
const RUNNING = { id: 9, company_name: "Első Kft.", task_name: "Könyvelés", elapsed_seconds: 120 };

let page: Page | null = null;
afterEach(() => {
  page?.stop();
  page = null;
});

async function started(options: Parameters<typeof loadPage>[0]): Promise<Page> {
  page = await loadPage({ offered: OFFERED, ...options });
  await page.start();
  return page;
}

function bar(p: Page) {
  return {
    shown: p.shown(p.els.updateBar),
    text: p.els.updateText.textContent,
    buttonEnabled: !p.els.updateButton.disabled,
  };
}

describe("update check at start-up", () => {
  it.each([
    { name: "signed out, not tried", options: {}, installs: true },
    { name: "signed in and idle, not tried", options: { settings: { token: "tok-1" } }, installs: true },
    { name: "signed out, this version tried before", options: { tried: "0.3.0" }, installs: false },
    { name: "signed out, an older version tried before", options: { tried: "0.2.9" }, installs: true },
    { name: "a measurement running", options: { settings: { token: "tok-1" }, activeEntry: RUNNING }, installs: false },
    { name: "signed in but no status yet", options: { settings: { token: "tok-1" }, serviceFails: true }, installs: false },
  ])("$name: installs by itself = $installs", async ({ options, installs }) => {
    const p = await started(options);
    expect(p.hostCalls("updater.check")).toHaveLength(1);
    if (installs) {
      expect(p.hostCalls("updater.download_and_install").map((c) => c.args)).toEqual([{ update: OFFERED }]);
      expect(p.hostCalls("restart_app")).toHaveLength(1);
      expect(localStorage.getItem("taruss-update-tried")).toBe(JSON.stringify("0.3.0"));
      expect(bar(p)).toEqual({ shown: true, text: INSTALLING_TEXT, buttonEnabled: false });
    } else {
      expect(p.hostCalls("updater.download_and_install")).toEqual([]);
      expect(bar(p)).toEqual({ shown: true, text: AVAILABLE_TEXT, buttonEnabled: true });
    }
  });

  it("with nothing offered leaves the bar hidden", async () => {
    const p = await started({ offered: null });
    expect(p.hostCalls("updater.check")).toHaveLength(1);
    expect(bar(p).shown).toBe(false);
  });

  it("never checks when the program must be installed first", async () => {
    const p = await started({ needsInstall: true });
    await p.update.checkForUpdate(false);
    await p.update.installUpdate();
    expect(p.hostCalls("updater.check")).toEqual([]);
    expect(p.hostCalls("updater.download_and_install")).toEqual([]);
  });
});

describe("update bar", () => {
  it("asks to stop the running measurement first, and installs on the click after Stop", async () => {
    const p = await started({ settings: { token: "tok-1" }, activeEntry: RUNNING });
    p.els.updateButton.click();
    await settleTasks();
    expect(p.els.messageBox.textContent).toBe("Előbb állítsd le a futó mérést, utána frissíts.");
    expect(p.hostCalls("updater.download_and_install")).toEqual([]);

    p.els.stopButton.click();
    await settleTasks();
    p.els.updateButton.click();
    await settleTasks();
    expect(p.hostCalls("updater.download_and_install")).toHaveLength(1);
  });

  it("asks to wait while the assistant works", async () => {
    const p = await started({ tried: "0.3.0" });
    p.panel.agentScheduler.view.busy = "fut";
    p.els.updateButton.click();
    await settleTasks();
    expect(p.els.messageBox.textContent).toBe("Várd meg, amíg a Claude végez, utána frissíts.");
    expect(p.hostCalls("updater.download_and_install")).toEqual([]);
  });

  it("the six-hourly check only shows the bar, even signed out and untried", async () => {
    const p = await started({ offered: null });
    host.on("updater.check", () => OFFERED);
    await p.update.checkForUpdate(false);
    expect(p.hostCalls("updater.download_and_install")).toEqual([]);
    expect(bar(p)).toEqual({ shown: true, text: AVAILABLE_TEXT, buttonEnabled: true });
  });

  it("shows the download's progress from the announced length", async () => {
    const install = deferred();
    const p = await loadPage({ offered: OFFERED });
    page = p;
    host.on("updater.download_and_install", () => install.promise);
    await p.start();
    for (const [payload, text] of [
      [{ downloaded: 0, total: 4000 }, INSTALLING_TEXT + " 0%"],
      [{ downloaded: 1000, total: 4000 }, INSTALLING_TEXT + " 25%"],
      [{ downloaded: 1500, total: null }, INSTALLING_TEXT + " 25%"],
      [{ downloaded: 4000, total: 4000 }, INSTALLING_TEXT + " 100%"],
    ] as const) {
      host.emit("updater.progress", payload);
      expect({ payload, text: p.els.updateText.textContent }).toEqual({ payload, text });
    }
    install.reject(new Error("Az aláírás nem érvényes."));
    await settleTasks();
    host.emit("updater.progress", { downloaded: 10, total: 100 });
    expect(p.els.updateText.textContent).toBe(FAILED_TEXT);
  });

  it.each(["updater.download_and_install", "restart_app"])(
    "a failure of %s shows the failure in the bar, re-enables the button, and the assistant ticks again",
    async (failing) => {
      const install = deferred();
      const p = await loadPage({ offered: OFFERED, tried: "0.3.0", settings: { token: "tok-1", agent_enabled: true } });
      page = p;
      host.on(failing, () => install.promise);
      await p.start();
      p.els.updateButton.click();
      await settleTasks();
      expect(bar(p)).toEqual({ shown: true, text: INSTALLING_TEXT, buttonEnabled: false });
      const polls = () => p.agentPolls("poll").length;
      const before = polls();
      await p.panel.agentTimerBody();
      expect(polls()).toBe(before);

      install.reject(new Error("A letöltés nem sikerült (404)."));
      await settleTasks();
      expect(bar(p)).toEqual({ shown: true, text: FAILED_TEXT, buttonEnabled: true });
      expect(p.els.messageBox.textContent).not.toContain("404");

      await p.panel.agentTimerBody();
      expect(polls()).toBe(before + 1);

      // The button retries with the same descriptor.
      host.on(failing, () => null);
      p.els.updateButton.click();
      await settleTasks();
      expect(p.hostCalls("updater.download_and_install").map((c) => c.args)).toEqual([
        { update: OFFERED },
        { update: OFFERED },
      ]);
    },
  );
});
