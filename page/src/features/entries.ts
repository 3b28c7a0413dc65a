// The measurement panels: start, stop and correct a measurement, the selects,
// the company group chips, the recent list, the running clock and the formats.
import { isUnclearFailure, sendChange, type ApiResult } from "../core/api";
import { currentElapsedSeconds, els, state, type StatusResponse } from "../core/state";
import {
  beginMutation,
  errorSequence,
  errorText,
  escapeHtml,
  listOf,
  markSequenceSeen,
  numberOr0,
  setButtonState,
  setTextIfChanged,
  showErrorUntilApplied,
  showMessage,
  type MessageKind,
} from "../core/ui";

type Item = Record<string, unknown>;

// What the page hands the measurement actions: how an answer becomes the view,
// a fresh status, and the Mini view's redraw.
export interface EntryOperations {
  applyStatus(response: ApiResult, options?: { selectEntryId?: number }): boolean;
  refreshStatus(showError: boolean): Promise<void>;
  // The service's status fetched and applied even while the mutation lock is
  // held, for when a change ended without a clear answer; false when it failed.
  confirmStatus(): Promise<boolean>;
  refreshMiniPanel(): void;
  // True while calls get no answer at all.
  offline(): boolean;
  // Keeps a stop or a correction made without a connection, to be sent later.
  keepStop(stop: { entryId: number; at: number; seconds: number }): void;
  keepCorrection(correction: { entry_id: number; duration_minutes: number; note: string }): void;
  // Whether something is kept, and sending it before a new change goes out,
  // so that the changes reach the service in the order they were made.
  hasKept(): boolean;
  sendKept(): Promise<void>;
}

export interface EntryActions {
  startEntry(): Promise<void>;
  stopEntry(): Promise<void>;
  saveEntryEdit(): Promise<void>;
  chooseCompanyGroup(chip: HTMLElement): Promise<void>;
  switchCompanyGroup(group: "regular" | "occasional"): Promise<void>;
}

const EDIT_MESSAGE_HIDE_MS = 5000;
const NO_ITEMS_TEXT = "Nincs elérhető elem";
export const NOTHING_RUNS_TEXT = "Nincs futó mérés.";
const STARTED_TEXT = "Az időmérés elindult.";
const STOPPED_TEXT = "Az időmérés leállt.";
const KEPT_EDIT_TEXT = "A javítást megőriztük — elküldjük, amint újra van kapcsolat.";

function textOf(value: unknown): string {
  return value === null || value === undefined ? "" : String(value);
}

// ---- formats ----

function twoDigits(value: number): string {
  return String(value).padStart(2, "0");
}

export function formatClock(seconds: number): string {
  const total = Math.max(0, Math.floor(numberOr0(seconds)));
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  return hours + ":" + twoDigits(minutes) + ":" + twoDigits(total % 60);
}

export function formatMinutes(minutes: unknown): string {
  const total = Math.max(0, Math.floor(numberOr0(minutes)));
  return Math.floor(total / 60) + ":" + twoDigits(total % 60);
}

const SERVER_DATE_TIME = /^(\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2})(?::(\d{2}))?/;

export function formatServerDateTime(value: unknown): string {
  const text = textOf(value);
  const match = SERVER_DATE_TIME.exec(text);
  if (!match) return text;
  const [, year, month, day, hour, minute, second] = match;
  return year + "." + month + "." + day + ". " + hour + ":" + minute + (second ? ":" + second : "");
}

export function formatEntryRange(entry: Item): string {
  const start = formatServerDateTime(entry.start_time);
  const end = formatServerDateTime(entry.end_time);
  return end === "" ? start : start + " – " + end;
}

// ---- running clock ----

export function syncActiveClock(entry: StatusResponse["active_entry"] | undefined): void {
  if (!entry) {
    resetActiveClock();
    return;
  }
  state.activeElapsedSeconds = Math.max(0, Math.floor(numberOr0(entry.elapsed_seconds)));
  // Monotonic, so changing the system clock does not move the display.
  state.activeElapsedSyncedAt = performance.now();
}

export function resetActiveClock(): void {
  state.activeElapsedSeconds = 0;
  state.activeElapsedSyncedAt = null;
}

