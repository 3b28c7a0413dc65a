// The recording dots' pulse (`recPulse`): a ring that grows from the dot and
// fades over 1.4 s, without end, whether or not the window has the focus, in
// the full view and in the Mini view alike. The engine repaints at its full
// frame rate for as long as any CSS animation runs, whatever it animates; so
// the ring is drawn as a few fixed frames (the style sheet's `rec-pulse-N`
// classes) that a page timer switches ten times a second. Only the dots'
// classes change; the timer runs only while a measurement runs. Each frame
// costs the engine the same few milliseconds however little it repaints, so
// the frames are as few as the look allows, and the running clock is brought
// up to date in the same turn (`onFrame`), so that its change is painted with
// a frame instead of on its own.

export const PULSE_FRAME_MS = 100;
// Frame N is the ring N × 100 ms into the 1.4 s cycle; frames 1–8 draw it.
// At 900 ms it is down to 4 % of its colour (gone at 70 %, 980 ms), so it is
// taken away there. Frame 0 (spread 0) and the rest of the cycle draw
// nothing, so the timer sleeps through them in one step.
export const PULSE_RING_FRAMES = 8;
const PULSE_CYCLE_MS = 1400;
const FRAME_CLASSES = Array.from({ length: PULSE_RING_FRAMES }, (_, i) => `rec-pulse-${i + 1}`);

export function startPulse(
  recPill: HTMLElement,
  miniPanel: HTMLElement,
  dots: HTMLElement[],
  onFrame: () => void = () => {},
): void {
  let frame = 0;
  let timer: ReturnType<typeof setTimeout> | null = null;

  const show = (n: number) => {
    for (const dot of dots) {
      for (const name of FRAME_CLASSES) dot.classList.toggle(name, name === FRAME_CLASSES[n - 1]);
    }
  };
  const step = () => {
    frame = (frame + 1) % (PULSE_RING_FRAMES + 1);
    onFrame();
    show(frame);
    timer = setTimeout(step, frame === 0 ? PULSE_CYCLE_MS - PULSE_RING_FRAMES * PULSE_FRAME_MS : PULSE_FRAME_MS);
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
  };
  const observer = new MutationObserver(update);
  for (const el of [recPill, miniPanel]) observer.observe(el, { attributes: true, attributeFilter: ["class"] });
  document.addEventListener("visibilitychange", update);
  update();
}
