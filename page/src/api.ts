// The one road to the time-tracking service: every call is a JSON POST in the
// same envelope, has a time limit and carries a sequence number, so the
// controller can drop answers that arrive after newer ones.
import { state } from "./state";

export interface ApiError extends Error {
  status?: number;
  requestSequence: number;
}

export type ApiResult = Record<string, unknown> & { readonly _clientRequestSequence?: number };

// Who hears whether the service could be reached: false when a call got no
// answer at all (no HTTP status), true when one succeeded.
const reachListeners = new Set<(reached: boolean) => void>();

export function onServiceReach(fn: (reached: boolean) => void): () => void {
  reachListeners.add(fn);
  return () => reachListeners.delete(fn);
}

function reportReach(reached: boolean): void {
  for (const fn of reachListeners) fn(reached);
}

export function apiUrl(endpoint: string): string {
  return state.settings.api_base_url + "/" + String(endpoint).replace(/^\/+/, "");
}

// A hanging call would hold back whoever awaits it (the start-up awaits the
// automatic sign-in), so every call ends after this long as if the network had failed.
export const SERVICE_TIME_LIMIT_MS = 20_000;

// The engine's own texts ("Load failed", "Failed to fetch") are English and
// say nothing the user can act on.
export const UNREACHABLE_TEXT = "Nem érhető el a Taruss szerver. Ellenőrizd az internetkapcsolatot, majd próbáld újra.";
export const TIMED_OUT_TEXT = "A Taruss szerver nem válaszolt időben. Ellenőrizd az internetkapcsolatot, majd próbáld újra.";

// A failure without an HTTP answer: it has no status.
function transportError(message: string, requestSequence: number, cause: unknown): ApiError {
  const error = new Error(message, { cause }) as ApiError;
  error.requestSequence = requestSequence;
  return error;
}

function serverError(message: string, status: number, requestSequence: number): ApiError {
  const error = new Error(message) as ApiError;
  error.status = status;
  error.requestSequence = requestSequence;
  return error;
}

// A valid JSON answer that is not an object (a list, a number, null) carries
// none of the fields the page reads, so it is treated like an empty answer.
function asObject(value: unknown): Record<string, unknown> {
  return value !== null && typeof value === "object" && !Array.isArray(value)
    ? (value as Record<string, unknown>)
    : {};
}

export async function apiRequest(
  endpoint: string,
  fields: Record<string, unknown> = {},
  options: { auth?: boolean } = {},
): Promise<ApiResult> {
  const requestSequence = ++state.requestSequence;
  const token = options.auth === false ? null : state.settings.token;
  const body: Record<string, unknown> = { ...fields, company_group: state.companyGroup };
  const headers: Record<string, string> = { "Content-Type": "application/json" };
  if (token) {
    body.token = token;
    headers.Authorization = "Bearer " + token;
  }

  const limit = new AbortController();
  const limitTimer = setTimeout(() => limit.abort(), SERVICE_TIME_LIMIT_MS);
  const failed = (cause: unknown) => {
    reportReach(false);
    return transportError(limit.signal.aborted ? TIMED_OUT_TEXT : UNREACHABLE_TEXT, requestSequence, cause);
  };
  let response: Response;
  let text = "";
  try {
    try {
      response = await fetch(apiUrl(endpoint), {
        method: "POST",
        headers,
        body: JSON.stringify(body),
        signal: limit.signal,
      });
    } catch (cause) {
      throw failed(cause);
    }
    try {
      text = await response.text();
    } catch (cause) {
      // A body cut off by the time limit is no answer; one cut off otherwise is read as empty.
      if (limit.signal.aborted) throw failed(cause);
    }
  } finally {
    clearTimeout(limitTimer);
  }

  let data: Record<string, unknown>;
  try {
    data = asObject(JSON.parse(text));
  } catch {
    data = {};
  }

  if (!response.ok || data.success === false) {
    const message = typeof data.message === "string" && data.message !== "" ? data.message : "";
    throw serverError(message || "Szerverhiba (" + response.status + ")", response.status, requestSequence);
  }
  reportReach(true);
  Object.defineProperty(data, "_clientRequestSequence", {
    value: requestSequence,
    enumerable: false,
    writable: false,
    configurable: true,
  });
  return data as ApiResult;
}

export function sendShutdownBeacon(): void {
  const token = state.settings.token;
  if (!token) return;
  const body = JSON.stringify({ token });
  const url = apiUrl("shutdown.php");
  if (typeof navigator.sendBeacon === "function") {
    navigator.sendBeacon(url, new Blob([body], { type: "text/plain;charset=UTF-8" }));
    return;
  }
  fetch(url, { method: "POST", body, keepalive: true }).catch(() => undefined);
}
