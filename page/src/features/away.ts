// Away time: while a measurement runs the host tells how long the user has
// left keyboard and mouse alone; after the chosen number of minutes the
// absence is remembered, and once the user is back a prompt offers to keep
// the time or to stop the measurement at the absence's start. The absence
// belongs to the measurement that ran when it began, and its length is
// counted on that measurement's own clock, never on the wall clock.
import { isUnclearFailure, sendChange, type ApiResult } from "../core/api";
import { hostIdleMs } from "../core/idle";
import { currentElapsedSeconds, els, state } from "../core/state";
import {
  beginMutation,
  CORRECTION_MAX_MINUTES,
  errorSequence,
  errorText,
  listOf,
  markSequenceSeen,
  numberOr0,
  announce,
  setButtonState,
  showMessage,
  timeOfDay,
} from "../core/ui";

export interface AwayOperations {
  applyStatus(response: ApiResult, options?: { selectEntryId?: number }): boolean;
  // The service's status fetched and applied under the mutation lock; false when it failed.
  confirmStatus(): Promise<boolean>;
  refreshMiniPanel(): void;
}

export interface AwayWatch {
  // Called by the one-second tick; asks the host only every so often.
  tick(): Promise<void>;
  keep(): void;
  stopAtAwayStart(): Promise<void>;
}

export const AWAY_KEY = "taruss-away-minutes";
const AWAY_CHOICES = [0, 5, 10, 15, 30] as const;
const DEFAULT_AWAY_MINUTES = 10;
// How often the host is asked: sparingly while the user works, often while
// an absence is under way, so that the prompt comes soon after the return.
export const IDLE_CHECK_MS = 15_000;
const AWAY_CHECK_MS = 2_000;
const MINUTE_MS = 60_000;

export const STOPPED_AT_AWAY_TEXT = "Az időmérés leállt a távollét kezdetén.";
export const CORRECTION_FAILED_TEXT = "Az időmérés leállt, de az idejét nem sikerült javítani.";
export const NOT_RUNNING_TEXT = "Az akkor futó mérés már nem fut, ezért nem vonunk le belőle semmit.";
export const OVER_A_DAY_TEXT =
  "A mérés a távollét kezdetéig több mint 24 órán át futott; leállításkor 24:00 lesz, ennél többet nem lehet rögzíteni.";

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

function formatAwayLength(minutes: number): string {
  const hours = Math.floor(minutes / 60);
  const rest = minutes % 60;
  if (hours === 0) return rest + " perc";
  return rest === 0 ? hours + " óra" : hours + " óra " + rest + " perc";
}

// The entry's length in whole minutes as the service recorded it.
function recordedMinutes(entry: Record<string, unknown>): number {
  return entry.full_time != null ? numberOr0(entry.full_time) : Math.floor(numberOr0(entry.elapsed_seconds) / 60);
}

// The length an entry is cut to: its clock at the absence's start, in whole
// minutes, never below 0, never above what the service recorded, never above
// the correction form's limit.
export function minutesAtAwayStart(secondsAtStart: number, recorded: number): number {
  return Math.min(CORRECTION_MAX_MINUTES, Math.max(0, recorded), Math.max(0, Math.floor(secondsAtStart / 60)));
}

interface Absence {
  // The entry that ran when the absence began, 0 when the one running now started during it.
  entryId: number;
  // That entry's clock, in seconds, when the absence began.
  secondsAtStart: number;
  // Wall-clock times, only for showing.
  from: number;
}

