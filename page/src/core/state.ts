// The page's one state record and its element map. Every module imports these
// two objects; nobody keeps a copy.
import { defaultSettings, type DesktopSettings } from "./defaults";

type Timer = ReturnType<typeof setTimeout>;

// Fields of the service's status answer that the page reads; every field may be absent.
export interface StatusResponse {
  success?: unknown;
  message?: unknown;
  token?: unknown;
  user?: { name?: unknown; email?: unknown } | null;
  company_group?: unknown;
  active_entry?: {
    id?: unknown;
    company_name?: unknown;
    task_name?: unknown;
    note?: unknown;
    elapsed_seconds?: unknown;
  } | null;
  companies?: unknown;
  task_types?: unknown;
  device?: { last_company_id?: unknown } | null;
  recent_entries?: unknown;
  stopped_entry_id?: unknown;
  [other: string]: unknown;
}

export interface PageState {
  settings: DesktopSettings;
  status: StatusResponse | null;
  activeElapsedSeconds: number;
  activeElapsedSyncedAt: number | null;
  // The clock of a measurement stopped without a connection, frozen at the press.
  frozenElapsedSeconds: number | null;
  compactMode: boolean;
  messageTimer: Timer | null;
  // The message shown last, until it is hidden or retired (ui.ts).
  message: {
    text: string;
    kind: "info" | "success" | "error";
    count: number;
    untilApplied: boolean;
    untilReached: boolean;
  } | null;
  heartbeatTimer: Timer | null;
  refreshTimer: Timer | null;
  tickTimer: Timer | null;
  companyGroup: "regular" | "occasional";
  requestSequence: number;
  lastAppliedResponseSequence: number;
  mutationInFlight: boolean;
  agentTimer: Timer | null;
  agentToken: string | null;
  updateTimer: Timer | null;
  updating: boolean;
  needsInstall: boolean;
}

export function initialState(): PageState {
  return {
    settings: defaultSettings(),
    status: null,
    activeElapsedSeconds: 0,
    activeElapsedSyncedAt: null,
    frozenElapsedSeconds: null,
    compactMode: false,
    messageTimer: null,
    message: null,
    heartbeatTimer: null,
    refreshTimer: null,
    tickTimer: null,
    companyGroup: "regular",
    requestSequence: 0,
    lastAppliedResponseSequence: 0,
    mutationInFlight: false,
    agentTimer: null,
    agentToken: null,
    updateTimer: null,
    updating: false,
    needsInstall: false,
  };
}

export const state: PageState = initialState();

// The running measurement's clock now: the service's figure at the last
// synchronisation plus the monotonic time since; null before any.
export function currentElapsedSeconds(): number | null {
  if (state.activeElapsedSyncedAt === null) return null;
  return state.activeElapsedSeconds + Math.max(0, Math.floor((performance.now() - state.activeElapsedSyncedAt) / 1000));
}

// Milliseconds until `currentElapsedSeconds()` next changes; null before any
// synchronisation.
export function msToNextElapsedSecond(): number | null {
  if (state.activeElapsedSyncedAt === null) return null;
  return 1000 - (Math.max(0, performance.now() - state.activeElapsedSyncedAt) % 1000);
}

const elementIds = {
  activeMeta: HTMLElement,
  agentBadge: HTMLElement,
  agentCancelButton: HTMLButtonElement,
  agentCheckButton: HTMLButtonElement,
  agentFixButton: HTMLButtonElement,
  agentLast: HTMLElement,
  agentLastText: HTMLElement,
  agentLastTitle: HTMLElement,
  agentPanel: HTMLElement,
  agentText: HTMLElement,
  agentToggleButton: HTMLButtonElement,
  alwaysOnTopInput: HTMLInputElement,
  announcer: HTMLElement,
  apiBaseInput: HTMLInputElement,
  appVersion: HTMLElement,
  autostartInput: HTMLInputElement,
  awayKeepButton: HTMLButtonElement,
  awayMinutesSelect: HTMLSelectElement,
  awayPanel: HTMLElement,
  awayStopButton: HTMLButtonElement,
  awayText: HTMLElement,
  companySelect: HTMLSelectElement,
  compactToggleButton: HTMLButtonElement,
  deviceNameInput: HTMLInputElement,
  editDurationInput: HTMLInputElement,
  editActiveWarning: HTMLElement,
  editEntryId: HTMLInputElement,
  editForm: HTMLFormElement,
  editMessage: HTMLElement,
  editNoteInput: HTMLTextAreaElement,
  editSubmitButton: HTMLButtonElement,
  editTarget: HTMLElement,
  emailInput: HTMLInputElement,
  expandButton: HTMLButtonElement,
  idleReminderSelect: HTMLSelectElement,
  loginButton: HTMLButtonElement,
  loginForm: HTMLFormElement,
  loginPanel: HTMLElement,
  logoutButton: HTMLButtonElement,
  messageBox: HTMLElement,
  miniPanel: HTMLElement,
  miniStateDot: HTMLElement,
  miniStatusText: HTMLElement,
  miniStopButton: HTMLButtonElement,
  miniTimerClock: HTMLElement,
  noteInput: HTMLTextAreaElement,
  passwordInput: HTMLInputElement,
  recentList: HTMLElement,
  recPill: HTMLElement,
  runningReminderSelect: HTMLSelectElement,
  saveSettingsButton: HTMLButtonElement,
  startButton: HTMLButtonElement,
  startForm: HTMLFormElement,
  startPanel: HTMLElement,
  statusBadge: HTMLElement,
  stopButton: HTMLButtonElement,
  taskSelect: HTMLSelectElement,
  timerClock: HTMLElement,
  timerPanel: HTMLElement,
  updateBar: HTMLElement,
  updateButton: HTMLButtonElement,
  updateText: HTMLElement,
  userLabel: HTMLElement,
  workFromInput: HTMLInputElement,
  workToInput: HTMLInputElement,
} as const;

type ElementIds = typeof elementIds;
export type ElementMap = { [K in keyof ElementIds]: InstanceType<ElementIds[K]> } & {
  companyGroupButtons: HTMLElement[];
};

// Filled by bindElements at start-up; empty until then.
export const els = {} as ElementMap;

export function bindElements(): void {
  const map = els as Record<string, unknown>;
  for (const id of Object.keys(elementIds)) {
    const element = document.getElementById(id);
    if (!element) throw new Error("Missing page element #" + id);
    map[id] = element;
  }
  els.companyGroupButtons = Array.from(document.querySelectorAll<HTMLElement>("[data-company-group]"));
}