export function renderClock(): void {
  let text = "0:00:00";
  const elapsed = currentElapsedSeconds();
  if (state.status?.active_entry && elapsed !== null) text = formatClock(elapsed);
  else if (state.frozenElapsedSeconds !== null) text = formatClock(state.frozenElapsedSeconds);
  setTextIfChanged(els.timerClock, text);
  setTextIfChanged(els.miniTimerClock, text);
}

// The periodic status answers redraw the lists only when their content changed.
const renderedSignature = new WeakMap<HTMLElement, string>();

// True when `element` already shows what `signature` describes; else records it.
function alreadyRendered(element: HTMLElement, signature: string): boolean {
  if (renderedSignature.get(element) === signature) return true;
  renderedSignature.set(element, signature);
  return false;
}

// ---- start form ----

function option(label: string, value: string): HTMLOptionElement {
  const element = document.createElement("option");
  element.value = value;
  element.textContent = label;
  return element;
}

// WebKitGTK draws a select's text without the ellipsis its style asks for
// and cuts a long name mid-letter: a name that does not fit is given a
// shorter label ending in "…"; its text, its title and its spoken name stay whole.
let measure: CanvasRenderingContext2D | null | undefined;
const fittedSelects = new Set<HTMLSelectElement>();

function fitOptionLabels(select: HTMLSelectElement): void {
  const style = getComputedStyle(select);
  const room = select.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
  if (measure === undefined) measure = document.createElement("canvas").getContext?.("2d") ?? null;
  if (!measure || !(room > 0)) return;
  measure.font = style.fontWeight + " " + style.fontSize + " " + style.fontFamily;
  const fits = (text: string) => measure!.measureText(text).width <= room;
  for (const item of select.options) {
    const full = item.textContent ?? "";
    if (fits(full)) {
      item.removeAttribute("label");
      continue;
    }
    // The longest start of the name that fits with the ellipsis.
    let low = 0;
    let high = full.length;
    while (low < high) {
      const middle = Math.ceil((low + high) / 2);
      if (fits(full.slice(0, middle).trimEnd() + "…")) low = middle;
      else high = middle - 1;
    }
    item.label = full.slice(0, low).trimEnd() + "…";
    item.title = full;
    item.setAttribute("aria-label", full);
  }
}

function fitAllOptionLabels(): void {
  for (const select of fittedSelects) fitOptionLabels(select);
}

export function fillSelect(select: HTMLSelectElement, list: Item[], wanted: number, nameField: string): void {
  const options = list.map((item) => [textOf(item[nameField]), textOf(item.id)] as const);
  if (!alreadyRendered(select, JSON.stringify(options)) || select.options.length === 0) {
    select.replaceChildren();
    if (list.length === 0) select.append(option(NO_ITEMS_TEXT, ""));
    for (const [label, value] of options) select.append(option(label, value));
    if (fittedSelects.size === 0) window.addEventListener("resize", fitAllOptionLabels);
    fittedSelects.add(select);
    fitOptionLabels(select);
  }
  if (list.length === 0) return;
  select.selectedIndex = Math.max(0, list.findIndex((item) => numberOr0(item.id) === wanted));
}

export function fillStartSelects(status: StatusResponse): void {
  const companies = listOf(status.companies);
  const taskTypes = listOf(status.task_types);

  const currentCompany = els.companySelect.value;
  const keepCompany =
    currentCompany !== "" && companies.some((company) => numberOr0(company.id) === Number(currentCompany));
  const wantedCompany = keepCompany ? Number(currentCompany) : numberOr0(status.device?.last_company_id);

  const currentTask = els.taskSelect.value;
  const wantedTask = currentTask !== "" ? numberOr0(currentTask) : taskTypes.length ? numberOr0(taskTypes[0].id) : 0;

  fillSelect(els.companySelect, companies, wantedCompany, "company_name");
  fillSelect(els.taskSelect, taskTypes, wantedTask, "task_name");
  refreshStartFormState();
}

export function refreshStartFormState(): void {
  const status = state.status;
  if (!status) return;
  const possible =
    !status.active_entry && listOf(status.companies).length > 0 && listOf(status.task_types).length > 0;
  for (const control of [els.startButton, els.companySelect, els.taskSelect, els.noteInput]) {
    control.disabled = !possible;
  }
}

// ---- company group ----

export function refreshCompanyGroupChips(): void {
  for (const chip of els.companyGroupButtons) {
    const active = chipGroup(chip) === state.companyGroup;
    chip.classList.toggle("is-active", active);
    chip.setAttribute("aria-pressed", active ? "true" : "false");
  }
}

