// Start-up, wiring, sign-in and sign-out, the refresh and the heartbeat, the
// five timers, and applyStatus, the one place where a status answer becomes the view.
import { apiRequest, type ApiResult } from "./core/api";
import {
  agentScheduler,
  agentTimerBody,
  cancelAgentStep,
  onTokenApplied,
  runAgentAction,
  toggleAgent,
} from "./features/agent/panel";
import { awayMinutes, createAwayWatch, setAwayMinutes } from "./features/away";
import { createConnectionWatch } from "./features/connection";
import { createContinue } from "./features/continueEntry";
import { APP_VERSION } from "./core/defaults";
import {
  clearEditSelection,
  createEntryActions,
  type EntryOperations,
  fillStartSelects,
  NOTHING_RUNS_TEXT,
  refreshCompanyGroupChips,
  renderClock,
  renderRecentEntries,
  resetActiveClock,
  syncActiveClock,
} from "./features/entries";
import { invoke } from "./core/host";
import { focusSignIn, wireKeyboard } from "./features/keyboard";
import { createPendingChanges, keptStopText } from "./features/pending";
import { pulsePaintsClock } from "./features/pulse";
import { onServiceReach } from "./core/reach";
import {
  applyAlwaysOnTop,
  changeAlwaysOnTop,
  createSettingsActions,
  fillSettingsForm,
  loadSettings,
  makeDeviceId,
  normalizeBaseUrl,
  normalizeSettings,
  refreshMiniPanel,
  saveSettings,
  sayAwayMinutesSaved,
  setCompactView,
  showMainWindow,
  switchAutostart,
  syncAutostart,
  typedDeviceName,
} from "./features/settings";
import { bindElements, els, state, type StatusResponse } from "./core/state";
import {
  announce,
  endErrorUntilApplied,
  errorSequence,
  errorStatus,
  errorText,
  escapeHtml,
  isStaleResponse,
  listOf,
  retireAllMessages,
  setButtonState,
  numberOr0,
  setTextIfChanged,
  showMessage,
  timeOfDay,
} from "./core/ui";
import { createReminders } from "./features/reminders";
import { agentInterval } from "./core/agentTiming";
import { connectTray, reportTrayState } from "./features/tray";
import { createUpdater, updateInterval } from "./features/update";
import { useHungarianNotices } from "./features/validation";

const TICK_MS = 1000;
const HEARTBEAT_MS = 30_000;
const REFRESH_MS = 60_000;
const SIGNED_OUT_TEXT = "Kijelentkezve";
const SIGN_IN_KEPT_TEXT = "A mentett belépés megmarad, és a kapcsolat visszatértekor újra próbálkozunk.";

// The features get from here what lies above them; none of them imports another.
const pending = createPendingChanges({ applyStatus });
export const entryOperations: EntryOperations = {
  applyStatus,
  refreshStatus,
  confirmStatus,
  refreshMiniPanel,
  offline: () => connection.offline(),
  keepStop(stop) {
    pending.keep({ kind: "stop", ...stop });
    if (state.status) drawStatus({ ...state.status });
    showMessage(keptStopText(stop.at), "info", true);
  },
  keepCorrection(correction) {
    pending.keep({ kind: "edit", entryId: correction.entry_id, minutes: correction.duration_minutes, note: correction.note });
  },
  hasKept: () => pending.list().length > 0,
  // Without a connection the new change is kept behind the others.
  sendKept: () => (connection.offline() ? Promise.resolve() : pending.flush()),
};
const { startEntry, stopEntry, saveEntryEdit, chooseCompanyGroup, switchCompanyGroup } = createEntryActions(entryOperations);
const { saveSettingsForm } = createSettingsActions({ refreshStatus });
const { checkForUpdate, installUpdate } = createUpdater({ agentBusy: () => agentScheduler.view.busy !== "" });
const { decorateRecentRows } = createContinue({ startEntry, switchCompanyGroup });
const connection = createConnectionWatch({
  refreshNow: async () => {
    if (state.settings.token) await refreshStatus(false);
  },
  restartHeartbeat,
});
// Any answer from the service means the connection is back: what was kept goes out.
onServiceReach((reached) => {
  if (reached) void pending.flush();
});
const away = createAwayWatch({ applyStatus, confirmStatus, refreshMiniPanel });
const reminders = createReminders({
  stop: stopEntry,
  showWindow: async () => {
    if (state.compactMode) await setCompactView(false, false);
    await showMainWindow();
  },
});

