// The tray entry's side in the page: the host shows what the page tells it,
// and its menu's choices come back here, so that they run the page's own
// flows (the stop under the mutation lock, with its messages).
import { invoke, onHostEvent } from "../core/host";
import { currentElapsedSeconds, state } from "../core/state";

export interface TrayOperations {
  stop(): Promise<void>;
  open(): Promise<void>;
}

export function connectTray(ops: TrayOperations): void {
  onHostEvent("tray.stop", () => void ops.stop());
  onHostEvent("tray.open", () => void ops.open());
}

let shown = "";

// Tells the host what the tray shows: whether a measurement runs, its company
// and its clock at this moment. Only a change is sent; one the host did not
// take is sent again with the next report.
export function reportTrayState(): void {
  const active = state.status?.active_entry;
  const running = Boolean(active);
  const company = running && active?.company_name != null ? String(active.company_name) : "";
  const elapsedSeconds = (running && currentElapsedSeconds()) || 0;
  const key = JSON.stringify([running, company, running ? state.activeElapsedSeconds : 0, state.activeElapsedSyncedAt]);
  if (key === shown) return;
  shown = key;
  invoke("set_tray_state", { running, company, elapsedSeconds }).catch(() => {
    if (shown === key) shown = "";
  });
}
