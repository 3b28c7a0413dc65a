// The one road to the time-tracking service: every call is a JSON POST in the
// same envelope, has a time limit and carries a sequence number, so the
// controller can drop answers that arrive after newer ones.
import { reportReach } from "./reach";
import { state } from "./state";
import { errorStatus, showMessage } from "./ui";

export interface ApiError extends Error {
  status?: number;
  requestSequence: number;
}

export type ApiResult = Record<string, unknown> & { readonly _clientRequestSequence?: number };

export function apiUrl(endpoint: string): string {
  return state.settings.api_base_url + "/" + String(endpoint).replace(/^\/+/, "");
}

// A hanging call would hold back whoever awaits it (the start-up awaits the
// automatic sign-in), so every call ends after this long as if the network had failed.
export const SERVICE_TIME_LIMIT_MS = 20_000;
// A change (start, stop, correction) that the page gave up on could still
// reach the service and land after the user's next change, so it is waited
// for this long before it counts as lost.
export const CHANGE_TIME_LIMIT_MS = 120_000;

// The engine's own texts ("Load failed", "Failed to fetch") are English and
// say nothing the user can act on.
export const UNREACHABLE_TEXT = "Nem érhető el a Taruss szerver. Ellenőrizd az internetkapcsolatot, majd próbáld újra.";
export const TIMED_OUT_TEXT = "A Taruss szerver nem válaszolt időben. Ellenőrizd az internetkapcsolatot, majd próbáld újra.";

export interface RequestOptions {
  // False only for the sign-in.
  auth?: boolean;
  // For a change: called when the ordinary time limit passes; the call then
  // waits on up to CHANGE_TIME_LIMIT_MS for the service's own answer.
  onSlow?: () => void;
}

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

// The service always answers with one JSON object; anything else (an empty
// or cut-off body, a list, null) is no answer the page can rely on.
function parseObject(text: string): Record<string, unknown> | null {
  try {
    const value: unknown = JSON.parse(text);
    return value !== null && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

// True when a failure left it open whether the service did what was asked:
// no HTTP status (no answer, the time limit, a cut-off answer).
export function isUnclearFailure(error: unknown): boolean {
  return errorStatus(error) === undefined;
}

export async function apiRequest(
  endpoint: string,
  fields: Record<string, unknown> = {},
  options: RequestOptions = {},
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
  const onSlow = options.onSlow;
  const slowTimer = onSlow ? setTimeout(onSlow, SERVICE_TIME_LIMIT_MS) : undefined;
  const limitTimer = setTimeout(() => limit.abort(), onSlow ? CHANGE_TIME_LIMIT_MS : SERVICE_TIME_LIMIT_MS);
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
      // A success cut off on the way is no answer; a refusal still has its status.
      if (response.ok || limit.signal.aborted) throw failed(cause);
    }
  } finally {
    clearTimeout(slowTimer);
    clearTimeout(limitTimer);
  }

  const data = parseObject(text);
  const refusal = () => {
    const message = typeof data?.message === "string" && data.message !== "" ? data.message : "";
    return serverError(message || "Szerverhiba (" + response.status + ")", response.status, requestSequence);
  };
  if (!response.ok) throw refusal();
  // A success whose answer did not arrive whole must not be applied as an
  // empty status: it is a failed transport, and the caller asks again.
  if (data === null) throw failed(new Error("incomplete answer"));
  if (data.success === false) throw refusal();
  reportReach(true);
  Object.defineProperty(data, "_clientRequestSequence", {
    value: requestSequence,
    enumerable: false,
    writable: false,
    configurable: true,
  });
  return data as ApiResult;
}

export const SLOW_CHANGE_TEXT =
  "A Taruss szerver nem válaszolt időben. Megvárjuk a válaszát, addig nem indul új művelet.";

// A change (a start, a stop, a correction): its answer is waited for beyond
// the ordinary time limit, under the caller's mutation lock, so that a late
// one cannot land after the user's next change.
export function sendChange(endpoint: string, fields: Record<string, unknown>): Promise<ApiResult> {
  return apiRequest(endpoint, fields, { onSlow: () => showMessage(SLOW_CHANGE_TEXT, "info", true) });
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
