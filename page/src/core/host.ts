// The one road to the native host. Inside the program a relay, injected by the
// host into this window's top frame only, carries calls to the host and brings
// back replies and host events; it marks the document with data-taruss-host.
// Outside the host (a plain browser) every call fails at once, so the page's
// own fallbacks run.

import type { DesktopSettings } from "./defaults";

type NoArgs = Record<string, never>;

// The update facility's offer, as "updater.check" answers it.
export interface UpdateOffer {
  version: string;
  notes: string | null;
  pub_date: string | null;
  url: string;
  signature: string;
}

// Every call the page may make, with its arguments and its reply: the host's
// commands and the shell facility operations that the manifest's grant names
// (a test holds the two together). A misspelt name or a wrong argument is a
// type error.
export interface HostCalls {
  load_settings: { args: NoArgs; reply: DesktopSettings };
  save_settings: { args: { settings: DesktopSettings }; reply: null };
  clear_settings: { args: NoArgs; reply: null };
  set_compact_mode: { args: { compact: boolean; alwaysOnTop: boolean }; reply: null };
  set_always_on_top: { args: { enabled: boolean }; reply: null };
  show_main_window: { args: { alwaysOnTop: boolean }; reply: null };
  // Never answers: the program ends and starts anew.
  restart_app: { args: NoArgs; reply: never };
  needs_install: { args: NoArgs; reply: boolean };
  agent_check: { args: NoArgs; reply: "" | "claude" | "belepes" | "kapcsolat" };
  agent_fix: { args: { step: string }; reply: null };
  agent_run: { args: NoArgs; reply: { ok: boolean; text: string } };
  agent_cancel: { args: NoArgs; reply: null };
  set_tray_state: { args: { running: boolean; company: string; elapsedSeconds: number }; reply: null };
  get_idle_time: { args: NoArgs; reply: number };
  show_notification: {
    args: { tag: string; text: string; actions: { id: string; label: string }[] };
    reply: null;
  };
  withdraw_notification: { args: { tag: string }; reply: null };
  "autostart.is_enabled": { args: NoArgs; reply: boolean };
  "autostart.enable": { args: NoArgs; reply: null };
  "autostart.disable": { args: NoArgs; reply: null };
  "updater.check": { args: NoArgs; reply: UpdateOffer | null };
  // The offer goes back as the check gave it; the host reads it strictly.
  "updater.download": { args: { update: { version: string } & Record<string, unknown> }; reply: null };
  "updater.install": { args: NoArgs; reply: null };
  "updater.download_and_install": { args: { update: { version: string } & Record<string, unknown> }; reply: null };
  "opener.open_url": { args: { url: string }; reply: null };
}

export type HostCall = keyof HostCalls;
// A call without arguments may leave them out.
type ArgsParam<K extends HostCall> = NoArgs extends HostCalls[K]["args"]
  ? [args?: HostCalls[K]["args"]]
  : [args: HostCalls[K]["args"]];

type Pending = { resolve: (value: unknown) => void; reject: (error: Error) => void };

const pending = new Map<number, Pending>();
const eventListeners = new Map<string, Set<(payload: unknown) => void>>();
let nextId = 0;
let listening = false;

export const NO_HOST_MESSAGE = "Ez a funkció csak az asztali alkalmazásban érhető el.";

export function hostAvailable(): boolean {
  return document.documentElement.dataset.tarussHost === "1";
}

function onMessage(event: MessageEvent): void {
  if (event.source !== window || event.origin !== window.location.origin) return;
  const data = event.data as
    | { taruss?: string; id?: number; ok?: boolean; value?: unknown; error?: unknown; name?: string; payload?: unknown }
    | null;
  if (!data || typeof data !== "object") return;
  if (data.taruss === "reply" && typeof data.id === "number") {
    const call = pending.get(data.id);
    if (!call) return;
    pending.delete(data.id);
    if (data.ok) call.resolve(data.value ?? null);
    else call.reject(new Error(typeof data.error === "string" ? data.error : String(data.error ?? "")));
  } else if (data.taruss === "event" && typeof data.name === "string") {
    for (const fn of eventListeners.get(data.name) ?? []) fn(data.payload);
  }
}

function ensureListening(): void {
  if (listening) return;
  window.addEventListener("message", onMessage);
  listening = true;
}

// Calls a host command (or a granted shell facility operation such as
// "autostart.is_enabled"); resolves with its JSON reply, rejects with its error text.
export function invoke<K extends HostCall>(command: K, ...args: ArgsParam<K>): Promise<HostCalls[K]["reply"]>;
export function invoke(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
  if (!hostAvailable()) return Promise.reject(new Error(NO_HOST_MESSAGE));
  ensureListening();
  const id = ++nextId;
  return new Promise<unknown>((resolve, reject) => {
    pending.set(id, { resolve: resolve as (value: unknown) => void, reject });
    window.postMessage({ taruss: "call", id, command, args }, window.location.origin);
  });
}

// Listens to events the host sends (for example "updater.progress").
export function onHostEvent(name: string, fn: (payload: unknown) => void): () => void {
  ensureListening();
  let set = eventListeners.get(name);
  if (!set) eventListeners.set(name, (set = new Set()));
  set.add(fn);
  return () => set.delete(fn);
}