function chipGroup(chip: HTMLElement): "regular" | "occasional" {
  return chip.dataset.companyGroup === "occasional" ? "occasional" : "regular";
}

// ---- stop ----

export function setStopButtons(disabled: boolean, label: string): void {
  setButtonState(els.stopButton, disabled, label);
  setButtonState(els.miniStopButton, disabled, label);
}

// ---- edit form ----

function selectedEntryId(): number {
  return numberOr0(els.editEntryId.value);
}

function runningEntryId(): number {
  return numberOr0(state.status?.active_entry?.id);
}

// What the user did to the edit form: rows chosen, and the values the form
// was given at the last choice, to tell whether they were typed over.
let rowsChosen = 0;
let filledWith = { minutes: "", note: "" };

function typedOver(): boolean {
  return els.editDurationInput.value !== filledWith.minutes || els.editNoteInput.value !== filledWith.note;
}

// The form's state when a change begins, to tell afterwards whether the user
// has made it theirs meanwhile.
function editChoice(): number {
  return rowsChosen;
}

function editChoiceKept(before: number): boolean {
  return rowsChosen !== before || (selectedEntryId() > 0 && typedOver());
}

// True when the applied status shows the entry with exactly these values.
function correctionShown(correction: { entry_id: number; duration_minutes: number; note: string }): boolean {
  const entry = listOf(state.status?.recent_entries).find((item) => numberOr0(item.id) === correction.entry_id);
  return Boolean(entry) && numberOr0(entry?.full_time) === correction.duration_minutes &&
    textOf(entry?.note).trim() === correction.note;
}

export function selectForEdit(entry: Item): void {
  els.editEntryId.value = textOf(entry.id);
  const minutes =
    entry.full_time !== undefined && entry.full_time !== null
      ? numberOr0(entry.full_time)
      : Math.floor(numberOr0(entry.elapsed_seconds) / 60);
  els.editDurationInput.value = String(minutes);
  els.editNoteInput.value = textOf(entry.note);
  filledWith = { minutes: els.editDurationInput.value, note: els.editNoteInput.value };
  els.editTarget.innerHTML =
    "<strong>" + escapeHtml(entry.company_name) + " – " + escapeHtml(entry.task_name) + "</strong>" +
    "<small>" + escapeHtml(formatEntryRange(entry)) + "</small>";
  markSelectedRow(numberOr0(entry.id));
  refreshEditFormState();
  hideEditMessage();
  els.editDurationInput.focus();
}

export function clearEditSelection(options: { keepMessage?: boolean } = {}): void {
  els.editEntryId.value = "";
  els.editDurationInput.value = "0";
  els.editNoteInput.value = "";
  els.editTarget.innerHTML =
    "<strong>Nincs kiválasztott mérés</strong><small>Válassz egyet az utolsó 5 lezárt mérés közül.</small>";
  markSelectedRow(0);
  refreshEditFormState();
  if (!options.keepMessage) hideEditMessage();
}

export function refreshEditFormState(): void {
  const selected = selectedEntryId() > 0;
  els.editDurationInput.disabled = !selected;
  els.editNoteInput.disabled = !selected;
  els.editSubmitButton.disabled = !selected || state.mutationInFlight;
}

export function markSelectedRow(id: number): void {
  for (const row of els.recentList.querySelectorAll<HTMLElement>("[data-entry-id]")) {
    const selected = id !== 0 && numberOr0(row.dataset.entryId) === id;
    row.classList.toggle("is-selected", selected);
    row.setAttribute("aria-pressed", selected ? "true" : "false");
  }
}

let editMessageTimer: ReturnType<typeof setTimeout> | null = null;

export function showEditMessage(text: string, kind: MessageKind = "info"): void {
  if (editMessageTimer !== null) clearTimeout(editMessageTimer);
  els.editMessage.textContent = text;
  els.editMessage.className = "inline-message " + kind;
  editMessageTimer = setTimeout(() => {
    editMessageTimer = null;
    els.editMessage.className = "inline-message is-hidden";
  }, EDIT_MESSAGE_HIDE_MS);
}

export function hideEditMessage(): void {
  if (editMessageTimer !== null) clearTimeout(editMessageTimer);
  editMessageTimer = null;
  els.editMessage.className = "inline-message is-hidden";
}

