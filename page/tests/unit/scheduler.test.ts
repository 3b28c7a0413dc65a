import { describe, expect, it } from "vitest";
import { createAgentScheduler, type AgentScheduler } from "../../src/features/agent/scheduler";

const MIN = 60_000;
const START = Date.UTC(2026, 0, 5, 8, 0, 0);

type Fields = Record<string, unknown>;

interface Gate {
  promise: Promise<void>;
  open(): void;
}

function gate(): Gate {
  let open!: () => void;
  const promise = new Promise<void>((resolve) => (open = resolve));
  return { promise, open };
}

// Lets pending promise chains move on until the condition holds.
async function until(condition: () => boolean): Promise<void> {
  while (!condition()) await new Promise((resolve) => setTimeout(resolve, 0));
}

// A small stand-in for the service queue and the host, recording every call
// the scheduler makes. The clock moves only when a test moves it.
function harness(options: { storage?: { value: string | null } } = {}) {
  const world = {
    clock: START,
    storage: options.storage ?? { value: null as string | null },
    items: [] as string[],
    available: true,
    pollFails: false,
    polls: [] as { at: number; fields: Fields }[],
    code: "",
    checks: 0,
    runs: 0,
    runResult: { ok: false, text: "hiba a futásban" } as unknown,
    runFails: null as Error | null,
    runGate: null as Gate | null,
    // Called right after each poll is recorded, to change the queue between calls.
    afterPoll: null as ((fields: Fields) => void) | null,
    onRun: null as (() => void) | null,
    switchedOn: true,
    updating: false,
  };
  let scheduler!: AgentScheduler;
  const make = () =>
    createAgentScheduler({
      poll: async (fields) => {
        world.polls.push({ at: world.clock, fields });
        if (world.pollFails) throw new Error("Failed to fetch");
        const answer = { available: world.available, items: [...world.items] };
        world.afterPoll?.(fields);
        return answer;
      },
      check: async () => {
        world.checks++;
        return world.code;
      },
      fix: async () => null,
      run: async () => {
        world.runs++;
        world.onRun?.();
        if (world.runGate) await world.runGate.promise;
        if (world.runFails) throw world.runFails;
        return world.runResult;
      },
      enabled: () => world.switchedOn && scheduler.view.available && !world.updating,
      load: () => (world.storage.value === null ? null : JSON.parse(world.storage.value)),
      save: (record) => {
        world.storage.value = JSON.stringify(record);
      },
      now: () => world.clock,
      changed: () => undefined,
    });
  const restart = async () => {
    scheduler = make();
    await scheduler.info();
    return scheduler;
  };
  const polled = () => world.polls.filter((p) => p.fields.action === "poll").map((p) => p.fields);
  const tries = () => (world.storage.value === null ? {} : JSON.parse(world.storage.value));
  return { world, restart, polled, tries, get scheduler() { return scheduler; } };
}