export function createAwayWatch(ops: AwayOperations): AwayWatch {
  let lastCheck = -Infinity;
  let checking = false;
  let absence: Absence | null = null;
  // The prompt shown; `offered` when it offers the stop.
  let prompt: (Absence & { offered: boolean }) | null = null;
  // The monotonic time of the last input the page itself saw: an idle time
  // beyond it, or beyond the page's own life, is not believed.
  let lastPageInput: number | null = null;
  for (const type of ["pointerdown", "pointermove", "keydown", "wheel"]) {
    document.addEventListener(type, () => (lastPageInput = performance.now()), { capture: true, passive: true });
  }

  function runningEntryId(): number {
    return numberOr0(state.status?.active_entry?.id);
  }

  function believedIdle(reported: number): number {
    const now = performance.now();
    return Math.max(0, Math.min(reported, now, lastPageInput === null ? Infinity : now - lastPageInput));
  }

  function hidePrompt(): void {
    prompt = null;
    els.awayPanel.classList.add("is-hidden");
  }

  function showPrompt(shown: Absence, to: number): void {
    const offer = shown.entryId !== 0 && shown.entryId === runningEntryId();
    prompt = { ...shown, offered: offer };
    const minutes = Math.max(1, Math.round((to - shown.from) / MINUTE_MS));
    let text = "Távol voltál " + timeOfDay(shown.from) + " és " + timeOfDay(to) + " között (" + formatAwayLength(minutes) + ").";
    if (!offer) text += " " + NOT_RUNNING_TEXT;
    else if (shown.secondsAtStart / 60 > CORRECTION_MAX_MINUTES) text += " " + OVER_A_DAY_TEXT;
    els.awayText.textContent = text;
    els.awayStopButton.classList.toggle("is-hidden", !offer);
    els.awayPanel.classList.remove("is-hidden");
    announce(els.awayText.textContent);
  }

  async function tick(): Promise<void> {
    const entryId = runningEntryId();
    // A prompt whose measurement has ended some other way has nothing left to offer.
    if (prompt?.offered && prompt.entryId !== entryId) hidePrompt();
    const limit = awayMinutes() * MINUTE_MS;
    if (!entryId || limit === 0) {
      absence = null;
      lastCheck = -Infinity;
      return;
    }
    const now = performance.now();
    if (checking || now - lastCheck < (absence === null ? IDLE_CHECK_MS : AWAY_CHECK_MS)) return;
    checking = true;
    lastCheck = now;
    const reported = await hostIdleMs();
    checking = false;
    if (reported === null) return; // nothing to tell
    const idle = believedIdle(reported);
    if (idle >= limit) {
      if (absence === null) {
        // Taken now, while the same measurement runs: its clock less the idle time.
        const current = runningEntryId();
        const secondsAtStart = (current === entryId ? (currentElapsedSeconds() ?? 0) : 0) - idle / 1000;
        absence = { entryId: secondsAtStart >= 0 ? current : 0, secondsAtStart, from: Date.now() - idle };
      }
    } else if (absence !== null) {
      const ended = absence;
      absence = null;
      if (runningEntryId()) showPrompt(ended, Date.now() - idle);
    }
  }

  function keep(): void {
    hidePrompt();
  }

  // Takes the time since the absence began off an entry that is now closed.
  async function correct(entryId: number, secondsAtStart: number): Promise<void> {
    const entry = listOf(state.status?.recent_entries).find((item) => numberOr0(item.id) === entryId);
    if (!entry) {
      showMessage("Az időmérés leállt, de a mérés nem található a listában; javítsd kézzel.", "error", true);
      return;
    }
    const recorded = recordedMinutes(entry);
    const minutes = minutesAtAwayStart(secondsAtStart, recorded);
    if (minutes === recorded) {
      showMessage(STOPPED_AT_AWAY_TEXT, "success");
      return;
    }
    const correction = { entry_id: entryId, duration_minutes: minutes, note: entry.note == null ? "" : String(entry.note).trim() };
    try {
      ops.applyStatus(await sendChange("update_entry.php", correction));
      showMessage(STOPPED_AT_AWAY_TEXT, "success");
    } catch (error) {
      markSequenceSeen(errorSequence(error));
      const landed =
        isUnclearFailure(error) &&
        (await ops.confirmStatus()) &&
        listOf(state.status?.recent_entries).some(
          (item) => numberOr0(item.id) === entryId && numberOr0(item.full_time) === minutes,
        );
      if (landed) showMessage(STOPPED_AT_AWAY_TEXT, "success");
      else showMessage(CORRECTION_FAILED_TEXT, "error", true);
    }
  }

  async function stopAtAwayStart(): Promise<void> {
    const away = prompt;
    if (!away?.offered) return;
    if (away.entryId !== runningEntryId()) {
      hidePrompt();
      return;
    }
    if (!beginMutation()) return;
    setButtonState(els.awayStopButton, true, "Leállítás...");
    let closed = false;
    try {
      let response: ApiResult;
      try {
        response = await sendChange("stop.php", { entry_id: away.entryId });
      } catch (error) {
        markSequenceSeen(errorSequence(error));
        // Whether the stop went through is the service's to tell: an entry
        // now closed gets its correction, whoever closed it.
        closed =
          (await ops.confirmStatus()) &&
          runningEntryId() !== away.entryId &&
          listOf(state.status?.recent_entries).some((item) => numberOr0(item.id) === away.entryId);
        if (closed) await correct(away.entryId, away.secondsAtStart);
        else showMessage(errorText(error, "Nem sikerült leállítani a mérést."), "error", true);
        return;
      }
      const stoppedId = response.stopped_entry_id == null ? away.entryId : numberOr0(response.stopped_entry_id);
      ops.applyStatus(response);
      closed = true;
      if (stoppedId !== away.entryId) {
        showMessage("Az időmérés leállt, de a szerver egy másik mérést zárt le; javítsd kézzel.", "error", true);
        return;
      }
      await correct(away.entryId, away.secondsAtStart);
    } finally {
      state.mutationInFlight = false;
      setButtonState(els.awayStopButton, false, "Leállítás a távollét kezdetén");
      // A stop that did not go through leaves the choice open.
      if (closed) hidePrompt();
      ops.refreshMiniPanel();
    }
  }

  return { tick, keep, stopAtAwayStart };
}
