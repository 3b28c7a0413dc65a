// "Folytatás" on each recent row: a new measurement with the row's company,
// task type and note, the company and task found by name in the current lists.
import { els, state } from "./state";
import { listOf, showMessage } from "./ui";

export interface ContinueOperations {
  startEntry(): Promise<void>;
}

type Item = Record<string, unknown>;

function findByName(list: Item[], field: string, name: unknown): Item | undefined {
  return list.find((item) => name != null && String(item[field]) === String(name));
}

export function createContinue(ops: ContinueOperations) {
  async function continueEntry(entry: Item): Promise<void> {
    const status = state.status;
    if (!status || status.active_entry) return;
    const company = findByName(listOf(status.companies), "company_name", entry.company_name);
    const task = findByName(listOf(status.task_types), "task_name", entry.task_name);
    if (company) els.companySelect.value = String(company.id);
    if (task) els.taskSelect.value = String(task.id);
    els.noteInput.value = entry.note == null ? "" : String(entry.note);
    if (company && task) {
      await ops.startEntry();
      return;
    }
    const missing = [
      company ? "" : "a(z) „" + String(entry.company_name ?? "") + "” cég",
      task ? "" : "a(z) „" + String(entry.task_name ?? "") + "” feladattípus",
    ].filter(Boolean);
    showMessage(
      "Nem indult el: " + missing.join(" és ") + (missing.length > 1 ? " nincsenek" : " nincs") +
        " a mostani listában. Válaszd ki, majd indítsd.",
      "info",
      true,
    );
    (company ? els.taskSelect : els.companySelect).focus();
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