// ---- recent list ----

export function renderRecentEntries(entries: Item[], options: { selectEntryId?: number } = {}): void {
  const requestedId = numberOr0(options.selectEntryId);
  const currentId = selectedEntryId();
  // The same rows as shown: only the marks and the edit selection may change.
  if (entries.length > 0 && alreadyRendered(els.recentList, JSON.stringify(entries)) &&
      els.recentList.querySelector(".recent-row")) {
    markSelectedRow(requestedId || currentId);
    settleEditSelection(entries, requestedId, currentId);
    return;
  }
  els.recentList.replaceChildren();

  if (entries.length === 0) {
    renderedSignature.delete(els.recentList);
    const empty = document.createElement("p");
    empty.className = "empty-state";
    empty.textContent = "Még nincs lezárt mérés.";
    els.recentList.append(empty);
    clearEditSelection();
    return;
  }

  const markedId = requestedId || currentId;
  for (const entry of entries) {
    const row = document.createElement("button");
    row.type = "button";
    row.className = "recent-row";
    row.setAttribute("data-entry-id", textOf(entry.id));
    const duration = formatMinutes(entry.full_time ?? 0);
    const note = textOf(entry.note).trim();
    // The start time and the duration never shrink; the company and the note
    // give way, and are whole in the title. The hidden words make the row's
    // name a sentence: task, company, when, what note, how long.
    const hidden = (words: string) => '<span class="recent-words">' + words + "</span>";
    row.innerHTML =
      "<span><strong>" + escapeHtml(entry.task_name) + hidden(", ") + "</strong>" +
      "<small>" + escapeHtml(entry.company_name) + hidden(", ") + "</small>" +
      '<small class="recent-when"><span>' + escapeHtml(formatServerDateTime(entry.start_time)) +
      hidden(note ? ", megjegyzés:" : ", időtartam") + "</span>" +
      (note ? "<em>" + escapeHtml(note) + hidden(", időtartam") + "</em>" : "") + "</small></span>" +
      "<b>" + duration + "</b>";
    row.title = [textOf(entry.task_name) + " – " + textOf(entry.company_name), formatEntryRange(entry) + " (" + duration + ")", note]
      .filter(Boolean)
      .join("\n");
    const marked = markedId !== 0 && numberOr0(entry.id) === markedId;
    if (marked) row.classList.add("is-selected");
    row.setAttribute("aria-pressed", marked ? "true" : "false");
    row.addEventListener("click", () => {
      rowsChosen++;
      selectForEdit(entry);
    });
    els.recentList.append(row);
  }
  settleEditSelection(entries, requestedId, currentId);
}

function settleEditSelection(entries: Item[], requestedId: number, currentId: number): void {
  const has = (id: number) => entries.find((entry) => numberOr0(entry.id) === id);
  const requested = requestedId ? has(requestedId) : undefined;
  if (requested) {
    selectForEdit(requested);
    return;
  }
  if (currentId && !has(currentId)) clearEditSelection();
}

// ---- the actions ----

