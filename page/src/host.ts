// The one road to the native host. Inside the program a relay, injected by the
// host into this window's top frame only, carries calls to the host and brings
// back replies and host events; it marks the document with data-taruss-host.
// Outside the host (a plain browser) every call fails at once, so the page's
// own fallbacks run.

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
export function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  if (!hostAvailable()) return Promise.reject(new Error(NO_HOST_MESSAGE));
  ensureListening();
  const id = ++nextId;
  return new Promise<T>((resolve, reject) => {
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
