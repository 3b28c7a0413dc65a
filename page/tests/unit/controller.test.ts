import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { apiRequest, SERVICE_TIME_LIMIT_MS, TIMED_OUT_TEXT, UNREACHABLE_TEXT } from "../../src/core/api";
import {
  applyStatus,
  entryOperations,
  refreshStatus,
  restoreSignIn,
  sendHeartbeat,
  showSignedOut,
  signIn,
  signOut,
  startTimers,
  startUp,
} from "../../src/controller";
import { createEntryActions } from "../../src/features/entries";
import { els, state } from "../../src/core/state";
import { escapeHtml, showMessage } from "../../src/core/ui";
import { hookLog, host, installFakeService, lastCall, resetPage, sent, settle, statusBody } from "./pageFixture";

vi.mock("../../src/core/host", async () => (await import("./pageFixture")).hostMock);

vi.mock("../../src/features/agent/panel", async () => (await import("./pageFixture")).agentMock);
vi.mock("../../src/features/update", async (original) =>
  (await import("./pageFixture")).updateMock(await original<typeof import("../../src/features/update")>()),
);

const { stopEntry } = createEntryActions(entryOperations);

function signedIn(extra: Record<string, unknown> = {}): void {
  state.settings.token = "tok";
  applyStatus(Object.assign(statusBody(extra), {}));
}

const running = { active_entry: { id: 5, company_name: "Alfa Kft.", task_name: "Könyvelés", elapsed_seconds: 10 } };

