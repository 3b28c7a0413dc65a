// The page by keyboard: Ctrl+Enter in the start form's note starts, in the
// correction's note saves; Escape leaves the Mini view. Enter in the sign-in
// form submits it as any form does.
import { els, state } from "../core/state";

export interface KeyboardOperations {
  leaveMiniView(): Promise<void>;
}

export function wireKeyboard(ops: KeyboardOperations): void {
  submitOnCtrlEnter(els.noteInput, els.startForm, els.startButton);
  submitOnCtrlEnter(els.editNoteInput, els.editForm, els.editSubmitButton);
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape" && state.compactMode) {
      event.preventDefault();
      void ops.leaveMiniView();
    }
  });
}

function submitOnCtrlEnter(note: HTMLTextAreaElement, form: HTMLFormElement, submit: HTMLButtonElement): void {
  note.addEventListener("keydown", (event) => {
    if (event.key !== "Enter" || !(event.ctrlKey || event.metaKey)) return;
    event.preventDefault();
    if (!submit.disabled) form.requestSubmit();
  });
}

// The first thing to type at start when signed out is the e-mail address.
export function focusSignIn(): void {
  if (!els.loginPanel.classList.contains("is-hidden")) els.emailInput.focus();
}
