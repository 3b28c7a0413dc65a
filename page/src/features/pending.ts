// A stop and corrections made without a connection: kept in the browser's
// storage, so that they outlive the program, and sent once the service can be
// asked again, always after a look at its status. A kept stop is sent only for
// the entry it was made on, while that entry still runs; a correction is an
// absolute value, so sending it again changes nothing.
import { apiRequest, isUnclearFailure, sendChange, type ApiResult } from "../core/api";
import { state } from "../core/state";
import { CORRECTION_MAX_MINUTES, errorText, listOf, numberOr0, showMessage, timeOfDay } from "../core/ui";

export const PENDING_KEY = "taruss-pending-changes";
// A lock held by another change is waited out this often.
const LOCK_RETRY_MS = 1000;

export type PendingChange =
  // `sending` once its stop.php has gone out without a clear answer.
  | { kind: "stop"; entryId: number; at: number; seconds: number; sending?: boolean }
  // `stoppedAt` names the kept stop a correction comes from.
  | { kind: "edit"; entryId: number; minutes: number; note: string; stoppedAt?: number };

export interface PendingOperations {
  applyStatus(response: ApiResult): boolean;
}

export interface PendingChanges {
  list(): PendingChange[];
  // The kept stop of this entry, if there is one.
  stopOf(entryId: number): { at: number; seconds: number } | null;
  keep(change: PendingChange): void;
  // Sends what is kept, after asking the service for its status.
  flush(): Promise<void>;
  // What would be lost, in words, or "" when nothing is kept.
  describe(): string;
  clear(): void;
}

function valid(value: unknown): value is PendingChange {
  const change = value as PendingChange | null;
  if (!change || typeof change !== "object" || !(numberOr0(change.entryId) > 0)) return false;
  if (change.kind === "stop") return Number.isFinite(change.at) && Number.isFinite(change.seconds);
  if (change.stoppedAt !== undefined && !Number.isFinite(change.stoppedAt)) return false;
  return change.kind === "edit" && Number.isInteger(change.minutes) && typeof change.note === "string";
}

function load(): PendingChange[] {
  try {
    const value: unknown = JSON.parse(localStorage.getItem(PENDING_KEY) ?? "[]");
    return Array.isArray(value) ? value.filter(valid) : [];
  } catch {
    return [];
  }
}

function store(list: PendingChange[]): void {
  try {
    if (list.length) localStorage.setItem(PENDING_KEY, JSON.stringify(list));
    else localStorage.removeItem(PENDING_KEY);
  } catch {
    // Storage unavailable: the change lasts as long as the page.
  }
}

export function keptStopText(at: number): string {
  return "Leállítva " + timeOfDay(at) + "-kor — elküldjük, amint újra van kapcsolat.";
}

// The entry's clock at the press, in whole minutes; null beyond the
// correction form's limit, which no correction can reach.
function keptStopMinutes(seconds: number): number | null {
  const minutes = Math.max(0, Math.floor(seconds / 60));
  return minutes > CORRECTION_MAX_MINUTES ? null : minutes;
}

