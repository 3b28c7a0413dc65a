import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { applyStatus, refreshStatus, startUp } from "../../src/controller";
import { DEFAULT_API_BASE_URL, defaultDeviceName } from "../../src/core/defaults";
import {
  loadSettings,
  normalizeBaseUrl,
  normalizeSettings,
  refreshMiniPanel,
  saveSettings,
  createSettingsActions,
  setCompactView,
  switchAutostart,
  syncAutostart,
} from "../../src/features/settings";
import { els, state } from "../../src/core/state";
import { host, installFakeService, resetPage, sent, settle, statusBody } from "./pageFixture";

vi.mock("../../src/core/host", async () => (await import("./pageFixture")).hostMock);
vi.mock("../../src/features/agent/panel", async () => (await import("./pageFixture")).agentMock);
vi.mock("../../src/features/update", async (original) =>
  (await import("./pageFixture")).updateMock(await original<typeof import("../../src/features/update")>()),
);

const { saveSettingsForm } = createSettingsActions({ refreshStatus });

const FALLBACK_KEY = "taruss-timer-settings";

beforeEach(() => {
  vi.useFakeTimers();
  resetPage();
  installFakeService();
  host.reset();
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("normalizeBaseUrl", () => {
  it.each([
    ["  https://x.hu/api///  ", "https://x.hu/api"],
    ["https://x.hu/api", "https://x.hu/api"],
    ["", DEFAULT_API_BASE_URL],
    ["   ", DEFAULT_API_BASE_URL],
    ["///", DEFAULT_API_BASE_URL],
    [null, DEFAULT_API_BASE_URL],
    [undefined, DEFAULT_API_BASE_URL],
    ["nem url", "nem url"],
  ])("%j → %s", (input, output) => expect(normalizeBaseUrl(input)).toBe(output));
});

describe("normalizeSettings", () => {
  it.each([
    { name: "nothing", input: undefined, expected: { token: null, device_uuid: null, always_on_top: true, autostart: true, agent_enabled: false } },
    { name: "a list", input: [1, 2], expected: { token: null, always_on_top: true } },
    { name: "empty texts", input: { token: "", device_uuid: "" }, expected: { token: null, device_uuid: null } },
    { name: "truthiness", input: { always_on_top: 0, autostart: "", agent_enabled: "igen" }, expected: { always_on_top: false, autostart: false, agent_enabled: true } },
    { name: "a name of blanks", input: { device_name: "   " }, expected: { device_name: "" } },
    { name: "a padded name", input: { device_name: "  Gép  " }, expected: { device_name: "Gép" } },
    { name: "unknown fields", input: { future_field: { a: 1 } }, expected: { future_field: { a: 1 } } },
  ])("$name", ({ input, expected }) => {
    expect(normalizeSettings(input)).toMatchObject(expected);
  });

  it.each([
    ["Mozilla/5.0 (X11; Linux x86_64)", "Linux kliens"],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)", "Mac kliens"],
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "Windows kliens"],
  ])("default device name for %s", (agent, name) => {
    vi.stubGlobal("navigator", { userAgent: agent });
    expect(normalizeSettings({}).device_name).toBe(name);
  });
});

describe("loading and saving without the host", () => {
  it("start-up with no host and no entry: defaults, a device id, the record without token in the entry", async () => {
    await startUp();
    expect(state.settings.api_base_url).toBe(DEFAULT_API_BASE_URL);
    expect(state.settings.device_uuid).toMatch(/^[0-9a-f-]{36}$/);
    const stored = JSON.parse(localStorage.getItem(FALLBACK_KEY) ?? "null");
    expect(stored.device_uuid).toBe(state.settings.device_uuid);
    expect(stored).not.toHaveProperty("token");
    expect(els.appVersion.textContent).toMatch(/^Verzió: /);
    expect(els.loginPanel.classList.contains("is-hidden")).toBe(false);
  });

  it.each([
    { name: "a good entry", entry: JSON.stringify({ api_base_url: "http://a/", token: "tok" }), token: "tok" },
    { name: "broken JSON", entry: "{nem json", token: null },
    { name: "no entry", entry: null, token: null },
  ])("load falls back to the browser entry: $name", async ({ entry, token }) => {
    if (entry !== null) localStorage.setItem(FALLBACK_KEY, entry);
    expect(normalizeSettings(await loadSettings()).token).toBe(token);
  });

  it("a token held in the page never lands in the entry", async () => {
    state.settings.token = "titkos";
    await saveSettings();
    expect(localStorage.getItem(FALLBACK_KEY)).not.toContain("titkos");
  });

  it("a working host is used and the entry stays untouched", async () => {
    let saved: unknown = null;
    host.on("save_settings", (args) => void (saved = args.settings));
    state.settings.token = "titkos";
    await saveSettings();
    expect(saved).toMatchObject({ token: "titkos" });
    expect(localStorage.getItem(FALLBACK_KEY)).toBeNull();
  });
});