// The host runs the page's calls one at a time in the order they are sent, so
// a call whose reply nothing here reads (showing the window, pinning it,
// saving) is sent in its turn without waiting for its reply; start-up waits
// only where it reads one, and the service hears from the page that much
// sooner.
export async function startUp(): Promise<void> {
  // Shown in any case, should a host reply be slow to come.
  setTimeout(showPage, SHOW_PAGE_AT_LATEST_MS);
  bindElements();
  wireEvents();
  void showMainWindow();
  state.settings = normalizeSettings(await loadSettings());
  if (!state.settings.device_uuid) {
    state.settings.device_uuid = makeDeviceId();
    void saveSettings();
  }
  fillSettingsForm();
  els.awayMinutesSelect.value = String(awayMinutes());
  void applyAlwaysOnTop(state.settings.always_on_top, false);
  try {
    state.needsInstall = (await invoke("needs_install")) === true;
  } catch {
    state.needsInstall = false;
  }
  if (!state.needsInstall) await syncAutostart();
  // The document has stayed out of layout until now: its first layout and
  // paint, fonts and all, run while the service answers, not before the
  // question leaves.
  let signingIn: Promise<void> | undefined;
  if (state.settings.token) signingIn = restoreSignIn();
  else showSignedOut();
  showPage();
  await signingIn;
  focusSignIn();
  startTimers();
  if (state.needsInstall) {
    showMessage(
      "Húzd át az appot az Alkalmazások mappába, és onnan indítsd el. Így tud frissülni, és a gép indulásakor is elindulni.",
      "info",
      true,
    );
  } else {
    void checkForUpdate(true);
  }
  setTimeout(() => void showMainWindow(), 1500);
  setTimeout(() => void showMainWindow(), 5000);
  // Lets whoever drives the window (tests, automation) see that start-up is over.
  document.documentElement.dataset.page = "ready";
}

const SHOW_PAGE_AT_LATEST_MS = 1000;

function showPage(): void {
  document.body.classList.remove("is-starting");
}

function onSubmit(form: HTMLFormElement, handler: () => Promise<void>): void {
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    void handler();
  });
}

export function wireEvents(): void {
  onSubmit(els.loginForm, signIn);
  onSubmit(els.startForm, startEntry);
  onSubmit(els.editForm, saveEntryEdit);
  useHungarianNotices([els.loginForm, els.startForm, els.editForm]);
  els.stopButton.addEventListener("click", () => void stopEntry());
  els.miniStopButton.addEventListener("click", () => void stopEntry());
  els.compactToggleButton.addEventListener("click", () => void setCompactView(true, true));
  els.expandButton.addEventListener("click", () => void setCompactView(false, true));
  els.saveSettingsButton.addEventListener("click", () => void saveSettingsForm());
  els.logoutButton.addEventListener("click", () => void signOut());
  els.agentToggleButton.addEventListener("click", () => void toggleAgent(saveSettings));
  els.agentCheckButton.addEventListener("click", () => void runAgentAction(() => agentScheduler.verify()));
  els.agentFixButton.addEventListener(
    "click",
    () => void runAgentAction(() => agentScheduler.fix(agentScheduler.view.error)),
  );
  els.agentCancelButton.addEventListener("click", () => void cancelAgentStep());
  els.updateButton.addEventListener("click", () => void installUpdate());
  els.alwaysOnTopInput.addEventListener("change", () => void changeAlwaysOnTop());
  els.autostartInput.addEventListener("change", () => void switchAutostart(els.autostartInput.checked));
  for (const chip of els.companyGroupButtons) {
    chip.addEventListener("click", () => void chooseCompanyGroup(chip));
  }
  els.awayKeepButton.addEventListener("click", () => away.keep());
  els.awayStopButton.addEventListener("click", () => void away.stopAtAwayStart());
  els.awayMinutesSelect.addEventListener("change", () => {
    const minutes = Number(els.awayMinutesSelect.value);
    setAwayMinutes(minutes);
    sayAwayMinutesSaved(minutes);
  });
  connectTray({ stop: stopEntry, open: showMainWindow });
  reminders.wire();
  wireKeyboard({ leaveMiniView: () => setCompactView(false, true) });
}

