// The assistant scheduler: asks the service for queued work, checks that the
// assistant is ready, starts a run through the host, spaces out retries of
// work that keeps failing and reports back what happened. Clock, storage and
// every outside call come in through the operations, so it can be driven
// without real time or a real host.

import { retryDue, runReportInterval, setupRecheckInterval, type TryEntry } from "../../core/agentTiming";

export const setupErrorCodes = ["claude", "belepes", "kapcsolat"] as const;

// Only a task item still queued after a good run counts as left undone.
const TASK_PREFIX = "feladat:";

export type SetupCode = (typeof setupErrorCodes)[number];

export interface AgentView {
  available: boolean;
  busy: string;
  error: string;
  offline: boolean;
  lastText: string;
  lastAt: number;
}

export interface RunResult {
  ok: boolean;
  text: string;
}

export type TriesRecord = Record<string, TryEntry>;

export interface SchedulerOperations {
  poll(fields: Record<string, unknown>): Promise<Record<string, unknown>>;
  check(): Promise<unknown>;
  fix(step: string): Promise<unknown>;
  run(): Promise<unknown>;
  enabled(): boolean;
  load(): unknown;
  save(record: TriesRecord): void;
  now(): number;
  changed(): void;
}

export interface AgentScheduler {
  readonly view: AgentView;
  tick(): Promise<void>;
  verify(): Promise<void>;
  info(): Promise<void>;
  fix(step: string): Promise<void>;
  off(): Promise<void>;
  reset(): void;
}

export function isSetupCode(code: string): code is SetupCode {
  return (setupErrorCodes as readonly string[]).includes(code);
}

// Item texts come from the service, so they are kept in a Map rather than as
// keys of a plain object, where a text like "__proto__" would not be data.
function readTries(stored: unknown): Map<string, TryEntry> {
  const tries = new Map<string, TryEntry>();
  if (stored === null || typeof stored !== "object" || Array.isArray(stored)) return tries;
  for (const [item, entry] of Object.entries(stored as Record<string, unknown>)) {
    if (entry === null || typeof entry !== "object") continue;
    const { count, at } = entry as { count?: unknown; at?: unknown };
    if (typeof count === "number" && Number.isFinite(count) && typeof at === "number" && Number.isFinite(at)) {
      tries.set(item, { count, at });
    }
  }
  return tries;
}

function failureText(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  if (failure && typeof failure === "object" && typeof (failure as { message?: unknown }).message === "string") {
    return (failure as { message: string }).message;
  }
  return failure === null || failure === undefined ? "" : String(failure);
}

function asRunResult(value: unknown): RunResult {
  const result = value && typeof value === "object" ? (value as { ok?: unknown; text?: unknown }) : {};
  return { ok: result.ok === true, text: typeof result.text === "string" ? result.text : "" };
}

