import { afterEach, describe, expect, it, vi } from "vitest";
import { deferred, host, loadPage, settleTasks, type Page } from "./pageFixture";

vi.mock("../../src/core/host", async () => (await import("./pageFixture")).hostMock);

const GENERIC_FAILURE =
  "Ez a lépés most nem sikerült. Próbáld újra; ha többször sem megy, szólj a Taruss ügyfélszolgálatnak.";

let page: Page | null = null;
afterEach(() => {
  page?.stop();
  page = null;
});

async function signedIn(options: Parameters<typeof loadPage>[0] = {}): Promise<Page> {
  page = await loadPage({ ...options, settings: { token: "tok-1", ...options.settings } });
  await page.start();
  return page;
}

function panelLook(p: Page) {
  const { els } = p;
  return {
    badge: els.agentBadge.textContent,
    badgeClass: els.agentBadge.className,
    sentence: els.agentText.textContent,
    fix: p.shown(els.agentFixButton) ? els.agentFixButton.textContent : null,
    cancel: p.shown(els.agentCancelButton),
    check: p.shown(els.agentCheckButton),
    toggle: els.agentToggleButton.textContent + (els.agentToggleButton.disabled ? " (tiltva)" : ""),
  };
}

describe("assistant panel look", () => {
  it.each([true, false])("stays hidden while the service does not offer it (switch on: %s)", async (on) => {
    const p = await signedIn({ agentAvailable: false, settings: { agent_enabled: on } });
    expect(p.agentPolls("info")).toHaveLength(1);
    expect(p.shown(p.els.agentPanel)).toBe(false);
  });

  const quiet = { busy: "", error: "", offline: false };
  it.each([
    {
      name: "working",
      on: true,
      view: { ...quiet, busy: "fut" },
      look: {
        badge: "Dolgozik",
        badgeClass: "status-pill recording",
        sentence: "A Claude most dolgozik a feladataidon. Az eredményt az Iroda oldalon látod. Addig ne lépj ki az appból.",
        fix: null, cancel: false, check: false, toggle: "Kikapcsolás",
      },
    },
    {
      name: "checking, with a step missing from before",
      on: true,
      view: { ...quiet, busy: "ellenorzes", error: "claude" },
      look: {
        badge: "Ellenőrzés",
        badgeClass: "status-pill",
        sentence: "Megnézem, minden megvan-e a gépen. Ez fél percig is eltarthat.",
        fix: null, cancel: false, check: false, toggle: "Kikapcsolás (tiltva)",
      },
    },
    {
      name: "a setup step running",
      on: true,
      view: { ...quiet, busy: "claude", error: "claude" },
      look: {
        badge: "Beállítás",
        badgeClass: "status-pill warning",
        sentence: "A Claude telepítése folyamatban van. Néhány percig is eltarthat, hagyd nyitva az appot.",
        fix: null, cancel: true, check: false, toggle: "Kikapcsolás (tiltva)",
      },
    },
    {
      name: "a step missing, also offline",
      on: true,
      view: { ...quiet, error: "belepes", offline: true },
      look: {
        badge: "Egy lépés hiányzik",
        badgeClass: "status-pill warning",
        sentence: "Lépj be a Claude-ba a saját előfizetéseddel. A gombra megnyílik a böngésző, ott kell jóváhagynod.",
        fix: "Belépés a Claude-ba", cancel: false, check: true, toggle: "Kikapcsolás",
      },
    },
    {
      name: "the connection step missing",
      on: true,
      view: { ...quiet, error: "kapcsolat" },
      look: {
        badge: "Egy lépés hiányzik",
        badgeClass: "status-pill warning",
        sentence:
          "Engedélyezd, hogy a Claude elérje a Tarusst. A gombra megnyílik a böngésző, ott lépj be a Tarussba, és engedélyezd a hozzáférést.",
        fix: "Összekötés a Taruss-szal", cancel: false, check: true, toggle: "Kikapcsolás",
      },
    },
    {
      name: "offline, after a failed run",
      on: true,
      view: { ...quiet, error: "futas", offline: true },
      look: {
        badge: "Nincs kapcsolat",
        badgeClass: "status-pill warning",
        sentence: "Az app most nem éri el a Tarusst. Magától újra próbálja.",
        fix: null, cancel: false, check: false, toggle: "Kikapcsolás",
      },
    },
    {
      name: "a failed run",
      on: true,
      view: { ...quiet, error: "futas" },
      look: {
        badge: "Figyelmet kér",
        badgeClass: "status-pill warning",
        sentence:
          "A Claude legutóbb hibával állt le. Lehet, hogy elfogyott a Claude-kereted. Az app később újra próbálja, összesen négyszer.",
        fix: null, cancel: false, check: false, toggle: "Kikapcsolás",
      },
    },
    {
      name: "a task left undone",
      on: true,
      view: { ...quiet, error: "maradt" },
      look: {
        badge: "Figyelmet kér",
        badgeClass: "status-pill warning",
        sentence: "A Claude legutóbb lefutott, de a feladatot nem vette fel. Az app később újra próbálja, összesen négyszer.",
        fix: null, cancel: false, check: false, toggle: "Kikapcsolás",
      },
    },
    {
      name: "on and quiet",
      on: true,
      view: quiet,
      look: {
        badge: "Bekapcsolva",
        badgeClass: "status-pill ready",
        sentence:
          "Az app kétpercenként megnézi, adtál-e feladatot az Iroda oldalon. Ha igen, elindítja a Claude-ot. Ez a gép legyen bekapcsolva, és az app fusson.",
        fix: null, cancel: false, check: false, toggle: "Kikapcsolás",
      },
    },
    {
      name: "switched off during a run",
      on: false,
      view: { ...quiet, busy: "fut" },
      look: {
        badge: "Kikapcsolva",
        badgeClass: "status-pill",
        sentence: "Kikapcsoltad. A Claude még befejezi, amit elkezdett, utána újat nem indít.",
        fix: null, cancel: false, check: false, toggle: "Bekapcsolás",
      },
    },
    {
      name: "off with a step missing",
      on: false,
      view: { ...quiet, error: "claude" },
      look: {
        badge: "Kikapcsolva",
        badgeClass: "status-pill",
        sentence:
          "Ha bekapcsolod, az Iroda oldalon kiadott feladatokat a saját Claude-od ezen a gépen magától elvégzi.",
        fix: null, cancel: false, check: false, toggle: "Bekapcsolás",
      },
    },
    {
      name: "off while a setup step runs",
      on: false,
      view: { ...quiet, busy: "kapcsolat" },
      look: {
        badge: "Kikapcsolva",
        badgeClass: "status-pill",
        sentence:
          "Ha bekapcsolod, az Iroda oldalon kiadott feladatokat a saját Claude-od ezen a gépen magától elvégzi.",
        fix: null, cancel: true, check: false, toggle: "Bekapcsolás (tiltva)",
      },
    },
  ])("$name", async ({ on, view, look }) => {
    const p = await signedIn({ settings: { agent_enabled: false } });
    p.state.settings.agent_enabled = on;
    Object.assign(p.panel.agentScheduler.view, view);
    p.panel.renderAgentPanel();
    expect(p.shown(p.els.agentPanel)).toBe(true);
    expect(panelLook(p)).toEqual(look);
  });
});