export function createEntryActions(ops: EntryOperations): EntryActions {
  async function startEntry(): Promise<void> {
    if (ops.hasKept()) await ops.sendKept();
    if (!beginMutation()) return;
    setButtonState(els.startButton, true, "Indítás...");
    const started = () => {
      showMessage(STARTED_TEXT, "success");
      if (!els.stopButton.classList.contains("is-hidden")) {
        // The clock above Stop stays in view too.
        els.stopButton.focus({ preventScroll: true });
        els.stopButton.closest("section")?.scrollIntoView({ block: "nearest" });
      }
    };
    try {
      const response = await sendChange("start.php", {
        company_id: numberOr0(els.companySelect.value),
        task_type_id: numberOr0(els.taskSelect.value),
        note: els.noteInput.value.trim(),
      });
      els.noteInput.value = "";
      ops.applyStatus(response);
      started();
    } catch (error) {
      markSequenceSeen(errorSequence(error));
      // An answer lost on the way may hide a start that did happen: the
      // service is asked before anything is said or unlocked.
      if (isUnclearFailure(error) && (await ops.confirmStatus()) && state.status?.active_entry) {
        started();
      } else {
        showMessage(errorText(error, "Nem sikerült elindítani a mérést."), "error", true);
      }
    } finally {
      state.mutationInFlight = false;
      els.startButton.textContent = "Indítás";
      refreshStartFormState();
      // A row chosen while the start was under way found the lock held.
      refreshEditFormState();
    }
  }

  async function stopEntry(): Promise<void> {
    const active = state.status?.active_entry;
    if (!active) {
      showMessage(NOTHING_RUNS_TEXT, "info");
      ops.refreshMiniPanel();
      return;
    }
    if (!beginMutation()) return;
    const entryId = numberOr0(active.id);
    // The moment of the press, should the stop have to wait for a connection.
    const pressed = { entryId, at: Date.now(), seconds: currentElapsedSeconds() ?? 0 };
    const choice = editChoice();
    setStopButtons(true, "Leállítás...");
    try {
      if (ops.offline()) {
        ops.keepStop(pressed);
        return;
      }
      const response = await sendChange("stop.php", { entry_id: entryId });
      const stopped = response.stopped_entry_id;
      const stoppedId = stopped === undefined || stopped === null ? entryId : numberOr0(stopped);
      // A row the user chose or typed into meanwhile stays the form's.
      ops.applyStatus(response, editChoiceKept(choice) ? {} : { selectEntryId: stoppedId });
      showMessage(STOPPED_TEXT, "success");
    } catch (error) {
      markSequenceSeen(errorSequence(error));
      if (!isUnclearFailure(error)) {
        showErrorUntilApplied(errorText(error, "Nem sikerült leállítani a mérést."));
      } else if (!(await ops.confirmStatus())) {
        ops.keepStop(pressed);
      } else if (runningEntryId() !== entryId) {
        showMessage(STOPPED_TEXT, "success");
      } else {
        showErrorUntilApplied(errorText(error, "Nem sikerült leállítani a mérést."));
      }
    } finally {
      state.mutationInFlight = false;
      setStopButtons(false, "Stop");
      refreshEditFormState();
      ops.refreshMiniPanel();
    }
  }

  async function saveEntryEdit(): Promise<void> {
    const entryId = selectedEntryId();
    if (entryId <= 0) {
      const text = "Válassz egy lezárt mérést a javításhoz.";
      showMessage(text, "error");
      showEditMessage(text, "error");
      return;
    }
    if (ops.hasKept()) await ops.sendKept();
    if (!beginMutation()) return;
    setButtonState(els.editSubmitButton, true, "Mentés...");
    const correction = { entry_id: entryId, duration_minutes: numberOr0(els.editDurationInput.value), note: els.editNoteInput.value.trim() };
    const saved = () => {
      clearEditSelection({ keepMessage: true });
      showMessage("A mérés módosítva.", "success");
      showEditMessage("Módosítás mentve.", "success");
      els.recentList.querySelector<HTMLElement>('.recent-row[data-entry-id="' + entryId + '"]')?.focus();
    };
    const kept = () => {
      ops.keepCorrection(correction);
      clearEditSelection({ keepMessage: true });
      showMessage(KEPT_EDIT_TEXT, "info", true);
      showEditMessage(KEPT_EDIT_TEXT, "info");
    };
    try {
      if (ops.offline()) {
        kept();
        return;
      }
      ops.applyStatus(await sendChange("update_entry.php", correction));
      saved();
    } catch (error) {
      markSequenceSeen(errorSequence(error));
      const unclear = isUnclearFailure(error);
      const confirmed = unclear && (await ops.confirmStatus());
      if (confirmed && correctionShown(correction)) {
        saved();
      } else if (unclear && !confirmed) {
        kept();
      } else {
        const text = errorText(error, "Nem sikerült módosítani a mérést.");
        showMessage(text, "error");
        showEditMessage(text, "error");
      }
    } finally {
      state.mutationInFlight = false;
      setButtonState(els.editSubmitButton, false, "Módosítás mentése");
      refreshEditFormState();
    }
  }

  async function switchCompanyGroup(group: "regular" | "occasional"): Promise<void> {
    if (group === state.companyGroup) return;
    state.companyGroup = group;
    refreshCompanyGroupChips();
    await ops.refreshStatus(true);
  }

  const chooseCompanyGroup = (chip: HTMLElement) => switchCompanyGroup(chipGroup(chip));

  return { startEntry, stopEntry, saveEntryEdit, chooseCompanyGroup, switchCompanyGroup };
}