describe("settings panel", () => {
  it("saving while signed out shows the success message and calls no service", async () => {
    els.apiBaseInput.value = "  http://uj.hu/api/// ";
    els.deviceNameInput.value = "   ";
    els.alwaysOnTopInput.checked = false;
    els.autostartInput.checked = true;
    await saveSettingsForm();
    expect(state.settings).toMatchObject({ api_base_url: "http://uj.hu/api", device_name: defaultDeviceName(), always_on_top: false });
    expect(els.apiBaseInput.value).toContain("http://uj.hu/api///");
    expect(els.messageBox.textContent).toBe("Beállítások mentve.");
    expect(sent).toHaveLength(0);
    expect(host.commands()).not.toContain("autostart.enable");
  });

  it("saving while signed in refreshes at the new address", async () => {
    state.settings.token = "tok";
    els.apiBaseInput.value = "http://uj.hu/api";
    void saveSettingsForm();
    await settle();
    expect(sent.map((c) => c.url)).toEqual(["http://uj.hu/api/status.php"]);
  });
});

describe("start at log-on", () => {
  it.each([
    { name: "record on, system off: switched on", stored: true, system: false, enable: true, result: true },
    { name: "record off, system on: adopted", stored: false, system: true, enable: false, result: true },
    { name: "both off", stored: false, system: false, enable: false, result: false },
    { name: "both on", stored: true, system: true, enable: false, result: true },
  ])("$name", async ({ stored, system, enable, result }) => {
    let saved: Record<string, unknown> | null = null;
    host.on("autostart.is_enabled", () => system);
    host.on("autostart.enable", () => null);
    host.on("save_settings", (args) => void (saved = args.settings as Record<string, unknown>));
    state.settings.autostart = stored;
    await syncAutostart();
    expect(host.commands().includes("autostart.enable")).toBe(enable);
    expect(state.settings.autostart).toBe(result);
    expect(els.autostartInput.checked).toBe(result);
    expect(saved).toMatchObject({ autostart: result });
  });

  it("a failing query keeps the record, saves nothing and says nothing", async () => {
    state.settings.autostart = false;
    els.autostartInput.checked = true;
    await syncAutostart();
    expect(els.autostartInput.checked).toBe(false);
    expect(host.commands()).not.toContain("save_settings");
    expect(els.messageBox.className).toBe("message is-hidden");
  });

  it.each([
    { on: true, command: "autostart.enable", text: "Automatikus indítás bekapcsolva." },
    { on: false, command: "autostart.disable", text: "Automatikus indítás kikapcsolva." },
  ])("switching to $on works through $command", async ({ on, command, text }) => {
    host.on(command, () => null);
    host.on("save_settings", () => null);
    state.settings.autostart = !on;
    await switchAutostart(on);
    expect(state.settings.autostart).toBe(on);
    expect(els.messageBox.textContent).toBe(text);
  });

  it("a failing switch snaps the box back and shows the error", async () => {
    state.settings.autostart = true;
    els.autostartInput.checked = false;
    await switchAutostart(false);
    expect(els.autostartInput.checked).toBe(true);
    expect(state.settings.autostart).toBe(true);
    expect(els.messageBox.className).toBe("message error");
    expect(els.messageBox.textContent).not.toBe("");
  });
});

describe("Mini view", () => {
  it("outside the host it still switches and shows the error", async () => {
    await setCompactView(true, true);
    expect(document.body.classList.contains("is-compact")).toBe(true);
    expect(els.miniPanel.classList.contains("is-hidden")).toBe(false);
    expect([els.compactToggleButton.textContent, els.compactToggleButton.getAttribute("aria-pressed")]).toEqual(["Teljes", "true"]);
    expect(els.messageBox.className).toBe("message error");
    expect(host.calls.at(-1)).toEqual({ command: "set_compact_mode", args: { compact: true, alwaysOnTop: true } });

    await setCompactView(false, false);
    expect(document.body.classList.contains("is-compact")).toBe(false);
    expect(els.miniPanel.classList.contains("is-hidden")).toBe(true);
    expect(els.compactToggleButton.textContent).toBe("Mini");
  });

  it.each([
    { name: "signed out", token: null, active: null, text: "Kijelentkezve", recording: false },
    { name: "signed in, idle", token: "tok", active: null, text: "Nem mér", recording: false },
    { name: "measuring", token: "tok", active: { id: 1, elapsed_seconds: 65 }, text: "Mérés fut", recording: true },
  ])("panel state: $name", ({ token, active, text, recording }) => {
    state.settings.token = token;
    if (token) applyStatus(statusBody({ active_entry: active }));
    refreshMiniPanel();
    expect(els.miniStatusText.textContent).toBe(text);
    expect(els.miniPanel.classList.contains("is-recording")).toBe(recording);
    expect(els.miniStateDot.classList.contains("is-recording")).toBe(recording);
    expect(els.miniStopButton.disabled).toBe(!recording);
    expect(els.miniTimerClock.textContent).toBe(recording ? "0:01:05" : "0:00:00");
  });
});