export function createPendingChanges(ops: PendingOperations): PendingChanges {
  let flushing = false;

  function replaceFirst(next: PendingChange | null): void {
    const list = load().slice(1);
    store(next ? [next, ...list] : list);
  }

  // The kept stop, with the status the service gave before it; resolves to
  // the status after it.
  async function sendStop(change: Extract<PendingChange, { kind: "stop" }>, status: ApiResult): Promise<ApiResult> {
    const when = timeOfDay(change.at);
    const running = numberOr0((status.active_entry as { id?: unknown } | null | undefined)?.id);
    // A stop of ours that may have landed unheard: the closed entry is ours to correct.
    const closedByUs =
      change.sending === true &&
      running !== change.entryId &&
      listOf(status.recent_entries).some((item) => numberOr0(item.id) === change.entryId);
    if (running !== change.entryId && !closedByUs) {
      replaceFirst(null);
      showMessage(
        running
          ? "A " + when + "-kor kapcsolat nélkül leállított mérés közben lezárult, és most egy másik mérés fut; egyiken sem változtattunk."
          : "A " + when + "-kor kapcsolat nélkül leállított mérés közben máshol lezárult; nem változtattunk rajta.",
        "info",
        true,
      );
      return status;
    }
    let answer = status;
    if (!closedByUs) {
      replaceFirst({ ...change, sending: true });
      try {
        answer = await sendChange("stop.php", { entry_id: change.entryId });
      } catch (error) {
        if (isUnclearFailure(error)) throw error;
        replaceFirst(null);
        showMessage(errorText(error, "Nem sikerült leállítani a mérést.") + " (" + when + ")", "error", true);
        return status;
      }
    }
    const entry = listOf(answer.recent_entries).find((item) => numberOr0(item.id) === change.entryId);
    const minutes = keptStopMinutes(change.seconds);
    // Never longer than the service recorded: the correction only takes off.
    const needed = minutes !== null && entry && entry.full_time != null && numberOr0(entry.full_time) > minutes;
    const note = entry?.note == null ? "" : String(entry.note).trim();
    replaceFirst(needed ? { kind: "edit", entryId: change.entryId, minutes, note, stoppedAt: change.at } : null);
    if (minutes === null) {
      showMessage(
        "Elküldtük a " + when + "-kor kapcsolat nélkül leállított mérést. 24 óránál tovább futott, ezért az idejét nem javítottuk: javítsd kézzel.",
        "info",
        true,
      );
    } else if (!needed) {
      showMessage("Elküldtük a " + when + "-kor kapcsolat nélkül leállított mérést.", "success");
    }
    return answer;
  }

  async function sendEdit(change: Extract<PendingChange, { kind: "edit" }>): Promise<ApiResult | null> {
    const sent = { entry_id: change.entryId, duration_minutes: change.minutes, note: change.note };
    try {
      const answer = await sendChange("update_entry.php", sent);
      replaceFirst(null);
      showMessage(
        change.stoppedAt === undefined
          ? "Elküldtük a kapcsolat nélkül mentett javítást."
          : "Elküldtük a " + timeOfDay(change.stoppedAt) + "-kor kapcsolat nélkül leállított mérést (" + change.minutes + " perc).",
        "success",
      );
      return answer;
    } catch (error) {
      if (isUnclearFailure(error)) throw error;
      replaceFirst(null);
      showMessage("A kapcsolat nélkül mentett javítást a szerver nem fogadta el: " + errorText(error, "ismeretlen hiba."), "error", true);
      return null;
    }
  }

  async function flush(): Promise<void> {
    if (flushing || !state.settings.token || load().length === 0) return;
    if (state.mutationInFlight) {
      setTimeout(() => void flush(), LOCK_RETRY_MS);
      return;
    }
    flushing = true;
    state.mutationInFlight = true;
    let status: ApiResult | null = null;
    try {
      status = await apiRequest("status.php");
      for (let change = load()[0]; change; change = load()[0]) {
        if (change.kind === "stop") status = await sendStop(change, status);
        else status = (await sendEdit(change)) ?? status;
      }
    } catch {
      // Still no clear answer: everything left stays kept for the next try.
    } finally {
      flushing = false;
      state.mutationInFlight = false;
      if (status) ops.applyStatus(status);
    }
  }

  function describe(): string {
    const parts = load().map((change) =>
      change.kind === "stop"
        ? "a " + timeOfDay(change.at) + "-kor leállított mérés"
        : change.stoppedAt !== undefined
          ? "a " + timeOfDay(change.stoppedAt) + "-kor leállított mérés javítása"
          : "egy mérés javítása (" + change.minutes + " perc)",
    );
    return parts.join(", ");
  }

  return {
    list: load,
    stopOf(entryId) {
      const stop = load().find((change) => change.kind === "stop" && change.entryId === entryId);
      return stop && stop.kind === "stop" ? { at: stop.at, seconds: stop.seconds } : null;
    },
    keep(change) {
      store([...load(), change]);
    },
    flush,
    describe,
    clear: () => store([]),
  };
}