describe("assistant panel actions", () => {
  it("shows the missing step after switching on, and the generic message when a step fails", async () => {
    const p = await signedIn({ readiness: "claude", items: ["feladat:1"] });
    p.els.agentToggleButton.click();
    await settleTasks();
    expect(p.stored().agent_enabled).toBe(true);
    expect(panelLook(p)).toMatchObject({ badge: "Egy lépés hiányzik", fix: "Claude telepítése", check: true });

    host.on("agent_fix", () => {
      throw new Error("A telepítő nem indult el.");
    });
    const console = vi.spyOn(globalThis.console, "error").mockImplementation(() => undefined);
    p.els.agentFixButton.click();
    await settleTasks();
    expect(p.els.messageBox.textContent).toBe(GENERIC_FAILURE);
    expect(console).toHaveBeenCalled();
    console.mockRestore();
  });

  it("during a setup step disables the switch and offers cancel; cancelling shows no error", async () => {
    const p = await signedIn({ readiness: "claude", items: ["feladat:1"], settings: { agent_enabled: true } });
    expect(panelLook(p).fix).toBe("Claude telepítése");

    const step = deferred();
    host.on("agent_fix", () => step.promise);
    host.on("agent_cancel", () => {
      step.reject(new Error("Megszakítva."));
      return null;
    });
    p.els.agentFixButton.click();
    await settleTasks();
    expect(panelLook(p)).toMatchObject({ badge: "Beállítás", cancel: true, toggle: "Kikapcsolás (tiltva)" });

    p.els.agentCancelButton.click();
    await settleTasks();
    expect(p.hostCalls("agent_cancel")).toHaveLength(1);
    expect(p.els.messageBox.textContent).not.toBe(GENERIC_FAILURE);
    expect(panelLook(p)).toMatchObject({ badge: "Egy lépés hiányzik", fix: "Claude telepítése", cancel: false });
  });

  it("shows the last run after a run and hides it after sign-out, telling the service off first", async () => {
    const text = "Elkészült 2 feladat.\nA részletek az Iroda oldalon.";
    const p = await signedIn({ items: ["feladat:1"], settings: { agent_enabled: true }, run: () => ({ ok: true, text }) });
    expect(p.hostCalls("agent_run")).toHaveLength(1);
    expect(p.shown(p.els.agentLast)).toBe(true);
    expect(p.els.agentLastText.textContent).toBe(text);
    expect(p.els.agentLastTitle.textContent).toMatch(/^Legutóbbi futás: \d{4}\. \d{2}\. \d{2}\. \d{1,2}:\d{2}$/);

    p.els.logoutButton.click();
    await settleTasks();
    const endpoints = p.service.calls.map((c) => (c.endpoint === "agent_poll.php" ? c.body.action : c.endpoint));
    expect(endpoints.slice(-2)).toEqual(["off", "logout.php"]);
    expect(p.stored().agent_enabled).toBe(false);
    expect(p.shown(p.els.agentLast)).toBe(false);
    expect(p.shown(p.els.agentPanel)).toBe(false);
  });

  it("wakes the assistant once per token: not again for the same token, again after signing out and in", async () => {
    const p = await signedIn({ settings: { agent_enabled: true } });
    const wakes = () => ({ info: p.agentPolls("info").length, checks: p.hostCalls("agent_check").length });
    expect(wakes()).toEqual({ info: 1, checks: 1 });

    await p.controller.refreshStatus(false);
    await settleTasks();
    expect(wakes()).toEqual({ info: 1, checks: 1 });

    p.els.logoutButton.click();
    await settleTasks();
    p.state.settings.agent_enabled = true;
    p.els.emailInput.value = "elek@example.test";
    p.els.passwordInput.value = "titok";
    p.els.loginForm.dispatchEvent(new Event("submit", { cancelable: true }));
    await settleTasks();
    expect(p.state.settings.token).toBe("tok-1");
    expect(wakes()).toEqual({ info: 2, checks: 2 });
  });

  it("the assistant timer asks whether it is offered while it is not, then ticks", async () => {
    const p = await signedIn({ agentAvailable: false, settings: { agent_enabled: true }, items: ["feladat:1"] });
    p.service.agentAvailable = true;
    await p.panel.agentTimerBody();
    await settleTasks();
    expect(p.agentPolls("info")).toHaveLength(2);
    expect(p.agentPolls("poll")[0].body).toMatchObject({ error: "", running: false });
    expect(p.hostCalls("agent_run")).toHaveLength(1);
  });
});
