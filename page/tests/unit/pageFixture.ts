// The page's tests' one harness: the real document, a fake host and two
// fakes of the service. Every test file mocks ../../src/core/host with
// `hostMock`, so the page's host calls land in `host`.
// - A feature's or the controller's tests reset the one page with
//   `resetPage()` and answer the recording service (`installFakeService`)
//   call by call.
// - The assistant's and the update's tests start a whole page with fresh
//   modules (`loadPage`) over a service that answers by itself.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { vi } from "vitest";
import { bindElements, initialState, state, type PageState } from "../../src/core/state";
import { hideEditMessage } from "../../src/features/entries";

const documentHtml = readFileSync(resolve(__dirname, "../../index.html"), "utf8");

export function loadDocument(): void {
  const [, attributes = "", body = ""] = /<body([^>]*)>([\s\S]*)<\/body>/.exec(documentHtml) ?? [];
  document.body.className = /class="([^"]*)"/.exec(attributes)?.[1] ?? "";
  document.body.innerHTML = body;
  document.documentElement.dataset.tarussHost = "";
}

export function resetPage(): void {
  if (state.messageTimer !== null) clearTimeout(state.messageTimer);
  Object.assign(state, initialState());
  state.settings.api_base_url = "http://svc.test/api";
  localStorage.clear();
  loadDocument();
  bindElements();
  hideEditMessage();
}

// Ends the page's five timers after a test that started them; a page of
// fresh modules passes its own state record.
export function stopPageTimers(pageState: PageState = state): void {
  const { tickTimer, heartbeatTimer, refreshTimer, agentTimer, updateTimer } = pageState;
  for (const timer of [tickTimer, heartbeatTimer, refreshTimer, agentTimer, updateTimer])
    if (timer !== null) clearInterval(timer);
}

// ---- fake service ----

export interface SentCall {
  endpoint: string;
  url: string;
  headers: Record<string, string>;
  body: Record<string, unknown>;
  answer(status: number, body: unknown): void;
  answerText(status: number, text: string): void;
  // Headers arrive, the body never does.
  answerWithoutBody(status: number): void;
  // Headers arrive, the body breaks off.
  answerBrokenBody(status: number): void;
  fail(message: string): void;
}

// What fetch throws when its signal ends the call.
const aborted = () => new DOMException("The operation was aborted.", "AbortError");

export const sent: SentCall[] = [];

// Every fetch is recorded and stays pending until the test answers it, so a
// test decides the order in which answers arrive.
export function installFakeService(): void {
  sent.length = 0;
  vi.stubGlobal("fetch", (url: string, init: RequestInit) => {
    return new Promise<Response>((resolveFetch, rejectFetch) => {
      const signal = init.signal;
      signal?.addEventListener("abort", () => rejectFetch(aborted()));
      const call: SentCall = {
        endpoint: String(url).split("/").pop() ?? "",
        url: String(url),
        headers: { ...(init.headers as Record<string, string>) },
        body: JSON.parse(String(init.body)),
        answer: (status, body) => call.answerText(status, JSON.stringify(body)),
        // Only what the client reads; settles on microtasks, so fake timers do not stall it.
        answerText: (status, text) =>
          resolveFetch({ ok: status >= 200 && status < 300, status, text: async () => text } as Response),
        answerWithoutBody: (status) =>
          resolveFetch({
            ok: status >= 200 && status < 300,
            status,
            text: () => new Promise<string>((_, rejectBody) => signal?.addEventListener("abort", () => rejectBody(aborted()))),
          } as Response),
        answerBrokenBody: (status) =>
          resolveFetch({
            ok: status >= 200 && status < 300,
            status,
            text: () => Promise.reject(new TypeError("Load failed")),
          } as unknown as Response),
        fail: (message) => rejectFetch(new TypeError(message)),
      };
      sent.push(call);
    });
  });
}

// One answered call, so that whatever heard of a lost connection in an
// earlier test hears that it is back.
export async function backOnline(): Promise<void> {
  const { apiRequest } = await import("../../src/core/api");
  const call = apiRequest("status.php");
  sent[sent.length - 1].answer(200, { success: true });
  await call;
  sent.length = 0;
}

// A fresh page, signed in, whose connection counts as up.
export async function signedInPage(): Promise<void> {
  resetPage();
  installFakeService();
  host.reset();
  await backOnline();
  state.settings.token = "tok";
}

export function lastCall(endpoint: string): SentCall {
  const call = [...sent].reverse().find((c) => c.endpoint === endpoint);
  if (!call) throw new Error("no call to " + endpoint);
  return call;
}