beforeEach(() => {
  vi.useFakeTimers();
  resetPage();
  installFakeService();
  host.reset();
  hookLog.length = 0;
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("answer ordering", () => {
  it("a refresh answered after a later call is not applied", async () => {
    signedIn();
    const refresh = refreshStatus(false);
    const heartbeat = apiRequest("heartbeat.php");
    sent[1].answer(200, statusBody(running));
    applyStatus(await heartbeat);
    sent[0].answer(200, statusBody());
    await refresh;
    expect(els.statusBadge.textContent).toBe("REC");
  });

  it("a refresh sent before a failed stop cannot repaint the view", async () => {
    signedIn(running);
    const refresh = refreshStatus(false);
    const stop = stopEntry();
    lastCall("stop.php").answer(500, { success: false, message: "Hiba a leállításkor." });
    await stop;
    lastCall("status.php").answer(200, statusBody());
    await refresh;
    expect(els.statusBadge.textContent).toBe("REC");
    expect(els.messageBox.textContent).toBe("Hiba a leállításkor.");
  });

  it("a stale failed refresh is silent and signs nobody out, even on 401", async () => {
    signedIn();
    const refresh = refreshStatus(true);
    const later = apiRequest("heartbeat.php");
    sent[1].answer(200, statusBody());
    applyStatus(await later);
    sent[0].answer(401, { success: false, message: "Lejárt." });
    await refresh;
    expect(state.settings.token).toBe("tok");
    expect(els.messageBox.className).toBe("message is-hidden");
    expect(els.timerPanel.classList.contains("is-hidden")).toBe(false);
  });

  it("a stale failed heartbeat is silent", async () => {
    signedIn(running);
    const heartbeat = sendHeartbeat();
    const later = apiRequest("status.php");
    lastCall("status.php").answer(200, statusBody(running));
    applyStatus(await later);
    lastCall("heartbeat.php").answer(500, { success: false, message: "Régi hiba." });
    await heartbeat;
    expect(els.messageBox.className).toBe("message is-hidden");
    expect(els.statusBadge.textContent).toBe("REC");
  });

  it("answers to calls made before a sign-out do not bring the timer view back", async () => {
    signedIn(running);
    const heartbeat = sendHeartbeat();
    const out = signOut();
    lastCall("logout.php").answer(200, { success: true });
    await out;
    lastCall("heartbeat.php").answer(200, statusBody(running));
    await heartbeat;
    expect(els.loginPanel.classList.contains("is-hidden")).toBe(false);
    expect(els.timerPanel.classList.contains("is-hidden")).toBe(true);
    expect(els.userLabel.textContent).toBe("Nincs bejelentkezve");
  });
});

describe("refresh and heartbeat failures", () => {
  it.each([
    { name: "minute refresh, 401", showError: false, status: 401, message: "Lejárt.", token: null, shown: null },
    { name: "user refresh, 401 with message", showError: true, status: 401, message: "Lejárt.", token: null, shown: "Lejárt." },
    { name: "user refresh, 401 without message", showError: true, status: 401, message: "", token: null, shown: "Szerverhiba (401)" },
    { name: "minute refresh, 500", showError: false, status: 500, message: "x", token: "tok", shown: null },
    { name: "user refresh, 500", showError: true, status: 500, message: "", token: "tok", shown: "Szerverhiba (500)" },
  ])("$name", async ({ showError, status, message, token, shown }) => {
    const saved: unknown[] = [];
    host.on("save_settings", (args) => void saved.push((args.settings as { token: unknown }).token));
    signedIn();
    const refresh = refreshStatus(showError);
    lastCall("status.php").answer(status, { success: false, message });
    await refresh;
    expect(state.settings.token).toBe(token);
    // The dropped token is gone from the settings file too, not only from the page.
    expect(saved).toEqual(token === null ? [null] : []);
    expect(els.loginPanel.classList.contains("is-hidden")).toBe(token !== null);
    if (shown === null) expect(els.messageBox.className).toBe("message is-hidden");
    else expect([els.messageBox.textContent, els.messageBox.className]).toEqual([shown, "message error"]);
  });

  it("a 401 heartbeat only shows the message", async () => {
    signedIn(running);
    const beat = sendHeartbeat();
    lastCall("heartbeat.php").answer(401, { success: false });
    await beat;
    expect(state.settings.token).toBe("tok");
    expect(els.messageBox.textContent).toBe("Szerverhiba (401)");
  });

  it("while signed out the refresh re-applies the signed-out view and sends nothing", async () => {
    await refreshStatus(false);
    await sendHeartbeat();
    expect(sent).toHaveLength(0);
    expect(els.statusBadge.textContent).toBe("Kijelentkezve");
  });

  it("the heartbeat and the refresh hold back while a change is under way", async () => {
    signedIn(running);
    state.mutationInFlight = true;
    await refreshStatus(true);
    await sendHeartbeat();
    expect(sent).toHaveLength(0);
  });
});

describe("timers", () => {
  const count = (endpoint: string) => () => sent.filter((call) => call.endpoint === endpoint).length;
  const logged = (entry: string) => () => hookLog.filter((line) => line === entry).length;
  // The clock is written only when its text changes, so a blanked clock shows whether a tick came.
  const ticks = () => (els.timerClock.textContent === "" ? 0 : 1);

  it.each([
    { name: "clock tick", period: 1000, fired: ticks },
    { name: "heartbeat", period: 30_000, fired: count("heartbeat.php") },
    { name: "refresh", period: 60_000, fired: count("status.php") },
    { name: "assistant", period: 120_000, fired: logged("agentTimerBody") },
    { name: "update check", period: 6 * 3600_000, fired: logged("checkForUpdate:false") },
  ])("$name fires every $period ms, once however often the timers are started", async ({ period, fired }) => {
    signedIn(running);
    startTimers();
    startTimers();
    els.timerClock.textContent = "";
    await vi.advanceTimersByTimeAsync(period - 1);
    expect(fired()).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(fired()).toBe(1);
  });

  it("start-up shows the window again 1.5 and 5 seconds after it", async () => {
    await startUp();
    const shows = () => host.commands().filter((command) => command === "show_main_window").length;
    const atStart = shows();
    const seen: number[] = [];
    for (const step of [1499, 1, 3499, 1]) {
      await vi.advanceTimersByTimeAsync(step);
      seen.push(shows() - atStart);
    }
    expect(seen).toEqual([0, 1, 1, 2]);
  });
});

describe("applyStatus", () => {
  it("shows service names literally in the active panel", () => {
    signedIn({ active_entry: { id: 1, company_name: `<b>&"x'`, task_name: "<img src=x onerror=alert(1)>", elapsed_seconds: 0 } });
    expect(els.activeMeta.querySelector("b")).toBeNull();
    expect(els.activeMeta.querySelector("img")).toBeNull();
    expect(els.activeMeta.textContent).toBe(`<b>&"x'<img src=x onerror=alert(1)>`);
    expect(els.activeMeta.querySelector("small")?.textContent).toBe("<img src=x onerror=alert(1)>");
  });

  it.each([
    { name: "not an object anywhere", extra: { user: "x", active_entry: [1], companies: "nope", task_types: 7, device: [], recent_entries: { a: 1 } }, label: "Bejelentkezve", badge: "Készenlét" },
    { name: "only an email", extra: { user: { email: "e@x.hu" } }, label: "e@x.hu", badge: "Készenlét" },
    { name: "a running entry with ids as text", extra: { active_entry: { id: "5", elapsed_seconds: "42" } }, label: "Teszt Elek", badge: "REC" },
  ])("survives odd answers: $name", ({ extra, label, badge }) => {
    signedIn(extra);
    expect(els.userLabel.textContent).toBe(label);
    expect(els.statusBadge.textContent).toBe(badge);
  });

  it("switches panels and badges with the running measurement", () => {
    signedIn(running);
    expect(els.statusBadge.className).toBe("status-pill recording");
    for (const el of [els.recPill, els.stopButton, els.editActiveWarning]) expect(el.classList.contains("is-hidden")).toBe(false);
    expect(els.startPanel.classList.contains("is-disabled")).toBe(true);
    signedIn();
    expect(els.statusBadge.className).toBe("status-pill ready");
    for (const el of [els.recPill, els.stopButton, els.editActiveWarning]) expect(el.classList.contains("is-hidden")).toBe(true);
    expect(els.activeMeta.textContent).toBe("Nincs futó mérés.");
    expect(hookLog).toContain("onTokenApplied");
  });

  it("takes the company group that the answer names", () => {
    signedIn({ company_group: "occasional" });
    expect(state.companyGroup).toBe("occasional");
    expect(els.companyGroupButtons.map((b) => b.getAttribute("aria-pressed"))).toEqual(["false", "true"]);
    signedIn({ company_group: "" });
    expect(state.companyGroup).toBe("occasional");
    signedIn({ company_group: "weird" });
    expect(state.companyGroup).toBe("regular");
  });
});

describe("message box", () => {
  it("a sticky message stays; a normal one after it hides five seconds later", () => {
    showMessage("Ragadós", "error", true);
    vi.advanceTimersByTime(10_000);
    expect(els.messageBox.className).toBe("message error");
    showMessage("Normál", "info");
    vi.advanceTimersByTime(4_999);
    expect(els.messageBox.className).toBe("message info");
    vi.advanceTimersByTime(1);
    expect(els.messageBox.className).toBe("message is-hidden");
    expect(els.messageBox.textContent).toBe("Normál");
  });

  it("a new message cancels the pending hide of the previous one", () => {
    showMessage("Első", "info");
    vi.advanceTimersByTime(4_000);
    showMessage("Második", "success");
    vi.advanceTimersByTime(4_000);
    expect(els.messageBox.className).toBe("message success");
  });

  it("puts text, never markup, into the box", () => {
    showMessage("<b>x</b>", "error");
    expect(els.messageBox.querySelector("b")).toBeNull();
    expect(els.messageBox.textContent).toBe("<b>x</b>");
  });
});

it.each([
  [null, ""],
  [undefined, ""],
  [42, "42"],
  [`<b>&"x'`, "&lt;b&gt;&amp;&quot;x&#039;"],
  ["&amp;", "&amp;amp;"],
])("escapeHtml(%s)", (input, output) => {
  expect(escapeHtml(input)).toBe(output);
});

describe("sign-in and sign-out", () => {
  it("a failed sign-in keeps the password and an older token", async () => {
    state.settings.token = "old";
    els.emailInput.value = "  a@b.hu ";
    els.passwordInput.value = " titok ";
    const call = signIn();
    await settle();
    const login = lastCall("login.php");
    expect(login.body).toMatchObject({ email: "a@b.hu", password: " titok ", company_group: "regular" });
    expect(login.headers.Authorization).toBeUndefined();
    expect(els.loginButton.textContent).toBe("Belépés...");
    login.answer(401, { success: false, message: "" });
    await call;
    expect(els.messageBox.textContent).toBe("Szerverhiba (401)");
    expect(els.passwordInput.value).toBe(" titok ");
    expect(state.settings.token).toBe("old");
    expect([els.loginButton.disabled, els.loginButton.textContent]).toEqual([false, "Belépés"]);
  });

  it("a successful sign-in stores the token, empties the password and greets", async () => {
    els.emailInput.value = "a@b.hu";
    els.passwordInput.value = "titok";
    const call = signIn();
    await settle();
    lastCall("login.php").answer(200, { ...statusBody(), token: "new" });
    await call;
    expect(state.settings.token).toBe("new");
    expect(els.passwordInput.value).toBe("");
    expect(els.messageBox.textContent).toBe("Sikeres belépés.");
    expect(els.timerPanel.classList.contains("is-hidden")).toBe(false);
  });

  it("signing out with the assistant on sends its off notice first and saves it off", async () => {
    const saved: unknown[] = [];
    host.on("save_settings", (args) => void saved.push(args.settings));
    host.on("set_compact_mode", () => null);
    signedIn();
    state.settings.agent_enabled = true;
    const out = signOut();
    await settle();
    expect(hookLog.filter((h) => h === "off")).toHaveLength(1);
    lastCall("logout.php").answer(500, { success: false });
    await out;
    expect(els.messageBox.textContent).toBe("Szerverhiba (500)");
    expect(saved.at(-1)).toMatchObject({ token: null, agent_enabled: false });
    expect(hookLog.at(-1)).toBe("reset");
  });
});

describe("start-up", () => {
  it("with a stored token and the service down: form, error, token kept, timer view after the first good refresh", async () => {
    host.on("load_settings", () => ({ token: "tok", device_uuid: "dev-1", autostart: false }));
    host.on("save_settings", () => null);
    host.on("autostart.is_enabled", () => false);
    const started = startUp();
    await settle();
    lastCall("app_start.php").fail("Failed to fetch");
    await settle();
    lastCall("status.php").fail("Failed to fetch");
    await started;
    expect(els.loginPanel.classList.contains("is-hidden")).toBe(false);
    expect(els.messageBox.textContent).toBe(
      UNREACHABLE_TEXT + " A mentett belépés megmarad, és a kapcsolat visszatértekor újra próbálkozunk.",
    );
    expect(els.statusBadge.textContent).toBe("Nincs kapcsolat");
    expect(state.settings.token).toBe("tok");
    expect(hookLog).toContain("checkForUpdate:true");

    await vi.advanceTimersByTimeAsync(60_000);
    lastCall("status.php").answer(200, statusBody());
    await settle();
    expect(els.timerPanel.classList.contains("is-hidden")).toBe(false);
  });

  it("waits only for the host replies it reads: the service is asked while the rest are unanswered, all sent in order", async () => {
    const unanswered = () => new Promise(() => {});
    for (const command of ["show_main_window", "set_always_on_top", "save_settings"]) host.on(command, unanswered);
    host.on("load_settings", () => ({ token: "tok", autostart: false }));
    host.on("needs_install", () => false);
    host.on("autostart.is_enabled", () => false);
    void startUp();
    await settle();
    expect(lastCall("app_start.php")).toBeDefined();
    expect(host.commands()).toEqual([
      "show_main_window",
      "load_settings",
      "save_settings",
      "set_always_on_top",
      "needs_install",
      "autostart.is_enabled",
      "save_settings",
      "show_main_window",
    ]);
    expect(host.calls[2].args.settings).toMatchObject({ token: "tok", device_uuid: expect.any(String) });
  });

  it("keeps the document out of layout until the first service call has left, then shows it", async () => {
    let answerSettings: (value: unknown) => void = () => {};
    host.on("load_settings", () => new Promise((resolve) => (answerSettings = resolve)));
    host.on("autostart.is_enabled", () => false);
    const fake = globalThis.fetch;
    const hiddenAtCall: boolean[] = [];
    vi.stubGlobal("fetch", (url: string, init: RequestInit) => {
      hiddenAtCall.push(document.body.classList.contains("is-starting"));
      return fake(url, init);
    });
    void startUp();
    await settle();
    expect(document.body.classList.contains("is-starting")).toBe(true);
    answerSettings({ token: "tok", device_uuid: "dev-1", autostart: false });
    await settle();
    expect(lastCall("app_start.php")).toBeDefined();
    expect(hiddenAtCall[0]).toBe(true);
    expect(document.body.classList.contains("is-starting")).toBe(false);
  });

  it("shows the document after a second even when the host does not answer", async () => {
    host.on("load_settings", () => new Promise(() => {}));
    void startUp();
    await vi.advanceTimersByTimeAsync(999);
    expect(document.body.classList.contains("is-starting")).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    expect(document.body.classList.contains("is-starting")).toBe(false);
  });

  it("a service that never answers holds start-up back only for the time limit", async () => {
    host.on("load_settings", () => ({ token: "tok", device_uuid: "dev-1", autostart: false }));
    host.on("save_settings", () => null);
    let over = false;
    void startUp().then(() => (over = true));
    await settle();
    expect(lastCall("app_start.php")).toBeDefined();
    await vi.advanceTimersByTimeAsync(SERVICE_TIME_LIMIT_MS);
    expect(els.messageBox.textContent).toBe(
      TIMED_OUT_TEXT + " A mentett belépés megmarad, és a kapcsolat visszatértekor újra próbálkozunk.",
    );
    await vi.advanceTimersByTimeAsync(SERVICE_TIME_LIMIT_MS);
    expect(over).toBe(true);
    expect(state.settings.token).toBe("tok");
    expect(state.refreshTimer).not.toBeNull();
  });

  it("needs_install shows the sticky hint and checks no update", async () => {
    host.on("needs_install", () => true);
    await startUp();
    expect(hookLog).not.toContain("checkForUpdate:true");
    expect(host.commands()).not.toContain("autostart.is_enabled");
    vi.advanceTimersByTime(10_000);
    expect(els.messageBox.className).toBe("message info");
    expect(els.messageBox.textContent).toContain("Alkalmazások mappába");
  });

  it("a 401 on the automatic sign-in drops the token silently", async () => {
    state.settings.token = "tok";
    const restore = restoreSignIn();
    await settle();
    lastCall("app_start.php").answer(401, { success: false, message: "Lejárt." });
    await restore;
    expect(state.settings.token).toBeNull();
    expect(els.messageBox.className).toBe("message is-hidden");
    expect(sent.map((c) => c.endpoint)).toEqual(["app_start.php"]);
  });

  it("the signed-out view leaves no earlier answer a chance", async () => {
    signedIn();
    const late = apiRequest("status.php");
    showSignedOut();
    sent[0].answer(200, statusBody(running));
    expect(applyStatus(await late)).toBe(false);
  });
});
