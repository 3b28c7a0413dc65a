// Reminders as desktop notifications: a measurement that has run for hours
// ("forgot to stop"), and working time that passes with none running while
// the user is at the machine ("not measuring"). The host shows and withdraws
// them; their buttons come back as host events and run the page's own flows.
import { invoke, onHostEvent } from "../core/host";
import { hostIdleMs } from "../core/idle";
import { currentElapsedSeconds, els, state } from "../core/state";
import { showMessage } from "../core/ui";

export interface ReminderOperations {
  // The page's stop, under its mutation lock and with its messages.
  stop(): Promise<void>;
  // The window brought up in its full view.
  showWindow(): Promise<void>;
}

export interface Reminders {
  // Wires the settings rows and fills them from the browser storage.
  wire(): void;
  // Called by the one-second tick.
  tick(): Promise<void>;
}

export interface ReminderSettings {
  runningHours: number;
  idleMinutes: number;
  workFrom: string;
  workTo: string;
}

export const REMINDERS_KEY = "taruss-reminders";
const RUNNING_HOURS_CHOICES = [0, 4, 6, 8, 10] as const;
const IDLE_MINUTES_CHOICES = [0, 15, 30, 60] as const;
const DEFAULT_REMINDERS: ReminderSettings = { runningHours: 8, idleMinutes: 0, workFrom: "08:00", workTo: "17:00" };
const RUNNING_TAG = "running";
const IDLE_TAG = "idle";
const STOP_LABEL = "Leállítás";
const SNOOZE_LABEL = "Fut tovább";
const START_LABEL = "Indítás";
const IDLE_TEXT = "Nincs futó mérés.";
const SAVED_TEXT = "Az emlékeztető beállítása mentve.";
// The user counts as at the machine with input within this time.
const AT_MACHINE_MS = 60_000;
// How often the host is asked for the idle time while a reminder could be due.
const IDLE_CHECK_MS = 15_000;
const MINUTE_MS = 60_000;
const HOUR_MS = 60 * MINUTE_MS;

const TIME_PATTERN = /^([01]\d|2[0-3]):[0-5]\d$/;

function minutesOfDay(time: string): number {
  return Number(time.slice(0, 2)) * 60 + Number(time.slice(3, 5));
}

export function loadReminderSettings(): ReminderSettings {
  let stored: Partial<Record<keyof ReminderSettings, unknown>> = {};
  try {
    const parsed = JSON.parse(localStorage.getItem(REMINDERS_KEY) ?? "null");
    if (parsed && typeof parsed === "object") stored = parsed;
  } catch {
    // An unreadable entry gives the defaults.
  }
  const pick = <T>(value: unknown, ok: (v: unknown) => boolean, fallback: T): T => (ok(value) ? (value as T) : fallback);
  const settings: ReminderSettings = {
    runningHours: pick(stored.runningHours, (v) => (RUNNING_HOURS_CHOICES as readonly unknown[]).includes(v), DEFAULT_REMINDERS.runningHours),
    idleMinutes: pick(stored.idleMinutes, (v) => (IDLE_MINUTES_CHOICES as readonly unknown[]).includes(v), DEFAULT_REMINDERS.idleMinutes),
    workFrom: pick(stored.workFrom, (v) => typeof v === "string" && TIME_PATTERN.test(v), DEFAULT_REMINDERS.workFrom),
    workTo: pick(stored.workTo, (v) => typeof v === "string" && TIME_PATTERN.test(v), DEFAULT_REMINDERS.workTo),
  };
  // Working hours that end before they begin are no working hours.
  if (minutesOfDay(settings.workTo) <= minutesOfDay(settings.workFrom)) {
    settings.workFrom = DEFAULT_REMINDERS.workFrom;
    settings.workTo = DEFAULT_REMINDERS.workTo;
  }
  return settings;
}

function saveReminderSettings(settings: ReminderSettings): boolean {
  try {
    localStorage.setItem(REMINDERS_KEY, JSON.stringify(settings));
    return true;
  } catch {
    return false;
  }
}

// Monday to Friday, from the start of the working hours up to their end.
function inWorkingHours(settings: ReminderSettings, now: Date): boolean {
  const day = now.getDay();
  if (day === 0 || day === 6) return false;
  const minute = now.getHours() * 60 + now.getMinutes();
  return minute >= minutesOfDay(settings.workFrom) && minute < minutesOfDay(settings.workTo);
}

function todayAt(time: string, now: Date): number {
  const at = new Date(now);
  at.setHours(Number(time.slice(0, 2)), Number(time.slice(3, 5)), 0, 0);
  return at.getTime();
}

function runningText(hours: number, company: unknown, task: unknown): string {
  return "A mérés " + hours + " órája fut: " + String(company ?? "") + " – " + String(task ?? "") + ".";
}

