// "Folytatás" on each recent row: a new measurement with the row's company,
// task type and note. The company and the task are matched by id where the
// row gives one, else by name; a name that fits several is left to the user.
import { els, state } from "../core/state";
import { listOf, numberOr0, showMessage } from "../core/ui";

export interface ContinueOperations {
  startEntry(): Promise<void>;
  // Switches the company list to the group and waits for its status.
  switchCompanyGroup(group: "regular" | "occasional"): Promise<void>;
}

type Item = Record<string, unknown>;
type Match = { item?: Item; ambiguous: boolean };

function findIn(list: Item[], id: unknown, nameField: string, name: unknown): Match {
  if (id != null && numberOr0(id) > 0) return { item: list.find((item) => numberOr0(item.id) === numberOr0(id)), ambiguous: false };
  const named = list.filter((item) => name != null && String(item[nameField]) === String(name));
  return { item: named.length === 1 ? named[0] : undefined, ambiguous: named.length > 1 };
}

function findCompany(entry: Item): Match {
  return findIn(listOf(state.status?.companies), entry.company_id, "company_name", entry.company_name);
}

function groupOf(entry: Item): "regular" | "occasional" | null {
  if (entry.company_group === "occasional") return "occasional";
  return entry.company_group ? "regular" : null;
}

export function createContinue(ops: ContinueOperations) {
  // The row's company may belong to the other group: the row says which, or,
  // where it does not, the other group's list is looked through.
  async function findCompanyInItsGroup(entry: Item): Promise<Match> {
    const named = groupOf(entry);
    let company = findCompany(entry);
    if (named ? named === state.companyGroup : company.item || company.ambiguous) return company;
    const before = state.companyGroup;
    const chosen = els.companySelect.value;
    await ops.switchCompanyGroup(named ?? (before === "regular" ? "occasional" : "regular"));
    company = findCompany(entry);
    if (!named && !company.item && !company.ambiguous) {
      // Not there either: the list and the choice the user had come back.
      await ops.switchCompanyGroup(before);
      if (listOf(state.status?.companies).some((item) => String(item.id) === chosen)) els.companySelect.value = chosen;
    }
    return company;
  }

  async function continueEntry(entry: Item): Promise<void> {
    if (!state.status || state.status.active_entry) return;
    const company = await findCompanyInItsGroup(entry);
    const status = state.status;
    if (!status || status.active_entry) return;
    const task = findIn(listOf(status.task_types), entry.task_type_id, "task_name", entry.task_name);
    if (company.item) els.companySelect.value = String(company.item.id);
    if (task.item) els.taskSelect.value = String(task.item.id);
    // A note the user has just typed is theirs to keep.
    if (els.noteInput.value.trim() === "") els.noteInput.value = entry.note == null ? "" : String(entry.note);
    if (company.item && task.item) {
      await ops.startEntry();
      return;
    }
    if (company.ambiguous || task.ambiguous) {
      const which = [
        company.ambiguous ? "„" + String(entry.company_name ?? "") + "” nevű cég" : "",
        task.ambiguous ? "„" + String(entry.task_name ?? "") + "” nevű feladattípus" : "",
      ].filter(Boolean);
      showMessage("Nem indult el: több " + which.join(" és több ") + " is van. Válaszd ki, melyiket, majd indítsd.", "info", true);
      (company.ambiguous ? els.companySelect : els.taskSelect).focus();
      return;
    }
    const missing = [
      company.item ? "" : "a(z) „" + String(entry.company_name ?? "") + "” cég",
      task.item ? "" : "a(z) „" + String(entry.task_name ?? "") + "” feladattípus",
    ].filter(Boolean);
    showMessage(
      "Nem indult el: " + missing.join(" és ") + (missing.length > 1 ? " nincsenek" : " nincs") +
        " a mostani listában. Válaszd ki, majd indítsd.",
      "info",
      true,
    );
    (company.item ? els.taskSelect : els.companySelect).focus();
  }

  // Puts a "Folytatás" button beside every row that has none yet; the rows
  // themselves are drawn by the recent list, which may keep them across answers.
  function decorateRecentRows(entries: Item[]): void {
    const running = Boolean(state.status?.active_entry);
    for (const row of els.recentList.querySelectorAll<HTMLElement>(".recent-row")) {
      const entry = entries.find((item) => String(item.id) === row.dataset.entryId);
      let button = row.nextElementSibling as HTMLButtonElement | null;
      if (!button || !button.classList.contains("recent-continue")) {
        button = document.createElement("button");
        button.type = "button";
        button.className = "recent-continue";
        button.textContent = "Folytatás";
        row.after(button);
      }
      button.disabled = running || !entry;
      const task = String(entry?.task_name ?? "");
      const company = String(entry?.company_name ?? "");
      // On lines of their own: a tooltip as narrow as its longest name stays in the window.
      button.title = entry ? "Új mérés ugyanezzel:\n" + task + "\n" + company : "";
      button.setAttribute("aria-label", "Folytatás: " + task + " – " + company);
      button.onclick = entry ? () => void continueEntry(entry) : null;
    }
  }

  return { continueEntry, decorateRecentRows };
}
