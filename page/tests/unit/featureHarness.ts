// The real page (document, controller, panels) over a fake host and a fake
// service, for the assistant and update tests. Each loadPage() gets fresh
// modules, so the scheduler and the page state start as at a program start.
import { readFileSync } from "node:fs";
import { fileURLToPath, URL as NodeURL } from "node:url";
import { vi } from "vitest";

type Json = Record<string, unknown>;
type Handler = (args: Json) => unknown;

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

// Lets the page's promise chains (fake fetch, host replies) run to their ends.
export async function settle(): Promise<void> {
  for (let i = 0; i < 20; i++) await new Promise((resolve) => setTimeout(resolve, 0));
}

export interface FakeWorld {
  host: { calls: { command: string; args: Json }[]; handlers: Record<string, Handler>; listeners: Map<string, Set<(p: unknown) => void>> };
  service: {
    calls: { endpoint: string; body: Json }[];
    token: string;
    activeEntry: Json | null;
    serviceFails: boolean;
    agentAvailable: boolean;
    items: string[];
  };
  emit(name: string, payload: unknown): void;
}

declare global {
  var __tarussFake: FakeWorld;
}

// What vi.mock("../../src/core/host") serves; it reaches the current fake world
// at call time, so it stays valid across module resets.
export const hostMock = {
  NO_HOST_MESSAGE: "Ez a funkció csak az asztali alkalmazásban érhető el.",
  hostAvailable: () => true,
  invoke: async (command: string, args: Json = {}) => {
    const host = globalThis.__tarussFake.host;
    host.calls.push({ command, args });
    const handler = host.handlers[command];
    if (!handler) throw new Error("unknown command " + command);
    return await handler(args);
  },
  onHostEvent: (name: string, fn: (payload: unknown) => void) => {
    const listeners = globalThis.__tarussFake.host.listeners;
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name)!.add(fn);
    return () => listeners.get(name)!.delete(fn);
  },
};

function statusAnswer(world: FakeWorld): Json {
  return {
    success: true,
    user: { name: "Teszt Elek", email: "elek@example.test" },
    company_group: "regular",
    active_entry: world.service.activeEntry,
    companies: [{ id: 1, company_name: "Első Kft." }],
    task_types: [{ id: 2, task_name: "Könyvelés" }],
    device: null,
    recent_entries: [],
  };
}

function serviceAnswer(world: FakeWorld, endpoint: string, body: Json): { status: number; body: Json } {
  const service = world.service;
  switch (endpoint) {
    case "login.php":
      return { status: 200, body: { ...statusAnswer(world), token: service.token } };
    case "app_start.php":
    case "status.php":
      return service.serviceFails
        ? { status: 500, body: { success: false, message: "Belső hiba" } }
        : { status: 200, body: statusAnswer(world) };
    case "heartbeat.php":
    case "start.php":
      return { status: 200, body: statusAnswer(world) };
    case "stop.php":
      service.activeEntry = null;
      return { status: 200, body: statusAnswer(world) };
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
  const world: FakeWorld = {
    host: { calls: [], handlers: {}, listeners: new Map() },
    service: {
      calls: [],
      token: "tok-1",
      activeEntry: options.activeEntry ?? null,
      serviceFails: options.serviceFails ?? false,
      agentAvailable: options.agentAvailable ?? true,
      items: options.items ?? [],
    },
    emit(name, payload) {
      for (const fn of world.host.listeners.get(name) ?? []) fn(payload);
    },
  };
  globalThis.__tarussFake = world;
  let stored: Json = { device_uuid: "gep-1", device_name: "Teszt gép", autostart: true, ...options.settings };
  world.host.handlers = {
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

  vi.stubGlobal("fetch", async (url: string, init: { body: string }) => {
    const endpoint = String(url).split("/").pop()!;
    const body = JSON.parse(init.body) as Json;
    world.service.calls.push({ endpoint, body });
    const answer = serviceAnswer(world, endpoint, body);
    return new Response(JSON.stringify(answer.body), { status: answer.status });
  });

  localStorage.clear();
  if (options.tried !== undefined) localStorage.setItem("taruss-update-tried", JSON.stringify(options.tried));
  const html = readFileSync(fileURLToPath(new NodeURL("../../index.html", import.meta.url)), "utf8");
  document.body.innerHTML = /<body[^>]*>([\s\S]*)<\/body>/.exec(html)?.[1] ?? "";

  vi.resetModules();
  const controller = await import("../../src/controller");
  const panel = await import("../../src/features/assistant/panel");
  const { createUpdater } = await import("../../src/features/update");
  const update = createUpdater({ assistantBusy: () => panel.assistantScheduler.view.busy !== "" });
  const { state, els } = await import("../../src/core/state");

  const page = {
    world,
    controller,
    panel,
    update,
    state,
    els,
    stored: () => stored,
    hostCalls: (command: string) => world.host.calls.filter((call) => call.command === command),
    serviceCalls: (endpoint: string) => world.service.calls.filter((call) => call.endpoint === endpoint),
    agentPolls: (action: string) =>
      world.service.calls.filter((call) => call.endpoint === "agent_poll.php" && call.body.action === action),
    shown: (element: HTMLElement) => !element.classList.contains("is-hidden"),
    async start() {
      await controller.startUp();
      await settle();
    },
    // The page's timers would outlive the test; nothing here relies on them.
    stop() {
      for (const timer of [state.tickTimer, state.heartbeatTimer, state.refreshTimer, state.agentTimer, state.updateTimer]) {
        if (timer !== null) clearInterval(timer);
      }
    },
  };
  return page;
}

export type Page = Awaited<ReturnType<typeof loadPage>>;