describe("retry schedule", () => {
  it("runs a failing item four times, spaced 0, 30 min, 2 h, 6 h, then never while it stays queued", async () => {
    const h = harness();
    const s = await h.restart();
    h.world.items = ["feladat:7"];
    const beats: { minute: number; runs: number }[] = [
      { minute: 0, runs: 1 },
      { minute: 29, runs: 1 },
      { minute: 30, runs: 2 },
      { minute: 30 + 119, runs: 2 },
      { minute: 30 + 120, runs: 3 },
      { minute: 150 + 359, runs: 3 },
      { minute: 150 + 360, runs: 4 },
      { minute: 510 + 7 * 24 * 60, runs: 4 },
    ];
    for (const beat of beats) {
      h.world.clock = START + beat.minute * MIN;
      await s.tick();
      expect({ minute: beat.minute, runs: h.world.runs }).toEqual(beat);
    }
    expect(h.tries()["feladat:7"].count).toBe(4);

    // Leaving the queue forgets the history; coming back starts afresh.
    h.world.items = [];
    await s.tick();
    expect(h.tries()).toEqual({});
    h.world.items = ["feladat:7"];
    h.world.clock += MIN;
    await s.tick();
    expect(h.world.runs).toBe(5);
  });

  it("keeps the tries record across a restart", async () => {
    const h = harness();
    h.world.items = ["feladat:1"];
    await (await h.restart()).tick();
    expect(h.world.runs).toBe(1);

    h.world.clock = START + 10 * MIN;
    const after = await h.restart();
    for (const [minute, runs] of [[10, 1], [29, 1], [30, 2]] as const) {
      h.world.clock = START + minute * MIN;
      await after.tick();
      expect({ minute, runs: h.world.runs }).toEqual({ minute, runs });
    }
  });

  it.each([
    { name: "missing", stored: null },
    { name: "null", stored: "null" },
    { name: "a list", stored: "[1,2]" },
    { name: "not JSON", stored: "{nem json" },
    { name: "entries of the wrong shape", stored: JSON.stringify({ "feladat:1": { count: "4", at: "x" } }) },
  ])("treats a $name tries entry as an empty record", async ({ stored }) => {
    const h = harness({ storage: { value: stored } });
    h.world.items = ["feladat:1"];
    await (await h.restart()).tick();
    expect(h.world.runs).toBe(1);
  });

  it("keeps item texts as data, even ones named like object internals", async () => {
    const h = harness();
    const s = await h.restart();
    h.world.items = ["__proto__", "constructor"];
    await s.tick();
    expect(h.world.runs).toBe(1);
    expect(Object.keys(h.tries()).sort()).toEqual(["__proto__", "constructor"]);
    h.world.clock += MIN;
    await (await h.restart()).tick();
    expect(h.world.runs).toBe(1);
  });
});

describe("setup steps", () => {
  it.each(["claude", "belepes", "kapcsolat"])("due work with step %s missing reports it, runs nothing, counts no try", async (code) => {
    const h = harness();
    const s = await h.restart();
    h.world.items = ["feladat:1"];
    h.world.code = code;
    await s.tick();
    expect(h.polled()).toEqual([
      { action: "poll", error: "", running: false },
      { action: "poll", error: code, running: false },
    ]);
    expect(h.world.runs).toBe(0);
    expect(h.tries()).toEqual({});
    expect(s.view.error).toBe(code);

    // The next beat checks again, and runs once the step is there.
    h.world.code = "";
    h.world.clock += 2 * MIN;
    await s.tick();
    expect(h.world.checks).toBe(2);
    expect(h.world.runs).toBe(1);
  });

  it("re-checks an outstanding step with an empty queue only after 15 minutes", async () => {
    const h = harness();
    const s = await h.restart();
    h.world.items = ["feladat:1"];
    h.world.code = "belepes";
    await s.tick();
    h.world.items = [];
    h.world.code = "";
    for (const [minute, checks, error] of [
      [2, 1, "belepes"],
      [14, 1, "belepes"],
      [15, 2, ""],
      [40, 2, ""],
    ] as const) {
      h.world.clock = START + minute * MIN;
      await s.tick();
      expect({ minute, checks: h.world.checks, error: s.view.error }).toEqual({ minute, checks, error });
    }
  });

  it("a fix re-checks readiness and then takes up the due work", async () => {
    const h = harness();
    const s = await h.restart();
    h.world.items = ["feladat:1"];
    h.world.code = "claude";
    await s.tick();
    h.world.code = "";
    h.world.runResult = { ok: true, text: "kész" };
    h.world.onRun = () => (h.world.items = []);
    await s.fix("claude");
    expect(h.world.runs).toBe(1);
    expect(s.view).toMatchObject({ busy: "", error: "", lastText: "kész" });
  });
});

