// The page's side of the settings record and of the window: loading and saving
// through the host (browser storage when the host cannot be reached), the
// settings panel, the Mini view, always-on-top and start at log-on.
import { APP_VERSION, DEFAULT_API_BASE_URL, defaultDeviceName, defaultSettings, type DesktopSettings } from "../core/defaults";
import { invoke } from "../core/host";
import { els, state } from "../core/state";
import { retireMessagesOfView, setTextIfChanged, showMessage } from "../core/ui";

const FALLBACK_KEY = "taruss-timer-settings";

export function normalizeBaseUrl(value: unknown): string {
  if (value === null || value === undefined || value === "") return DEFAULT_API_BASE_URL;
  const text = String(value).trim().replace(/\/+$/, "");
  return text === "" ? DEFAULT_API_BASE_URL : text;
}

export function normalizeSettings(record?: unknown): DesktopSettings {
  const source = record !== null && typeof record === "object" && !Array.isArray(record) ? record : {};
  const settings: DesktopSettings = { ...defaultSettings(), ...(source as Partial<DesktopSettings>) };
  settings.api_base_url = normalizeBaseUrl(settings.api_base_url);
  settings.token = settings.token ? String(settings.token) : null;
  settings.device_uuid = settings.device_uuid ? String(settings.device_uuid) : null;
  const name = settings.device_name;
  settings.device_name = (name === null || name === undefined || name === "" ? defaultDeviceName() : String(name)).trim();
  settings.always_on_top = Boolean(settings.always_on_top);
  settings.autostart = Boolean(settings.autostart);
  settings.agent_enabled = Boolean(settings.agent_enabled);
  return settings;
}

export async function loadSettings(): Promise<unknown> {
  try {
    return await invoke("load_settings");
  } catch {
    try {
      const text = localStorage.getItem(FALLBACK_KEY);
      if (text !== null) return JSON.parse(text);
    } catch {
      // An unreadable entry is as good as none.
    }
    return defaultSettings();
  }
}

export async function saveSettings(): Promise<void> {
  state.settings = normalizeSettings(state.settings);
  try {
    await invoke("save_settings", { settings: state.settings });
  } catch {
    // The browser entry never holds the token: it is readable by anything in this origin's storage.
    const { token: _token, ...withoutToken } = state.settings;
    try {
      localStorage.setItem(FALLBACK_KEY, JSON.stringify(withoutToken));
    } catch {
      // Storage full or unavailable: the settings live on in the page state.
    }
  }
}

export function makeDeviceId(): string {
  if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") return crypto.randomUUID();
  return "taruss-" + Date.now() + "-" + Math.random().toString(16).slice(2);
}

export function fillSettingsForm(): void {
  els.apiBaseInput.value = state.settings.api_base_url;
  els.deviceNameInput.value = state.settings.device_name;
  els.alwaysOnTopInput.checked = state.settings.always_on_top;
  els.autostartInput.checked = state.settings.autostart;
  els.appVersion.textContent = "Verzió: " + APP_VERSION;
}

// The name typed into the panel, or the default one when it is blank.
export function typedDeviceName(): string {
  return els.deviceNameInput.value.trim() || defaultDeviceName();
}

// What the page hands the settings panel: a fresh status after a change of address.
export interface SettingsOperations {
  refreshStatus(showError: boolean): Promise<void>;
}

export function createSettingsActions(ops: SettingsOperations): { saveSettingsForm(): Promise<void> } {
  async function saveSettingsForm(): Promise<void> {
    state.settings.api_base_url = normalizeBaseUrl(els.apiBaseInput.value);
    state.settings.device_name = typedDeviceName();
    state.settings.always_on_top = els.alwaysOnTopInput.checked;
    state.settings.autostart = els.autostartInput.checked;
    await saveSettings();
    await applyAlwaysOnTop(state.settings.always_on_top, false);
    showMessage("Beállítások mentve.", "success");
    if (state.settings.token) await ops.refreshStatus(true);
  }

  return { saveSettingsForm };
}