// Lets pending promise chains run (fetch answers, awaited host calls).
export async function settle(): Promise<void> {
  for (let i = 0; i < 50; i++) await Promise.resolve();
}

// Lets the page's promise chains run to their ends through whole tasks too
// (a real Response's body); not under fake timers.
export async function settleTasks(): Promise<void> {
  for (let i = 0; i < 20; i++) await new Promise((resolve) => setTimeout(resolve, 0));
}

export interface Deferred<T = unknown> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(error: Error): void;
}

export function deferred<T = unknown>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (error: Error) => void;
  const promise = new Promise<T>((yes, no) => ((resolve = yes), (reject = no)));
  return { promise, resolve, reject };
}

// ---- fake host ----

type HostHandler = (args: Record<string, unknown>) => unknown;

function newHost() {
  return {
    calls: [] as { command: string; args: Record<string, unknown> }[],
    handlers: new Map<string, HostHandler>(),
    // Listeners of host events; they outlive a test, as the page's own do.
    listeners: new Map<string, Set<(payload: unknown) => void>>(),
    reset(): void {
      this.calls.length = 0;
      this.handlers.clear();
    },
    // A program start: fresh page modules bring their own listeners.
    restart(): void {
      this.reset();
      this.listeners.clear();
    },
    emit(name: string, payload: unknown = null): void {
      for (const fn of this.listeners.get(name) ?? []) fn(payload);
    },
    on(command: string, handler: HostHandler): void {
      this.handlers.set(command, handler);
    },
    commands(): string[] {
      return this.calls.map((c) => c.command);
    },
  };
}

declare global {
  var __tarussHost: ReturnType<typeof newHost> | undefined;
}

// One host for every copy of this module: a test that resets the modules
// gets a fresh copy, and the page's mocked host module may be an older one.
export const host = (globalThis.__tarussHost ??= newHost());

// Commands without a handler fail, as they do outside the program.
export const hostMock = {
  hostAvailable: () => host.handlers.size > 0,
  onHostEvent: (name: string, fn: (payload: unknown) => void) => {
    let set = host.listeners.get(name);
    if (!set) host.listeners.set(name, (set = new Set()));
    set.add(fn);
    return () => set.delete(fn);
  },
  NO_HOST_MESSAGE: "nincs gazda",
  invoke: async (command: string, args: Record<string, unknown> = {}) => {
    host.calls.push({ command, args });
    const handler = host.handlers.get(command);
    if (!handler) throw new Error("nincs gazda");
    return handler(args);
  },
};

// ---- status answers ----

export function statusBody(extra: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    success: true,
    user: { name: "Teszt Elek", email: "teszt@example.hu" },
    company_group: "regular",
    active_entry: null,
    companies: [
      { id: 1, company_name: "Alfa Kft." },
      { id: 2, company_name: "Béta Bt." },
      { id: 3, company_name: "Gamma Zrt." },
    ],
    task_types: [
      { id: 10, task_name: "Könyvelés" },
      { id: 11, task_name: "Bérszámfejtés" },
    ],
    device: { last_company_id: 2 },
    recent_entries: [],
    ...extra,
  };
}

export function recentEntry(id: number, extra: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    id,
    task_name: "Könyvelés",
    company_name: "Alfa Kft.",
    start_time: "2024-03-05 08:07:09",
    end_time: "2024-03-05 09:00:00",
    full_time: 53,
    elapsed_seconds: 3180,
    note: "jegyzet " + id,
    ...extra,
  };
}

// ---- stand-ins for the assistant and the update flow ----
// They have their own tests; the timer page's tests only see when they are called.

export const hookLog: string[] = [];

export const agentMock = {
  agentScheduler: {
    view: { available: false, busy: "", error: "", offline: false, lastText: "", lastAt: 0 },
    off: async () => void hookLog.push("off"),
    reset: () => void hookLog.push("reset"),
    tick: async () => void hookLog.push("tick"),
    info: async () => void hookLog.push("info"),
    verify: async () => undefined,
    fix: async () => undefined,
  },
  onTokenApplied: async () => void hookLog.push("onTokenApplied"),
  renderAgentPanel: () => undefined,
  toggleAgent: async () => undefined,
  runAgentAction: async () => undefined,
  agentTimerBody: async () => void hookLog.push("agentTimerBody"),
  cancelAgentStep: async () => undefined,
};

// The real period, so that the timer tests pin it.
export const updateMock = (actual: { updateInterval: number }) => ({
  updateInterval: actual.updateInterval,
  createUpdater: () => ({
    checkForUpdate: async (atStart: boolean) => void hookLog.push("checkForUpdate:" + atStart),
    installUpdate: async () => undefined,
  }),
});