export async function signIn(): Promise<void> {
  // The settings panel lies below the form; what was typed there counts now.
  state.settings.api_base_url = normalizeBaseUrl(els.apiBaseInput.value);
  state.settings.device_name = typedDeviceName();
  await saveSettings();
  setButtonState(els.loginButton, true, "Belépés...");
  try {
    const response = await apiRequest(
      "login.php",
      {
        email: els.emailInput.value.trim(),
        password: els.passwordInput.value,
        device_name: state.settings.device_name,
        device_uuid: state.settings.device_uuid,
        app_version: APP_VERSION,
      },
      { auth: false },
    );
    state.settings.token = typeof response.token === "string" && response.token !== "" ? response.token : null;
    els.passwordInput.value = "";
    await saveSettings();
    applyStatus(response);
    showMessage(typeof response.message === "string" && response.message ? response.message : "Sikeres belépés.", "success");
    focusTimerView();
  } catch (error) {
    showMessage(errorText(error, "Nem sikerült belépni."), "error");
    showSignedOut();
  } finally {
    setButtonState(els.loginButton, false, "Belépés");
  }
}

// Signing out drops what is kept for the service: the user is asked first.
async function settlePendingBeforeSignOut(): Promise<boolean> {
  const kept = pending.describe();
  if (window.confirm("Még nem küldtük el: " + kept + ". Elküldjük most, a kijelentkezés előtt?")) {
    await pending.flush();
    if (pending.describe() === "") return true;
    showMessage("Nem sikerült elküldeni: " + pending.describe() + ". Bejelentkezve maradsz; próbáld újra, ha van kapcsolat.", "error", true);
    return false;
  }
  if (!window.confirm("Ha most kijelentkezel, elveszik: " + kept + ". Kijelentkezel mégis?")) return false;
  pending.clear();
  return true;
}

export async function signOut(): Promise<void> {
  if (!state.settings.token) return;
  if (pending.describe() !== "" && !(await settlePendingBeforeSignOut())) return;
  if (state.settings.agent_enabled) {
    await agentScheduler.off();
    state.settings.agent_enabled = false;
  }
  let failure = "";
  try {
    await apiRequest("logout.php");
  } catch (error) {
    failure = errorText(error, "A kijelentkeztetés nem futott le teljesen.");
  }
  state.settings.token = null;
  state.status = null;
  resetActiveClock();
  await setCompactView(false, false);
  await saveSettings();
  showSignedOut();
  // Said after the sign-out view, which retires what was said before it.
  if (failure) showMessage(failure, "error");
  els.emailInput.focus();
}

// Where the keyboard goes once the timer view shows: Stop while a measurement
// runs, else the start form's first field.
function focusTimerView(): void {
  if (!els.stopButton.classList.contains("is-hidden")) els.stopButton.focus();
  else if (!els.companySelect.disabled) els.companySelect.focus();
  else els.noteInput.focus();
}

