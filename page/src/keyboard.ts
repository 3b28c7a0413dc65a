// The page by keyboard: Ctrl+Enter in the note starts, Escape leaves the Mini
// view. Enter in the sign-in form submits it as any form does.
import { els, state } from "./state";

export interface KeyboardOperations {
  leaveMiniView(): Promise<void>;
}

export function wireKeyboard(ops: KeyboardOperations): void {
  els.noteInput.addEventListener("keydown", (event) => {
    if (event.key !== "Enter" || !(event.ctrlKey || event.metaKey)) return;
    event.preventDefault();
    if (!els.startButton.disabled) els.startForm.requestSubmit();
  });
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape" && state.compactMode) {
      event.preventDefault();
      void ops.leaveMiniView();
    }
  });
}

// The first thing to type at start when signed out is the e-mail address.
export function focusSignIn(): void {
  if (!els.loginPanel.classList.contains("is-hidden")) els.emailInput.focus();
}