// ---- a whole page with fresh modules ----
// For the assistant's and the update's tests: each loadPage() starts the real
// page (document, controller, panels) as at a program start, over the fake
// host and a service that answers every call by itself.

type Json = Record<string, unknown>;

export interface FakeService {
  calls: { endpoint: string; body: Json }[];
  token: string;
  activeEntry: Json | null;
  serviceFails: boolean;
  agentAvailable: boolean;
  items: string[];
}

function serviceAnswer(service: FakeService, endpoint: string, body: Json): { status: number; body: Json } {
  const status = () => statusBody({ active_entry: service.activeEntry });
  switch (endpoint) {
    case "login.php":
      return { status: 200, body: { ...status(), token: service.token } };
    case "app_start.php":
    case "status.php":
      return service.serviceFails
        ? { status: 500, body: { success: false, message: "Belső hiba" } }
        : { status: 200, body: status() };
    case "heartbeat.php":
    case "start.php":
      return { status: 200, body: status() };
    case "stop.php":
      service.activeEntry = null;
      return { status: 200, body: status() };
    case "logout.php":
      return { status: 200, body: { success: true } };
    case "agent_poll.php":
      if (body.action === "off") return { status: 200, body: { success: true } };
      return { status: 200, body: { success: true, available: service.agentAvailable, items: [...service.items] } };
    default:
      return { status: 404, body: { success: false, message: "nincs ilyen" } };
  }
}

export interface PageOptions {
  settings?: Json;
  activeEntry?: Json | null;
  serviceFails?: boolean;
  agentAvailable?: boolean;
  items?: string[];
  offered?: Json | null;
  tried?: string;
  needsInstall?: boolean;
  readiness?: string;
  run?: () => unknown;
}

export async function loadPage(options: PageOptions = {}) {
  const service: FakeService = {
    calls: [],
    token: "tok-1",
    activeEntry: options.activeEntry ?? null,
    serviceFails: options.serviceFails ?? false,
    agentAvailable: options.agentAvailable ?? true,
    items: options.items ?? [],
  };
  host.restart();
  let stored: Json = { device_uuid: "gep-1", device_name: "Teszt gép", autostart: true, ...options.settings };
  const handlers: Record<string, HostHandler> = {
    load_settings: () => stored,
    save_settings: (args) => {
      stored = args.settings as Json;
      return null;
    },
    needs_install: () => options.needsInstall ?? false,
    show_main_window: () => null,
    set_always_on_top: () => null,
    set_compact_mode: () => null,
    "autostart.is_enabled": () => true,
    "autostart.enable": () => null,
    "autostart.disable": () => null,
    agent_check: () => options.readiness ?? "",
    agent_fix: () => null,
    agent_cancel: () => null,
    agent_run: options.run ?? (() => ({ ok: true, text: "kész" })),
    "updater.check": () => options.offered ?? null,
    "updater.download_and_install": () => null,
    restart_app: () => null,
  };
  for (const [command, handler] of Object.entries(handlers)) host.on(command, handler);

  vi.stubGlobal("fetch", async (url: string, init: { body: string }) => {
    const endpoint = String(url).split("/").pop()!;
    const body = JSON.parse(init.body) as Json;
    service.calls.push({ endpoint, body });
    const answer = serviceAnswer(service, endpoint, body);
    return new Response(JSON.stringify(answer.body), { status: answer.status });
  });

  localStorage.clear();
  if (options.tried !== undefined) localStorage.setItem("taruss-update-tried", JSON.stringify(options.tried));
  loadDocument();

  vi.resetModules();
  const controller = await import("../../src/controller");
  const panel = await import("../../src/features/agent/panel");
  const { createUpdater } = await import("../../src/features/update");
  const update = createUpdater({ agentBusy: () => panel.agentScheduler.view.busy !== "" });
  const { state, els } = await import("../../src/core/state");

  return {
    service,
    controller,
    panel,
    update,
    state,
    els,
    stored: () => stored,
    hostCalls: (command: string) => host.calls.filter((call) => call.command === command),
    serviceCalls: (endpoint: string) => service.calls.filter((call) => call.endpoint === endpoint),
    agentPolls: (action: string) =>
      service.calls.filter((call) => call.endpoint === "agent_poll.php" && call.body.action === action),
    shown: (element: HTMLElement) => !element.classList.contains("is-hidden"),
    async start() {
      await controller.startUp();
      await settleTasks();
    },
    // The page's timers would outlive the test; nothing here relies on them.
    stop: () => stopPageTimers(state),
  };
}

export type Page = Awaited<ReturnType<typeof loadPage>>;