export async function restoreSignIn(): Promise<void> {
  void showMainWindow();
  try {
    const response = await apiRequest("app_start.php");
    applyStatus(response);
    showMessage("A desktop app elindult és bejelentkezett.", "success");
    await showMainWindow();
  } catch (error) {
    if (errorStatus(error) === 401) {
      state.settings.token = null;
      await saveSettings();
      showSignedOut();
      return;
    }
    // No answer at all: the token is fine, the network is not. The refresh
    // timer and the network's return try again with it.
    const kept = errorStatus(error) === undefined ? " " + SIGN_IN_KEPT_TEXT : "";
    showMessage(errorText(error, "Nem sikerült automatikusan bejelentkezni.") + kept, "error");
    await refreshStatus(false);
    await showMainWindow();
  }
}

export async function refreshStatus(showError = true): Promise<void> {
  if (!state.settings.token) {
    showSignedOut();
    return;
  }
  if (state.mutationInFlight) return;
  await fetchStatus(showError);
}

// For a change that ended without a clear answer: the service is asked at
// once, under the change's own mutation lock, before the page acts on it.
export async function confirmStatus(): Promise<boolean> {
  return Boolean(state.settings.token) && (await fetchStatus(false));
}

async function fetchStatus(showError: boolean): Promise<boolean> {
  try {
    return applyStatus(await apiRequest("status.php"));
  } catch (error) {
    if (isStaleResponse(errorSequence(error))) return false;
    if (errorStatus(error) === 401) {
      state.settings.token = null;
      await saveSettings();
      showSignedOut();
    }
    if (showError) showMessage(errorText(error, "Nem sikerült frissíteni az adatokat."), "error");
    return false;
  }
}

export async function sendHeartbeat(): Promise<void> {
  if (!state.settings.token || !state.status?.active_entry || state.mutationInFlight) return;
  try {
    applyStatus(await apiRequest("heartbeat.php"));
  } catch (error) {
    if (isStaleResponse(errorSequence(error))) return;
    showMessage(errorText(error, "Megszakadt a kapcsolat a Taruss szerverrel."), "error");
  }
}

export function showSignedOut(): void {
  state.status = null;
  state.agentToken = null;
  agentScheduler.reset();
  // One past the last number handed out: an answer carrying the same number as
  // the last applied one still counts, and the last call made before this
  // moment must not bring the signed-in view back.
  state.lastAppliedResponseSequence = Math.max(state.lastAppliedResponseSequence, state.requestSequence + 1);
  resetActiveClock();
  state.companyGroup = "regular";
  // Leaving the timer view: nothing said there concerns the sign-in screen.
  if (!els.timerPanel.classList.contains("is-hidden")) retireAllMessages();
  els.logoutButton.classList.add("is-hidden");
  els.loginPanel.classList.remove("is-hidden");
  els.timerPanel.classList.add("is-hidden");
  els.userLabel.textContent = "Nincs bejelentkezve";
  els.statusBadge.textContent = SIGNED_OUT_TEXT;
  els.statusBadge.className = "status-pill";
  state.frozenElapsedSeconds = null;
  renderClock();
  clearEditSelection();
  refreshCompanyGroupChips();
  refreshMiniPanel();
  reportTrayState();
}

