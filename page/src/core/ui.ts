// Small shared tools of the page: the message box, the button tool, the
// mutation lock, the answer-ordering rules and markup escaping.
import { TIMED_OUT_TEXT, UNREACHABLE_TEXT } from "./api";
import { onServiceReach } from "./reach";
import { els, state } from "./state";

export type MessageKind = "info" | "success" | "error";

// How long a message lasts besides being replaced by the next one. Every
// message also retires at sign-out; a connection error, an error repeated
// with nothing between and one shown `untilApplied` retire when what they
// report is over, and only those outlive a change of view.
export interface MessageLife {
  // Stays past the 5 seconds of a normal message.
  sticky?: boolean;
  // An effect that lasts (a stop that did not happen): stays until the next
  // applied status answer shows the truth.
  untilApplied?: boolean;
}

const MESSAGE_HIDE_MS = 5000;
export const MUTATION_BUSY_TEXT = "Egy másik időmérő művelet még folyamatban van.";

function isConnectionError(text: string): boolean {
  return text.startsWith(UNREACHABLE_TEXT) || text.startsWith(TIMED_OUT_TEXT);
}

function clearMessageTimer(): void {
  if (state.messageTimer !== null) clearTimeout(state.messageTimer);
  state.messageTimer = null;
}

// The third argument is the old `sticky` flag or a `MessageLife`.
export function showMessage(text: string, kind: MessageKind = "info", life: boolean | MessageLife = false): void {
  const { sticky = false, untilApplied = false } = typeof life === "boolean" ? { sticky: life } : life;
  const last = state.message;
  // The same error again, with nothing between: it stays and is counted
  // instead of going and coming back (a heartbeat failing every 30 s).
  const repeated =
    kind === "error" && last !== null && last.kind === "error" && last.text === text && last.count > 0;
  const count = repeated ? last.count + 1 : 1;
  const untilReached = kind === "error" && (repeated || isConnectionError(text));
  clearMessageTimer();
  state.message = { text, kind, count, untilApplied: untilApplied || Boolean(repeated && last.untilApplied), untilReached };
  const box = els.messageBox;
  // The role first, so the text arrives in a live region of the right kind.
  box.setAttribute("role", kind === "error" ? "alert" : "status");
  if (!repeated || box.textContent !== text) {
    // Plain text, never markup; the span clamps it to the slot's two lines.
    const line = document.createElement("span");
    line.textContent = text;
    box.replaceChildren(line);
  }
  if (count > 1) box.dataset.count = String(count);
  else delete box.dataset.count;
  box.className = "message " + kind;
  box.title = text;
  if (!sticky && !untilApplied && !untilReached) {
    state.messageTimer = setTimeout(() => {
      state.messageTimer = null;
      hideMessageBox();
    }, MESSAGE_HIDE_MS);
  }
}

function hideMessageBox(): void {
  els.messageBox.className = "message is-hidden";
  els.messageBox.removeAttribute("title");
}

// Takes the shown message away and forgets it, so that the same text later
// counts as new.
function retireMessage(): void {
  clearMessageTimer();
  state.message = null;
  hideMessageBox();
}

// For a failure whose effect lasts (a stop that did not happen leaves the
// measurement running at the service).
export function showErrorUntilApplied(text: string): void {
  showMessage(text, "error", { untilApplied: true });
}

// A status answer was applied.
export function endErrorUntilApplied(): void {
  if (state.message?.untilApplied) retireMessage();
}

// A call succeeded: a connection error, and an error that kept coming, are
// over; a stop that did not happen waits for the status that shows the truth.
onServiceReach((reached) => {
  if (!reached) return;
  if (state.message?.untilReached && !state.message.untilApplied) retireMessage();
  // The same error after a success is news again, not a repeat.
  else if (state.message?.kind === "error") state.message.count = 0;
});

// Signed out: nothing said before concerns the sign-in screen.
export function retireAllMessages(): void {
  if (state.message !== null) retireMessage();
}

// A change between the full and the Mini view: what was said about the view
// left behind retires; what still holds (a connection error, a stop that did
// not happen, an error that keeps coming) stays.
export function retireMessagesOfView(): void {
  const message = state.message;
  if (message !== null && !message.untilApplied && !message.untilReached) retireMessage();
}

// Told to screen readers only, through the page's polite live region: news
// that has no message of its own (the connection's return, the away prompt).
export function announce(text: string): void {
  els.announcer.textContent = text;
}

// The error's own text, or the operation's fallback when it has none.
export function errorText(error: unknown, fallback: string): string {
  const message = error && typeof error === "object" ? (error as { message?: unknown }).message : undefined;
  return typeof message === "string" && message !== "" ? message : fallback;
}

export function errorStatus(error: unknown): number | undefined {
  const status = error && typeof error === "object" ? (error as { status?: unknown }).status : undefined;
  return typeof status === "number" ? status : undefined;
}

export function errorSequence(error: unknown): number {
  const sequence = error && typeof error === "object" ? (error as { requestSequence?: unknown }).requestSequence : 0;
  return Number(sequence) || 0;
}

export function setButtonState(button: HTMLButtonElement, disabled: boolean, label: string): void {
  button.disabled = disabled;
  button.textContent = label;
}

export function beginMutation(): boolean {
  if (state.mutationInFlight) {
    showMessage(MUTATION_BUSY_TEXT, "info");
    return false;
  }
  state.mutationInFlight = true;
  return true;
}

export function isStaleResponse(sequence?: number): boolean {
  return (Number(sequence) || 0) < state.lastAppliedResponseSequence;
}

export function markSequenceSeen(sequence?: number): void {
  const value = Number(sequence) || 0;
  if (value > state.lastAppliedResponseSequence) state.lastAppliedResponseSequence = value;
}

export function escapeHtml(value: unknown): string {
  if (value === null || value === undefined) return "";
  return String(value)
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;")
    .replace(/'/g, "&#039;");
}

// In a software-rendered view every change of the document is a layout and a
// repaint: the once-a-second clock and the periodic status answers write a
// text only when it differs from the one shown.
export function setTextIfChanged(element: HTMLElement, text: string): void {
  if (element.textContent !== text) element.textContent = text;
}

// The service's lists, as lists of objects whatever it sent.
export function listOf(value: unknown): Record<string, unknown>[] {
  if (!Array.isArray(value)) return [];
  return value.filter(
    (item): item is Record<string, unknown> => item !== null && typeof item === "object" && !Array.isArray(item),
  );
}

// The service's numbers, as numbers whatever it sent; 0 for what is none.
export function numberOr0(value: unknown): number {
  const number = Number(value);
  return Number.isFinite(number) ? number : 0;
}

// A moment as the user reads it on the clock: "14:32".
export function timeOfDay(ms: number): string {
  return new Date(ms).toTimeString().slice(0, 5);
}

// The correction form's upper limit, a day in whole minutes; the service takes no more.
export const CORRECTION_MAX_MINUTES = 1440;