// The away time is kept by its own feature; the panel says what was kept.
export function sayAwayMinutesSaved(minutes: number): void {
  showMessage(
    minutes > 0
      ? "Távollét jelzése mentve: " + minutes + " perc tétlenség után."
      : "Távollét jelzése mentve: kikapcsolva.",
    "success",
  );
}

export async function changeAlwaysOnTop(): Promise<void> {
  state.settings.always_on_top = els.alwaysOnTopInput.checked;
  await saveSettings();
  await applyAlwaysOnTop(state.settings.always_on_top, true);
}

function onTopFlag(): boolean {
  return state.settings.always_on_top !== false;
}

export async function applyAlwaysOnTop(enabled: boolean, withMessage: boolean): Promise<void> {
  try {
    await invoke("set_always_on_top", { enabled });
    if (withMessage) {
      showMessage(enabled ? "Az ablak mindig legfelül marad." : "A mindig legfelül mód kikapcsolva.", "success");
    }
  } catch {
    if (withMessage) showMessage("A mindig legfelül mód csak az asztali alkalmazásban állítható be.", "error");
  }
}

export async function showMainWindow(): Promise<void> {
  try {
    await invoke("show_main_window", { alwaysOnTop: onTopFlag() });
  } catch {
    // Showing is best effort; outside the host there is no window to show.
  }
}

export async function setCompactView(compact: boolean, withMessage: boolean): Promise<void> {
  if (compact !== state.compactMode) retireMessagesOfView();
  state.compactMode = compact;
  document.body.classList.toggle("is-compact", compact);
  els.miniPanel.classList.toggle("is-hidden", !compact);
  els.compactToggleButton.textContent = compact ? "Teljes" : "Mini";
  els.compactToggleButton.setAttribute("aria-pressed", compact ? "true" : "false");
  refreshMiniPanel();
  // The button pressed has just been hidden: the keyboard goes on in the new view.
  if (withMessage) focusInView(compact);
  try {
    await invoke("set_compact_mode", { compact, alwaysOnTop: onTopFlag() });
  } catch {
    if (withMessage) {
      showMessage("A kis ablakméret csak a telepített asztali alkalmazásban érhető el.", "error");
    }
  }
}

function focusInView(compact: boolean): void {
  if (!compact) els.compactToggleButton.focus();
  else if (!els.miniStopButton.disabled) els.miniStopButton.focus();
  else els.expandButton.focus();
}

// Its clock is painted with the main one, by renderClock.
export function refreshMiniPanel(): void {
  const running = Boolean(state.status?.active_entry);
  const signedIn = Boolean(state.settings.token);
  els.miniPanel.classList.toggle("is-recording", running);
  els.miniStateDot.classList.toggle("is-recording", running);
  setTextIfChanged(els.miniStatusText, running ? "Mérés fut" : signedIn ? "Nem mér" : "Kijelentkezve");
  els.miniStopButton.disabled = !running;
}

export async function syncAutostart(): Promise<void> {
  try {
    const enabled = Boolean(await invoke("autostart.is_enabled"));
    let autostart = enabled;
    if (state.settings.autostart && !enabled) {
      await invoke("autostart.enable");
      autostart = true;
    }
    state.settings.autostart = autostart;
    els.autostartInput.checked = autostart;
    // Its reply is not read; the host saves before anything sent later.
    void saveSettings();
  } catch {
    els.autostartInput.checked = state.settings.autostart;
  }
}

export async function switchAutostart(on: boolean): Promise<void> {
  try {
    await invoke(on ? "autostart.enable" : "autostart.disable");
  } catch {
    els.autostartInput.checked = state.settings.autostart;
    showMessage("Az automatikus indítás csak a telepített asztali alkalmazásban állítható be.", "error");
    return;
  }
  state.settings.autostart = on;
  await saveSettings();
  showMessage(on ? "Automatikus indítás bekapcsolva." : "Automatikus indítás kikapcsolva.", "success");
}
