// The page decides when to update: at start-up it installs by itself when
// nothing would be interrupted and this version was not tried before;
// otherwise, and on the six-hourly checks, it only shows the update bar.
import { invoke, onHostEvent, type HostCalls } from "../core/host";
import { els, state } from "../core/state";
import { showMessage } from "../core/ui";

export const updateInterval = 6 * 3600 * 1000;

const TRIED_KEY = "taruss-update-tried";
const INSTALLING_TEXT = "Frissítés folyamatban, az app mindjárt újraindul…";

// An offer as the host takes it back.
type UpdateDescriptor = HostCalls["updater.download_and_install"]["args"]["update"];

// The update the host offered at the last check, if any.
let offered: UpdateDescriptor | null = null;

// What the page hands the updater: whether the assistant is in the middle of something.
export interface UpdateOperations {
  agentBusy(): boolean;
}

export interface Updater {
  checkForUpdate(atStart: boolean): Promise<void>;
  installUpdate(): Promise<void>;
}

function asDescriptor(value: unknown): UpdateDescriptor | null {
  if (value === null || typeof value !== "object") return null;
  const version = (value as { version?: unknown }).version;
  return typeof version === "string" && version !== "" ? (value as UpdateDescriptor) : null;
}

function triedVersion(): unknown {
  try {
    const text = localStorage.getItem(TRIED_KEY);
    return text === null ? null : JSON.parse(text);
  } catch {
    return null;
  }
}

function showBar(text: string): void {
  els.updateText.textContent = text;
  els.updateBar.classList.remove("is-hidden");
}

// The host announces the package length with its progress events, when it knows it.
function showProgress(payload: unknown): void {
  if (!state.updating || payload === null || typeof payload !== "object") return;
  const { downloaded, total } = payload as { downloaded?: unknown; total?: unknown };
  if (typeof downloaded !== "number" || typeof total !== "number" || !(total > 0)) return;
  const percent = Math.min(100, Math.max(0, Math.floor((downloaded / total) * 100)));
  els.updateText.textContent = INSTALLING_TEXT + " " + percent + "%";
}

export function createUpdater(ops: UpdateOperations): Updater {
  async function checkForUpdate(atStart: boolean): Promise<void> {
    if (state.updating || state.needsInstall) return;
    try {
      offered = asDescriptor(await invoke("updater.check"));
    } catch {
      // The next timer beat checks again.
      return;
    }
    const update = offered;
    if (!update) return;
    const tried = triedVersion() === update.version;
    const signedIn = Boolean(state.settings.token);
    // Signed in but with no status yet counts as not quiet: a measurement may be running.
    const quiet = !ops.agentBusy() && (!signedIn || (state.status !== null && !state.status.active_entry));
    if (atStart && quiet && !tried) {
      await installUpdate();
      return;
    }
    showBar("Elérhető az új verzió (" + update.version + ").");
  }

  async function installUpdate(): Promise<void> {
    const update = offered;
    if (!update || state.updating) return;
    if (state.status?.active_entry) {
      showMessage("Előbb állítsd le a futó mérést, utána frissíts.", "info");
      return;
    }
    if (ops.agentBusy()) {
      showMessage("Várd meg, amíg a Claude végez, utána frissíts.", "info");
      return;
    }
    state.updating = true;
    try {
      localStorage.setItem(TRIED_KEY, JSON.stringify(update.version));
    } catch {
      // Without storage the next start may try this version again; nothing worse.
    }
    showBar(INSTALLING_TEXT);
    els.updateButton.disabled = true;
    const stopListening = onHostEvent("updater.progress", showProgress);
    try {
      // On success the facility ends the program before answering; the restart
      // matters only where it returns after installing.
      await invoke("updater.download_and_install", { update });
      await invoke("restart_app");
    } catch {
      state.updating = false;
      els.updateText.textContent = "A frissítés nem sikerült. Próbáld újra.";
      els.updateButton.disabled = false;
    } finally {
      stopListening();
    }
  }

  return { checkForUpdate, installUpdate };
}
