import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { applyStatus } from "../../src/controller";
import { renderClock } from "../../src/features/entries";
import { PULSE_FRAME_MS, pulsePaintsClock, startPulse } from "../../src/features/pulse";
import { setCompactView } from "../../src/features/settings";
import { els, msToNextElapsedSecond, state } from "../../src/core/state";
import { resetPage, statusBody } from "./pageFixture";

vi.mock("../../src/core/host", async () => (await import("./pageFixture")).hostMock);
vi.mock("../../src/features/agent/panel", async () => (await import("./pageFixture")).agentMock);
vi.mock("../../src/features/update", async (original) =>
  (await import("./pageFixture")).updateMock(await original<typeof import("../../src/features/update")>()),
);

const running = { active_entry: { id: 5, company_name: "Alfa Kft.", task_name: "Könyvelés", elapsed_seconds: 10 } };
// A 1.4 s cycle, one sample per 100 ms: the ring's frames 1–7, then none.
const cycle = [1, 2, 3, 4, 5, 6, 7, 0, 0, 0, 0, 0, 0, 0];

const recDot = () => els.recPill.querySelector("span") as HTMLElement;
const frameOf = (dot: HTMLElement) => Number(/\brec-pulse-(\d)\b/.exec(dot.className)?.[1] ?? 0);
const flush = () => Promise.resolve();

function sample(dot: HTMLElement, cycles: number): number[] {
  const frames: number[] = [];
  for (let i = 0; i < cycles * cycle.length; i++) {
    vi.advanceTimersByTime(PULSE_FRAME_MS);
    frames.push(frameOf(dot));
  }
  return frames;
}

let styleWrites: MutationRecord[];
let observer: MutationObserver;
// The frame each clock paint saw on the full view's dot, just before the switch.
let framesAtHook: number[];
// What the pulse is given to paint the clock with; each test may set it anew.
let clock: { render: () => void; msToChange: () => number | null };

beforeEach(() => {
  vi.useFakeTimers();
  resetPage();
  state.settings.token = "tok";
  styleWrites = [];
  observer = new MutationObserver((records) => styleWrites.push(...records));
  observer.observe(document, { subtree: true, attributes: true, attributeFilter: ["style"] });
  framesAtHook = [];
  clock = { render: () => framesAtHook.push(frameOf(recDot())), msToChange: () => null };
  startPulse(els.recPill, els.miniPanel, [recDot(), els.miniStateDot], {
    render: () => clock.render(),
    msToChange: () => clock.msToChange(),
  });
});
afterEach(() => {
  observer.disconnect();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("the recording pulse", () => {
  it.each([
    { view: "full", focused: true },
    { view: "full", focused: false },
    { view: "Mini", focused: true },
    { view: "Mini", focused: false },
  ])("runs in the $view view with focus $focused, through the dots' classes alone", async ({ view, focused }) => {
    vi.spyOn(document, "hasFocus").mockReturnValue(focused);
    window.dispatchEvent(new Event(focused ? "focus" : "blur"));
    if (view === "Mini") await setCompactView(true, false);
    const timersBefore = vi.getTimerCount();
    applyStatus(statusBody(running));
    await flush();
    const dot = view === "Mini" ? els.miniStateDot : recDot();

    expect(sample(dot, 2)).toEqual([...cycle, ...cycle]);
    expect(pulsePaintsClock()).toBe(true);

    applyStatus(statusBody());
    await flush();
    expect(pulsePaintsClock()).toBe(false);
    expect(frameOf(recDot()) + frameOf(els.miniStateDot)).toBe(0);
    expect(vi.getTimerCount()).toBe(timersBefore);
    expect(styleWrites).toEqual([]);
    expect(document.querySelectorAll("[style]")).toHaveLength(0);
  });

  it("paints the clock in the same turn as each switch, and not in the rest while the clock stands", async () => {
    applyStatus(statusBody(running));
    await flush();
    const seen: number[][] = [];
    for (let i = 0; i < cycle.length; i++) {
      vi.advanceTimersByTime(PULSE_FRAME_MS);
      seen.push([...framesAtHook]);
      framesAtHook.length = 0;
    }
    // Before each switch the paint sees the frame being left: 0, 1, …, 7, then nothing through the rest.
    expect(seen).toEqual([[0], [1], [2], [3], [4], [5], [6], [7], [], [], [], [], [], []]);
  });

  it("shows each new second with the next frame during the ring and at the second itself in the rest", async () => {
    vi.spyOn(performance, "now").mockImplementation(() => Date.now());
    const start = Date.now();
    const changes: number[] = [];
    clock = {
      render: () => {
        const before = els.timerClock.textContent;
        renderClock();
        if (els.timerClock.textContent !== before) changes.push(Date.now() - start);
      },
      msToChange: msToNextElapsedSecond,
    };
    applyStatus(statusBody(running));
    await flush();
    // Synchronised again 50 ms into the first cycle: the seconds then change
    // at 1050, 2050, … ms, and fall on every phase of the 1.4 s cycle.
    vi.advanceTimersByTime(50);
    applyStatus(statusBody(running));
    await flush();
    vi.advanceTimersByTime(7100);
    const seconds = [1050, 2050, 3050, 4050, 5050, 6050, 7050];
    // 2050, 3050 and 6050 are 650, 250 and 450 ms into a cycle, where the ring
    // shows: the frame 50 ms later carries them. The rest wakes for the others.
    expect(changes.filter((t) => t > 50).map((t, i) => t - seconds[i])).toEqual([0, 50, 50, 0, 0, 50, 0]);
    expect(els.timerClock.textContent).toBe("0:00:17");
  });

  it("rests while the window is hidden and picks up again when it is shown", async () => {
    const hidden = vi.spyOn(document, "hidden", "get").mockReturnValue(false);
    applyStatus(statusBody(running));
    await flush();
    sample(recDot(), 1);
    hidden.mockReturnValue(true);
    document.dispatchEvent(new Event("visibilitychange"));
    expect(sample(recDot(), 1)).toEqual(cycle.map(() => 0));
    hidden.mockReturnValue(false);
    document.dispatchEvent(new Event("visibilitychange"));
    expect(sample(recDot(), 1)).toEqual(cycle);
  });
});
