// Away time: while a measurement runs the host tells how long the user has
// left keyboard and mouse alone; after the chosen number of minutes the
// absence is remembered, and once the user is back a prompt offers to keep
// the time or to stop the measurement at the absence's start.
import { apiRequest, type ApiResult } from "./api";
import { invoke } from "./host";
import { els, state } from "./state";
import {
  beginMutation,
  errorSequence,
  errorText,
  listOf,
  markSequenceSeen,
  numberOr0,
  announce,
  setButtonState,
  showMessage,
} from "./ui";

export interface AwayOperations {
  applyStatus(response: ApiResult, options?: { selectEntryId?: number }): boolean;
  refreshMiniPanel(): void;
}

export interface AwayWatch {
  // Called by the one-second tick; asks the host only every so often.
  tick(): Promise<void>;
  keep(): void;
  stopAtAwayStart(): Promise<void>;
}

export const AWAY_KEY = "taruss-away-minutes";
export const AWAY_CHOICES = [0, 5, 10, 15, 30] as const;
export const DEFAULT_AWAY_MINUTES = 10;
// How often the host is asked: sparingly while the user works, often while
// an absence is under way, so that the prompt comes soon after the return.
export const IDLE_CHECK_MS = 15_000;
export const AWAY_CHECK_MS = 2_000;
const MINUTE_MS = 60_000;

export function awayMinutes(): number {
  try {
    const value = JSON.parse(localStorage.getItem(AWAY_KEY) ?? "null");
    return (AWAY_CHOICES as readonly number[]).includes(value) ? value : DEFAULT_AWAY_MINUTES;
  } catch {
    return DEFAULT_AWAY_MINUTES;
  }
}

export function setAwayMinutes(minutes: number): void {
  try {
    localStorage.setItem(AWAY_KEY, JSON.stringify(minutes));
  } catch {
    // Storage full or unavailable: the choice lasts until the page reloads.
  }
}

function timeOfDay(ms: number): string {
  return new Date(ms).toTimeString().slice(0, 5);
}

export function formatAwayLength(minutes: number): string {
  const hours = Math.floor(minutes / 60);
  const rest = minutes % 60;
  if (hours === 0) return rest + " perc";
  return rest === 0 ? hours + " óra" : hours + " óra " + rest + " perc";
}

export function createAwayWatch(ops: AwayOperations): AwayWatch {
  let lastCheck = -Infinity;
  let checking = false;
  // The absence under way (its start), and the one the prompt shows.
  let awaySince: number | null = null;
  let prompt: { entryId: number; from: number; to: number } | null = null;

  function runningEntryId(): number {
    return numberOr0(state.status?.active_entry?.id);
  }

  function hidePrompt(): void {
    prompt = null;
    els.awayPanel.classList.add("is-hidden");
  }

  function showPrompt(entryId: number, from: number, to: number): void {
    prompt = { entryId, from, to };
    const minutes = Math.max(1, Math.round((to - from) / MINUTE_MS));
    els.awayText.textContent =
      "Távol voltál " + timeOfDay(from) + " és " + timeOfDay(to) + " között (" + formatAwayLength(minutes) + ").";
    els.awayPanel.classList.remove("is-hidden");
    announce(els.awayText.textContent);
  }

  async function tick(): Promise<void> {
    const entryId = runningEntryId();
    // A prompt whose measurement has ended some other way has nothing left to offer.
    if (prompt && prompt.entryId !== entryId) hidePrompt();
    const limit = awayMinutes() * MINUTE_MS;
    if (!entryId || limit === 0) {
      awaySince = null;
      lastCheck = -Infinity;
      return;
    }
    const now = Date.now();
    // A wall clock set back counts as due, or the checks would wait for it.
    const since = now - lastCheck;
    if (checking || (since >= 0 && since < (awaySince === null ? IDLE_CHECK_MS : AWAY_CHECK_MS))) return;
    checking = true;
    lastCheck = now;
    let idle: number;
    try {
      idle = Number(await invoke("get_idle_time"));
    } catch {
      return; // no host or no idle source: nothing to tell
    } finally {
      checking = false;
    }
    if (!Number.isFinite(idle) || idle < 0) return;
    const lastInput = Date.now() - idle;
    if (idle >= limit) {
      if (awaySince === null) awaySince = lastInput;
    } else if (awaySince !== null) {
      const since = awaySince;
      awaySince = null;
      if (runningEntryId() === entryId) showPrompt(entryId, since, lastInput);
    }
  }

  function keep(): void {
    hidePrompt();
  }

  // Stops now, then takes the time since the absence began off the stopped
  // measurement, within the edit form's limits (0 to 1440 whole minutes).
  async function stopAtAwayStart(): Promise<void> {
    const away = prompt;
    if (!away) return;
    if (!beginMutation()) return;
    setButtonState(els.awayStopButton, true, "Leállítás...");
    let stopped = false;
    try {
      const response = await apiRequest("stop.php", { entry_id: away.entryId });
      stopped = true;
      const cut = Math.round((Date.now() - away.from) / MINUTE_MS);
      const stoppedId = response.stopped_entry_id == null ? away.entryId : numberOr0(response.stopped_entry_id);
      ops.applyStatus(response);
      const entry = listOf(response.recent_entries).find((item) => numberOr0(item.id) === stoppedId);
      if (!entry) {
        showMessage("Az időmérés leállt, de a mérés nem található a listában; javítsd kézzel.", "error", true);
        return;
      }
      const minutes = entry.full_time != null ? numberOr0(entry.full_time) : Math.floor(numberOr0(entry.elapsed_seconds) / 60);
      const corrected = Math.min(1440, Math.max(0, Math.floor(minutes - cut)));
      const note = entry.note == null ? "" : String(entry.note).trim();
      ops.applyStatus(await apiRequest("update_entry.php", { entry_id: stoppedId, duration_minutes: corrected, note }));
      showMessage("Az időmérés leállt a távollét kezdetén.", "success");
    } catch (error) {
      markSequenceSeen(errorSequence(error));
      showMessage(
        stopped
          ? errorText(error, "Az időmérés leállt, de az idejét nem sikerült javítani.")
          : errorText(error, "Nem sikerült leállítani a mérést."),
        "error",
        true,
      );
    } finally {
      state.mutationInFlight = false;
      setButtonState(els.awayStopButton, false, "Leállítás a távollét kezdetén");
      // A stop that did not go through leaves the choice open.
      if (stopped) hidePrompt();
      ops.refreshMiniPanel();
    }
  }

  return { tick, keep, stopAtAwayStart };
}