function plainObject(value: unknown): Record<string, unknown> | null {
  return value !== null && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

// Keeps only the shapes the page reads, so odd answers (a list where an object
// belongs, a text for the user) cannot reach the view code.
function cleanStatus(response: ApiResult): StatusResponse {
  const status: StatusResponse = { ...response };
  status.user = plainObject(response.user);
  status.active_entry = plainObject(response.active_entry);
  status.device = plainObject(response.device);
  return status;
}

export function applyStatus(response: ApiResult, options: { selectEntryId?: number } = {}): boolean {
  const sequence = Number(response._clientRequestSequence) || 0;
  if (isStaleResponse(sequence)) return false;
  state.lastAppliedResponseSequence = Math.max(state.lastAppliedResponseSequence, sequence);
  endErrorUntilApplied();
  drawStatus(cleanStatus(response), options);
  return true;
}

function drawStatus(status: StatusResponse, options: { selectEntryId?: number } = {}): void {
  // A stop kept for the running entry shows it stopped, its clock frozen at the press.
  const kept = pending.stopOf(numberOr0(status.active_entry?.id));
  const frozen = kept ? status.active_entry : null;
  if (kept) status.active_entry = null;
  state.frozenElapsedSeconds = kept ? kept.seconds : null;
  const before = state.status;
  state.status = status;

  const group = status.company_group;
  if (group !== undefined && group !== null && group !== "") {
    state.companyGroup = group === "occasional" ? "occasional" : "regular";
  }
  const active = status.active_entry;
  syncActiveClock(active);

  els.loginPanel.classList.add("is-hidden");
  els.timerPanel.classList.remove("is-hidden");
  els.logoutButton.classList.remove("is-hidden");

  const name = status.user?.name;
  const email = status.user?.email;
  els.userLabel.textContent = name ? String(name) : email ? String(email) : "Bejelentkezve";

  const running = Boolean(active);
  // A measurement started or stopped elsewhere (another device, the service):
  // the page's own start and stop hold the lock and say so in their messages.
  if (before !== null && Boolean(before.active_entry) !== running && !state.mutationInFlight) {
    announce(running ? "Mérés fut." : NOTHING_RUNS_TEXT);
  }
  els.statusBadge.textContent = running ? "REC" : "Készenlét";
  els.statusBadge.className = running ? "status-pill recording" : "status-pill ready";
  els.recPill.classList.toggle("is-hidden", !running);
  els.stopButton.classList.toggle("is-hidden", !running);
  els.startPanel.classList.toggle("is-disabled", running);
  els.editActiveWarning.classList.toggle("is-hidden", !running);

  if (active) {
    const note = active.note == null ? "" : String(active.note).trim();
    els.activeMeta.innerHTML =
      escapeHtml(active.company_name) + "<br><small>" + escapeHtml(active.task_name) + "</small>" +
      (note ? '<small class="active-note" title="' + escapeHtml(note) + '">' + escapeHtml(note) + "</small>" : "");
  } else if (frozen && kept) {
    els.activeMeta.innerHTML =
      escapeHtml(frozen.company_name) + "<br><small>" + escapeHtml(frozen.task_name) + " · leállítva " +
      timeOfDay(kept.at) + "-kor, elküldésre vár</small>";
  } else {
    setTextIfChanged(els.activeMeta, NOTHING_RUNS_TEXT);
  }

  fillStartSelects(status);
  renderRecentEntries(listOf(status.recent_entries), options);
  decorateRecentRows(listOf(status.recent_entries));
  refreshCompanyGroupChips();
  renderClock();
  refreshMiniPanel();
  reportTrayState();
  void onTokenApplied();
}

export function startTimers(): void {
  for (const timer of [state.tickTimer, state.heartbeatTimer, state.refreshTimer, state.agentTimer, state.updateTimer]) {
    if (timer !== null) clearInterval(timer);
  }
  connection.restart();
  state.tickTimer = setInterval(tick, TICK_MS);
  state.heartbeatTimer = setInterval(() => void sendHeartbeat(), HEARTBEAT_MS);
  state.refreshTimer = setInterval(() => void refreshStatus(false), REFRESH_MS);
  state.agentTimer = setInterval(() => void agentTimerBody(), agentInterval);
  state.updateTimer = setInterval(() => void checkForUpdate(false), updateInterval);
}

function tick(): void {
  if (!pulsePaintsClock()) renderClock();
  connection.tick();
  void away.tick();
  void reminders.tick();
}

// After a sleep the heartbeat's interval begins anew from the refresh made then.
function restartHeartbeat(): void {
  if (state.heartbeatTimer !== null) clearInterval(state.heartbeatTimer);
  state.heartbeatTimer = setInterval(() => void sendHeartbeat(), HEARTBEAT_MS);
}