export function createReminders(ops: ReminderOperations): Reminders {
  // Read from the storage once, not on every tick; the panel's choices replace
  // them here, and last until the page reloads when the storage would not take them.
  let loaded: ReminderSettings | null = null;
  const current = () => (loaded ??= loadReminderSettings());
  const shown = new Set<string>();
  // Monotonic times before which a reminder is not shown again: the hourly
  // limit and the snooze, safe from wall-clock changes.
  const nextAt = { [RUNNING_TAG]: -Infinity, [IDLE_TAG]: -Infinity } as Record<string, number>;
  // The wall-clock time at which a measurement last ran (or the page last
  // could not tell, signed out); the not-measuring time counts from there.
  let measuredAt: number | null = null;
  let lastIdleCheck = -Infinity;
  let checking = false;

  function show(tag: string, text: string, actions: { id: string; label: string }[]): void {
    shown.add(tag);
    nextAt[tag] = performance.now() + HOUR_MS;
    invoke("show_notification", { tag, text, actions }).catch(() => undefined);
  }

  function withdraw(tag: string): void {
    if (!shown.delete(tag)) return;
    invoke("withdraw_notification", { tag }).catch(() => undefined);
  }

  function onAction(payload: unknown): void {
    const { tag, action } = (payload ?? {}) as { tag?: unknown; action?: unknown };
    // The notification is gone once acted on; a withdrawal later would find nothing.
    if (typeof tag === "string") shown.delete(tag);
    if (tag === RUNNING_TAG && action === "stop") void ops.stop();
    else if (tag === RUNNING_TAG && action === "snooze") nextAt[RUNNING_TAG] = performance.now() + HOUR_MS;
    else if (tag === RUNNING_TAG && action === "default") void ops.showWindow();
    else if (tag === IDLE_TAG && (action === "start" || action === "default")) void openStartForm();
  }

  async function openStartForm(): Promise<void> {
    await ops.showWindow();
    if (!els.startButton.disabled) els.companySelect.focus();
  }

  function checkRunning(settings: ReminderSettings): void {
    const active = state.status?.active_entry;
    const elapsed = active ? (currentElapsedSeconds() ?? 0) : 0;
    const limit = settings.runningHours * 3600;
    if (!active || limit === 0 || elapsed < limit) {
      withdraw(RUNNING_TAG);
      return;
    }
    if (performance.now() < nextAt[RUNNING_TAG]) return;
    show(RUNNING_TAG, runningText(Math.floor(elapsed / 3600), active.company_name, active.task_name), [
      { id: "stop", label: STOP_LABEL },
      { id: "snooze", label: SNOOZE_LABEL },
    ]);
  }

  async function checkIdle(settings: ReminderSettings): Promise<void> {
    const now = new Date();
    const signedIn = Boolean(state.settings.token && state.status);
    if (measuredAt === null || !signedIn || state.status?.active_entry) measuredAt = now.getTime();
    if (!signedIn || state.status?.active_entry || settings.idleMinutes === 0 || !inWorkingHours(settings, now)) {
      withdraw(IDLE_TAG);
      return;
    }
    const since = Math.max(measuredAt, todayAt(settings.workFrom, now));
    const mono = performance.now();
    if (now.getTime() - since < settings.idleMinutes * MINUTE_MS || mono < nextAt[IDLE_TAG]) return;
    if (checking || mono - lastIdleCheck < IDLE_CHECK_MS) return;
    checking = true;
    lastIdleCheck = mono;
    const idle = await hostIdleMs();
    checking = false;
    // Unknown whether the user is there; or a measurement began while the host answered.
    if (idle === null || idle >= AT_MACHINE_MS || state.status?.active_entry) return;
    show(IDLE_TAG, IDLE_TEXT, [{ id: "start", label: START_LABEL }]);
  }

  async function tick(): Promise<void> {
    const settings = current();
    checkRunning(settings);
    await checkIdle(settings);
  }

  function fillSettings(): void {
    const settings = current();
    els.runningReminderSelect.value = String(settings.runningHours);
    els.idleReminderSelect.value = String(settings.idleMinutes);
    els.workFromInput.value = settings.workFrom;
    els.workToInput.value = settings.workTo;
  }

  // Takes the panel's choices; working hours that are not a span of the day
  // are refused and the fields show the kept ones again.
  function saveFromForm(): void {
    const chosen: ReminderSettings = {
      runningHours: Number(els.runningReminderSelect.value),
      idleMinutes: Number(els.idleReminderSelect.value),
      workFrom: els.workFromInput.value,
      workTo: els.workToInput.value,
    };
    const valid =
      TIME_PATTERN.test(chosen.workFrom) &&
      TIME_PATTERN.test(chosen.workTo) &&
      minutesOfDay(chosen.workFrom) < minutesOfDay(chosen.workTo);
    if (!valid) {
      fillSettings();
      showMessage("A munkaidő vége legyen később, mint a kezdete.", "error");
      return;
    }
    loaded = chosen;
    if (saveReminderSettings(chosen)) showMessage(SAVED_TEXT, "success");
    else showMessage("Az emlékeztető beállítását nem sikerült menteni; az oldal újratöltéséig érvényes.", "error");
  }

  function wire(): void {
    for (const control of [els.runningReminderSelect, els.idleReminderSelect, els.workFromInput, els.workToInput]) {
      control.addEventListener("change", saveFromForm);
    }
    onHostEvent("notification.action", onAction);
    fillSettings();
  }

  return { wire, tick };
}