export function createAgentScheduler(ops: SchedulerOperations): AgentScheduler {
  const view: AgentView = { available: false, busy: "", error: "", offline: false, lastText: "", lastAt: 0 };
  let tries: Map<string, TryEntry>;
  try {
    tries = readTries(ops.load());
  } catch {
    tries = new Map();
  }
  let tickInProgress = false;
  let lastRunningReportAt = 0;
  let lastCheckAt = 0;

  function setView(changes: Partial<AgentView>): void {
    Object.assign(view, changes);
    ops.changed();
  }

  function saveTries(): void {
    ops.save(Object.fromEntries(tries));
  }

  async function pollQueue(error = "", running = false, detail = ""): Promise<string[]> {
    const fields: Record<string, unknown> = { action: "poll", error, running };
    if (detail !== "") fields.detail = detail;
    const answer = await ops.poll(fields);
    view.available = Boolean(answer?.available);
    view.offline = false;
    const items = answer?.items;
    return Array.isArray(items) ? items.filter((item): item is string => typeof item === "string") : [];
  }

  async function checkReadiness(): Promise<string> {
    lastCheckAt = ops.now();
    const code = await ops.check();
    return code === null || code === undefined ? "" : String(code);
  }

  function dueItems(items: string[]): string[] {
    const queued = new Set(items);
    for (const item of [...tries.keys()]) {
      if (!queued.has(item)) tries.delete(item);
    }
    saveTries();
    const now = ops.now();
    return [...queued].filter((item) => retryDue(tries.get(item), now));
  }

  async function runQueued(due: string[]): Promise<void> {
    setView({ busy: "fut", error: "" });
    lastRunningReportAt = ops.now();
    try {
      const fresh = await pollQueue("", true);
      if (!due.some((item) => fresh.includes(item))) {
        setView({ busy: "" });
        await pollQueue();
        return;
      }
      const startedAt = ops.now();
      for (const item of due) {
        tries.set(item, { count: (tries.get(item)?.count ?? 0) + 1, at: startedAt });
      }
      saveTries();

      let result: RunResult;
      try {
        result = asRunResult(await ops.run());
      } catch (failure) {
        result = { ok: false, text: failureText(failure) };
      }
      const outcome = result.ok ? "" : "futas";
      setView({ busy: "", error: outcome, lastText: result.text, lastAt: ops.now() });

      // Switched off, signed out or updating meanwhile: the service was told
      // (or needs no word) already, so the end goes unreported.
      if (!ops.enabled()) return;
      const after = await pollQueue(outcome, false, outcome === "futas" ? result.text : "");
      if (outcome === "" && due.some((item) => item.startsWith(TASK_PREFIX) && after.includes(item))) {
        setView({ error: "maradt" });
        await pollQueue("maradt", false, result.text);
      }
    } finally {
      setView({ busy: "" });
    }
  }

  async function tick(): Promise<void> {
    if (!ops.enabled()) return;
    if (view.busy === "fut") {
      if (ops.now() - lastRunningReportAt >= runReportInterval) {
        lastRunningReportAt = ops.now();
        try {
          await pollQueue("", true);
        } catch {
          // A lost running report is made good by the next beat's.
        }
      }
      return;
    }
    if (tickInProgress || view.busy !== "") return;
    tickInProgress = true;
    try {
      const items = await pollQueue(view.error);
      if (items.length === 0 && view.error !== "" && !isSetupCode(view.error)) view.error = "";
      const due = dueItems(items);
      if (due.length > 0) {
        const code = await checkReadiness();
        if (code !== "") {
          setView({ error: code });
          await pollQueue(code);
        } else if (ops.enabled()) {
          await runQueued(due);
        }
      } else if (isSetupCode(view.error) && ops.now() - lastCheckAt >= setupRecheckInterval) {
        setView({ error: await checkReadiness() });
      }
    } catch {
      view.offline = true;
    } finally {
      tickInProgress = false;
      ops.changed();
    }
  }

  async function verify(): Promise<void> {
    if (view.busy !== "") return;
    setView({ busy: "ellenorzes" });
    try {
      view.error = await checkReadiness();
    } finally {
      setView({ busy: "" });
    }
    if (ops.enabled()) await tick();
  }

  async function info(): Promise<void> {
    try {
      const answer = await ops.poll({ action: "info" });
      setView({ available: Boolean(answer?.available) });
    } catch {
      setView({ available: false });
    }
  }

  async function fix(step: string): Promise<void> {
    if (view.busy !== "") return;
    setView({ busy: step });
    try {
      await ops.fix(step);
    } finally {
      setView({ busy: "" });
    }
    await verify();
  }

  async function off(): Promise<void> {
    setView({ error: "", offline: false });
    try {
      await ops.poll({ action: "off" });
    } catch {
      // Switching off must never fail; telling the service is best effort.
    }
  }

  function reset(): void {
    setView({ available: false, error: "", offline: false, lastText: "", lastAt: 0 });
  }

  return { view, tick, verify, info, fix, off, reset };
}
