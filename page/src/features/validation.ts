// The web view words its validation notices in the system's language
// ("Value must be less than or equal to 1440"); the page's fields carry their
// own Hungarian ones instead.

type Field = HTMLInputElement | HTMLSelectElement | HTMLTextAreaElement;

function isField(element: Element): element is Field {
  return (
    element instanceof HTMLInputElement || element instanceof HTMLSelectElement || element instanceof HTMLTextAreaElement
  );
}

// The notice for what the field's own rules (required, type, min, max, step) find wrong; empty when nothing.
export function hungarianNotice(field: Field): string {
  field.setCustomValidity("");
  const validity = field.validity;
  if (validity.valid) return "";
  if (field instanceof HTMLInputElement && field.type === "number") {
    return "Egész számot adj meg " + field.min + " és " + field.max + " között.";
  }
  if (validity.valueMissing) {
    if (field instanceof HTMLSelectElement) return "Válassz egyet a listából.";
    if (field.type === "email") return "Add meg az e-mail címedet.";
    if (field.type === "password") return "Add meg a jelszavadat.";
    return "Töltsd ki ezt a mezőt.";
  }
  if (field.type === "email") return "Adj meg egy érvényes e-mail címet, például nev@ceg.hu.";
  return "Ellenőrizd a mező tartalmát.";
}

function relabel(field: Field): void {
  field.setCustomValidity(hungarianNotice(field));
}

export function useHungarianNotices(forms: HTMLFormElement[]): void {
  for (const form of forms) {
    const fields = Array.from(form.elements).filter(isField);
    for (const field of fields) {
      field.addEventListener("invalid", () => relabel(field));
      field.addEventListener("input", () => relabel(field));
    }
    // Clicks (Enter in a field clicks the submit button too) come before the
    // web view checks the form: a notice left over from before a value the
    // page set itself must not hold back a valid form.
    form.addEventListener("click", () => fields.forEach(relabel), true);
  }
}
