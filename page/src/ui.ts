// Small shared tools of the page: the message box, the button tool, the
// mutation lock, the answer-ordering rules and markup escaping.
import { els, state } from "./state";

export type MessageKind = "info" | "success" | "error";

const MESSAGE_HIDE_MS = 5000;
export const MUTATION_BUSY_TEXT = "Egy másik időmérő művelet még folyamatban van.";

export function showMessage(text: string, kind: MessageKind = "info", sticky = false): void {
  if (state.messageTimer !== null) clearTimeout(state.messageTimer);
  state.messageTimer = null;
  state.messageUntilApplied = false;
  els.messageBox.textContent = text;
  els.messageBox.className = "message " + kind;
  if (!sticky) {
    state.messageTimer = setTimeout(() => {
      state.messageTimer = null;
      els.messageBox.className = "message is-hidden";
    }, MESSAGE_HIDE_MS);
  }
}

// For a failure whose effect lasts (a stop that did not happen leaves the
// measurement running at the service): it stays until a later message
// replaces it or the next status answer is applied, which shows the truth.
export function showErrorUntilApplied(text: string): void {
  showMessage(text, "error", true);
  state.messageUntilApplied = true;
}

export function endErrorUntilApplied(): void {
  if (!state.messageUntilApplied) return;
  state.messageUntilApplied = false;
  els.messageBox.className = "message is-hidden";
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
