// The recording dots' pulse (`recPulse`): a ring that grows from the dot and
// fades over 1.4 s, without end, whether or not the window has the focus, in
// the full view and in the Mini view alike. The engine repaints at its full
// frame rate for as long as any CSS animation runs, whatever it animates; so
// the ring is drawn as a few fixed frames (the style sheet's `rec-pulse-N`
// classes) that a page timer switches ten times a second. Only the dots'
// classes change; the timer runs only while a measurement runs. Each frame
// costs the engine the same few milliseconds however little it repaints, so
// the frames are as few as the look allows. While it runs, the pulse also
// paints the running clock, so that a change of the second costs no repaint
// of its own when a frame can carry it: in the same turn as a frame during
// the ring, at the change itself during the rest; the one-second tick leaves
// the clock alone then (`pulsePaintsClock`).

export const PULSE_FRAME_MS = 100;
// Frame N is shown from N × 100 ms into the 1.4 s cycle and draws the ring
// as it is halfway through its 100 ms; frames 1–7 draw it. At 800 ms the
// ring is down to a tenth of its colour (gone at 70 %, 980 ms), so it is
// taken away there. The first 100 ms (a ring under a pixel wide) and the
// rest of the cycle draw nothing; the timer sleeps through them.
export const PULSE_RING_FRAMES = 7;
const PULSE_CYCLE_MS = 1400;
const FRAME_CLASSES = Array.from({ length: PULSE_RING_FRAMES }, (_, i) => `rec-pulse-${i + 1}`);

export interface PulseClock {
  render(): void;
  // Milliseconds until the clock shows another second; null when it stands.
  msToChange(): number | null;
}

let paintsClock = false;

export function pulsePaintsClock(): boolean {
  return paintsClock;
}

export function startPulse(recPill: HTMLElement, miniPanel: HTMLElement, dots: HTMLElement[], clock: PulseClock): void {
  let frame = 0;
  let timer: ReturnType<typeof setTimeout> | null = null;

  const show = (n: number) => {
    for (const dot of dots) {
      for (const name of FRAME_CLASSES) dot.classList.toggle(name, name === FRAME_CLASSES[n - 1]);
    }
  };
  const step = () => {
    frame = (frame + 1) % (PULSE_RING_FRAMES + 1);
    clock.render();
    show(frame);
    if (frame === 0) rest(performance.now() + PULSE_CYCLE_MS - PULSE_RING_FRAMES * PULSE_FRAME_MS);
    else timer = setTimeout(step, PULSE_FRAME_MS);
  };
  // Sleeps until the next cycle, woken only where the clock changes on the way.
  const rest = (until: number) => {
    const left = until - performance.now();
    const change = clock.msToChange();
    if (change !== null && change < left) {
      timer = setTimeout(() => {
        clock.render();
        rest(until);
      }, change);
    } else {
      timer = setTimeout(step, Math.max(0, left));
    }
  };
  // The views mark a running measurement with these two elements' classes
  // (the REC pill shown, the Mini panel recording); the pulse follows them,
  // and rests while the window is hidden, where no frame can be seen.
  const update = () => {
    const wanted =
      !document.hidden && (!recPill.classList.contains("is-hidden") || miniPanel.classList.contains("is-recording"));
    if (wanted && timer === null) {
      frame = 0;
      timer = setTimeout(step, PULSE_FRAME_MS);
    } else if (!wanted && timer !== null) {
      clearTimeout(timer);
      timer = null;
      show(0);
    }
    paintsClock = timer !== null;
  };
  const observer = new MutationObserver(update);
  for (const el of [recPill, miniPanel]) observer.observe(el, { attributes: true, attributeFilter: ["class"] });
  document.addEventListener("visibilitychange", update);
  update();
}