describe("run reports", () => {
  it("sends a running report then a not-running one when the due work vanished before the run", async () => {
    const h = harness();
    const s = await h.restart();
    h.world.items = ["feladat:1"];
    h.world.afterPoll = (fields) => {
      if (fields.running === false) h.world.items = [];
    };
    await s.tick();
    expect(h.polled()).toEqual([
      { action: "poll", error: "", running: false },
      { action: "poll", error: "", running: true },
      { action: "poll", error: "", running: false },
    ]);
    expect(h.world.runs).toBe(0);
    expect(h.tries()).toEqual({});
    expect(s.view.busy).toBe("");
  });

  it.each([
    { item: "feladat:42", staysQueued: true, reports: [{ error: "" }, { error: "maradt", detail: "kész" }] },
    { item: "ertesites:42", staysQueued: true, reports: [{ error: "" }] },
    { item: "feladat:42", staysQueued: false, reports: [{ error: "" }] },
  ])("a good run with $item (still queued: $staysQueued) reports $reports", async ({ item, staysQueued, reports }) => {
    const h = harness();
    const s = await h.restart();
    h.world.items = [item];
    h.world.runResult = { ok: true, text: "kész" };
    h.world.onRun = () => {
      if (!staysQueued) h.world.items = [];
    };
    await s.tick();
    const afterRun = h.polled().slice(2);
    expect(afterRun).toEqual(reports.map((r) => ({ action: "poll", running: false, ...r })));
    expect(s.view.error).toBe(reports.at(-1)!.error);
  });

  it("reports a failed run as futas on every beat until the queue empties", async () => {
    const h = harness();
    const s = await h.restart();
    h.world.items = ["feladat:1"];
    h.world.runFails = new Error("A Claude nem indult el.");
    await s.tick();
    expect(h.polled().at(-1)).toEqual({ action: "poll", error: "futas", running: false, detail: "A Claude nem indult el." });
    expect(s.view).toMatchObject({ error: "futas", lastText: "A Claude nem indult el.", lastAt: START });

    const sent: unknown[] = [];
    for (const [minute, queue] of [[2, ["feladat:1"]], [4, ["feladat:1"]], [6, []], [8, []]] as const) {
      h.world.clock = START + minute * MIN;
      h.world.items = [...queue];
      const before = h.world.polls.length;
      await s.tick();
      sent.push(...h.world.polls.slice(before).map((p) => p.fields.error));
    }
    // The beat that finds the queue empty still reports what it knew; the next one is clean.
    expect(sent).toEqual(["futas", "futas", "futas", ""]);
    expect(h.world.runs).toBe(1);
  });

  it("sends running reports at least four minutes apart, only on timer beats", async () => {
    const h = harness();
    const s = await h.restart();
    h.world.items = ["feladat:1"];
    h.world.runGate = gate();
    const first = s.tick();
    await until(() => h.world.runs === 1);
    for (const minute of [2, 4, 6, 8, 10]) {
      h.world.clock = START + minute * MIN;
      await s.tick();
    }
    h.world.runGate.open();
    await first;
    const running = h.world.polls.filter((p) => p.fields.running === true).map((p) => (p.at - START) / MIN);
    expect(running).toEqual([0, 4, 8]);
    expect(h.world.runs).toBe(1);
  });

  it("lets a run finish after switching off, records it, and reports no end", async () => {
    const h = harness();
    const s = await h.restart();
    h.world.items = ["feladat:1"];
    h.world.runResult = { ok: true, text: "kész" };
    h.world.runGate = gate();
    const first = s.tick();
    await until(() => h.world.runs === 1);
    h.world.switchedOn = false;
    await s.off();
    const before = h.world.polls.length;
    h.world.clock = START + 5 * MIN;
    h.world.runGate.open();
    await first;
    expect(h.world.polls.slice(before)).toEqual([]);
    expect(h.world.polls.at(-1)!.fields).toEqual({ action: "off" });
    expect(s.view).toMatchObject({ busy: "", error: "", lastText: "kész", lastAt: START + 5 * MIN });
  });
});

describe("guards", () => {
  it.each([
    { name: "updating", set: (w: ReturnType<typeof harness>["world"]) => (w.updating = true) },
    { name: "switched off", set: (w: ReturnType<typeof harness>["world"]) => (w.switchedOn = false) },
    { name: "not offered", set: (w: ReturnType<typeof harness>["world"]) => (w.available = false) },
  ])("while $name a tick does nothing", async ({ set }) => {
    const h = harness();
    set(h.world);
    const s = await h.restart();
    h.world.items = ["feladat:1"];
    await s.tick();
    expect(h.polled()).toEqual([]);
    expect(h.world.checks + h.world.runs).toBe(0);
  });

  it("marks offline when the service is unreachable, and clears it on the next answer", async () => {
    const h = harness();
    const s = await h.restart();
    h.world.pollFails = true;
    await s.tick();
    expect(s.view.offline).toBe(true);
    h.world.pollFails = false;
    await s.tick();
    expect(s.view.offline).toBe(false);
  });
});
