// When the assistant's scheduler acts: the beat of the queue poll, the
// running report, the readiness recheck, and the spacing of the retries of
// work that keeps failing. Plain numbers and one rule, with no page behind
// them.

export const agentInterval = 2 * 60_000;
export const runReportInterval = 4 * 60_000;
const retrySchedule = [0, 30 * 60_000, 2 * 3600_000, 6 * 3600_000] as const;
export const setupRecheckInterval = 15 * 60_000;

// How often an item was tried, and when last.
export interface TryEntry {
  count: number;
  at: number;
}

// Whether an item is due at `now`: never tried, or tried fewer times than the
// schedule has steps and its step's wait is over.
export function retryDue(entry: TryEntry | undefined, now: number): boolean {
  if (!entry) return true;
  return entry.count < retrySchedule.length && now - entry.at >= retrySchedule[entry.count];
}
