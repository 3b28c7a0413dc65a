// The recording dots pulse without end, and in a software-rendered web view
// every frame of that pulse is a repaint: about a sixth of a core while a
// measurement runs. While nobody looks at the window (it lacks the focus, or
// is hidden or minimised) the pulse rests, so the program sitting beside the
// user's work all day costs next to nothing; it resumes on focus.
export function trackAttention(): void {
  const update = () =>
    document.documentElement.classList.toggle("is-unattended", document.hidden || !document.hasFocus());
  window.addEventListener("focus", update);
  window.addEventListener("blur", update);
  document.addEventListener("visibilitychange", update);
  update();
}
